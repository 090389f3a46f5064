// Ending the process, and the hooks that must run before it ends.
#pragma once

namespace platform {

// Thrown instead of exiting while end_program_throws(true) is set (tests).
struct ProgramEnd {
    int code;
};

// The one place that ends the process. Runs the registered cleanups first.
[[noreturn]] void end_program(int code);

// Tests make end_program throw ProgramEnd so the exit code can be observed.
void end_program_throws(bool on);

// Register a cleanup (giving the terminal back, closing the line) that runs
// once before the process ends, on every way out.
void at_program_end(void (*cleanup)());

// Start values: no cleanups registered, end_program really ends the process.
void process_start();

}  // namespace platform
