// The BBS's configuration: the line reader for numbered-line text files,
// PCBOARD.DAT, the work-file names and the $DOOR.CMD hand-back.
#pragma once

#include <array>
#include <cstdint>

#include "support/text.h"

namespace lifecycle {

// ---- Line reader (one reader for the whole program, one file at a time) ----

void line_reader_start();
void openfile(std::string_view name);
bool open_ok();
void closefile();
bool at_end();
support::Text read_raw_line(int max);
support::Text read_line(int max);
int16_t read_int();
int32_t read_long();
bool read_flag();
void read_saved_text(support::Text& heap_text);
void skip_lines(int n);
support::Text read_field(int max);
support::Text read_path_field();
int32_t read_number_field();
void set_comment_char(char c);

// ---- PCBOARD.DAT ----

struct PcbDatConfig {
    support::Text sysop_name;
    bool local_graphics = false;
    support::Text users_path;
    support::Text caller_log_path;
    support::Text logoff_screen_file;
    int16_t com_port = 0;
    support::Text off_hook_command;
    bool ignore_cts = false;
    bool off_hook_at_logoff = false;
    bool keep_all_keys = false;
    bool exit_after_logoff = false;
    bool check_expiry = false;
    bool escape_in_input = false;
    int16_t keyboard_timeout = 0;
    bool network = false;
    support::Text node_number;
    support::Text board_name;
    support::Text archive_ext = ".ZIP";
    support::Text default_colour;
    bool event_active = false;
    support::Text event_time;
    int16_t event_margin = 0;
    bool event_keep_time = false;
    int16_t printer_port = 0;
    // Read for the sysop console extras.
    support::Text display_path;       // line 33
    support::Text node_status_file;   // line 41, ".DAT" extension letters replaced by 'X'
    int16_t poll_interval = 0;        // line 93
    std::array<support::Text, 10> function_key_texts;  // lines 97..106
};

extern PcbDatConfig pcb_dat;
extern bool pcb_dat_read;  // false until PCBOARD.DAT has been read (some macros wait for it)
extern bool seven_bit;

void system_files_start();
void read_pcboard_dat();

// ---- Work-file names ----

struct WorkNames {
    support::Text work_number;
    support::Text scratch_name;
    support::Text mail_name;
    support::Text result_file;
    support::Text capture_file;
};
extern WorkNames work_names;

void make_work_names();

// ---- $DOOR.CMD ----

void read_door_cmd();

}  // namespace lifecycle
