// Line input and the caller's pending command words.
#pragma once

#include <cstdint>

#include "support/text.h"

namespace terminal {

// The caller's pending command words, separated by blanks, ';' or ','.
// Read everywhere; written from other layers through set_type_ahead and
// clear_type_ahead.
extern support::Text type_ahead;
// The word last taken from type_ahead (at most 128) and the number its
// digits form (0 when it has none). Read everywhere; the word is emptied
// from other layers through clear_input_word.
extern support::Text input_word;
extern int16_t input_word_value;

void set_type_ahead(std::string_view words);
void clear_type_ahead();
void clear_input_word();

void line_input_start();

// Edits buffer (shown first, then extended) up to max_len characters.
// echo false shows '.' for each character; auto_enter ends the input when
// the buffer is full. A buffer of the one character 227 on return means the
// caller must be let go.
void edit_line(support::Text& buffer, uint16_t max_len, bool echo, bool auto_enter);

// An empty buffer edited with echo and without auto-Enter.
void input_line(support::Text& buffer, uint16_t max_len);

// The key, or 0 when it may not enter an input line.
uint8_t filter_input_char(uint8_t key);

// Takes the first word (at most 128) and the one delimiter behind it off text.
support::Text split_word(support::Text& text);

// input_word := the first word of type_ahead, input_word_value := its number.
void next_word();

// Puts input_word back in front of type_ahead.
void push_back_word();

// Shows the prompt of the line being edited again on a fresh line.
void reprompt();

// Sets line_counter to kAbortedCount and empties local_key_queue, so that a line
// being edited is shown again.
void request_reprompt();

}  // namespace terminal
