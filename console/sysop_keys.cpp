// The sysop's keys: one table from scan code to action and status page.
#include "console/sysop_keys.h"

#include <algorithm>
#include <array>
#include <string>
#include <tuple>

#include "console/dos_shell.h"
#include "console/status_line.h"
#include "console/sysop_chat.h"
#include "lifecycle/records.h"
#include "lifecycle/startup.h"
#include "lifecycle/system_files.h"
#include "lifecycle/time_limits.h"
#include "platform/memory.h"
#include "support/capture.h"
#include "support/door_data.h"
#include "support/failure.h"
#include "support/file_access.h"
#include "support/format.h"
#include "terminal/colours.h"
#include "terminal/display_file.h"
#include "terminal/key_input.h"
#include "terminal/line_input.h"
#include "terminal/local_keyboard.h"
#include "terminal/local_screen.h"
#include "terminal/output.h"
#include "terminal/prompts.h"

namespace console {

namespace {

using support::pcb_sys;
using support::run;
namespace pcbsys = support::pcbsys;

// The limit covers the text together with the carriage return added to it, so a text of 128
// characters already leaves no room for its Enter.
constexpr std::size_t kStoredTextMax = 128;
// Subtracted from the scan code to give the index of the text: 84 gives 0 and 93 gives 9.
constexpr uint8_t kFirstStoredTextKey = 84;  // Shift-F1
constexpr int32_t kFiveMinutes = 300;
constexpr int32_t kOneMinute = 60;
// In minutes, unlike the two steps above, which are seconds.
constexpr int16_t kFewMinutesLeft = 4;
// Must match the page in the PgUp row of the key table; while it shows, Up and Down leave the
// caller's time alone.
constexpr uint8_t kConferencePage = 2;

// ---- Helpers ----

// A two-character switch: "-1" on, " 0" off.
void toggle(support::Field f) {
    // The first character alone decides, so a field holding anything but '-' there counts as off
    // and becomes "-1".
    bool on = pcb_sys.bytes[f.offset] == '-';
    support::set_text(pcb_sys.bytes, f, on ? " 0" : "-1");
}

// Both exit keys share this one byte, so they replace each other, and the same key twice clears
// it: Alt-N gives 'N', Alt-X then gives 'X', and a second Alt-X gives a blank.
void set_exit_flag(char flag) {
    char now = static_cast<char>(pcb_sys.bytes[pcbsys::exit_flag.offset]);
    support::set_text(pcb_sys.bytes, pcbsys::exit_flag, std::string(1, now == flag ? ' ' : flag));
}

// A display file of the board, in its display directory when it names one.
void show_board_file(std::string_view name) {
    const support::Text& dir = support::pcb_dat.display_path;
    terminal::show_display_file(dir.empty() ? support::Text(name) : support::make_path(dir, name));
}

// ---- Actions ----

void key_input_from_file(uint8_t) {
    // The key works as a switch: with a file open it stops that input and asks for no name.
    if (terminal::key_input_file_open()) {
        // Opening a file closes the one open; a name that cannot be opened
        // leaves none open.
        terminal::open_key_input_file("");
        return;
    }
    terminal::new_line();
    terminal::clear_input_word();
    terminal::show_prompt("Input from what file:", "(Enter)=none? ");
    if (terminal::type_ahead.empty()) return;
    const support::Text name = terminal::type_ahead;
    if (support::dos_exists(name)) terminal::open_key_input_file(name);
    // The answer arrived in the type-ahead, from which command words are also taken; left there,
    // the file name would be read as the next command. A name that does not exist is dropped here
    // too, without a message.
    terminal::clear_type_ahead();
}

void toggle_printing(uint8_t) {
    terminal::set_print_all(!terminal::print_all);
    if (terminal::print_all) {
        // Printing forces graphics off, in the running state and in the PCBOARD.SYS field alike.
        // Switching printing off again does not bring graphics back.
        terminal::set_graphics(false);
        support::set_text(pcb_sys.bytes, pcbsys::graphics, "N");
    }
}

void toggle_capture(uint8_t) {
    if (run.debug_mode) {
        support::capture_close();
        support::set_debug_mode(false);
    } else {
        // Debug mode takes the result of opening the capture, so it stays off when that reports
        // failure.
        support::set_debug_mode(support::capture_open());
    }
}

void exit_next(uint8_t) { set_exit_flag('N'); }

void exit_after(uint8_t) { set_exit_flag('X'); }

void memory_line(uint8_t) {
    terminal::console_write("\r\nMemory: " + std::to_string(platform::largest_free_block()) + " bytes free, " +
                            std::to_string(platform::memory_in_use()) + " bytes in blocks\r\n");
}

// The node status display belongs to the console extras; only the prompt
// the sysop interrupted comes back.
void node_status(uint8_t) { terminal::request_reprompt(); }

void lock_out_key(uint8_t) { lock_out(); }

void toggle_printer(uint8_t) { toggle(pcbsys::printer_on); }

void toggle_page_bell(uint8_t) { toggle(pcbsys::page_bell); }

void shell(uint8_t) { dos_shell(); }

void toggle_alarm(uint8_t) { toggle(pcbsys::caller_alarm); }

// Unlike F2, this leaves the caller's security as it is and does not ask whether the caller is
// local.
void dump_caller(uint8_t) {
    terminal::log_message("Automatic Disconnect Completed!", false);
    show_board_file("KELDUMP");
    support::raise_dump_user();
}

void toggle_display(uint8_t) { toggle(pcbsys::display_on); }

void chat(uint8_t) {
    // The prompt is asked for again only once the chat has returned, because the chat has written
    // over the screen.
    sysop_chat();
    terminal::request_reprompt();
}

void more_time(uint8_t) {
    if (status_page() == kConferencePage) return;
    lifecycle::adjust_time(kFiveMinutes);
}

void less_time(uint8_t) {
    if (status_page() == kConferencePage) return;
    // Steps get smaller near the end: with 5 minutes left a press takes 300 seconds, with 4 left
    // only 60.
    lifecycle::adjust_time(lifecycle::time_left() <= kFewMinutesLeft ? -kOneMinute : -kFiveMinutes);
}

void stored_text(uint8_t scan_code) {
    const auto& texts = support::pcb_dat.function_key_texts;
    // The index has no check of its own; it relies on the table calling this for codes 84 to 93
    // only.
    terminal::set_local_keys(support::cut(texts[scan_code - kFirstStoredTextKey] + "\r", kStoredTextMax));
}

// ---- The key table ----

struct KeyRow {
    uint8_t first;  // scan codes first..last
    uint8_t last;
    void (*action)(uint8_t scan_code);  // nullptr: only the redraw
    uint8_t page;                       // status page drawn afterwards
};

// The search needs ascending scan codes, so a new row goes in at its place, not at the end. The
// stored texts must stay last, as the second assertion below reads the last row.
constexpr auto kKeyTable = std::to_array<KeyRow>({
    {23, 23, key_input_from_file, 0},  // Alt-I
    {25, 25, toggle_printing, 0},      // Alt-P
    {33, 33, toggle_capture, 0},       // Alt-F
    {45, 45, exit_after, 0},           // Alt-X
    {48, 48, memory_line, 0},          // Alt-B
    {49, 49, exit_next, 0},            // Alt-N
    {50, 50, node_status, 0},          // Alt-M
    {60, 60, lock_out_key, 0},         // F2
    {61, 61, toggle_printer, 0},       // F3
    {62, 62, toggle_page_bell, 0},     // F4
    {63, 63, shell, 0},                // F5
    {65, 65, toggle_alarm, 0},         // F7
    {66, 66, dump_caller, 0},          // F8
    {67, 67, toggle_display, 0},       // F9
    {68, 68, chat, 0},                 // F10
    {71, 71, nullptr, 1},              // Home: key help
    {72, 72, more_time, 0},            // Up
    {73, 73, nullptr, 2},              // PgUp: conference map
    {80, 80, less_time, 0},            // Down
    {81, 81, nullptr, 3},              // PgDn: caller details
    {84, 93, stored_text, 0},          // Shift-F1 .. Shift-F10
});

static_assert(std::is_sorted(kKeyTable.begin(), kKeyTable.end(),
                             [](const KeyRow& a, const KeyRow& b) { return a.last < b.first; }),
              "the key table is sorted by scan code and its rows do not overlap");
// The last row, the stored texts, has one key per text.
static_assert(kKeyTable.back().last - kKeyTable.back().first + 1 ==
              static_cast<int>(std::tuple_size_v<decltype(support::PcbDatConfig::function_key_texts)>));

const KeyRow* find_row(uint8_t scan_code) {
    // Finds the first row that ends at or after the code. For 90 that is the row 84 to 93.
    auto it = std::lower_bound(kKeyTable.begin(), kKeyTable.end(), scan_code,
                               [](const KeyRow& row, uint8_t code) { return row.last < code; });
    // The row found may start beyond the code: 64 lands on the row for 65 and so has no row, while
    // 94 runs off the end.
    if (it == kKeyTable.end() || scan_code < it->first) return nullptr;
    return &*it;
}

// The keys that let the caller go.
constexpr auto kLetGoKeys = [] {
    // Filled from the table, giving 60 and 66, so moving either action to another key needs no
    // change here. The size must equal the number of matching rows: a third would index past the
    // array and stop the build, and a missing one would leave a code 0.
    std::array<uint8_t, 2> codes{};
    std::size_t n = 0;
    for (const KeyRow& row : kKeyTable)
        if (row.action == dump_caller || row.action == lock_out_key) codes[n++] = row.first;
    return codes;
}();

}  // namespace

void sysop_keys_start() {}

bool let_go_key_waiting() { return terminal::extended_key_waiting(kLetGoKeys); }

void sysop_key(uint8_t scan_code) {
    support::count_input_error(0);
    const KeyRow* row = find_row(scan_code);
    if (row != nullptr && row->action != nullptr) row->action(scan_code);
    // Drawn after the action, so the action still sees the page that was up before the key. A key
    // without a row also ends here, with page 0.
    draw_status_line(row != nullptr ? row->page : 0);
}

void lock_out() {
    // A local session returns before its record is touched, so F2 cannot take the security from
    // someone at the console.
    if (support::caller.local_connect) return;
    // Set before the drop is raised, so the record in memory already holds 0 when the caller is
    // let go.
    support::set_u8(support::user_record.bytes, support::users::security, 0);
    terminal::log_message("Automatic Lock-Out completed!", true);
    support::raise_dump_user();
}

}  // namespace console
