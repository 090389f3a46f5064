// door_exit: the one normal way out.
#pragma once

#include <cstdint>

namespace lifecycle {

// How far the door's own logoff of the caller got: kLogoffPending until
// logoff_caller has finished, kLogoffDone after. The carrier watch reads it.
extern int16_t logoff_state;

constexpr int16_t kLogoffPending = -99;
constexpr int16_t kLogoffDone = -85;

inline bool logoff_done() { return logoff_state == kLogoffDone; }
extern bool event_started;

void shutdown_start();
[[noreturn]] void door_exit();

}  // namespace lifecycle
