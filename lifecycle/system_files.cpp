// The BBS's configuration: the line reader for numbered-line text files,
// PCBOARD.DAT, the work-file names and the $DOOR.CMD hand-back.
#include "lifecycle/system_files.h"

#include <string>

#include "lifecycle/records.h"
#include "lifecycle/startup.h"
#include "platform/environment.h"
#include "support/failure.h"
#include "support/file_access.h"
#include "support/format.h"
#include "terminal/colours.h"
#include "terminal/line_input.h"
#include "terminal/local_screen.h"
#include "terminal/output.h"

namespace lifecycle {

// The shared data (support/door_data.h) this module reads and fills.
namespace pcbsys = support::pcbsys;
namespace users = support::users;
using support::get_u8, support::pcb_sys, support::user_record, support::run, support::pcb_dat,
      support::pcb_dat_read, support::seven_bit, support::work_names;

namespace {

using support::kCtrlZ;
const support::Text kEndText(1, kCtrlZ);

// A big buffer keeps the line-by-line walk over PCBOARD.DAT to a few reads.
constexpr uint16_t kReaderBuffer = 8704;
constexpr std::size_t kNameMax = 65;
constexpr std::size_t kCurrentNameMax = 50;

struct LineReader {
    support::TextFile file;
    uint8_t* buffer = nullptr;  // held while a file is open
    support::Text current_name;
    bool ok = false;
    char comment_char = '#';
};
LineReader reader;

std::size_t limit(int max) { return max > 1 ? static_cast<std::size_t>(max - 1) : 0; }

// The next character of the open file; end of file reads as Ctrl-Z.
char next_char() {
    if (reader.buffer == nullptr) return kCtrlZ;
    const int c = support::text_read_char(reader.file);
    return c < 0 ? kCtrlZ : static_cast<char>(c);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A number line: optional blanks, then [+|-]digits or $hexdigits and nothing
// behind. Anything else reads as 0. Nine characters cannot overflow 64 bits.
int64_t read_number() {
    const support::Text line = read_raw_line(10);
    std::size_t i = line.find_first_not_of(' ');
    if (i == support::Text::npos) return 0;
    int64_t value = 0;
    bool any = false;
    if (line[i] == '$') {
        for (++i; i < line.size(); ++i) {
            const int v = hex_value(line[i]);
            if (v < 0) return 0;
            value = value * 16 + v;
            any = true;
        }
        return any ? value : 0;
    }
    bool negative = false;
    if (line[i] == '+' || line[i] == '-') negative = line[i++] == '-';
    for (; i < line.size(); ++i) {
        if (!is_digit(line[i])) return 0;
        value = value * 10 + (line[i] - '0');
        any = true;
    }
    if (!any) return 0;
    return negative ? -value : value;
}

// The node-status file name keeps its stem; its ".DAT" becomes ".XXX".
void mark_node_status_name(support::Text& name) {
    const std::size_t dot = support::upper(name).find(".DAT");
    if (dot == support::Text::npos) return;
    name.replace(dot + 1, 3, "XXX");
}

// Line 52: 'NONE' or 'COMn:' after cleaning; the fourth character decides.
int16_t port_from_line(std::string_view line) {
    if (line.size() < 4) return 0;
    const char c = line[3];
    if (is_digit(c)) return static_cast<int16_t>(c - '0');
    return 0;  // 'E' of NONE, and anything the serial driver could not use
}

void read_first_colour(support::Text& second) {
    support::Text first = read_raw_line(5);
    // A file that ends before these lines names no colour: its end-of-file
    // text is a control character, which would go out inside the colour
    // sequence to the caller and the sysop. The start colour stays.
    if (first == kEndText || second == kEndText) return;
    // Blanks or a tab at a line's ends would stand inside the sequence
    // ("ESC [0;37 m"), which terminals do not take as a colour.
    support::Text second_number = second;
    for (support::Text* number : {&first, &second_number}) {
        support::trim_left(*number);
        support::trim_right(*number);
    }
    if (first == "1") first = "0;1";
    pcb_dat.default_colour = support::cut(first + ";" + second_number, 12);
    terminal::set_default_colour(pcb_dat.default_colour);
    terminal::console_write("\x1b[" + pcb_dat.default_colour + "m");
}

// A line the file does not reach is an empty text: its end-of-file text
// would reach the caller through @BOARDNAME@ or @EVENT@, and file names
// through the node number.
support::Text dat_text(support::Text line) { return line == kEndText ? support::Text() : line; }

void read_dat_text(support::Text& heap_text) { support::savestr(heap_text, dat_text(read_line(255))); }

// Reads PCBOARD.DAT line n (2..150) into its place, or reads past it.
void read_pcboard_dat_line(int n, support::Text& second_colour) {
    switch (n) {
        case 2: read_dat_text(pcb_dat.sysop_name); break;
        case 5: pcb_dat.local_graphics = read_flag(); break;
        case 29: read_dat_text(pcb_dat.users_path); break;
        case 30: read_dat_text(pcb_dat.caller_log_path); break;
        case 33: read_dat_text(pcb_dat.display_path); break;
        case 41:
            read_dat_text(pcb_dat.node_status_file);
            mark_node_status_name(pcb_dat.node_status_file);
            break;
        case 47: read_dat_text(pcb_dat.logoff_screen_file); break;
        case 52: pcb_dat.com_port = port_from_line(read_line(255)); break;
        case 56: read_dat_text(pcb_dat.off_hook_command); break;
        case 57: pcb_dat.ignore_cts = read_flag(); break;
        case 61: pcb_dat.off_hook_at_logoff = read_flag(); break;
        case 71: pcb_dat.keep_all_keys = read_flag(); break;
        case 78: pcb_dat.exit_after_logoff = read_flag(); break;
        case 81: pcb_dat.check_expiry = read_flag(); break;
        case 82: pcb_dat.escape_in_input = read_flag(); break;
        case 89: pcb_dat.keyboard_timeout = read_int(); break;
        case 90: pcb_dat.network = read_flag(); break;
        case 91: read_dat_text(pcb_dat.node_number); break;
        case 93: pcb_dat.poll_interval = read_int(); break;
        case 94: read_dat_text(pcb_dat.board_name); break;
        case 96: pcb_dat.archive_ext = dat_text(read_raw_line(5)); break;
        case 110: second_colour = read_raw_line(11); break;
        case 111: read_first_colour(second_colour); break;
        case 112: pcb_dat.event_active = read_flag(); break;
        case 113: pcb_dat.event_time = dat_text(read_line(8)); break;
        case 114: pcb_dat.event_margin = read_int(); break;
        case 116: pcb_dat.event_keep_time = read_flag(); break;
        case 119: pcb_dat.printer_port = read_int(); break;
        default:
            if (n >= 97 && n <= 106)
                read_dat_text(pcb_dat.function_key_texts[static_cast<std::size_t>(n - 97)]);
            else
                (void)read_line(255);
            break;
    }
}

}  // namespace

// ---- Line reader ----

void line_reader_start() {
    if (reader.buffer != nullptr) closefile();
    reader.current_name.clear();
    reader.ok = false;
    reader.comment_char = '#';
}

void openfile(std::string_view name) {
    const support::Text wanted = support::cut_name(name, kNameMax);
    if (wanted.empty()) {
        reader.ok = false;
        return;
    }
    if (reader.buffer != nullptr) {
        terminal::log_message(
            "?READBAS: openfile " + wanted + " during " + reader.current_name + "!", true);
        // Only one file is read at a time: the old one is given up, not leaked.
        closefile();
    }
    reader.current_name = support::cut(wanted, kCurrentNameMax);
    support::assign_text(reader.file, wanted);
    reader.ok = support::text_open_read(reader.file) == 0;
    if (reader.ok) {
        reader.buffer = support::dos_getmem(kReaderBuffer);
        support::text_attach_buffer(reader.file, reader.buffer, kReaderBuffer);
    }
}

bool open_ok() { return reader.ok; }

void closefile() {
    if (reader.buffer == nullptr) return;
    support::text_close(reader.file);
    support::dos_freemem(reader.buffer);
    reader.buffer = nullptr;
}

bool at_end() { return reader.buffer == nullptr || support::at_end(reader.file); }

support::Text read_raw_line(int max) {
    if (at_end()) return support::cut(kEndText, limit(max));
    support::Text line;
    support::read_line_fast(reader.file, line, 256);
    return support::cut(line, limit(max));
}

support::Text read_line(int max) {
    support::Text line = read_raw_line(max);
    if (line == kEndText) return line;
    support::trim_left(line);
    const std::size_t comment = line.find(reader.comment_char);
    if (comment != support::Text::npos) {
        line.resize(comment);
        support::trim_right(line);
    }
    return line;
}

int16_t read_int() {
    const int64_t value = read_number();
    if (value < -32768 || value > 32767) support::run_time_failure(201);
    return static_cast<int16_t>(value);
}

// Hex texts above $7FFFFFFF stand for negative numbers, as in two's complement.
int32_t read_long() { return static_cast<int32_t>(static_cast<uint32_t>(read_number())); }

bool read_flag() {
    const support::Text line = read_raw_line(256);
    return !line.empty() && (line[0] == '-' || line[0] == 'Y');
}

void read_saved_text(support::Text& heap_text) { support::savestr(heap_text, read_line(255)); }

void skip_lines(int n) {
    for (int i = 0; i < n; ++i) (void)read_line(255);
}

support::Text read_field(int max) {
    if (at_end()) return kEndText;
    const std::size_t room = max > 0 ? static_cast<std::size_t>(max) : 0;
    char c = next_char();
    for (;;) {
        while (c == ' ') c = next_char();
        if (c != reader.comment_char) break;
        while (c != '\n' && c != kCtrlZ) c = next_char();
        if (c == kCtrlZ) break;
        c = next_char();
    }
    support::Text field;
    while (c != ',' && c != '\r' && c != kCtrlZ) {
        if (field.size() < room)
            field.push_back(c);
        else if (!field.empty())
            field.back() = c;
        c = next_char();
    }
    if (c == '\r') (void)next_char();
    return field;
}

support::Text read_path_field() {
    support::Text field = support::upper(read_field(65));
    if (!field.empty() && field.back() == '\\') field.pop_back();
    return field;
}

int32_t read_number_field() { return support::digits_value(read_field(10)); }

void set_comment_char(char c) { reader.comment_char = c; }

// ---- PCBOARD.DAT ----

void system_files_start() {
    line_reader_start();
    support::config_reset();
}

void read_pcboard_dat() {
    const support::Text path = support::make_path(run.system_dir, "PCBOARD.DAT");
    openfile(path);
    if (!open_ok()) support::fatal_cant_open(108);

    const support::Text version = read_line(256);
    if (version.size() < 22 || version.compare(20, 2, "14") != 0)
        terminal::console_write("Warning: not tested with this version of PCBoard!\r\n");

    support::Text second_colour;
    for (int n = 2; n <= 150; ++n) read_pcboard_dat_line(n, second_colour);
    closefile();

    // A board without a caller log keeps none: the node number alone would
    // name a log in the door's directory. The blanks a line keeps at its end
    // would stand inside the joined name (CALLER  3), where the BBS keeps
    // CALLER3.
    const support::Text caller_log = support::trimmed_right(pcb_dat.caller_log_path);
    if (pcb_dat.network && !caller_log.empty()) {
        support::savestr(pcb_dat.caller_log_path, caller_log);
        support::append_saved(pcb_dat.caller_log_path, support::trimmed_right(pcb_dat.node_number));
    }
    seven_bit = get_u8(pcb_sys.bytes, pcbsys::graphics) == '7';
    pcb_dat_read = true;
}

// ---- Work-file names ----

void make_work_names() {
    work_names.work_number = std::to_string(get_u8(user_record.bytes, users::work_byte394));
    work_names.scratch_name = support::make_name("", work_names.work_number, pcb_dat.archive_ext);
    work_names.mail_name = support::make_name("", work_names.work_number, pcb_dat.archive_ext);
    work_names.result_file = support::make_path("", "$DOOR.RES");
    const support::Text from_env = platform::env("CAPFILE");
    if (!from_env.empty()) {
        // Kept as the sysop wrote it; a host path keeps its whole length,
        // or the capture would go to a file of another name.
        work_names.capture_file = support::cut_name(from_env, 50);
    } else {
        support::Text built = "DEBUG";
        // The node line's trailing blanks (kept by the line reader) would
        // stand inside the name, before ".OUT".
        if (pcb_dat.network) built += support::trimmed_right(pcb_dat.node_number);
        built += ".OUT";
        work_names.capture_file = support::cut(support::upper(built), 50);
    }
}

// ---- $DOOR.CMD ----

void read_door_cmd() {
    terminal::clear_type_ahead();
    const support::Text path = support::make_path(run.system_dir, "$DOOR.CMD");
    if (!support::dos_exists(path)) return;
    openfile(path);
    if (open_ok()) {
        const support::Text line = read_raw_line(255);
        // An empty file hands back no commands, not an end-of-file mark.
        if (line != kEndText) terminal::set_type_ahead(line);
        closefile();
    }
    support::dos_delete(path);
}

}  // namespace lifecycle
