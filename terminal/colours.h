// Colour codes and the few ANSI sequences sent to the caller.
#pragma once

#include <string_view>

#include "support/text.h"

namespace terminal {

// Whether the caller gets colour sequences; set through set_graphics (the
// caller's records at start, the sysop's printer key), read everywhere.
extern bool graphics_on;
// The colour sequence last sent; read by the sysop's screen, written here
// and put back by the page pause (prompts) after its prompt.
extern support::Text last_colour;

void colours_start();

void set_graphics(bool on);

// Colour 0 of the colour table (the board's default colour parameters).
void set_default_colour(std::string_view sgr_parameters);

void goto_xy(int x, int y);
void clear_eol();
support::Text colour_sequence(std::string_view parameters);
support::Text colour_code(int number);
void send_default_colour();
support::Text xcode_sequence(std::string_view code);
// The same without a copy: a view of a table that lasts.
std::string_view xcode_sequence_view(std::string_view code);
// The same, last_colour left as it is; sets_last says whether the two above
// would set it to the sequence.
std::string_view xcode_lookup(std::string_view code, bool& sets_last);
// The sequence of an @X code as a caller with graphics gets it, whatever this
// caller has; graphics_on and last_colour stay as they were.
support::Text graphics_xcode_sequence(std::string_view code);

}  // namespace terminal
