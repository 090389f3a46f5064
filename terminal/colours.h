// Colour codes and the few ANSI sequences sent to the caller.
#pragma once

#include <string_view>

#include "support/text.h"

namespace terminal {

extern bool graphics_on;
extern support::Text last_colour;

void colours_start();

// Colour 0 of the colour table (the board's default colour parameters).
void set_default_colour(std::string_view sgr_parameters);

void goto_xy(int x, int y);
void clear_eol();
support::Text colour_sequence(std::string_view parameters);
support::Text colour_code(int number);
void send_default_colour();
support::Text xcode_sequence(std::string_view code);

}  // namespace terminal
