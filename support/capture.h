// The debug capture file: while debug_mode is on, everything the caller is
// sent is appended to the work file named by work_names.capture_file.
#pragma once

#include <string_view>

namespace support {

// Start values: no capture file open.
void capture_start();

// Opens the capture file for appending; false when it cannot be opened.
bool capture_open();
// Whether the file is open (debug_mode may be on before it is, and after a
// write to it failed).
bool capture_is_open();
// Appends the text when the file is open; a short write is run-time failure 101.
void capture_write(std::string_view text);
// Closes the file when it is open; a short write is run-time failure 101.
void capture_close();

}  // namespace support
