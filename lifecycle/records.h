// The BBS's hand-over records: PCBOARD.SYS and the caller's USERS record.
//
// Each record is kept as its raw bytes, so that every field no one names is
// written back exactly as it was read. Fields are read and written through
// one layout table of offsets and widths per record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "support/text.h"

namespace lifecycle {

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
support::Text get_text(const std::array<uint8_t, N>& bytes, Field f) {
    return support::field_text(bytes.data() + f.offset, f.width);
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

// The two records and the values derived from them, for the whole run.
extern PcbSysRecord pcb_sys;
extern UserRecord user_record;

struct CallerValues {
    bool local_connect = true;    // no serial line is used
    support::Text connect_text;   // upper-cased, at most 8
    support::Text first_name;     // upper-cased, at most 20
    support::Text language_suffix;
    support::Text caller_name;    // upper-cased, at most 30
    uint16_t effective_security = 0;
    uint16_t current_conference = 0;
};
extern CallerValues caller;

// Start values: PCBOARD.SYS blanks with display_on "-1", connect_text "Local",
// open_rate "19200"; USERS record zero bytes; derived values reset.
void records_start();

void read_pcboard_sys();
void check_pcboard_sys();
void read_user_record();
void write_user_record();
void write_pcboard_sys();
void blank_pcboard_sys();

// Derived-value steps, also used by the local-mode start.
void compute_pcbsys_values();
void compute_user_values();

// Whether user_record_no names a record ("  " means none).
bool has_user_record();

}  // namespace lifecycle
