// The BBS's configuration: the line reader for numbered-line text files,
// PCBOARD.DAT, the work-file names and the $DOOR.CMD hand-back.
#pragma once

#include <array>
#include <cstdint>

#include "support/door_data.h"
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

void system_files_start();
void read_pcboard_dat();

// ---- Work-file names ----

void make_work_names();

// ---- $DOOR.CMD ----

void read_door_cmd();

}  // namespace lifecycle
