// The hooks of the caller's line.
#include "serial/hooks.h"

#include "platform/hook_slot.h"

namespace serial {

namespace {

void no_flush() {}
void no_line_fd(int) {}
void no_write(std::string_view) {}
uint8_t column_zero() { return 0; }
// With -1, wait_for_line in the FOSSIL back end polls one descriptor, the line's, instead of two.
int no_keyboard() { return -1; }
bool no_keys() { return false; }
void no_abort() {}

constexpr SerialHooks kNone{no_flush, no_flush, no_line_fd, no_write, column_zero, no_keyboard, no_keys, no_abort, nullptr, no_keys};

SerialHooks installed = kNone;

}  // namespace

void set_serial_hooks(const SerialHooks& hooks) {
    platform::install_hook(installed.screen_flush, hooks.screen_flush, kNone.screen_flush);
    platform::install_hook(installed.screen_update, hooks.screen_update, kNone.screen_update);
    platform::install_hook(installed.caller_line_fd, hooks.caller_line_fd, kNone.caller_line_fd);
    platform::install_hook(installed.console_write, hooks.console_write, kNone.console_write);
    platform::install_hook(installed.cursor_column, hooks.cursor_column, kNone.cursor_column);
    platform::install_hook(installed.keyboard_fd, hooks.keyboard_fd, kNone.keyboard_fd);
    platform::install_hook(installed.keyboard_poll, hooks.keyboard_poll, kNone.keyboard_poll);
    platform::install_hook(installed.abort_output, hooks.abort_output, kNone.abort_output);
    // Copied as it is, since nullptr means there is no check; a later call that leaves it nullptr
    // therefore removes one installed before, and whoever calls it must test it first.
    installed.let_go_check = hooks.let_go_check;
    platform::install_hook(installed.sysop_abort_key, hooks.sysop_abort_key, kNone.sysop_abort_key);
}

const SerialHooks& serial_hooks() { return installed; }

}  // namespace serial
