// Key input: the one place that waits for a key.
#pragma once

#include <cstdint>

#include "support/text.h"

namespace terminal {

// Keys the sysop typed while output ran; at most 255, first in, first out.
extern support::Text local_key_queue;
extern char activity_code;
extern bool key_from_caller;

void key_input_start();

// Appends a key to local_key_queue (dropped when the queue is full).
void queue_local_key(char key);

// Waits for one key from the four sources. 227: the caller must be let go;
// 255: nothing for the program; 11: output was aborted.
uint8_t get_key();

void keyboard_timeout_expired();

}  // namespace terminal
