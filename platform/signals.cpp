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
    for (int ignored : {SIGINT, SIGQUIT, SIGTSTP, SIGPIPE}) set_action(ignored, SIG_IGN);
    set_action(SIGHUP, note_hangup);
    set_action(SIGTERM, note_hangup);
}

bool hangup_requested() { return hangup_flag != 0; }

void clear_hangup_request() { hangup_flag = 0; }

}  // namespace platform
