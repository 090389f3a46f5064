// The fatal path, run-time failures, the error texts and the other failure services.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/text.h"

namespace support {

// A run-time failure (range 201, heap 203, I/O 100..106, file not found 2,
// bad numeric format 106, ...). Thrown where it happens and caught once at
// the top of the program, which plays the exit hook.
struct RunTimeFailure {
    int number;
};

[[noreturn]] void run_time_failure(int number);

// Start values of this module (input error count, exit-hook state); the
// hooks stay as installed.
void failure_start();

// Puts what was written so far on the sysop's screen, so that a diagnostic
// is in sight during the pause that follows it.
void show_diagnostics();

// The three entries of the fatal path; none returns.
[[noreturn]] void fatal_exit(std::string_view text);
// A line the fatal path also writes to standard error, ahead of its own
// message, once the sysop's terminal is given back (the usage text).
void note_for_stderr(std::string_view line);
[[noreturn]] void fatal_error(std::string_view text);
[[noreturn]] void fatal_cant_open(uint16_t code);

// The exit hook: installed by door_init; turns a run-time failure into the
// fatal report (exit code 99), at most once. Without the hook installed it
// ends with the run-time's own short report on stderr and the failure number
// as exit code.
void install_exit_hook();
bool exit_hook_installed();
[[noreturn]] void exit_hook(int failure_number);

// Class and message of a run-time or DOS error number.
Text error_text(int number);

// The break handler: nothing happens on Ctrl-C / Ctrl-Break.
void break_handler(int signal_number);

void count_input_error(int16_t limit);
int16_t input_error_count();
// Puts back a count remembered earlier (the page pause keeps the count of
// the prompt it interrupts).
void set_input_error_count(int16_t count);

// Empties a command line that is too long, with the three warning lines.
void check_command_length(Text& command_line);

// The diagnostic channel of the file layer and savestr: the capture file while
// debugging, the local screen otherwise. Writes the line and a line end.
// Failures to write are ignored.
void diag_output(std::string_view line);

// Constant version text written into the error-log header.
extern const char kVersionText[];

}  // namespace support
