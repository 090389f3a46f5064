// DOOR32.SYS and DOOR.SYS: the caller as today's BBSes hand it over.
#include "lifecycle/drop_files.h"

#include <cmath>
#include <vector>

#include "lifecycle/records.h"
#include "lifecycle/startup.h"
#include "lifecycle/system_files.h"
#include "lifecycle/time_limits.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "serial/fossil.h"
#include "serial/line_io.h"
#include "support/failure.h"
#include "support/format.h"
#include "support/param_slots.h"
#include "terminal/colours.h"

namespace lifecycle {

// The shared data (support/door_data.h) this module reads and fills.
namespace pcbsys = support::pcbsys;
namespace users = support::users;
using support::Field, support::PcbDatConfig, support::set_text, support::set_u8, support::set_u16,
      support::set_i16, support::pcb_sys, support::user_record, support::caller, support::run,
      support::pcb_dat, support::pcb_dat_read;

namespace {

// DOOR32.SYS carries eleven lines; the first nine (up to the minutes left)
// are what a call cannot do without.
constexpr std::size_t kDoor32Lines = 11;
constexpr std::size_t kDoor32Needed = 9;
// DOOR.SYS: the original 31 lines or the newer 52; the call needs the lines
// up to the minutes left.
constexpr std::size_t kDoorSysNeeded = 19;

using Lines = std::vector<support::Text>;

// Lines without their end (CR LF or LF) and without trailing blanks; a
// DOS end-of-file mark ends the text.
Lines split_lines(std::string_view content) {
    const std::size_t eof = content.find('\x1A');
    if (eof != std::string_view::npos) content = content.substr(0, eof);
    Lines lines;
    std::size_t at = 0;
    while (at < content.size()) {
        std::size_t end = content.find('\n', at);
        const std::size_t stop = end == std::string_view::npos ? content.size() : end;
        std::string_view line = content.substr(at, stop - at);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        lines.emplace_back(support::cut(line));
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return lines;
}

support::Text base_name(std::string_view path) {
    const std::size_t slash = path.find_last_of("/\\:");
    return support::upper(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// "COMn:" (or "COMn", as some systems write it) with a digit n; -1 otherwise.
int com_port_of(std::string_view line, bool colon_needed) {
    const support::Text up = support::upper(line);
    if (up.size() < 4 || up.compare(0, 3, "COM") != 0) return -1;
    std::size_t end = 3;
    while (end < up.size() && up[end] >= '0' && up[end] <= '9') ++end;
    if (end == 3) return -1;
    const std::string_view rest = std::string_view(up).substr(end);
    if (!(rest == ":" || (rest.empty() && !colon_needed))) return -1;
    return support::digits_value(std::string_view(up).substr(3, end - 3));
}

bool door32_first_line(std::string_view line) { return line == "0" || line == "1" || line == "2"; }

// MM/DD/YY or MM-DD-YY (a four-digit year is taken by its last two digits)
// as YYMMDD; anything else is a date the file does not carry.
support::Text yymmdd(std::string_view date) {
    if (date.size() != 8 && date.size() != 10) return {};
    const char sep = date[2];
    if ((sep != '/' && sep != '-') || date[5] != sep) return {};
    const std::string_view month = date.substr(0, 2), day = date.substr(3, 2);
    const std::string_view year = date.substr(date.size() - 2);
    if (!all_digits(month) || !all_digits(day) || !all_digits(date.substr(6))) return {};
    return support::Text(year) + support::Text(month) + support::Text(day);
}

// The lines each file carries, by number (from 1), beside what they hold.
namespace door32_line {
constexpr std::size_t comm_type = 1;
constexpr std::size_t descriptor = 2;
constexpr std::size_t speed = 3;
constexpr std::size_t record_no = 5;
constexpr std::size_t real_name = 6;
constexpr std::size_t handle = 7;
constexpr std::size_t security = 8;
constexpr std::size_t minutes_left = 9;
constexpr std::size_t emulation = 10;  // 0 none, anything else ANSI
constexpr std::size_t node = 11;
}  // namespace door32_line

namespace door_sys_line {
constexpr std::size_t port = 1;  // COM0: local, COMn: a caller on a line
constexpr std::size_t speed = 2;
constexpr std::size_t node = 4;
constexpr std::size_t dte_rate = 5;
constexpr std::size_t real_name = 10;
constexpr std::size_t city = 11;
constexpr std::size_t home_phone = 12;
constexpr std::size_t data_phone = 13;
constexpr std::size_t security = 15;
constexpr std::size_t times_on = 16;
constexpr std::size_t last_date_on = 17;
constexpr std::size_t minutes_left = 19;
constexpr std::size_t graphics = 20;  // GR: ANSI
constexpr std::size_t page_length = 21;
constexpr std::size_t expert = 22;
constexpr std::size_t expire_date = 25;
constexpr std::size_t record_no = 26;
constexpr std::size_t uploads = 28;
constexpr std::size_t downloads = 29;
constexpr std::size_t today_kbytes = 30;
constexpr std::size_t daily_kbytes_limit = 31;
constexpr std::size_t sysop_name = 35;
constexpr std::size_t handle = 36;
constexpr std::size_t kbytes_up = 48;
constexpr std::size_t kbytes_down = 49;
}  // namespace door_sys_line

// Line n of the file; a line the file does not have is empty.
const support::Text& line_at(const Lines& lines, std::size_t n) {
    static const support::Text kNone;
    return n <= lines.size() ? lines[n - 1] : kNone;
}

// Notes the first fault only; always false, so that a parse can return it.
bool fault(DropParse& result, std::size_t n, std::string_view problem) {
    if (!result.problem.empty()) return false;
    result.bad_line = static_cast<uint16_t>(n);
    result.problem = support::Text(problem);
    return false;
}

// A whole number; an empty or missing line is zero. A leading minus is
// taken (some systems write -1 for "unknown").
int32_t number_at(const Lines& lines, std::size_t n, DropParse& result) {
    std::string_view text = line_at(lines, n);
    const std::size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) return 0;
    text.remove_prefix(start);
    const bool negative = text.front() == '-';
    if (negative) text.remove_prefix(1);
    if (!all_digits(text) || text.size() > 9) {
        fault(result, n, "not a number");
        return 0;
    }
    const int32_t value = support::digits_value(text);
    return negative ? -value : value;
}

// The handle, or the real name when the handle is empty.
support::Text shown_name(const Lines& lines, std::size_t handle, std::size_t real_name) {
    const support::Text& h = line_at(lines, handle);
    return h.empty() ? line_at(lines, real_name) : h;
}

bool parse_door32(const Lines& lines, DropParse& result) {
    using namespace door32_line;
    auto number = [&](std::size_t n) { return number_at(lines, n, result); };
    DropValues& v = result.values;
    v.kind = DropKind::door32_sys;
    if (lines.size() < kDoor32Needed) return fault(result, lines.size() + 1, "missing");
    const support::Text& type = line_at(lines, comm_type);
    if (!door32_first_line(type)) return fault(result, comm_type, "comm type is not 0, 1 or 2");
    v.line = type == "0" ? DropLine::local : type == "1" ? DropLine::serial : DropLine::telnet;
    if (v.line != DropLine::local) {
        if (!all_digits(line_at(lines, descriptor))) return fault(result, descriptor, "not a descriptor");
        v.descriptor = number(descriptor);
    }
    v.speed = line_at(lines, speed);
    v.record_no = number(record_no);
    v.name = shown_name(lines, handle, real_name);
    v.security = number(security);
    v.minutes_left = number(minutes_left);
    const support::Text& graphics = line_at(lines, emulation);
    v.ansi = !graphics.empty() && graphics != "0";
    v.node = number(node);
    return result.problem.empty();
}

bool parse_door_sys(Lines lines, DropParse& result) {
    using namespace door_sys_line;
    auto number = [&](std::size_t n) { return number_at(lines, n, result); };
    auto text = [&](std::size_t n) { return line_at(lines, n); };
    DropValues& v = result.values;
    v.kind = DropKind::door_sys;
    // A file written one line short before the screen-display switch (the
    // DTE rate left out) has Y or N where the rate belongs: the lines from
    // there on sit one too high.
    if (lines.size() >= dte_rate && (text(dte_rate) == "Y" || text(dte_rate) == "N"))
        lines.insert(lines.begin() + (dte_rate - 1), support::Text());
    if (lines.size() < kDoorSysNeeded) return fault(result, lines.size() + 1, "missing");
    const int com = com_port_of(text(port), false);
    if (com < 0) return fault(result, port, "not a COM port");
    v.line = com == 0 ? DropLine::local : DropLine::stdio;
    v.speed = text(speed);
    v.node = number(node);
    v.city = text(city);
    v.home_phone = text(home_phone);
    v.data_phone = text(data_phone);
    v.security = number(security);
    v.times_on = number(times_on);
    v.last_date_on = yymmdd(text(last_date_on));
    v.minutes_left = number(minutes_left);
    v.ansi = support::upper(text(graphics)) == "GR";
    if (lines.size() >= page_length) v.page_length = number(page_length);
    v.expert = support::upper(text(expert)) == "Y";
    v.expire_date = yymmdd(text(expire_date));
    v.record_no = number(record_no);
    v.uploads = number(uploads);
    v.downloads = number(downloads);
    v.today_kbytes = number(today_kbytes);
    v.daily_kbytes_limit = number(daily_kbytes_limit);
    v.sysop_name = text(sysop_name);
    v.name = shown_name(lines, handle, real_name);
    v.kbytes_up = number(kbytes_up);
    v.kbytes_down = number(kbytes_down);
    return result.problem.empty();
}

// BASIC double precision (MBF) of a whole number of bytes.
support::MbfDouble mbf_of(double value) {
    support::MbfDouble out{};
    if (value <= 0) return out;
    int exponent = 0;
    const double mantissa = std::frexp(value, &exponent);  // value = m * 2^e, m in [0.5, 1)
    auto fraction = static_cast<uint64_t>(std::ldexp(mantissa * 2 - 1, 55));
    for (int i = 0; i < 7; ++i) out[static_cast<std::size_t>(i)] = static_cast<uint8_t>(fraction >> (8 * i));
    out[6] &= 0x7F;  // positive
    out[7] = static_cast<uint8_t>(exponent + 128);
    return out;
}

template <std::size_t N>
void set_mbf(std::array<uint8_t, N>& bytes, Field f, double value) {
    const support::MbfDouble m = mbf_of(value);
    for (std::size_t i = 0; i < 8; ++i) bytes[f.offset + i] = m[i];
}

int16_t clamp16(int32_t v) { return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }
uint16_t clamp_u16(int32_t v) { return static_cast<uint16_t>(v < 0 ? 0 : v > 65535 ? 65535 : v); }
uint8_t clamp_u8(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

support::Text first_word(std::string_view name) {
    const std::size_t blank = name.find(' ');
    return support::Text(blank == std::string_view::npos ? name : name.substr(0, blank));
}

// Puts the file's values where the PCBoard hand-over puts its own.
void take_values(const DropValues& v) {
    auto& b = pcb_sys.bytes;
    const bool local = v.line == DropLine::local || run.local_mode;
    set_text(b, pcbsys::graphics, v.ansi ? "Y" : "N");
    set_text(b, pcbsys::open_rate, v.speed.empty() ? "0" : v.speed);
    set_text(b, pcbsys::connect_text, local ? "Local" : (v.speed.empty() ? "0" : v.speed));
    set_u16(b, pcbsys::user_record_no, clamp_u16(v.record_no));
    set_text(b, pcbsys::first_name, first_word(v.name));
    set_u16(b, pcbsys::logon_minute, static_cast<uint16_t>(platform::call_minutes_since_midnight()));
    set_i16(b, pcbsys::credit_minutes, 0);
    set_text(b, pcbsys::logon_time, support::time_text());
    set_i16(b, pcbsys::time_limit, clamp16(v.minutes_left));
    set_i16(b, pcbsys::byte_limit, clamp16(v.daily_kbytes_limit));
    set_i16(b, pcbsys::event_adjust, 0);
    set_i16(b, pcbsys::charge_adjust, 0);
    set_text(b, pcbsys::user_name, v.name);
    set_i16(b, pcbsys::minutes_left, clamp16(v.minutes_left));

    auto& u = user_record.bytes;
    for (Field f : {users::name, users::city, users::password, users::data_phone, users::home_phone,
                    users::last_date_on, users::last_time_on, users::expert_mode, users::comment1,
                    users::comment2, users::expire_date})
        set_text(u, f, "");
    set_text(u, users::name, v.name);
    set_text(u, users::city, v.city);
    set_text(u, users::data_phone, v.data_phone);
    set_text(u, users::home_phone, v.home_phone);
    set_text(u, users::last_date_on, v.last_date_on);
    set_text(u, users::expert_mode, v.expert ? "Y" : "N");
    set_u8(u, users::security, clamp_u8(v.security));
    set_u16(u, users::times_on, clamp_u16(v.times_on));
    set_u8(u, users::page_length, clamp_u8(v.page_length));
    set_u16(u, users::uploads, clamp_u16(v.uploads));
    set_u16(u, users::downloads, clamp_u16(v.downloads));
    set_mbf(u, users::daily_bytes, 1024.0 * v.today_kbytes);
    set_text(u, users::expire_date, v.expire_date);
    set_mbf(u, users::download_bytes, 1024.0 * v.kbytes_down);
    set_mbf(u, users::upload_bytes, 1024.0 * v.kbytes_up);

    pcb_dat = PcbDatConfig{};
    pcb_dat.sysop_name = v.sysop_name.empty() ? support::cut(platform::env(kSysopNameVariable))
                                              : v.sysop_name;
    pcb_dat.board_name = support::cut(platform::env(kBoardNameVariable));
    pcb_dat.node_number = v.node > 0 ? std::to_string(v.node) : "";
    // A file that names its node comes from a board of several nodes, all
    // starting the door in one directory: the node goes on the status line
    // and into the debug capture's name, as on a PCBoard network.
    pcb_dat.network = v.node > 0;
    // Any port number: on Linux the line is the descriptor, not a UART.
    pcb_dat.com_port = local ? 0 : 1;
    pcb_dat_read = true;

    compute_pcbsys_values();
    compute_user_values();
    caller.local_connect = local;

    run.use_fossil = v.line != DropLine::serial;
    run.line_fd = (v.line == DropLine::serial || v.line == DropLine::telnet) ? v.descriptor : -1;
}

}  // namespace

DropParse parse_drop_file(std::string_view file_name, std::string_view content) {
    DropParse result;
    const Lines lines = split_lines(content);
    const support::Text base = base_name(file_name);
    bool door32 = base == "DOOR32.SYS";
    bool door_sys = base == "DOOR.SYS";
    const support::Text first = lines.empty() ? support::Text() : lines[0];
    if (!door32 && !door_sys) {
        door32 = lines.size() >= kDoor32Lines && door32_first_line(first);
        door_sys = !door32 && com_port_of(first, true) >= 0;
    } else if (door32 && com_port_of(first, false) >= 0) {
        // A DOOR.SYS written under the other name (as some versions of Icy
        // Board do): its COM port line can begin no DOOR32.SYS.
        door32 = false;
        door_sys = true;
    }
    if (door32) {
        result.ok = parse_door32(lines, result);
    } else if (door_sys) {
        result.ok = parse_door_sys(lines, result);
    } else {
        result.bad_line = 1;
        result.problem = "neither DOOR32.SYS nor DOOR.SYS";
    }
    return result;
}

bool drop_file_run() { return !run.drop_file.empty(); }

int drop_file_line_ahead(const std::vector<std::string>& words) {
    if (words.size() < 2 || words[0] != "-D" || words.back() == "LOCAL") return -1;
    const platform::WholeFile file = platform::read_whole_file(words[1]);
    if (file.dos_error != 0) return -1;
    const DropParse parsed = parse_drop_file(words[1], file.bytes);
    if (!parsed.ok) return -1;
    switch (parsed.values.line) {
        case DropLine::local: return -1;
        case DropLine::serial: return parsed.values.descriptor;
        case DropLine::telnet: return serial::fossil_line_fd(parsed.values.descriptor);
        case DropLine::stdio: return serial::fossil_line_fd(-1);
    }
    return -1;
}

void read_drop_file() {
    run.start_dir = current_directory();
    const platform::WholeFile file = platform::read_whole_file(run.drop_file);
    support::set_param_text(3, support::cut(run.drop_file));
    if (file.dos_error != 0) support::fatal_error("Drop file $3$ can't be read");
    const DropParse parsed = parse_drop_file(run.drop_file, file.bytes);
    if (!parsed.ok) {
        support::set_param_word(5, parsed.bad_line);
        support::fatal_error("Drop file $3$ line $5W$: " + parsed.problem);
    }
    const DropValues& v = parsed.values;
    const bool named_line = v.line == DropLine::serial || v.line == DropLine::telnet;
    if (named_line && !run.local_mode && !serial::fd_is_open(v.descriptor)) {
        // The BBS named a descriptor it did not hand over.
        support::set_param_word(5, static_cast<uint16_t>(door32_line::descriptor));
        support::fatal_error("Drop file $3$ line $5W$: no open descriptor");
    }
    take_values(parsed.values);
    terminal::set_graphics(parsed.values.ansi);
    if (run.local_mode) run.mode_letter = 'K';
}

}  // namespace lifecycle
