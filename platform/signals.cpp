#include "platform/signals.h"

#include <signal.h>

#include <initializer_list>

namespace platform {

namespace {

volatile sig_atomic_t hangup_flag = 0;

extern "C" void note_hangup(int) { hangup_flag = 1; }

void set_action(int signal_number, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Restart plain reads and writes; poll and sleeps still return early, so
    // waits notice the request at once.
    action.sa_flags = SA_RESTART;
    sigaction(signal_number, &action, nullptr);
}

}  // namespace

void install_signal_handlers() {
    for (int ignored : {SIGINT, SIGQUIT, SIGTSTP, SIGPIPE, SIGXFSZ}) set_action(ignored, SIG_IGN);
    set_action(SIGHUP, note_hangup);
    set_action(SIGTERM, note_hangup);
    // The signal mask outlives exec: a BBS that blocks these in its own
    // threads (to take them in one of its own) would start the door with
    // them blocked, and the door would never hear a hang-up, a termination
    // request or a resize of the sysop's terminal.
    sigset_t heard;
    sigemptyset(&heard);
    for (int wanted : {SIGHUP, SIGTERM, SIGWINCH}) sigaddset(&heard, wanted);
    sigprocmask(SIG_UNBLOCK, &heard, nullptr);
}

bool hangup_requested() { return hangup_flag != 0; }

void clear_hangup_request() { hangup_flag = 0; }

}  // namespace platform
