// Start-up: the hooks, every module's start values and door_init.
#include "app/startup.h"

#include "app/fatal_report.h"
#include "console/external_commands.h"
#include "console/status_line.h"
#include "console/sysop_keys.h"
#include "lifecycle/drop_files.h"
#include "lifecycle/records.h"
#include "lifecycle/shutdown.h"
#include "lifecycle/startup.h"
#include "lifecycle/system_files.h"
#include "lifecycle/time_limits.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/signals.h"
#include "serial/hooks.h"
#include "serial/serial_port.h"
#include "support/capture.h"
#include "support/door_data.h"
#include "support/failure.h"
#include "support/file_access.h"
#include "support/format.h"
#include "support/hooks.h"
#include "terminal/colours.h"
#include "terminal/hooks.h"
#include "terminal/key_input.h"
#include "terminal/line_input.h"
#include "terminal/local_keyboard.h"
#include "terminal/local_screen.h"
#include "terminal/macros.h"
#include "terminal/output.h"
#include "terminal/screen_draw.h"

namespace app {

namespace {

using support::run;

// Output that has stood still this long is held up by the caller.
constexpr uint32_t kHeldOutputSeconds = 1;

// What an output wait asks: whether the caller is to be let go, also for the
// sysop's F2 or F8 that waits behind output the caller holds up (on a line
// that still moves the key is taken at the next text, as any sysop key).
bool caller_or_sysop_lets_go(uint32_t stalled_seconds) {
    return lifecycle::caller_to_be_let_go(stalled_seconds) ||
           (stalled_seconds >= kHeldOutputSeconds && console::let_go_key_waiting());
}

// Each layer that must call a higher one while it waits or reports gets the
// higher layer's function here, and only here. The lower layers' waits watch
// the caller (watch_caller) only once door_init has one.
void install_layer_hooks(bool watch_caller) {
    platform::set_clock_hooks({serial::release_time_slice_for});
    support::set_support_hooks({
        terminal::console_write,
        terminal::new_line,
        [](std::string_view text) { terminal::log_message(text, true); },
        fatal_report,
        terminal::screen_flush,
        watch_caller ? lifecycle::pause_watching_caller : nullptr,
    });
    serial::set_serial_hooks({
        terminal::screen_flush,
        terminal::screen_update,
        terminal::screen_set_caller_line_fd,
        terminal::console_write,
        terminal::cursor_column,
        terminal::local_keyboard_fd,
        terminal::local_key_waiting,
        terminal::abort_output,
        watch_caller ? caller_or_sysop_lets_go : nullptr,
        terminal::take_sysop_abort_key,
    });
    terminal::set_terminal_hooks({
        lifecycle::check_time_limit,
        lifecycle::check_carrier,
        lifecycle::time_warning,
        console::sysop_key,
        console::draw_status_line,
        lifecycle::take_stalled_output_notice,
    });
    lifecycle::set_logoff_hooks({console::run_command});
}

}  // namespace

void install_hooks() { install_layer_hooks(false); }

void start_sequence(const std::vector<std::string>& words) {
    install_hooks();
    support::run_values_reset();
    support::capture_start();

    // A BBS that runs its doors on a pseudo-terminal makes that terminal the
    // caller's line: told so before the sysop's screen starts, the screen
    // sends nothing of its own there (its set-up would reach the caller).
    terminal::screen_set_caller_line_fd(lifecycle::drop_file_line_ahead(words));
    terminal::local_screen_start();
    support::set_debug_mode(platform::env("KELDEBUG") == "ON");
    support::file_access_start();
    support::set_retry_count(lifecycle::retry_count_from_env());

    support::failure_start();
    lifecycle::records_start();
    lifecycle::time_limits_start();
    lifecycle::shutdown_start();
    lifecycle::system_files_start();
    lifecycle::line_reader_start();
    terminal::output_start();
    terminal::macros_start();
    terminal::colours_start();
    terminal::key_input_start();
    terminal::line_input_start();
    console::status_line_start();
    console::sysop_keys_start();
    lifecycle::take_command_line(words);
    lifecycle::read_environment();

    serial::serial_start();
}

void door_init() {
    run.program_title = support::cut(support::name_part(run.words.empty() ? "" : run.words[0]), 20);

    platform::start_call_clock();
    platform::install_signal_handlers();
    support::install_exit_hook();
    install_layer_hooks(true);

    if (run.words.size() < 2) lifecycle::show_usage();

    lifecycle::load_caller();

    terminal::normal_colour();
    serial::serial_open();
    terminal::screen_tell_not_drawn();
    lifecycle::check_carrier();
    console::status_line_init();
    run.start_dir = lifecycle::current_directory();
    lifecycle::make_work_names();

    if (run.debug_mode && !support::capture_open()) support::set_debug_mode(false);
    terminal::clear_type_ahead();
    run.word3.clear();
    if (run.debug_mode) {
        support::capture_write(support::date_text() + " " + support::time_text() + " (" +
                               support::caller.connect_text + ") " + support::caller.caller_name + "\r\n");
    }
    lifecycle::check_event_limit(1);
}

}  // namespace app
