// The door's own logoff of a caller who was let go, and the logoff state.
#pragma once

#include <cstdint>
#include <string_view>

namespace lifecycle {

// How far the door's own logoff of the caller got: kLogoffPending until
// logoff_caller has finished, kLogoffDone after; the carrier watch reads it
// (a carrier lost after the logoff is no longer reported). Written here only.
extern int16_t logoff_state;

constexpr int16_t kLogoffPending = -99;
constexpr int16_t kLogoffDone = -85;

inline bool logoff_done() { return logoff_state == kLogoffDone; }
// Whether the logoff started the scheduled event; written here only, read by door_exit.
extern bool event_started;

void shutdown_start();

// What the logoff needs from above: the sysop console runs the BBS's logoff
// batch file. Installed at start; left nullptr, the batch is not run.
struct LogoffHooks {
    void (*run_command)(std::string_view command) = nullptr;
};
void set_logoff_hooks(const LogoffHooks& hooks);

// The minutes used, the logoff screen and report, the scheduled event and
// the exit flag, for a caller the door lets go. Nothing when PCB-G is set.
void logoff_caller();

}  // namespace lifecycle
