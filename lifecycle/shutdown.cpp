// The door's own logoff of a caller who was let go, and the logoff state.
#include "lifecycle/shutdown.h"

#include <algorithm>

#include "lifecycle/drop_files.h"
#include "lifecycle/records.h"
#include "lifecycle/startup.h"
#include "lifecycle/system_files.h"
#include "lifecycle/time_limits.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "serial/serial_port.h"
#include "support/capture.h"
#include "support/file_access.h"
#include "support/format.h"
#include "support/param_slots.h"
#include "terminal/colours.h"
#include "terminal/display_file.h"
#include "terminal/line_input.h"
#include "terminal/output.h"

namespace lifecycle {

// The shared data (support/door_data.h) this module reads and fills.
namespace pcbsys = support::pcbsys;
namespace users = support::users;
using support::get_text, support::set_text, support::get_u8, support::set_u8, support::get_u16,
      support::get_i16, support::set_u16, support::pcb_sys, support::user_record, support::run,
      support::pcb_dat;

int16_t logoff_state = kLogoffPending;
bool event_started = false;

namespace {

const support::Text kSeparator(62, '*');

// Stands in until a real handler is installed, so logoff_report can call the hook without a null
// check.
void no_command(std::string_view) {}

LogoffHooks hooks{no_command};

// Writes the log entries for the end of the call. The minutes go into the parameter slot first
// because the "Minutes Used" message picks them up through $7L$. The batch file is run only if it
// exists in the system directory.
void logoff_report(int16_t minutes) {
    terminal::new_line();
    support::set_param_long(minutes);
    terminal::log_message("Minutes Used: $7L$", true);
    terminal::new_line();
    support::Text batch = support::make_path(run.system_dir, "$$logoff.bat");
    if (support::dos_exists(batch)) hooks.run_command(batch);
    terminal::send_default_colour();
    const char* reason = run.mode_letter == 'G' ? "Automatically" : "Abnormally";
    terminal::log_line(support::Text("@SYSDATE@ (@SYSTIME@) ") + (pcb_dat.network ? "($NODE$)" : "") +
                       " $NAME$ Off " + reason);
    terminal::log_line(kSeparator);
}

// Moves EVENT.SYS to EVENT.BAT; a copy and a delete when the rename fails.
void start_event() {
    support::Text from = support::make_path(run.system_dir, "EVENT.SYS");
    support::Text to = support::make_path(run.system_dir, "EVENT.BAT");
    if (platform::file_rename(from, to).dos_error == 0) return;
    // If the read or the rewrite fails, EVENT.SYS stays where it is; it is deleted only once its
    // bytes are in EVENT.BAT.
    platform::WholeFile event = platform::read_whole_file(from);
    if (event.dos_error == 0 && platform::rewrite_file_atomically(to, event.bytes) == 0)
        support::dos_delete(from);
}

}  // namespace

// Updates user_record and pcb_sys in memory only; write_user_record and write_pcboard_sys must run
// afterwards for the changes to reach the disk. When PCB-G is set it returns before touching
// anything, so logoff_state stays pending.
void logoff_caller() {
    if (!platform::env("PCB-G").empty()) return;
    // Either condition skips the logoff screen, but the wording in the log depends on mode_letter
    // alone.
    bool automatic = (!terminal::type_ahead.empty() && terminal::type_ahead[0] == 'Q') ||
                     run.mode_letter == 'G';

    auto& u = user_record.bytes;
    support::Text today = support::date_yymmdd();
    // The daily total must be cleared before this call's minutes are added below, or yesterday's
    // minutes would count towards today.
    if (get_text(u, users::last_date_on) != today) {
        set_text(u, users::last_date_on, today);
        set_u16(u, users::minutes_today, 0);
    }
    set_text(u, users::last_time_on, get_text(pcb_sys.bytes, pcbsys::logon_time));

    // Both ends count, so a call that ends in the minute it began uses 1. Past midnight the two
    // totals part: with logon at 1430 and now 10, used is -1419 + 1440 = 21, while start becomes 0
    // and today is charged only 10 - 0 + 1 = 11.
    int start = get_u16(pcb_sys.bytes, pcbsys::logon_minute);
    int now = platform::call_minutes_since_midnight();
    int used = now - start + 1;
    if (now < start) {
        used += 1440;
        start = 0;
    }
    // A positive charge_adjust lowers the day's total and a negative one raises it.
    int today_minutes = get_u16(u, users::minutes_today) + (now - start + 1) -
                        get_i16(pcb_sys.bytes, pcbsys::charge_adjust);
    // Time the sysop gave is no debt: the unsigned field would read a
    // negative sum as a day's worth of minutes and more.
    set_u16(u, users::minutes_today, static_cast<uint16_t>(std::clamp(today_minutes, 0, 0xFFFF)));

    terminal::set_line_counter(terminal::kLogoffCount);
    if (automatic) {
        set_text(pcb_sys.bytes, pcbsys::connect_text, get_text(pcb_sys.bytes, pcbsys::open_rate));
    } else if (!pcb_dat.logoff_screen_file.empty()) {
        terminal::show_display_file(pcb_dat.logoff_screen_file);
    }
    logoff_report(static_cast<int16_t>(used));

    if (check_event_limit(0)) {
        terminal::log_message("Scheduled Event ran at @SYSTIME@", false);
        terminal::log_line(kSeparator);
        start_event();
        event_started = true;
    }
    logoff_state = kLogoffDone;

    // Read before the flag may be set below, so an 'X' stored by this call does not itself create
    // ENDPCB.
    char exit_flag = static_cast<char>(get_u8(pcb_sys.bytes, pcbsys::exit_flag));
    if (exit_flag == 'X') support::create_empty(run.system_dir + "\\ENDPCB");
    // Only a blank flag is replaced; any other value already there is kept.
    if (pcb_dat.exit_after_logoff && exit_flag == ' ') set_u8(pcb_sys.bytes, pcbsys::exit_flag, 'X');
}

void set_logoff_hooks(const LogoffHooks& given) {
    // A null handler puts no_command back, which keeps the pointer callable.
    hooks.run_command = given.run_command != nullptr ? given.run_command : no_command;
}

// Resets the logoff state only; installed hooks stay in place.
void shutdown_start() {
    logoff_state = kLogoffPending;
    event_started = false;
}

}  // namespace lifecycle
