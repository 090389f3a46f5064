// What support/ needs from the layers above it: the sysop's screen and the
// caller log for the failure services and diagnostics, the fatal report, and
// the caller's watch during a lock wait. Start-up installs them; until then
// (and in tests that install none) each does nothing, and a lock wait's step
// is a plain sleep.
#pragma once

#include <cstdint>
#include <string_view>

namespace support {

struct SupportHooks {
    // Writes a text on the sysop's screen (the diagnostics, the bells of a fatal error).
    void (*console_write)(std::string_view text) = nullptr;
    // Ends the line the caller and the sysop see.
    void (*new_line)() = nullptr;
    // Logs a message to the caller log and shows it to the caller and the sysop.
    void (*log_message)(std::string_view text) = nullptr;
    // The fatal report: the error log, the screen, the caller, the line and
    // the capture file closed, the pause for the sysop. The program ends
    // (exit code 99) when it returns.
    void (*fatal_report)(std::string_view text) = nullptr;
    // Brings the sysop's screen up to date (drawing is otherwise held back
    // until the next wait for a key).
    void (*draw_screen)() = nullptr;
    // One step of ms milliseconds of a wait for a shared lock that watches
    // the caller; false when the wait must end because the caller must be
    // let go. Installed by door_init, once there is a caller to watch.
    bool (*lock_wait)(uint32_t ms) = nullptr;
};

// Installs the hooks; one left nullptr does nothing (lock_wait: sleeps the
// step and goes on).
void set_support_hooks(const SupportHooks& hooks);
// The installed hooks, every one callable.
const SupportHooks& support_hooks();

}  // namespace support
