// The caller's time limit and the carrier watch.
#include "lifecycle/time_limits.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "lifecycle/records.h"
#include "lifecycle/shutdown.h"
#include "lifecycle/startup.h"
#include "lifecycle/system_files.h"
#include "platform/clock.h"
#include "platform/signals.h"
#include "serial/serial_port.h"
#include "support/door_data.h"
#include "support/param_slots.h"
#include "terminal/line_input.h"
#include "terminal/local_screen.h"
#include "terminal/output.h"

namespace lifecycle {

// The shared data (support/door_data.h) this module reads and fills.
namespace pcbsys = support::pcbsys;
using support::Field, support::get_text, support::get_u16, support::get_i16, support::set_i16,
      support::pcb_sys, support::caller, support::run, support::pcb_dat;

namespace {

// State kept from one check to the next: what the caller has already been told, and a flag for
// each function that must not run inside itself. time_limits_start puts all of it back to these
// starting values.
struct TimeState {
    // The starting 99 lies above the warning range, so the first value under 5 is always seen as a
    // change.
    int16_t last_warned_minutes = 99;
    bool event_notice_pending = true;
    bool in_check_time_limit = false;
    bool in_adjust_time = false;
    bool in_check_carrier = false;
    bool stalled_output_notice = false;
};
TimeState state;

// Holds a re-entry guard for the length of one call.
struct Guard {
    bool& flag;
    // Sets the flag without looking at it, so a function must test the flag before it makes a
    // Guard. A nested Guard would clear the flag while the outer call still runs.
    explicit Guard(bool& f) : flag(f) { flag = true; }
    ~Guard() { flag = false; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

int16_t record_i16(Field f) { return get_i16(pcb_sys.bytes, f); }

// In any other mode the time limit does not end the call, and a lost carrier is not logged.
bool time_enforced() { return run.mode_letter == '-' || run.mode_letter == 'N'; }

// Reads up to two digits from position at: "23:45" gives 23 at 0 and 45 at 3. Text that ends early
// gives what was there, or 0.
int two_digit_number(const support::Text& text, std::size_t at) {
    int value = 0;
    for (std::size_t i = at; i < at + 2 && i < text.size(); ++i) {
        char c = text[i];
        // A character that is not a digit counts as 0.
        value = value * 10 + ((c >= '0' && c <= '9') ? c - '0' : 0);
    }
    return value;
}

void console_line(std::string_view text) { terminal::console_write(text); }

// Gathers printable characters until a line feed. The result is never empty: after about two
// seconds, or when midnight turns the clock back, it is the text so far plus "?". A plain "?"
// therefore means that nothing printable came.
support::Text read_modem_reply() {
    serial::serial_drain();
    int32_t start = platform::seconds_since_midnight();
    support::Text partial;
    support::Text reply;
    while (reply.empty()) {
        int32_t now = platform::seconds_since_midnight();
        if (now - start >= 2 || now < start) {
            reply = partial + "?";
        } else if (serial::serial_byte_waiting()) {
            unsigned char b = serial::serial_receive();
            if (b >= 32 && b <= 126) {
                partial.push_back(static_cast<char>(b));
            } else if (b == 10 && partial.size() > 1) {
                reply = partial;
                partial.clear();
            }
        } else {
            serial::release_time_slice();
        }
    }
    console_line(reply + " ");
    return reply;
}

}  // namespace

void time_limits_start() { state = TimeState{}; }

// Works the minutes out afresh at each call and stores them in minutes_left, which
// check_event_limit reads back. A limit of 60 with 20 used, an event adjustment of -10 and 5
// credit minutes leaves 35. An effective security of 0 leaves none.
int16_t time_left() {
    int16_t left = 0;
    if (caller.effective_security != 0) {
        // Held to the field's range: time given on top of the largest limit
        // must not wrap round to none.
        const int32_t sum = record_i16(pcbsys::time_limit) - support::minutes_used() +
                            record_i16(pcbsys::event_adjust) + record_i16(pcbsys::charge_adjust) +
                            record_i16(pcbsys::credit_minutes);
        left = static_cast<int16_t>(std::clamp<int32_t>(sum, INT16_MIN, INT16_MAX));
    }
    set_i16(pcb_sys.bytes, pcbsys::minutes_left, left);
    return left;
}

// Counts both times from the logon's day, so a time before the logon minute belongs to the next
// day. Logon 23:00, event 01:30 and now 00:10 give 1530 - 1450 = 80. Without an event the answer
// is 1000.
int16_t minutes_to_event() {
    if (!pcb_dat.event_active) return 1000;
    int logon = get_u16(pcb_sys.bytes, pcbsys::logon_minute);
    int ev = two_digit_number(pcb_dat.event_time, 0) * 60 + two_digit_number(pcb_dat.event_time, 3);
    if (ev < logon) ev += 1440;
    int now = platform::minutes_since_midnight();
    if (now < logon) now += 1440;
    int d = ev - now;
    if (d < pcb_dat.event_margin) d = 0;
    return static_cast<int16_t>(d);
}

bool check_event_limit(int flag) {
    if (!pcb_dat.event_active) return false;
    if (!pcb_dat.event_keep_time && minutes_to_event() < time_left()) {
        if (state.event_notice_pending) {
            support::set_param_word(5, static_cast<uint16_t>(minutes_to_event()));
            terminal::display_line(
                "$WHITE$Time limit reduced from ($TIME$) because an event is scheduled in $5W$ "
                "minutes.");
            state.event_notice_pending = false;
        }
        // time_left has just stored this value with earlier event adjustments in it, so only the
        // difference is added. With 40 minutes left and the event in 25, the adjustment falls by
        // 15 and the next time_left gives 25.
        int16_t left = record_i16(pcbsys::minutes_left);
        set_i16(pcb_sys.bytes, pcbsys::event_adjust,
                static_cast<int16_t>(record_i16(pcbsys::event_adjust) + minutes_to_event() - left));
    }
    if (flag == 1) return time_left() >= minutes_to_event();
    return minutes_to_event() + pcb_dat.event_margin < 1;
}

void adjust_time(int32_t seconds) {
    if (state.in_adjust_time) return;
    Guard guard(state.in_adjust_time);
    // Whole minutes only, cut toward zero: 90 seconds add 1, -90 take 1 away, 59 change nothing.
    int32_t minutes = seconds / 60;
    set_i16(pcb_sys.bytes, pcbsys::charge_adjust,
            static_cast<int16_t>(record_i16(pcbsys::charge_adjust) + minutes));
    // Only added time can carry the caller past the event, so only then is the limit checked
    // again.
    if (minutes > 0) check_event_limit(1);
}

void check_time_limit() {
    if (state.in_check_time_limit) return;
    Guard guard(state.in_check_time_limit);
    // Chat suspends the limit. The dump_user test keeps the message from being repeated once the
    // call is ending.
    if (time_enforced() && !run.chat_active && time_left() <= 0 && !run.dump_user) {
        support::raise_dump_user();
        terminal::new_line();
        terminal::log_message("Time Limit Exceeded!", true);
    }
}

// Warns once for each new minute value below 5, however often it is called within that minute.
void time_warning() {
    int16_t t = time_left();
    if (t == state.last_warned_minutes || run.mode_letter != '-') return;
    state.last_warned_minutes = t;
    if (t >= 5) return;
    terminal::erase_line(0);
    // Time already overdrawn is shown as 0.
    support::set_param_word(5, static_cast<uint16_t>(t < 0 ? 0 : t));
    terminal::display("$RED$Warning: Automatic disconnect in ($5W$) minute");
    terminal::display_raw_line(t == 1 ? "! " : "s! ");
    terminal::output_bell();
    terminal::request_reprompt();
}

void check_carrier() {
    if (state.in_check_carrier) return;
    // The delay and the output below run other code while this check is unfinished. If that code
    // asks for the carrier again, the inner call returns at once.
    Guard guard(state.in_check_carrier);
    // A caller at the console has no carrier to lose, but a hang-up or a
    // termination request still ends the call: the node is being closed.
    if (caller.local_connect) {
        if (platform::hangup_requested()) support::raise_dump_user();
        return;
    }
    if (serial::carrier_present()) return;
    if (!run.dump_user && !logoff_done()) {
        platform::delay_ms(1000);
        if (!serial::carrier_present() && time_enforced()) {
            terminal::new_line();
            terminal::log_message("Carrier Lost ...", true);
        }
    }
    support::raise_dump_user();
}

void drop_carrier() {
    console_line("Drop Carrier .");
    serial::release_output();
    serial::serial_drain();
    if (!serial::carrier_present()) return;
    console_line(".");
    // These two texts only choose the wait below: 100 ms when they are equal, otherwise 5 seconds
    // for buffered output to leave before DTR drops.
    support::Text connect = get_text(pcb_sys.bytes, pcbsys::connect_text);
    support::Text rate = get_text(pcb_sys.bytes, pcbsys::open_rate);
    // Output that was given up on will not leave the modem's buffer either.
    platform::delay_ms(caller.local_connect || connect == rate || serial::output_given_up() ? 100 : 5000);
    console_line(".");
    serial::serial_drop_dtr();
    platform::delay_ms(500);
    console_line(".  ");
}

bool caller_to_be_let_go(uint32_t stalled_seconds) {
    if (run.dump_user) return true;
    // Only answers here and leaves dump_user alone: check_time_limit logs its message only while
    // dump_user is not yet set.
    if (time_enforced() && !run.chat_active && time_left() <= 0) return true;
    // Minutes to seconds: a timeout of 5 allows a stall of 300 seconds. A timeout of 0 turns this
    // test off.
    const int32_t limit = static_cast<int32_t>(pcb_dat.keyboard_timeout) * 60;
    if (!run.chat_active && limit > 0 && static_cast<int64_t>(stalled_seconds) >= limit) {
        support::raise_dump_user();
        state.stalled_output_notice = true;
        return true;
    }
    return false;
}

bool take_stalled_output_notice() {
    // Reading the notice clears it, so one stall is reported once.
    const bool notice = state.stalled_output_notice;
    state.stalled_output_notice = false;
    return notice;
}

bool pause_watching_caller(uint32_t ms) {
    const int32_t start = platform::millis_since_midnight();
    for (;;) {
        check_time_limit();
        check_carrier();
        // Either check above may have set dump_user, so it is tested before any more waiting.
        if (run.dump_user) return false;
        const int32_t now = platform::millis_since_midnight();
        const int32_t elapsed = now - start;
        if (elapsed < 0 || elapsed >= static_cast<int32_t>(ms)) return true;  // midnight ends it early
        // Asks only for the time still missing. If the wait returns early, the loop checks the
        // caller again and waits for the rest.
        serial::release_time_slice_for(static_cast<uint32_t>(static_cast<int32_t>(ms) - elapsed));
    }
}

// Drops and raises DTR, then sends the off-hook command, until the modem answers "OK" or stays
// silent, with at most six tries. A carrier seen after DTR is raised ends it before the command
// goes out.
void go_off_hook() {
    if (pcb_dat.com_port == 0 || caller.local_connect) return;
    console_line("Going Off-Hook ... ");
    int tries = 0;
    serial::serial_raise_dtr();
    support::Text reply;
    do {
        ++tries;
        if (serial::serial_byte_waiting()) read_modem_reply();
        serial::serial_drop_dtr();
        platform::delay_ms(200);
        serial::serial_raise_dtr();
        platform::delay_ms(200);
        if (serial::carrier_present()) return;
        serial::serial_send(pcb_dat.off_hook_command + "\r");
        platform::delay_ms(500);
        // A modem with echo on sends the command back first, so lines that begin with 'A', such as
        // an echoed AT command, are skipped.
        do {
            reply = read_modem_reply();
        } while (!reply.empty() && reply[0] == 'A');
    } while (!(reply == "OK" || reply[0] == '?' || tries > 5));
    console_line("\r\n");
}

}  // namespace lifecycle
