// Start-up: the run-wide values, the start sequence and door_init.
#pragma once

#include <string>
#include <vector>

#include "support/door_data.h"
#include "support/text.h"

namespace lifecycle {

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
