// Line input state: the caller's pending command words.
#include "terminal/line_input.h"

#include "terminal/key_input.h"
#include "terminal/output.h"

namespace terminal {

support::Text type_ahead;
support::Text input_word;
int16_t input_word_value = 0;

void line_input_start() {
    type_ahead.clear();
    input_word.clear();
    input_word_value = 0;
}

void request_reprompt() {
    line_counter = 2000;
    local_key_queue.clear();
}

}  // namespace terminal
