// What key input and output need from the layers above them while they wait
// or send: the caller's time limit, the carrier watch, the sysop's keys and
// the status line. Start-up installs them; until then (and in tests that
// install none) each does nothing.
#pragma once

#include <cstdint>

namespace terminal {

struct TerminalHooks {
    // Lets the caller go once the time is up (every pass of a key wait, every page).
    void (*check_time_limit)() = nullptr;
    // Lets the caller go once the carrier is lost (every line end, every key wait).
    void (*check_carrier)() = nullptr;
    // Warns the caller in the last minutes (every key of a line input).
    void (*time_warning)() = nullptr;
    // Acts on a sysop key (the scan code after the extended-key prefix).
    void (*sysop_key)(uint8_t scan_code) = nullptr;
    // Redraws the status line (of the given page) on the sysop's screen.
    void (*draw_status_line)(uint8_t page) = nullptr;
    // Whether output stood still for the keyboard inactivity limit since it
    // was last asked (the caller is then let go as after a keyboard time-out).
    bool (*take_stalled_output_notice)() = nullptr;
};

// Installs the hooks; one left nullptr does nothing.
void set_terminal_hooks(const TerminalHooks& hooks);
// The installed hooks, every one callable.
const TerminalHooks& terminal_hooks();

}  // namespace terminal
