// The last-callers list: its file format, the two ways callers are added, and
// the screen.
#include "app/last_callers.h"

#include "app/main_flow.h"
#include "app/oneliners.h"
#include "app/settings.h"
#include "lifecycle/records.h"
#include "lifecycle/startup.h"
#include "platform/clock.h"
#include "support/format.h"
#include "terminal/display_file.h"
#include "terminal/key_input.h"
#include "terminal/output.h"

namespace app {

namespace {

constexpr std::size_t kTitleLines = 4;
constexpr const char kPressAnyKey[] = "@X07Press @X0Fany key to continue@X08...";

support::Text two_digits(int value) {
    value %= 100;
    return {static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

// A value from the caller's records as the list keeps it: control bytes
// become blanks, so that an entry is always one line and sends nothing raw,
// and macros are made inert as on the wall (colour codes stay), so that the
// list acts on no later caller's screen. A value that fills its field
// stands right against what the entry has after it (a colour code), whose
// '@' or '$' could close a macro begun at the value's end ("...@CLS" and
// "@X0B"): the value comes with that text after it, looked at with it.
// Each blank put in to break a macro takes the place of one of the field's
// padding blanks, so that the entry's columns still line up with the others.
support::Text stored_value(std::string_view value, std::string_view following) {
    support::Text plain(value);
    support::blank_control_bytes(plain);
    support::Text inert = defuse_macros(plain, following);
    for (std::size_t grown = inert.size() - plain.size(); grown > 0 && inert.ends_with(' '); --grown) {
        support::Text shorter = inert.substr(0, inert.size() - 1);
        if (defuse_macros(shorter, following) != shorter) break;
        inert = std::move(shorter);
    }
    return inert + support::Text(following);
}

// Every entry goes in under the lock, in front of the entries the file holds
// at that moment, so that callers on other nodes are never lost.
void add_entry(const support::Text& entry) {
    terminal::update_shared_display_file(
        kLastCallersFile, kLastCallersEntryMax, kTitleLines + kLastCallersEntries - 1,
        [&](const std::vector<support::Text>& now) { return last_callers_with(entry, now); });
}

void wait_for_key() {
    terminal::new_line();
    terminal::display(kPressAnyKey);
    (void)terminal::get_any_key();
}

}  // namespace

const std::array<support::Text, 4>& last_callers_title() {
    static const std::array<support::Text, 4> title{
        "@CLS@@X07 @X7F" + support::Text(78, '\xDF') + "@X07",
        "@X0F @X70" + support::Text(22, ' ') + "L  A  S  T    C  A  L  L  E  R  S" +
            support::Text(23, ' ') + "@X07",
        "@X0F @X78" + support::Text(78, '\xDC') + "@X07",
        " ",
    };
    return title;
}

support::Text last_callers_entry(bool new_caller) {
    using namespace lifecycle;
    using namespace support;
    const platform::DosDateTime now = platform::clock_now();
    const AppSettings& s = settings;
    support::Text entry = " " + s.entry_colour_1 + " " + two_digits(now.day) + "-" +
                          two_digits(now.month) + "-" + two_digits(now.year) + s.entry_colour_2 +
                          " " +
                          stored_value(get_text(pcb_sys.bytes, pcbsys::logon_time),
                                       new_caller ? kNewCallerMark : kPlainCallerMark) +
                          s.entry_colour_3 +
                          stored_value(get_text(user_record.bytes, users::name), s.entry_colour_2) + " " +
                          stored_value(get_text(user_record.bytes, users::city), s.entry_colour_1) + " " +
                          stored_value(get_text(pcb_sys.bytes, pcbsys::connect_text), {});
    return support::cut(entry);
}

std::vector<support::Text> last_callers_entries(const std::vector<support::Text>& lines, std::size_t count) {
    std::vector<support::Text> entries(count);
    for (std::size_t i = 0; i < count && kTitleLines + i < lines.size(); ++i)
        entries[i] = support::cut(lines[kTitleLines + i], kLastCallersEntryMax);
    return entries;
}

std::string last_callers_with(const support::Text& entry, const std::vector<support::Text>& old_lines) {
    std::vector<support::Text> lines(last_callers_title().begin(), last_callers_title().end());
    lines.push_back(entry);
    for (support::Text& old : last_callers_entries(old_lines, kLastCallersEntries - 1))
        lines.push_back(std::move(old));
    return terminal::join_display_lines(lines);
}

void record_new_caller() { add_entry(last_callers_entry(true)); }

void show_last_callers_screen() {
    for (std::size_t i = 0; i < 3; ++i) terminal::display_line(last_callers_title()[i]);
    terminal::new_line();

    std::vector<support::Text> entries = last_callers_entries(
        terminal::read_display_lines_or_fail(kLastCallersFile, kLastCallersEntryMax,
                                             kTitleLines + kLastCallersEntries),
        kLastCallersEntries);
    const int shown = page_lines > 6 ? page_lines - 6 : 0;
    uint32_t aborts = terminal::abort_count();
    for (int i = 0; i < shown && !terminal::output_aborted_since(aborts); ++i)
        terminal::display_line(entries[static_cast<std::size_t>(i)]);

    if (!is_door_run(support::run.words)) {
        uint8_t security = support::get_u8(support::user_record.bytes, support::users::security);
        if (security < settings.list_below_security) add_entry(last_callers_entry(false));
    }
    wait_for_key();
}

}  // namespace app
