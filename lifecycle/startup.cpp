// Start-up steps: the command line, the environment, the port driver and
// loading the caller.
#include "lifecycle/startup.h"

#include <charconv>

#include "lifecycle/drop_files.h"
#include "lifecycle/records.h"
#include "lifecycle/shutdown.h"
#include "lifecycle/system_files.h"
#include "lifecycle/time_limits.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/signals.h"
#include "serial/serial_port.h"
#include "support/capture.h"
#include "support/failure.h"
#include "support/file_access.h"
#include "support/format.h"
#include "terminal/colours.h"
#include "terminal/key_input.h"
#include "terminal/line_input.h"
#include "terminal/local_screen.h"
#include "terminal/macros.h"
#include "terminal/output.h"

namespace lifecycle {

// The shared data (support/door_data.h) this module reads and fills.
namespace pcbsys = support::pcbsys;
namespace users = support::users;
using support::set_text, support::get_u8, support::set_u8, support::set_u16, support::set_i16,
      support::pcb_sys, support::user_record, support::caller, support::run, support::env_values,
      support::pcb_dat, support::work_names;

namespace {

constexpr std::size_t kNameMax = 50;

support::Text env_cut(std::string_view name, std::size_t max) {
    return support::cut(platform::env(name), max);
}

support::Text env_or(std::string_view name, std::string_view fallback) {
    support::Text value = env_cut(name, kNameMax);
    return value.empty() ? support::Text(fallback) : value;
}

}  // namespace

int16_t retry_count_from_env() {
    std::string text = platform::env("RETRY_COUNT");
    std::size_t start = text.find_first_not_of(' ');
    if (start == std::string::npos) return 5;
    const char* first = text.data() + start;
    const char* last = text.data() + text.size();
    if (*first == '+') ++first;
    long long value = 0;
    auto [end, ec] = std::from_chars(first, last, value);
    if (end == first || end != last) return 5;
    if (ec == std::errc::result_out_of_range || value < -32768 || value > 32767)
        support::run_time_failure(201);
    return value == 0 ? 5 : static_cast<int16_t>(value);
}

void read_environment() {
    // A full Linux path (the interpreter is not looked up in PATH) keeps its
    // whole length: cut, it names no program and the logoff batch file and
    // the sysop's shell would silently not run.
    env_values.comspec = support::cut_name(platform::env("COMSPEC"), kNameMax);
    env_values.extuser = env_or("EXTUSER", "EXTUSER");
    env_values.confinfo = env_or("CONFINFO", "CONFINFO");
    env_values.usagefile = env_or("USAGEFILE", "KELSTATS.DAT");
    env_values.showflow = env_cut("SHOWFLOW", 20);
    env_values.seeidle = support::digits_value(platform::env("SEEIDLE"));
    env_values.seemsgline = support::digits_value(platform::env("SEEMSGLINE"));
    env_values.msgscan = platform::env("MSGSCAN") == "ON";
    env_values.msgread = platform::env("MSGREAD") == "ON";
    env_values.pcb = support::upper(env_cut("PCB", 128));
}

namespace {

void take_words(const std::vector<std::string>& words) {
    run.words.assign(words.begin(), words.end());
    if (words.size() >= 1) run.config_file = support::cut_name(words[0], kNameMax);
    if (words.size() >= 2) {
        run.system_dir = support::cut_name(words[1], kNameMax);
        // A drive's root ("C:\") loses its backslash, so joining a name
        // gives C:\NAME; any other three-letter directory stays whole.
        if (run.system_dir.size() == 3 && run.system_dir.back() == '\\') run.system_dir.pop_back();
    }
    if (words.size() >= 3) {
        run.word3 = words[2];
        if (!run.word3.empty()) run.mode_letter = run.word3[0];
        run.second_letter_g = run.word3.size() == 2 && run.word3[1] == 'G';
    }
    // -D DROPFILE: the call comes in a drop file; the door's work files stay
    // in the current directory, away from the BBS's.
    if (words.size() >= 2 && words[0] == "-D") {
        run.drop_file = words[1];
        run.system_dir = ".";
    }
}

void make_file_names() {
    run.door_batch_file = support::make_path(run.system_dir, "$DOOR.BAT");
    run.door_name_file = support::make_path(run.system_dir, "$DOOR.NAM");
    run.pcboard_sys_file = support::make_path(run.system_dir, "PCBOARD.SYS");
    run.transfer_log = env_cut("DSZLOG", kNameMax);
    if (run.transfer_log.empty()) run.transfer_log = support::make_path(run.system_dir, "$DOOR.LOG");
}

}  // namespace

// A host path keeps its whole length (up to 255): cut at 50 it could name
// another directory, which the sysop's shell would send the door to.
support::Text current_directory() { return support::cut_name(platform::current_dir(), kNameMax); }

void show_usage() {
    const support::Text usage = "Usage:   " + run.program_title + " CONFIG_FILE SYSTEM_DIR [LOCAL]";
    const support::Text example = "Example: TAVLORIN portset.cfg c:\\pcb2 LOCAL";
    terminal::console_write("\r\n");
    terminal::console_write(usage + "\r\n");
    terminal::console_write(example + "\r\n");
    support::note_for_stderr(usage);
    support::note_for_stderr(example);
    support::fatal_error(" Invalid command parameters");
}

namespace {

void local_mode_defaults() {
    run.mode_letter = 'K';
    run.start_dir = current_directory();
    caller.connect_text = "Local";
    caller.caller_name = "SYSOP";
    caller.first_name = "SYSOP";

    auto& b = pcb_sys.bytes;
    set_text(b, pcbsys::logon_time, support::time_text());
    set_text(b, pcbsys::caller_alarm, "-1");
    set_u16(b, pcbsys::user_record_no, 1);
    set_i16(b, pcbsys::charge_adjust, 0);
    set_u16(b, pcbsys::logon_minute, static_cast<uint16_t>(platform::call_minutes_since_midnight()));
    set_i16(b, pcbsys::time_limit, 120);
    set_i16(b, pcbsys::event_adjust, 0);
    set_i16(b, pcbsys::credit_minutes, 0);
    set_u8(b, pcbsys::conference, get_u8(user_record.bytes, users::last_conference));
    set_text(b, pcbsys::graphics, "N");
    terminal::set_graphics(false);
    set_text(b, pcbsys::user_name, "SYSOP");

    read_pcboard_dat();
    read_user_record();

    if (pcb_dat.local_graphics) {
        set_text(b, pcbsys::graphics, "Y");
        terminal::set_graphics(true);
    }

    terminal::log_line(support::Text("@SYSDATE@ (@SYSTIME@) ") + (pcb_dat.network ? "($NODE$)" : "") +
                       " SYSOP (Local) " + run.program_title + " " + platform::program_path());
}

}  // namespace

void choose_port_driver() {
    run.start_dir = current_directory();
    run.use_fossil = false;
    if (run.config_file == "NONE") return;
    support::TextFile file;
    support::assign_text(file, run.config_file);
    if (support::text_open_read(file) != 0) support::fatal_cant_open(10000);
    support::Text first;
    support::read_line_fast(file, first, 256);
    support::text_close(file);
    // A byte-order mark would choose the driver in place of the letter after it.
    first = support::Text(support::without_utf8_mark(first));
    support::upper_case(first);
    if (first.empty() || (first[0] != 'I' && first[0] != 'H')) run.use_fossil = true;
}

void take_command_line(const std::vector<std::string>& words) {
    take_words(words);
    make_file_names();
}

void load_caller() {
    run.local_mode = run.words.back() == "LOCAL";
    if (drop_file_run()) {
        read_drop_file();
    } else if (run.local_mode) {
        local_mode_defaults();
    } else {
        check_pcboard_sys();
        read_pcboard_dat();
        choose_port_driver();
        read_user_record();
    }
}

}  // namespace lifecycle
