// Start-up: the run-wide values, the start sequence and door_init.
#pragma once

#include <string>
#include <vector>

#include "support/text.h"

namespace lifecycle {

// Run-wide values set at start and read everywhere.
struct RunValues {
    support::Text program_title;  // at most 20
    support::Text config_file;    // at most 50 (a host path: 255)
    support::Text system_dir;     // at most 50 (a host path: 255)
    char mode_letter = '-';
    bool second_letter_g = false;  // word 3 is two characters with 'G' second
    bool local_mode = false;
    bool use_fossil = true;
    support::Text start_dir;  // at most 50
    bool debug_mode = false;
    bool dump_user = false;
    bool chat_active = false;
    support::Text word3;  // command-line word 3 as given
    std::vector<support::Text> words;  // every command-line word
    // File names built at start.
    support::Text door_batch_file;
    support::Text door_name_file;
    support::Text pcboard_sys_file;
    support::Text transfer_log;
    // The drop file of a run started with -D (empty otherwise), and the
    // descriptor of the caller's line it names (-1: none).
    support::Text drop_file;
    int line_fd = -1;
};
extern RunValues run;

// Environment values read at start.
struct EnvValues {
    support::Text comspec;      // 50
    support::Text extuser;      // 50, default "EXTUSER"
    support::Text confinfo;     // 50, default "CONFINFO"
    support::Text usagefile;    // 50, default "KELSTATS.DAT"
    support::Text showflow;     // 20
    int32_t seeidle = 0;
    int32_t seemsgline = 0;
    bool msgscan = false;
    bool msgread = false;
    support::Text pcb;          // 128, upper-cased
};
extern EnvValues env_values;

// The start sequence of every module, in its fixed order, for the given
// command-line words (argv[1..]).
void start_sequence(const std::vector<std::string>& words);

// Loads the caller, opens the line and draws the local screen.
void door_init();

// Picks the port driver from the first character of the port settings file.
void choose_port_driver();

// The debug capture file (append mode while debug_mode is on).
bool capture_open();
void capture_write(std::string_view text);
void capture_close();

}  // namespace lifecycle
