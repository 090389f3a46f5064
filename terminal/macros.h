// Macro expansion: @-macros, $-macros and @X colour codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "support/text.h"

namespace terminal {

// Start values: the parameter slots (support/param_slots.h) that the
// messages this module expands carry, empty and zero.
void macros_start();

// The names of the macro table, in entry order.
std::span<const std::string_view> macro_names();

// What an entry does to a text when it is shown: nothing ($DISP- is left
// alone), colour only (the @X codes and $RED$ .. $DEFAULT$), or act.
enum class MacroEffect : uint8_t { none, colour, acts };
MacroEffect macro_effect(std::size_t entry);

// Whether the text has a '$' or an '@' anywhere: without one there is no
// macro to expand. Here, so that the display of every line can inline it;
// the '@' first: a line of colour codes has one near its start, and no '$'.
inline bool has_macro_character(std::string_view text) {
    return std::memchr(text.data(), '@', text.size()) != nullptr ||
           std::memchr(text.data(), '$', text.size()) != nullptr;
}

// Replace every macro of the text by its current value (in place).
void expand_macros(support::Text& text);

// The same expansion searching for every name in turn, as the rules read;
// kept to check expand_macros against.
void expand_macros_plain(support::Text& text);

// expand_macros for a command line that a shell runs. Values that come from
// the caller or the hand-over records (names, city, phone numbers, the
// parameter slots, ...) are put in with every character the shell would act
// on escaped by a backslash, and are never expanded themselves; blanks in
// them still separate words. Everything else expands as expand_macros does.
void expand_macros_for_shell(support::Text& text);

// expand_macros for a line of the caller log: the same values from outside
// are put in as they stand and never expanded themselves, so that a name
// holding a macro name neither acts (a pause, a bell) nor empties the entry.
void expand_macros_for_log(support::Text& text);

// A value as one or more literal shell words: every byte other than a letter,
// a digit or a blank gets a backslash in front; NUL bytes are dropped.
support::Text shell_escaped(std::string_view value);

}  // namespace terminal
