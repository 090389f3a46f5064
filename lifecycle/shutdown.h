// door_exit: the one normal way out.
#pragma once

#include <cstdint>

namespace lifecycle {

extern int16_t logoff_state;
extern bool event_started;

void shutdown_start();
[[noreturn]] void door_exit();

}  // namespace lifecycle
