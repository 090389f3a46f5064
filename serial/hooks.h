// What the caller's line needs from the layers above it: the sysop's screen
// and keyboard, which a wait must keep served, the output pipeline, which a
// Ctrl-K from the caller aborts, and the watch on the caller that tells an
// output wait to give up. Start-up installs them; until then (and in tests
// that install none) each does nothing.
#pragma once

#include <cstdint>
#include <string_view>

namespace serial {

struct SerialHooks {
    // Draws what is pending on the sysop's screen; a wait calls it before it sleeps.
    void (*screen_flush)() = nullptr;
    // The same at most as often as output draws it: a short wait for room on
    // the line calls this instead, since output that streams waits often.
    void (*screen_update)() = nullptr;
    // Tells the sysop's screen which descriptor is the caller's line, so that
    // it never draws there.
    void (*caller_line_fd)(int fd) = nullptr;
    // Writes a text on the sysop's screen (the UART's flow-control marks).
    void (*console_write)(std::string_view text) = nullptr;
    // The column of the sysop screen's cursor.
    uint8_t (*cursor_column)() = nullptr;
    // The descriptor of the sysop's keyboard that a wait watches (-1: none).
    int (*keyboard_fd)() = nullptr;
    // Takes in the keys waiting on the sysop's keyboard.
    bool (*keyboard_poll)() = nullptr;
    // The caller typed Ctrl-K: the output under way is aborted.
    void (*abort_output)() = nullptr;
    // Whether the caller is to be let go although the line is still there
    // (the time limit, the inactivity limit, dump_user); every output wait
    // asks it with the seconds its output has stood still. Installed by
    // door_init, once there is a caller to watch; nullptr: never.
    bool (*let_go_check)(uint32_t stalled_seconds) = nullptr;
    // Takes a Ctrl-K the sysop typed, if one waits among the sysop's keys:
    // an output wait then aborts the output as for the caller's Ctrl-K (the
    // output pipeline reads the sysop's keys only between texts, which a
    // caller who reads nothing holds up for good).
    bool (*sysop_abort_key)() = nullptr;
};

// Installs the hooks; one left nullptr does nothing (keyboard_fd gives -1,
// cursor_column 0; let_go_check stays nullptr).
void set_serial_hooks(const SerialHooks& hooks);
// The installed hooks, every one callable but a let_go_check left nullptr.
const SerialHooks& serial_hooks();

}  // namespace serial
