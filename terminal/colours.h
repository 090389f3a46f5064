// Colour codes and the few ANSI sequences sent to the caller.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "support/text.h"

namespace terminal {

// The whole sequence of every @X attribute (background * 16 + foreground)
// as a caller with graphics gets it, so that showing a code copies a short
// text instead of building one. The text's array can be copied whole: a
// copy of a fixed 16 bytes costs less than one of the sequence's length.
struct XCodeSequence {
    std::array<char, 16> text{};
    std::size_t size = 0;
    constexpr std::string_view view() const { return std::string_view(text.data(), size); }
};

inline constexpr std::array<XCodeSequence, 256> kXCodeSequences = [] {
    // PC attribute order (black, blue, green, cyan, red, magenta, brown,
    // grey) in the ANSI order of SGR 30..37 / 40..47.
    constexpr std::array<std::string_view, 16> kForeground = {
        ";30", ";34", ";32", ";36", ";31", ";35", ";33", "",
        ";1;30", ";1;34", ";1;32", ";1;36", ";1;31", ";1;35", ";1;33", ";1",
    };
    constexpr std::array<std::string_view, 16> kBackground = {
        "", ";44", ";42", ";46", ";41", ";45", ";43", ";47",
        ";5", ";5;44", ";5;42", ";5;46", ";5;41", ";5;45", ";5;43", ";5;47",
    };
    std::array<XCodeSequence, 256> table{};
    for (std::size_t attribute = 0; attribute < table.size(); ++attribute) {
        XCodeSequence& s = table[attribute];
        auto put = [&s](std::string_view part) {
            for (char c : part) s.text[s.size++] = c;
        };
        put("\x1b[0");
        put(kForeground[attribute % 16]);
        put(kBackground[attribute / 16]);
        put("m");
    }
    return table;
}();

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
