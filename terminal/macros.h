// Macro expansion: @-macros, $-macros, @X colour codes and the parameter slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "support/text.h"

namespace terminal {

// Start values: slots empty / zero.
void macros_start();

// Parameter slots through which messages carry their variable parts.
// Text slots 2, 3 and 4 hold at most 128 characters.
void set_param_text(int slot, std::string_view value);
void set_param_word(int slot, uint16_t value);  // slots 5 ($5W$) and 6 ($6W$)
void set_param_long(int32_t value);             // slot 7 ($7L$)
support::Text param_text(int slot);

// The names of the macro table, in entry order.
std::span<const std::string_view> macro_names();

// What an entry does to a text when it is shown: nothing ($DISP- is left
// alone), colour only (the @X codes and $RED$ .. $DEFAULT$), or act.
enum class MacroEffect : uint8_t { none, colour, acts };
MacroEffect macro_effect(std::size_t entry);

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

// A value as one or more literal shell words: every byte other than a letter,
// a digit or a blank gets a backslash in front; NUL bytes are dropped.
support::Text shell_escaped(std::string_view value);

}  // namespace terminal
