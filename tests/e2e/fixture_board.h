// A small BBS in a fresh temporary directory, for running the door against.
//
// Layout (root is the door's working directory):
//   root/tavlorin.cnf, root/PORTSET.CFG           the door's own files
//   root/c/PCB/PCBOARD.DAT, PCBOARD.SYS, USERS,    the BBS's files, reached as
//   root/c/PCB/CALLER, $DOOR.BAT                   C:\PCB\... through DRIVE_C
//
// The record layouts are written once, as offsets beside field names, and
// the files are built from plain plans so that a test changes only what it
// is about.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {

// ---- MBF doubles (BASIC double precision) ----

// 7 mantissa bytes, least significant first, sign in bit 7 of byte 6 in place
// of the hidden leading 1; then the exponent with bias 129 for 1.f form.
std::array<uint8_t, 8> mbf_from_double(double value);
double double_from_mbf(const std::array<uint8_t, 8>& bytes);

// ---- Record layouts ----

struct Field {
    uint16_t offset;
    uint16_t width;
};

namespace sys_field {  // PCBOARD.SYS
constexpr Field display_on{0, 2};
constexpr Field printer_on{2, 2};
constexpr Field page_bell{4, 2};
constexpr Field caller_alarm{6, 2};
constexpr Field exit_flag{8, 1};
constexpr Field graphics{11, 1};
constexpr Field chat_status{12, 1};
constexpr Field open_rate{13, 5};
constexpr Field connect_text{18, 5};
constexpr Field user_record_no{23, 2};
constexpr Field first_name{25, 15};
constexpr Field logon_minute{52, 2};
constexpr Field credit_minutes{54, 2};
constexpr Field logon_time{56, 5};
constexpr Field time_limit{61, 2};
constexpr Field byte_limit{63, 2};
constexpr Field conference{65, 1};
constexpr Field event_adjust{76, 2};
constexpr Field charge_adjust{78, 2};
constexpr Field language_ext{80, 4};
constexpr Field user_name{84, 25};
constexpr Field minutes_left{109, 2};
constexpr Field conference_ext{142, 2};
}  // namespace sys_field

namespace user_field {  // one USERS record
constexpr Field name{0, 25};
constexpr Field city{25, 24};
constexpr Field password{49, 12};
constexpr Field data_phone{61, 13};
constexpr Field home_phone{74, 13};
constexpr Field last_date_on{87, 6};
constexpr Field last_time_on{93, 5};
constexpr Field expert_mode{98, 1};
constexpr Field security{107, 1};
constexpr Field times_on{108, 2};
constexpr Field page_length{110, 1};
constexpr Field uploads{111, 2};
constexpr Field downloads{113, 2};
constexpr Field daily_bytes{115, 8};
constexpr Field comment1{123, 30};
constexpr Field comment2{153, 30};
constexpr Field minutes_today{183, 2};
constexpr Field expire_date{185, 6};
constexpr Field expired_security{191, 1};
constexpr Field last_conference{192, 1};
constexpr Field download_bytes{208, 8};
constexpr Field upload_bytes{216, 8};
constexpr Field user_flags{392, 1};
constexpr Field earned_kbytes{396, 2};
constexpr Field last_conference_ext{398, 2};
}  // namespace user_field

constexpr std::size_t kPcbSysSize = 144;
constexpr std::size_t kUserRecordSize = 400;

using Bytes = std::vector<uint8_t>;

void put_text(Bytes& rec, Field f, const std::string& text);  // blank padded or cut
void put_u8(Bytes& rec, Field f, uint8_t v);
void put_u16(Bytes& rec, Field f, uint16_t v);  // little-endian
void put_mbf(Bytes& rec, Field f, double v);
std::string get_text(const Bytes& rec, Field f);
uint16_t get_u16(const Bytes& rec, Field f);
uint8_t get_u8(const Bytes& rec, Field f);
double get_mbf(const Bytes& rec, Field f);

// ---- Plans ----

struct UserPlan {
    std::string name;
    std::string city;
    std::string password = "SECRET";
    std::string data_phone = "555-0100";
    std::string home_phone = "555-0199";
    std::string last_date_on = "940301";  // YYMMDD
    std::string last_time_on = "21:15";
    char expert_mode = 'N';
    uint8_t security = 20;
    uint16_t times_on = 1;
    uint8_t page_length = 23;
    uint16_t uploads = 0;
    uint16_t downloads = 0;
    double daily_bytes = 0;
    std::string comment1;
    std::string comment2;
    uint16_t minutes_today = 0;
    std::string expire_date = "000000";
    uint8_t expired_security = 10;
    uint8_t last_conference = 0;
    double download_bytes = 0;
    double upload_bytes = 0;
    uint8_t user_flags = 0;
    uint16_t earned_kbytes = 0;
    uint16_t last_conference_ext = 0;
};

// A 400-byte record; bytes no field names carry a recognisable pattern, so a
// write-back that loses them shows.
Bytes encode_user(const UserPlan& user);

struct CallerPlan {  // PCBOARD.SYS
    std::string display_on = "-1";
    std::string printer_on = " 0";
    std::string page_bell = " 0";
    std::string caller_alarm = "-1";
    char exit_flag = ' ';
    char graphics = 'N';
    char chat_status = 'U';
    std::string open_rate = "19200";
    std::string connect_text = "Local";
    std::optional<uint16_t> user_record_no = 2;  // nullopt: the two blanks of "no record"
    std::string first_name = "MARTA";
    std::string user_name = "MARTA LINDQVIST";
    std::optional<uint16_t> logon_minute;  // default: now
    int16_t credit_minutes = 0;
    std::string logon_time;  // default: now as HH:MM
    int16_t time_limit = 60;
    int16_t byte_limit = 32767;
    uint8_t conference = 0;
    int16_t event_adjust = 0;
    int16_t charge_adjust = 0;
    std::string language_ext = "    ";
    int16_t minutes_left = 60;
    uint16_t conference_ext = 0;
    std::size_t size = kPcbSysSize;  // bytes written to the file
};

Bytes encode_pcboard_sys(const CallerPlan& caller);

struct DatPlan {  // PCBOARD.DAT
    std::string version_line = "PCBoard Data File v 14.5";  // "14" at characters 21-22
    std::string sysop_name = "SYSOP";
    std::string local_graphics = "0";
    std::string users_path = "C:\\PCB\\USERS";
    std::string caller_log_path = "C:\\PCB\\CALLER";
    std::string com_port = "NONE";
    std::string keyboard_timeout = "10";
    std::string network = "0";
    std::string node_number = "1";
    std::string board_name = "Tavlorin Test BBS";
    std::string colour_110 = "37";
    std::string colour_111 = "0";
    std::string event_active = "0";
    std::string event_time = "04:00";
    std::size_t line_count = 150;
    std::map<int, std::string> lines;  // any other line by number (wins over the above)
};

std::vector<std::string> pcboard_dat_lines(const DatPlan& dat);

struct CnfPlan {  // tavlorin.cnf
    bool last_callers = false, oneliners = false, statistics = false, operator_banner = false;
    std::string entry_colour_1 = "@X03", entry_colour_2 = "@X0B", entry_colour_3 = "@X0F";
    std::vector<std::string> oneliner_colours{"@X0B", "@X0E", "@X0A"};
    bool quotes = true;
    std::string statistics_file = "INTERNAL";
    int list_below_security = 100;
    int new_caller_security = 10;
    bool operator_from_file = false;
    std::string operator_file = "operator.flg";
};

std::vector<std::string> cnf_lines(const CnfPlan& cnf);

struct BoardPlan {
    DatPlan dat;
    CnfPlan cnf;
    std::vector<UserPlan> users = default_users();
    CallerPlan caller;
    bool write_pcboard_sys = true;
    std::string port_file_line = "FOSSIL";  // first line of PORTSET.CFG

    static std::vector<UserPlan> default_users();  // the sysop, a caller, one more
};

// ---- The board on disk ----

struct Board {
    std::filesystem::path root;     // the door's working directory
    std::filesystem::path bbs_dir;  // root/c/PCB, the BBS directory C:\PCB

    Board() = default;
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;
    ~Board();  // removes the whole tree

    std::filesystem::path file(const std::string& name) const { return bbs_dir / name; }
    std::filesystem::path own(const std::string& name) const { return root / name; }
};

// Writes every file of the plan into a fresh temporary directory; every file
// gets one old modification time, so a test can tell what the door rewrote.
void make_board(Board& board, const BoardPlan& plan);

// The DOS names the door is started with.
constexpr const char* kSystemDir = "C:\\PCB";
constexpr const char* kPortFile = "PORTSET.CFG";

// A launch of the door on this board: words, DRIVE_C, working directory.
Launch board_launch(const Board& board, std::vector<std::string> words);

// ---- Files ----

Bytes read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const Bytes& bytes);
void write_lines(const std::filesystem::path& path, const std::vector<std::string>& lines);  // CR LF
std::vector<std::string> read_lines(const std::filesystem::path& path);  // CR LF or LF, CR dropped

// The time every fixture file is given.
constexpr int64_t kOldTime = 946728000;  // 2000-01-01 12:00 UTC

bool has_old_time(const std::filesystem::path& path);

// PCBOARD.SYS as the door leaves it after logging a caller off: the bytes at
// offsets 9 to 127 blanks; the switches, the exit flag (offset 8) and the
// bytes past 127 as before.
Bytes blanked_pcboard_sys(const Bytes& before);

// The caller log as its entries of 62 characters; nullopt when the file is
// not made of whole 64-byte entries (62 characters without a line end, CR LF).
std::optional<std::vector<std::string>> caller_log_entries(const std::filesystem::path& path);

// Every regular file under dir, relative name to content and modification time.
struct FileState {
    Bytes bytes;
    int64_t mtime_ns;
    bool operator==(const FileState&) const = default;
};
std::map<std::string, FileState> snapshot(const std::filesystem::path& dir);

}  // namespace e2e
