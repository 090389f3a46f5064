// Line input and the caller's pending command words.
#pragma once

#include <cstdint>

#include "support/text.h"

namespace terminal {

extern support::Text type_ahead;
extern support::Text input_word;
extern int16_t input_word_value;

void line_input_start();

// Sets line_counter to 2000 and empties local_key_queue, so that a line
// being edited is shown again.
void request_reprompt();

}  // namespace terminal
