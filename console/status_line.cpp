// The two status rows at the bottom of the sysop's screen.
#include "console/status_line.h"

#include <string>

#include "lifecycle/records.h"
#include "lifecycle/startup.h"
#include "lifecycle/system_files.h"
#include "lifecycle/time_limits.h"
#include "support/format.h"
#include "terminal/key_input.h"
#include "terminal/local_screen.h"
#include "terminal/output.h"
#include "terminal/screen_draw.h"

namespace console {

namespace {

constexpr int kConferencesPerPage = 70;
// No conference data is loaded: the main board is the only conference.
constexpr int kHighestConference = 0;
constexpr char kShortVersion[] = "3.0";

struct StatusState {
    uint8_t status_page = 0;
    uint16_t conference_page_start = 0;
    std::string ruler = std::string(76, ' ');
};
StatusState state;

using support::get_text;
using support::pcb_sys;
using support::user_record;
namespace pcbsys = support::pcbsys;
namespace users = support::users;

// The last column a status row is written to: writing column 80 would wrap,
// and a wrap on the bottom row scrolls the whole screen.
constexpr int kLastColumn = 79;

// Record values go on the rows as they are; nothing in them is interpreted,
// a byte that would move the cursor shows as a blank, and a text too long for
// the row is cut at its end.
void put(std::string_view text) {
    int room = kLastColumn + 1 - terminal::cursor_column();
    if (room <= 0) return;
    std::string shown(text.substr(0, static_cast<std::size_t>(room)));
    for (char& c : shown)
        if (c == '\r' || c == '\n' || c == '\b' || c == '\a' || c == '\t') c = ' ';
    terminal::screen_put_text(shown);
}

void fill_to(int column) {
    while (terminal::cursor_column() < column) put(" ");
    if (terminal::cursor_column() > column) terminal::local_goto(column, terminal::cursor_row());
}

void line_end() { terminal::screen_put_text("\r\n"); }

char first_of(support::Field f) { return static_cast<char>(pcb_sys.bytes[f.offset]); }

void node_prefix() {
    if (support::pcb_dat.network) {
        terminal::normal_colour();
        put(support::pcb_dat.node_number + " ");
        terminal::inverse_colour();
    } else {
        put(" ");
    }
}

void draw_key_help() {
    put("  Alt-  N=Next  X=Exit  F=File-Out  I=File-In  P=Prt-On   \x18\x19=+/-5min  v");
    put(kShortVersion);
    fill_to(79);
    line_end();
    put("  F2=Lkout F3=Print F4=Page F5=DOS           F7=Alarm F8=Dump F9=Disp F10=Chat ");
}

void draw_caller_details() {
    node_prefix();
    put(" " + get_text(user_record.bytes, users::data_phone) + " /  " +
        get_text(user_record.bytes, users::home_phone) + "  E/D: " +
        get_text(user_record.bytes, users::expire_date) + "  P/W: ");
    // The password never appears on the screen, not even its length.
    put("********");
    fill_to(79);
    line_end();
    put("  C1: " + get_text(user_record.bytes, users::comment1) + "   C2: " +
        get_text(user_record.bytes, users::comment2));
    fill_to(79);
}

void draw_conference_map(uint8_t last_page) {
    if (last_page == 2 && state.conference_page_start + kConferencesPerPage < kHighestConference)
        state.conference_page_start = static_cast<uint16_t>(state.conference_page_start + kConferencesPerPage);
    else
        state.conference_page_start = 0;

    std::string& ruler = state.ruler;
    ruler[5] = ' ';
    std::string marks;
    for (int i = 0; i < kConferencesPerPage; ++i) {
        int n = state.conference_page_start + i;
        std::size_t pos = static_cast<std::size_t>(6 + i);
        char mark = '.';
        if (n == 0) {
            mark = 'm';
        } else if (n > kHighestConference) {
            mark = ' ';
        } else if (n % 10 == 0) {
            mark = static_cast<char>('0' + (n / 10) % 10);
            if (n >= 100) ruler[pos - 1] = static_cast<char>('0' + (n / 100) % 10);
        }
        ruler[pos] = mark;
        // Only the main board is known to hold the caller.
        marks.push_back(n == 0 ? '0' : ' ');
    }
    put(ruler);
    fill_to(79);
    line_end();
    put(" areas: " + marks);
    fill_to(79);
}

void draw_normal_page() {
    node_prefix();
    std::string first = "(" + support::caller.connect_text;
    if (first_of(pcbsys::byte9) == '-') first += "E";
    first += ") " + support::caller.caller_name + " - " + get_text(user_record.bytes, users::city);
    put(first);
    fill_to(67 - static_cast<int>(support::run.program_title.size()));
    put(support::run.program_title + " " + get_text(pcb_sys.bytes, pcbsys::logon_time));
    terminal::blink_colour();
    put(std::string(1, first_of(pcbsys::exit_flag)));
    terminal::inverse_colour();
    put(support::time_text() + " ");
    line_end();

    const auto& u = user_record.bytes;
    if (support::caller.effective_security > 0) {
        put(" (" + support::yymmdd_to_mdy(get_text(u, users::last_date_on)) + ")  #On=" +
            std::to_string(support::get_u16(u, users::times_on)) + "  Sec" +
            std::to_string(support::caller.current_conference) + "=" +
            std::to_string(support::caller.effective_security) + "  Up=" +
            std::to_string(support::get_u16(u, users::uploads)) + "/" +
            support::kbytes_text(support::get_mbf(u, users::upload_bytes)) + "  Dn=" +
            std::to_string(support::get_u16(u, users::downloads)) + "/" +
            support::kbytes_text(support::get_mbf(u, users::download_bytes)));
    }
    std::string flags = "  (";
    if (first_of(pcbsys::printer_on) == '-') flags += "P";
    if (first_of(pcbsys::page_bell) == '-') flags += "B";
    if (first_of(pcbsys::caller_alarm) == '-') flags += "A";
    flags += ")";
    if (terminal::print_all) flags += "P";
    if (support::run.debug_mode) flags += "F";
    put(flags);
    fill_to(66);
    put(std::string(1, terminal::activity_code) + " (Home)=Help ");
}

}  // namespace

void status_line_start() { state = StatusState{}; }

uint8_t status_page() { return state.status_page; }

void status_line_init() {
    if (terminal::cursor_row() > terminal::caller_rows) terminal::console_write("\r\n\r\n");
    terminal::set_window(terminal::caller_rows);
    terminal::local_goto(1, terminal::caller_rows);
    draw_status_line(0);
}

void status_line_close() {
    int rows = terminal::caller_rows;
    terminal::full_window();
    terminal::local_goto(1, rows + 2);
    terminal::local_clear_eol();
    terminal::local_goto(1, rows + 1);
    terminal::local_clear_eol();
    terminal::local_goto(1, rows);
}

void draw_status_line(uint8_t page) {
    terminal::save_attribute();
    lifecycle::check_carrier();

    int rows = terminal::caller_rows;
    int column = terminal::cursor_column();
    int row = terminal::cursor_row();
    if (row > rows) row = rows;

    terminal::full_window();
    terminal::local_goto(1, rows + 1);
    terminal::inverse_colour();

    bool display_off = first_of(pcbsys::display_on) != '-';
    if (display_off) {
        terminal::normal_colour();
        terminal::local_clear();
        terminal::hide_cursor();
        column = 1;
        row = 1;
    } else if (page == 1) {
        draw_key_help();
    } else if (page == 3) {
        draw_caller_details();
    } else if (page == 2) {
        node_prefix();
        draw_conference_map(state.status_page);
    } else {
        draw_normal_page();
    }

    terminal::set_window(rows);
    // With the display off the cursor stays out of sight at the top left.
    if (!display_off) terminal::local_goto(column, row);
    state.status_page = page;
    terminal::restore_attribute();
    // Nothing else may write to the screen for a while (a key wait), so the
    // rows are drawn now.
    terminal::screen_flush();
}

}  // namespace console
