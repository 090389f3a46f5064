// The door's shared data: the hand-over records and their layouts, the
// caller's derived values, the run and environment values, the PCBOARD.DAT
// values and the work-file names.
//
// Every layer reads these; lifecycle/ fills them from the BBS's files at
// start and writes the records back at the end. Each record is kept as its
// raw bytes, so that every field no one names is written back exactly as it
// was read; fields are read and written through one layout table of offsets
// and widths per record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "support/text.h"

namespace support {

struct Field {
    uint16_t offset;
    uint16_t width;
};

// PCBOARD.SYS: the first 144 bytes of the file.
constexpr std::size_t kPcbSysSize = 144;

struct PcbSysRecord {
    std::array<uint8_t, kPcbSysSize> bytes{};
    std::size_t bytes_read = 0;  // how many were read at start; the write-back writes as many
};

namespace pcbsys {
constexpr Field display_on{0, 2};
constexpr Field printer_on{2, 2};
constexpr Field page_bell{4, 2};
constexpr Field caller_alarm{6, 2};
constexpr Field exit_flag{8, 1};
constexpr Field byte9{9, 1};  // shown as "E" on the status line when '-'
constexpr Field graphics{11, 1};
constexpr Field chat_status{12, 1};
constexpr Field open_rate{13, 5};
constexpr Field connect_text{18, 5};
constexpr Field user_record_no{23, 2};  // uint16; "  " no record, "-1" invalid
constexpr Field first_name{25, 15};
constexpr Field logon_minute{52, 2};
constexpr Field credit_minutes{54, 2};  // int16
constexpr Field logon_time{56, 5};
constexpr Field time_limit{61, 2};  // int16
constexpr Field byte_limit{63, 2};  // int16
constexpr Field conference{65, 1};
constexpr Field event_adjust{76, 2};   // int16
constexpr Field charge_adjust{78, 2};  // int16
constexpr Field language_ext{80, 4};
constexpr Field user_name{84, 25};
constexpr Field minutes_left{109, 2};  // int16
constexpr Field conference_ext{142, 2};
}  // namespace pcbsys

// One 400-byte record of the USERS file.
constexpr std::size_t kUserRecordSize = 400;

struct UserRecord {
    std::array<uint8_t, kUserRecordSize> bytes{};
};

namespace users {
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
constexpr Field daily_bytes{115, 8};  // MBF double
constexpr Field comment1{123, 30};
constexpr Field comment2{153, 30};
constexpr Field minutes_today{183, 2};
constexpr Field expire_date{185, 6};
constexpr Field expired_security{191, 1};
constexpr Field last_conference{192, 1};
constexpr Field conf_byte393{393, 1};  // $CONF$
constexpr Field work_byte394{394, 1};  // work-file number
constexpr Field download_bytes{208, 8};  // MBF double
constexpr Field upload_bytes{216, 8};    // MBF double
constexpr Field user_flags{392, 1};
constexpr Field earned_kbytes{396, 2};
constexpr Field last_conference_ext{398, 2};
}  // namespace users

// Field access over a record's bytes (little-endian numbers, blank-padded texts).
template <std::size_t N>
Text get_text(const std::array<uint8_t, N>& bytes, Field f) {
    return field_text(bytes.data() + f.offset, f.width);
}
// Stores the text blank-padded (or cut) to the field's width.
template <std::size_t N>
void set_text(std::array<uint8_t, N>& bytes, Field f, std::string_view text) {
    for (uint16_t i = 0; i < f.width; ++i)
        bytes[f.offset + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : uint8_t{' '};
}
template <std::size_t N>
uint8_t get_u8(const std::array<uint8_t, N>& bytes, Field f) {
    return bytes[f.offset];
}
template <std::size_t N>
void set_u8(std::array<uint8_t, N>& bytes, Field f, uint8_t v) {
    bytes[f.offset] = v;
}
template <std::size_t N>
uint16_t get_u16(const std::array<uint8_t, N>& bytes, Field f) {
    return static_cast<uint16_t>(bytes[f.offset] | (bytes[f.offset + 1] << 8));
}
template <std::size_t N>
int16_t get_i16(const std::array<uint8_t, N>& bytes, Field f) {
    return static_cast<int16_t>(get_u16(bytes, f));
}
template <std::size_t N>
void set_u16(std::array<uint8_t, N>& bytes, Field f, uint16_t v) {
    bytes[f.offset] = static_cast<uint8_t>(v & 0xFF);
    bytes[f.offset + 1] = static_cast<uint8_t>(v >> 8);
}
template <std::size_t N>
void set_i16(std::array<uint8_t, N>& bytes, Field f, int16_t v) {
    set_u16(bytes, f, static_cast<uint16_t>(v));
}
template <std::size_t N>
std::array<uint8_t, 8> get_mbf(const std::array<uint8_t, N>& bytes, Field f) {
    std::array<uint8_t, 8> out{};
    for (int i = 0; i < 8; ++i) out[i] = bytes[f.offset + i];
    return out;
}

// ---- The records and the caller ----

// Filled from PCBOARD.SYS (or a drop file, or the local defaults) at start
// and written back at the end by lifecycle/, which also keeps the time
// fields current; besides, only the sysop's switches (display, printer,
// alarm, exit flag, graphics) and a failing printer change it.
extern PcbSysRecord pcb_sys;
// The caller's USERS record: read and written back by lifecycle/; the
// sysop's lock-out clears the security byte.
extern UserRecord user_record;

struct CallerValues {
    bool local_connect = true;  // no serial line is used
    Text connect_text;  // upper-cased, at most 8
    Text first_name;  // upper-cased, at most 20
    Text language_suffix;
    Text caller_name;  // upper-cased, at most 30
    uint16_t effective_security = 0;
    uint16_t current_conference = 0;
};
// Derived from the records at start by lifecycle/; read-only for the rest.
extern CallerValues caller;

// Minutes since the logon minute of PCBOARD.SYS (across midnight).
int16_t minutes_used();

// ---- The run ----

// Run-wide values set at start and read everywhere.
struct RunValues {
    Text program_title;  // at most 20
    Text config_file;  // at most 50 (a host path: 255)
    Text system_dir;  // at most 50 (a host path: 255)
    char mode_letter = '-';
    bool second_letter_g = false;  // word 3 is two characters with 'G' second
    bool local_mode = false;
    bool use_fossil = true;
    Text start_dir;  // at most 50 (a host path: 255)
    bool debug_mode = false;
    bool dump_user = false;
    bool chat_active = false;
    Text word3;  // command-line word 3 as given
    std::vector<Text> words;  // every command-line word
    // File names built at start.
    Text door_batch_file;
    Text door_name_file;
    Text pcboard_sys_file;
    Text transfer_log;
    // The drop file of a run started with -D (empty otherwise), and the
    // descriptor of the caller's line it names (-1: none); set by lifecycle/
    // from the command line and the drop file, read by serial/ when the line opens.
    Text drop_file;
    int line_fd = -1;
};
// Set at start (app/, lifecycle/). Afterwards only dump_user, chat_active
// and debug_mode change, from the layers above through the three functions
// below.
extern RunValues run;

// The caller is to be let go (whatever lets the caller go raises it); it
// stays raised.
void raise_dump_user();
// The sysop's chat began or ended.
void set_chat_active(bool on);
// The capture file of the debug mode is in use (KELDEBUG, the sysop's key)
// or was given up.
void set_debug_mode(bool on);

// Environment values read at start.
struct EnvValues {
    Text comspec;  // 50 (a host path: 255)
    Text extuser;  // 50, default "EXTUSER"
    Text confinfo;  // 50, default "CONFINFO"
    Text usagefile;  // 50, default "KELSTATS.DAT"
    Text showflow;  // 20
    int32_t seeidle = 0;
    int32_t seemsgline = 0;
    bool msgscan = false;
    bool msgread = false;
    Text pcb;  // 128, upper-cased
};
// Read once at start; read-only afterwards.
extern EnvValues env_values;

// ---- PCBOARD.DAT ----

struct PcbDatConfig {
    Text sysop_name;
    bool local_graphics = false;
    Text users_path;
    Text caller_log_path;
    Text logoff_screen_file;
    int16_t com_port = 0;
    Text off_hook_command;
    bool ignore_cts = false;
    bool off_hook_at_logoff = false;
    bool keep_all_keys = false;
    bool exit_after_logoff = false;
    bool check_expiry = false;
    bool escape_in_input = false;
    int16_t keyboard_timeout = 0;
    bool network = false;
    Text node_number;
    Text board_name;
    Text archive_ext = ".ZIP";
    Text default_colour;
    bool event_active = false;
    Text event_time;
    int16_t event_margin = 0;
    bool event_keep_time = false;
    int16_t printer_port = 0;
    // Read for the sysop console extras.
    Text display_path;  // line 33
    Text node_status_file;  // line 41, ".DAT" extension letters replaced by 'X'
    int16_t poll_interval = 0;  // line 93
    std::array<Text, 10> function_key_texts;  // lines 97..106
};

// Read by lifecycle/ at start; com_port is cleared by the line through
// clear_com_port when it finds no port (or a local call); read-only otherwise.
extern PcbDatConfig pcb_dat;
// No port to open: com_port becomes 0.
void clear_com_port();
// False until PCBOARD.DAT has been read (some macros wait for it); set by lifecycle/.
extern bool pcb_dat_read;
// Strip the high bit of every byte the caller sends (graphics "7" in
// PCBOARD.SYS); set when PCBOARD.DAT is read.
extern bool seven_bit;

// ---- Work-file names ----

struct WorkNames {
    Text work_number;
    Text scratch_name;
    Text mail_name;
    Text result_file;
    Text capture_file;
};
// Built by lifecycle/ once the caller is known; read-only afterwards.
extern WorkNames work_names;

// ---- Start values (also the reset for tests) ----

// PCBOARD.SYS blanks with display_on "-1", connect_text "Local", open_rate
// "19200"; the USERS record zero bytes; the caller's values reset.
void records_reset();
// The run and environment values back to their defaults.
void run_values_reset();
// The PCBOARD.DAT values unread, seven_bit off, no work-file names.
void config_reset();
// All three.
void door_data_start();

}  // namespace support
