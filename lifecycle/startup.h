// Start-up steps: the command line, the environment, the port driver and
// loading the caller. app/startup puts them in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/door_data.h"
#include "support/text.h"

namespace lifecycle {

// RETRY_COUNT as a whole number: 0 or no number gives 5; a number outside
// the 16-bit range is a run-time range failure.
int16_t retry_count_from_env();

// Takes the command-line words (argv[1..]) into run and builds the file
// names of the system directory from them.
void take_command_line(const std::vector<std::string>& words);

// The environment values.
void read_environment();

// The usage lines on the sysop's screen, then the fatal end.
[[noreturn]] void show_usage();

// The caller: from the drop file, the local defaults or the BBS's files.
void load_caller();

// Picks the port driver from the first character of the port settings file.
void choose_port_driver();

// The current directory, cut to 50 characters (a host path: 255).
support::Text current_directory();

}  // namespace lifecycle
