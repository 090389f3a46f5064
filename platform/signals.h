// Signals: what stops a door on Linux, and what must not.
#pragma once

namespace platform {

// Ctrl-C, Ctrl-\ and Ctrl-Z never stop the door (SIGINT, SIGQUIT, SIGTSTP
// ignored); a write to a line that has gone is a lost carrier, not a crash
// (SIGPIPE ignored), and a write past the file size limit (ulimit -f) is a
// full disk, not a kill (SIGXFSZ ignored). SIGHUP and SIGTERM only note a
// hang-up request. They and SIGWINCH are unblocked, whatever mask the door
// was started with.
void install_signal_handlers();

// True once SIGHUP or SIGTERM arrived; the carrier watch treats it as a lost
// carrier so that the caller is logged off the normal way.
bool hangup_requested();

// Forget a hang-up request (tests).
void clear_hangup_request();

}  // namespace platform
