// The hooks of support/.
#include "support/hooks.h"

#include <chrono>
#include <thread>

#include "platform/hook_slot.h"

namespace support {

namespace {

void no_write(std::string_view) {}
void no_line() {}
// Without the caller's watch a step is a plain sleep: the lock is another
// process's, held in real time.
bool sleep_step(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return true;
}

constexpr SupportHooks kNone{no_write, no_line, no_write, no_write, no_line, sleep_step};

SupportHooks installed = kNone;

}  // namespace

void set_support_hooks(const SupportHooks& hooks) {
    platform::install_hook(installed.console_write, hooks.console_write, kNone.console_write);
    platform::install_hook(installed.new_line, hooks.new_line, kNone.new_line);
    platform::install_hook(installed.log_message, hooks.log_message, kNone.log_message);
    platform::install_hook(installed.fatal_report, hooks.fatal_report, kNone.fatal_report);
    platform::install_hook(installed.draw_screen, hooks.draw_screen, kNone.draw_screen);
    platform::install_hook(installed.lock_wait, hooks.lock_wait, kNone.lock_wait);
}

const SupportHooks& support_hooks() { return installed; }

}  // namespace support
