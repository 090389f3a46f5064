// The hand-over of today's BBSes: the caller described by a DOOR32.SYS or a
// DOOR.SYS drop file instead of PCBOARD.SYS, the USERS file and PCBOARD.DAT.
//
// The file's values are put into the same records and run values the
// PCBoard hand-over fills, so the screens and macros read them unchanged.
// Nothing of the BBS's is written back: the BBS keeps its own books.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/text.h"

namespace lifecycle {

enum class DropKind : uint8_t { door32_sys, door_sys };

// How the caller's line is handed over.
enum class DropLine : uint8_t {
    local,   // the caller sits at the console
    serial,  // an open descriptor of the serial device
    telnet,  // an open socket descriptor
    stdio,   // standard input and output (or COMFD)
};

struct DropValues {
    DropKind kind = DropKind::door32_sys;
    DropLine line = DropLine::local;
    int32_t descriptor = -1;  // serial and telnet lines
    support::Text speed;
    support::Text name;  // the handle, or the real name when the handle is empty
    support::Text city;
    support::Text home_phone;
    support::Text data_phone;
    support::Text sysop_name;
    support::Text last_date_on;  // YYMMDD, empty when not carried
    support::Text expire_date;   // YYMMDD, empty when not carried
    int32_t security = 0;
    int32_t minutes_left = 0;
    int32_t node = 0;
    int32_t times_on = 0;
    int32_t page_length = 24;
    int32_t record_no = 0;
    int32_t uploads = 0;
    int32_t downloads = 0;
    int32_t today_kbytes = 0;
    int32_t daily_kbytes_limit = 0;
    int32_t kbytes_up = 0;
    int32_t kbytes_down = 0;
    bool ansi = false;
    bool expert = false;
};

struct DropParse {
    bool ok = false;
    uint16_t bad_line = 0;  // the line at fault when not ok
    support::Text problem;
    DropValues values;
};

// Reads a drop file's text; file_name chooses the kind by its base name
// (DOOR32.SYS, DOOR.SYS, any case), any other name is read by its content.
DropParse parse_drop_file(std::string_view file_name, std::string_view content);

// Environment variables naming what a drop file does not carry.
constexpr const char* kBoardNameVariable = "TAVLORIN_BOARD";
constexpr const char* kSysopNameVariable = "TAVLORIN_SYSOP";

// Whether this run takes the caller from a drop file (word 1 is "-D").
bool drop_file_run();

// The descriptor that will be the caller's line in a run of these words, as
// the drop file tells it before the hand-over reads it: -1 when there is
// none (no drop file, the caller at the console, a file the hand-over will
// refuse). The sysop's screen is told it before it starts, so that a
// terminal that is the caller's own line gets nothing of that screen.
int drop_file_line_ahead(const std::vector<std::string>& words);

// door_init's step in place of PCBOARD.SYS, PCBOARD.DAT, the port settings
// file and the USERS record; a bad drop file ends through the fatal path.
void read_drop_file();

}  // namespace lifecycle
