// Colour codes and the few ANSI sequences sent to the caller.
#include "terminal/colours.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>

#include "support/failure.h"
#include "terminal/local_screen.h"
#include "terminal/output.h"


namespace terminal {

// Turns colour numbers and @X codes into escape sequences: numbers go through colour_code to
// colour_sequence, which builds the text, while @X codes pick a ready entry of kXCodeSequences in
// xcode_lookup. Both routes obey graphics_on; with it off they give an empty text, and last_colour
// becomes empty too. The @X route also shares saved_attribute, which one code fills and another
// reads back. colours_start resets the switch, last_colour and the default colour, but leaves
// saved_attribute alone.
bool graphics_on = false;
support::Text last_colour;

namespace {

constexpr std::size_t kSequenceMax = 30;
constexpr std::size_t kParameterMax = 12;
constexpr char kEsc = '\x1b';

// Colours 1..8 of the numbered table; colour 0 is the board's default.
constexpr std::array<std::string_view, 9> kColourTable = {
    "0",       // default, replaced from PCBOARD.DAT
    "0;1;31",  // red
    "0;1;32",  // green
    "0;1;33",  // yellow
    "0;1;34",  // blue
    "0;1;35",  // magenta
    "0;1;36",  // cyan
    "0;1;37",  // white
    "0",       // gray
};

// The longest entries, such as attribute 0x99 with ESC [0;1;34;5;44m, take 14 characters, below
// both limits.
static_assert([] {
    for (const auto& s : kXCodeSequences)
        if (s.size > kSequenceMax || s.size >= std::tuple_size_v<decltype(s.text)>) return false;
    return true;
}(), "no @X sequence is cut");

struct ColourState {
    support::Text default_colour = "0";
};
ColourState state;

// Value of an @X digit: '0'..'9' give 0..9, 'A'..'F' give 10..15. Other
// characters give -1, so that a code nobody checked yields no sequence.
int digit_value(char c) {
    // Lower-case digits are refused, so "@X1f" yields no sequence.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void colours_start() {
    graphics_on = false;
    last_colour.clear();
    state = ColourState{};
}

void set_default_colour(std::string_view sgr_parameters) {
    state.default_colour = support::cut(sgr_parameters, kParameterMax);
}

// The row goes out before the column, each reduced to a byte: 256 becomes 0 and -1 becomes 255.
// Unlike the colours, this does not depend on graphics_on.
void goto_xy(int x, int y) {
    support::Text seq;
    seq += kEsc;
    seq += '[';
    seq += std::to_string(y & 0xFF);
    seq += ';';
    seq += std::to_string(x & 0xFF);
    seq += 'f';
    output_raw(seq);
}

void clear_eol() { output_raw("\x1b[K"); }

support::Text colour_sequence(std::string_view parameters) {
    support::Text result;
    if (graphics_on) {
        result += kEsc;
        result += '[';
        result += parameters.substr(0, kSequenceMax);
        result += 'm';
        // Parameters of up to 27 characters fit whole: with ESC, '[' and 'm' they make 30.
        result = support::cut(result, kSequenceMax);
    }
    last_colour = result;
    return result;
}

support::Text colour_code(int number) {
    if (number < 0 || number >= static_cast<int>(kColourTable.size()))
        support::run_time_failure(201);
    // Entry 0 of the table is passed over for the default colour set at run time.
    if (number == 0) return colour_sequence(state.default_colour);
    return colour_sequence(kColourTable[static_cast<std::size_t>(number)]);
}

void send_default_colour() { output_raw(colour_code(0)); }

// Takes the whole four-character code but reads only its two digits. "@X1E" gives background 1 and
// foreground 14, so entry 30, ESC [0;1;33;44m.
std::string_view xcode_lookup(std::string_view code, bool& sets_last) {
    sets_last = false;
    if (code.size() < 4) return {};
    int background = digit_value(code[2]);
    int foreground = digit_value(code[3]);
    if (background < 0 || foreground < 0) return {};
    // @X00 only stores the current attribute for a later @XFF; sets_last stays false, so
    // last_colour is kept.
    if (background == 0 && foreground == 0) {
        saved_attribute = current_text_attribute();
        return {};
    }
    if (background == 15 && foreground == 15) {
        // A saved 30 splits into background 1 and foreground 14, as if "@X1E" had been given.
        background = saved_attribute / 16;
        foreground = saved_attribute % 16;
    }
    // Only a saved attribute above 255 can get here out of range.
    if (background > 15 || foreground > 15) return {};
    // As colour_sequence("0" + foreground + background) gives it.
    sets_last = true;
    // Tested after sets_last is set, so that without graphics last_colour is still replaced, by an
    // empty text.
    if (!graphics_on) return {};
    return kXCodeSequences[static_cast<std::size_t>(background * 16 + foreground)].view();
}

std::string_view xcode_sequence_view(std::string_view code) {
    bool sets_last = false;
    const std::string_view sequence = xcode_lookup(code, sets_last);
    if (sets_last) last_colour.assign(sequence);
    return sequence;
}

support::Text xcode_sequence(std::string_view code) { return support::Text(xcode_sequence_view(code)); }

void set_graphics(bool on) { graphics_on = on; }

support::Text graphics_xcode_sequence(std::string_view code) {
    const bool graphics = graphics_on;
    const support::Text last = last_colour;
    // Forced on just for the lookup, then put back with last_colour, which xcode_sequence
    // overwrites. An @X00 passed here still changes saved_attribute.
    graphics_on = true;
    support::Text sequence = xcode_sequence(code);
    graphics_on = graphics;
    last_colour = last;
    return sequence;
}

}  // namespace terminal
