// The fixture board: a BBS directory with its hand-over files, built from plans.
#include "fixture_board.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace e2e {

namespace fs = std::filesystem;

// ---- MBF doubles ----

std::array<uint8_t, 8> mbf_from_double(double value) {
    // Worked example, -2.5: frexp gives 0.625 and exponent 2, the shifted mantissa has bits 55 and
    // 53 set, and bit 55 then becomes the sign. Byte 6 is 0xA0, byte 7 is 130, the rest are zero.
    std::array<uint8_t, 8> out{};
    // Zero has no leading 1 to hide, so it is stored as eight zero bytes; double_from_mbf looks
    // only at the exponent byte to recognise it.
    if (value == 0) return out;
    bool negative = value < 0;
    int exp2 = 0;
    // The sign is taken off first because MBF keeps sign and magnitude apart. A double has 53
    // significant bits, so the 56 kept here hold it without rounding.
    double m = std::frexp(std::fabs(value), &exp2);  // value = m * 2^exp2, 0.5 <= m < 1
    // 56 mantissa bits with the leading 1 at bit 55; that bit carries the sign.
    auto mantissa = static_cast<uint64_t>(std::ldexp(m, 56));
    mantissa &= ~(uint64_t{1} << 55);
    if (negative) mantissa |= uint64_t{1} << 55;
    for (int i = 0; i < 7; ++i) out[i] = static_cast<uint8_t>(mantissa >> (8 * i));
    // The exponent must fit one byte, so exp2 has to lie between -127 and 127; -128 would give
    // byte 0, which reads back as zero.
    out[7] = static_cast<uint8_t>(exp2 + 128);  // = (exp2 - 1) + 129 for the 1.f form
    return out;
}

// Reverses mbf_from_double. For bytes 6 and 7 of 0xA0 and 130, the fraction is 0.25 and the result
// is -(1.25 * 2^1) = -2.5.
double double_from_mbf(const std::array<uint8_t, 8>& b) {
    if (b[7] == 0) return 0;
    uint64_t mantissa = 0;
    // Each byte is widened before the shift, since shifts of up to 48 bits would overflow an int.
    for (int i = 0; i < 7; ++i) mantissa |= uint64_t{b[i]} << (8 * i);
    bool negative = (b[6] & 0x80) != 0;
    // Bit 55 holds the sign, already read from byte 6; left in place it would add 1 to the
    // fraction.
    mantissa &= ~(uint64_t{1} << 55);
    double f = static_cast<double>(mantissa) / std::ldexp(1.0, 55);  // fraction of 1.f
    double value = std::ldexp(1.0 + f, b[7] - 129);
    return negative ? -value : value;
}

// ---- Field access ----

void put_text(Bytes& rec, Field f, const std::string& text) {
    // The whole width is always written, so a shorter text leaves nothing of the earlier content
    // behind. A record too short for the field makes at() throw.
    for (uint16_t i = 0; i < f.width; ++i)
        rec.at(f.offset + i) = i < text.size() ? static_cast<uint8_t>(text[i]) : uint8_t{' '};
}
void put_u8(Bytes& rec, Field f, uint8_t v) { rec.at(f.offset) = v; }
// Low byte first whatever the host's byte order: 300 is stored as 0x2C, 0x01.
void put_u16(Bytes& rec, Field f, uint16_t v) {
    rec.at(f.offset) = static_cast<uint8_t>(v & 0xFF);
    rec.at(f.offset + 1) = static_cast<uint8_t>(v >> 8);
}
void put_mbf(Bytes& rec, Field f, double v) {
    auto m = mbf_from_double(v);
    for (int i = 0; i < 8; ++i) rec.at(f.offset + i) = m[i];
}
// The padding blanks are kept, so a comparison must use the full width. The record must reach at
// least offset + width.
std::string get_text(const Bytes& rec, Field f) {
    return std::string(reinterpret_cast<const char*>(rec.data()) + f.offset, f.width);
}
uint16_t get_u16(const Bytes& rec, Field f) {
    return static_cast<uint16_t>(rec.at(f.offset) | (rec.at(f.offset + 1) << 8));
}
uint8_t get_u8(const Bytes& rec, Field f) { return rec.at(f.offset); }
double get_mbf(const Bytes& rec, Field f) {
    std::array<uint8_t, 8> m{};
    for (int i = 0; i < 8; ++i) m[i] = rec.at(f.offset + i);
    return double_from_mbf(m);
}

namespace {

// Bytes no field names: recognisable, and different at every offset.
Bytes patterned(std::size_t size) {
    // The letters repeat every 26 bytes: offset 9 holds 'j', and so does offset 35.
    Bytes rec(size);
    for (std::size_t i = 0; i < size; ++i) rec[i] = static_cast<uint8_t>('a' + i % 26);
    return rec;
}

// localtime_r fills a buffer of this call's own, so boards built on several threads do not share
// one.
std::tm local_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

std::string two_digits(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d", v % 100);
    return buf;
}

// Sets access and modification time alike; has_old_time later compares the modification time in
// whole seconds.
void set_old_time(const fs::path& path) {
    timespec times[2] = {{kOldTime, 0}, {kOldTime, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

}  // namespace

// The pattern goes in first and the fields over it, so gaps such as offsets 99 to 106 keep the
// letters "vwxyzabc" for a test to find again.
Bytes encode_user(const UserPlan& u) {
    using namespace user_field;
    Bytes rec = patterned(kUserRecordSize);
    put_text(rec, name, u.name);
    put_text(rec, city, u.city);
    put_text(rec, password, u.password);
    put_text(rec, data_phone, u.data_phone);
    put_text(rec, home_phone, u.home_phone);
    put_text(rec, last_date_on, u.last_date_on);
    put_text(rec, last_time_on, u.last_time_on);
    put_u8(rec, expert_mode, static_cast<uint8_t>(u.expert_mode));
    put_u8(rec, security, u.security);
    put_u16(rec, times_on, u.times_on);
    put_u8(rec, page_length, u.page_length);
    put_u16(rec, uploads, u.uploads);
    put_u16(rec, downloads, u.downloads);
    put_mbf(rec, daily_bytes, u.daily_bytes);
    put_text(rec, comment1, u.comment1);
    put_text(rec, comment2, u.comment2);
    put_u16(rec, minutes_today, u.minutes_today);
    put_text(rec, expire_date, u.expire_date);
    put_u8(rec, expired_security, u.expired_security);
    put_u8(rec, last_conference, u.last_conference);
    put_mbf(rec, download_bytes, u.download_bytes);
    put_mbf(rec, upload_bytes, u.upload_bytes);
    put_u8(rec, user_flags, u.user_flags);
    put_u16(rec, earned_kbytes, u.earned_kbytes);
    put_u16(rec, last_conference_ext, u.last_conference_ext);
    return rec;
}

Bytes encode_pcboard_sys(const CallerPlan& c) {
    using namespace sys_field;
    // The clock is read once, so that the default logon minute and the default logon time agree:
    // at 21:15 they are 1275 and "21:15".
    std::tm now = local_now();
    Bytes rec = patterned(kPcbSysSize);
    put_text(rec, display_on, c.display_on);
    put_text(rec, printer_on, c.printer_on);
    put_text(rec, page_bell, c.page_bell);
    put_text(rec, caller_alarm, c.caller_alarm);
    put_u8(rec, exit_flag, static_cast<uint8_t>(c.exit_flag));
    put_u8(rec, graphics, static_cast<uint8_t>(c.graphics));
    put_u8(rec, chat_status, static_cast<uint8_t>(c.chat_status));
    put_text(rec, open_rate, c.open_rate);
    put_text(rec, connect_text, c.connect_text);
    // An absent record number is two blanks, not zero; read as a number they would be 0x2020, or
    // 8224.
    if (c.user_record_no) put_u16(rec, user_record_no, *c.user_record_no);
    else put_text(rec, user_record_no, "  ");
    put_text(rec, first_name, c.first_name);
    put_u16(rec, logon_minute,
            c.logon_minute ? *c.logon_minute : static_cast<uint16_t>(now.tm_hour * 60 + now.tm_min));
    // Signed values go through the cast as two's complement: -1 is stored as 0xFF, 0xFF.
    put_u16(rec, credit_minutes, static_cast<uint16_t>(c.credit_minutes));
    put_text(rec, logon_time,
             c.logon_time.empty() ? two_digits(now.tm_hour) + ":" + two_digits(now.tm_min) : c.logon_time);
    put_u16(rec, time_limit, static_cast<uint16_t>(c.time_limit));
    put_u16(rec, byte_limit, static_cast<uint16_t>(c.byte_limit));
    put_u8(rec, conference, c.conference);
    put_u16(rec, event_adjust, static_cast<uint16_t>(c.event_adjust));
    put_u16(rec, charge_adjust, static_cast<uint16_t>(c.charge_adjust));
    put_text(rec, language_ext, c.language_ext);
    put_text(rec, user_name, c.user_name);
    put_u16(rec, minutes_left, static_cast<uint16_t>(c.minutes_left));
    put_u16(rec, conference_ext, c.conference_ext);
    // Resizing comes last because the fields need the full 144 bytes. A smaller size cuts the end
    // off, a larger one adds zero bytes.
    rec.resize(c.size);
    return rec;
}

std::vector<std::string> pcboard_dat_lines(const DatPlan& d) {
    // Lines the door reads past get plausible values of their own.
    std::vector<std::string> lines(150, "0");
    // Line numbers count from 1, as in the plan's map, and must stay within the 150 lines made
    // above.
    auto set = [&](int n, const std::string& v) { lines[static_cast<std::size_t>(n - 1)] = v; };
    set(1, d.version_line);
    set(2, d.sysop_name);
    set(3, "");  // sysop password, never read
    set(5, d.local_graphics);
    set(29, d.users_path);
    set(30, d.caller_log_path);
    set(33, "C:\\PCB\\GEN\\");
    set(41, "C:\\PCB\\PCBSTAT.DAT");
    set(47, "C:\\PCB\\GEN\\LOGOFF");
    set(52, d.com_port);
    set(56, "ATH1M0");
    set(89, d.keyboard_timeout);
    set(90, d.network);
    set(91, d.node_number);
    set(93, "5");
    set(94, d.board_name);
    set(96, ".ZIP");
    for (int n = 97; n <= 106; ++n) set(n, "");
    set(110, d.colour_110);
    set(111, d.colour_111);
    set(112, d.event_active);
    set(113, d.event_time);
    set(114, "5");
    for (const auto& [n, v] : d.lines) set(n, v);
    lines.resize(d.line_count);
    return lines;
}

// The settings are told apart by position alone, so the order here is the format. The colour count
// comes before the colours because their number varies; the default three give 18 lines in all.
std::vector<std::string> cnf_lines(const CnfPlan& c) {
    auto yn = [](bool b) { return std::string(b ? "Y" : "N"); };
    std::vector<std::string> lines{
        "Tavlorin 3.0 settings",
        yn(c.last_callers), yn(c.oneliners), yn(c.statistics), yn(c.operator_banner),
        c.entry_colour_1, c.entry_colour_2, c.entry_colour_3,
        std::to_string(c.oneliner_colours.size()),
    };
    lines.insert(lines.end(), c.oneliner_colours.begin(), c.oneliner_colours.end());
    lines.push_back(yn(c.quotes));
    lines.push_back(c.statistics_file);
    lines.push_back(std::to_string(c.list_below_security));
    lines.push_back(std::to_string(c.new_caller_security));
    lines.push_back(yn(c.operator_from_file));
    lines.push_back(c.operator_file);
    return lines;
}

// The order matters: CallerPlan's default record number 2 means the second user here, counted from
// 1, and its user name must match that record. Tests also change this caller as users[1].
std::vector<UserPlan> BoardPlan::default_users() {
    UserPlan sysop;
    sysop.name = "SYSOP";
    sysop.city = "Sysopville, ON";
    sysop.security = 110;
    sysop.times_on = 412;
    sysop.uploads = 37;
    sysop.downloads = 12;
    sysop.upload_bytes = 1843200;
    sysop.download_bytes = 262144;
    sysop.comment1 = "Board owner";

    UserPlan caller;
    caller.name = "MARTA LINDQVIST";
    caller.city = "Uppsala, Sweden";
    caller.security = 20;
    caller.times_on = 17;
    caller.uploads = 3;
    caller.downloads = 9;
    caller.upload_bytes = 51200;
    caller.download_bytes = 734003.5;
    caller.daily_bytes = 20480;
    // Conference 300 does not fit this one-byte field; the two-byte extended field carries it.
    caller.last_conference = 255;
    caller.last_conference_ext = 300;

    UserPlan other;
    other.name = "DEREK OYELARAN";
    other.city = "Lagos, Nigeria";
    other.security = 15;
    other.times_on = 2;
    return {sysop, caller, other};
}

// ---- The board on disk ----

Board::~Board() {
    // A board that was never made has an empty root and removes nothing. The error_code form keeps
    // a failed removal from throwing out of the destructor.
    if (!root.empty()) {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
}

void make_board(Board& board, const BoardPlan& plan) {
    std::string templ = (fs::temp_directory_path() / "tavlorin-e2e-board-XXXXXX").string();
    // mkdtemp replaces the X's in place, so templ holds the real directory name afterwards.
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    // Set before anything is written, so that the destructor clears the tree even when a later
    // step throws.
    board.root = templ;
    board.bbs_dir = board.root / "c" / "PCB";
    fs::create_directories(board.bbs_dir);

    write_lines(board.file("PCBOARD.DAT"), pcboard_dat_lines(plan.dat));
    Bytes users;
    // Records lie end to end without a header: record n starts at (n - 1) * 400, the default
    // caller at byte 400.
    for (const auto& u : plan.users) {
        Bytes rec = encode_user(u);
        users.insert(users.end(), rec.begin(), rec.end());
    }
    write_bytes(board.file("USERS"), users);
    if (plan.write_pcboard_sys) write_bytes(board.file("PCBOARD.SYS"), encode_pcboard_sys(plan.caller));
    write_lines(board.file("$DOOR.BAT"), {"@echo off", "cd \\pcb\\doors\\tavlorin", "tavlorin PORTSET.CFG C:\\PCB DOOR"});
    // The log starts empty, which caller_log_entries reads as no entries rather than as a damaged
    // file.
    write_bytes(board.file("CALLER"), {});
    write_lines(board.own("tavlorin.cnf"), cnf_lines(plan.cnf));
    write_lines(board.own(kPortFile), {plan.port_file_line, "COM1 2400"});

    // This must stay the last step, since a write after it would give a file the present time.
    // Files a test adds later do not get the old time.
    for (const auto& entry : fs::recursive_directory_iterator(board.root))
        if (entry.is_regular_file()) set_old_time(entry.path());
}

// The launch holds only paths into the board's tree, so the board must outlive the run.
Launch board_launch(const Board& board, std::vector<std::string> words) {
    Launch launch;
    launch.words = std::move(words);
    launch.env = {{"DRIVE_C", (board.root / "c").string()}};
    launch.cwd = board.root.string();
    return launch;
}

// ---- Files ----

Bytes read_bytes(const fs::path& path) {
    // A file that cannot be opened gives no bytes, just like an empty one; a test that must tell
    // them apart has to check for existence.
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_lines(const fs::path& path, const std::vector<std::string>& lines) {
    std::string text;
    // The last line is ended too, and an empty list gives an empty file.
    for (const auto& l : lines) text += l + "\r\n";
    write_bytes(path, Bytes(text.begin(), text.end()));
}

std::vector<std::string> read_lines(const fs::path& path) {
    Bytes bytes = read_bytes(path);
    std::vector<std::string> lines;
    std::string line;
    for (uint8_t b : bytes) {
        if (b == '\n') {
            lines.push_back(line);
            line.clear();
        } else if (b != '\r') {
            line += static_cast<char>(b);
        }
    }
    // Keeps a last line without a line end, while a file that ends in LF gives no extra empty
    // line: "a", LF, LF, "b" reads as "a", "", "b".
    if (!line.empty()) lines.push_back(line);
    return lines;
}

Bytes blanked_pcboard_sys(const Bytes& before) {
    constexpr std::size_t kBlankFrom = 9, kBlankTo = 128;
    Bytes after = before;
    // The end is exclusive, so 119 bytes are blanked. The conference at offset 142 survives, and a
    // file shorter than 128 bytes keeps its length.
    for (std::size_t i = kBlankFrom; i < kBlankTo && i < after.size(); ++i) after[i] = ' ';
    return after;
}

std::optional<std::vector<std::string>> caller_log_entries(const fs::path& path) {
    constexpr std::size_t kText = 62, kEntry = 64;
    Bytes bytes = read_bytes(path);
    if (bytes.size() % kEntry != 0) return std::nullopt;
    std::vector<std::string> entries;
    for (std::size_t at = 0; at < bytes.size(); at += kEntry) {
        std::string text(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         bytes.begin() + static_cast<std::ptrdiff_t>(at + kText));
        // The size alone does not prove the entries aligned: a 62-byte line followed by a 66-byte
        // one also makes 128 bytes. There the first CR LF falls inside the 62 text characters and
        // is caught here.
        if (text.find_first_of("\r\n") != std::string::npos || bytes[at + kText] != '\r' ||
            bytes[at + kText + 1] != '\n')
            return std::nullopt;
        entries.push_back(std::move(text));
    }
    return entries;
}

bool has_old_time(const fs::path& path) {
    struct stat st {};
    // A missing file counts as not having the old time, so false alone does not prove a rewrite.
    return stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec == kOldTime;
}

std::map<std::string, FileState> snapshot(const fs::path& dir) {
    std::map<std::string, FileState> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        struct stat st {};
        stat(entry.path().c_str(), &st);
        // Keys are relative to dir, so snapshots of different boards can be compared. The time is
        // kept in nanoseconds beside the content, so a rewrite with identical bytes still shows as
        // a difference.
        files[fs::relative(entry.path(), dir).string()] =
            FileState{read_bytes(entry.path()), int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
    }
    return files;
}

}  // namespace e2e
