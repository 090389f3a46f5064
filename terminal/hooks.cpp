// The hooks of key input and output.
#include "terminal/hooks.h"

#include "platform/hook_slot.h"

namespace terminal {

namespace {

void nothing() {}
void no_key(uint8_t) {}
void no_status_line(uint8_t) {}
bool no_notice() { return false; }

// The values go by position, so their order must follow the fields of TerminalHooks; the first
// three share one type, and a swap among them would still compile.
constexpr TerminalHooks kNone{nothing, nothing, nothing, no_key, no_status_line, no_notice};

// Starts as kNone so that the waiting loop of get_key can call through it without a null check
// even before start-up has installed anything.
TerminalHooks installed = kNone;

}  // namespace

// Each field is passed with its kNone counterpart, the fallback for a hook left nullptr.
void set_terminal_hooks(const TerminalHooks& hooks) {
    platform::install_hook(installed.check_time_limit, hooks.check_time_limit, kNone.check_time_limit);
    platform::install_hook(installed.check_carrier, hooks.check_carrier, kNone.check_carrier);
    platform::install_hook(installed.time_warning, hooks.time_warning, kNone.time_warning);
    platform::install_hook(installed.sysop_key, hooks.sysop_key, kNone.sysop_key);
    platform::install_hook(installed.draw_status_line, hooks.draw_status_line, kNone.draw_status_line);
    platform::install_hook(installed.take_stalled_output_notice, hooks.take_stalled_output_notice,
         kNone.take_stalled_output_notice);
}

const TerminalHooks& terminal_hooks() { return installed; }

}  // namespace terminal
