// Key input: the one place that waits for a key.
#pragma once

#include "support/text.h"

namespace terminal {

// Keys the sysop typed while output ran; at most 255, first in, first out.
extern support::Text local_key_queue;
extern char activity_code;
extern bool key_from_caller;

void key_input_start();

// Appends a key to local_key_queue (dropped when the queue is full).
void queue_local_key(char key);

}  // namespace terminal
