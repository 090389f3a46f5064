// The ANSI interpreter of the local screen: turns the cursor, clearing and
// colour sequences meant for the caller's terminal into local screen
// operations, and everything else into plain text. A sequence may be split
// between pieces; the state is kept from one piece to the next.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace terminal {

// Start values: no sequence open, colours taken from the attribute (bits 0-2
// foreground, bits 4-6 background), saved cursor position (0, 0).
void ansi_start(uint8_t attribute);

// Interpret one piece of text.
void ansi_write(std::string_view piece);

// On a monochrome display colours collapse to light grey on black. Only a
// terminal without colours is monochrome; off at start.
void ansi_set_monochrome(bool on);

// Whether a sequence started and has not ended yet.
bool ansi_in_sequence();

// Whether c ends a sequence: the interpreter reads everything up to a letter
// as the sequence's parameters.
inline constexpr bool ansi_sequence_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The letters of the sequences that do anything but change the colour ('m')
// or nothing at all (a letter the interpreter does not know); here, so that
// a scan of every sequence can test them without a call.
inline constexpr std::array<bool, 256> kActingLetters = [] {
    std::array<bool, 256> acting{};
    for (unsigned char c : {'A', 'B', 'C', 'D', 'H', 'f', 'J', 'K', 's', 'u'}) acting[c] = true;
    return acting;
}();

// Whether a sequence ending in letter acts (see kActingLetters).
inline bool ansi_command_acts(char letter) { return kActingLetters[static_cast<unsigned char>(letter)]; }

// The attribute the interpreter would leave after text, from where it stands
// now; only the colour sequences count, and nothing changes, neither the
// interpreter nor the screen.
uint8_t ansi_attribute_after(std::string_view text);

}  // namespace terminal
