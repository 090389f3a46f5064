// Key input state. get_key and its waiting loop arrive with the key input work.
#include "terminal/key_input.h"

namespace terminal {

support::Text local_key_queue;
char activity_code = '0';
bool key_from_caller = false;

namespace {
constexpr std::size_t kQueueMax = 255;
}

void key_input_start() {
    local_key_queue.clear();
    activity_code = '0';
    key_from_caller = false;
}

// A key typed while the queue is full is dropped: the sysop is typing far
// ahead of anything the door will read.
void queue_local_key(char key) {
    if (local_key_queue.size() < kQueueMax) local_key_queue.push_back(key);
}

}  // namespace terminal
