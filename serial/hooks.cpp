// The hooks of the caller's line.
#include "serial/hooks.h"

namespace serial {

namespace {

void no_flush() {}
void no_line_fd(int) {}
void no_write(std::string_view) {}
uint8_t column_zero() { return 0; }
int no_keyboard() { return -1; }
bool no_keys() { return false; }
void no_abort() {}

constexpr SerialHooks kNone{no_flush, no_line_fd, no_write, column_zero, no_keyboard, no_keys, no_abort, nullptr};

SerialHooks installed = kNone;

template <typename F>
void take(F& slot, F given, F fallback) {
    slot = given != nullptr ? given : fallback;
}

}  // namespace

void set_serial_hooks(const SerialHooks& hooks) {
    take(installed.screen_flush, hooks.screen_flush, kNone.screen_flush);
    take(installed.caller_line_fd, hooks.caller_line_fd, kNone.caller_line_fd);
    take(installed.console_write, hooks.console_write, kNone.console_write);
    take(installed.cursor_column, hooks.cursor_column, kNone.cursor_column);
    take(installed.keyboard_fd, hooks.keyboard_fd, kNone.keyboard_fd);
    take(installed.keyboard_poll, hooks.keyboard_poll, kNone.keyboard_poll);
    take(installed.abort_output, hooks.abort_output, kNone.abort_output);
    installed.let_go_check = hooks.let_go_check;
}

const SerialHooks& serial_hooks() { return installed; }

}  // namespace serial
