// The fatal path, run-time failures, the error texts and the other failure
// services. Everything here ends in platform::end_program, the one way out;
// the fatal report itself is the layers' above, reached through a hook.
#include "support/failure.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <new>
#include <string>

#include "platform/process.h"
#include "support/capture.h"
#include "support/door_data.h"
#include "support/file_access.h"
#include "support/hooks.h"
#include "support/param_slots.h"

namespace support {

const char kVersionText[] = "3.0 (December 2026)";
static_assert(sizeof kVersionText - 1 <= 37, "the error-log header leaves room for 37");

namespace {

constexpr int kFatalExitCode = 99;
constexpr std::size_t kFailureTextMax = 128;
constexpr std::size_t kCommandLineMax = 125;
constexpr char kLineEnd[] = "\r\n";
// No program address can be had for a C++ exception; a fixed one stands in.
constexpr char kFailureAddress[] = "0000:0000";

struct NumberRange {
    int first;
    int last;
    const char* name;
};

constexpr std::array<NumberRange, 4> kErrorClasses{{
    {1, 99, "DOS"},
    {100, 149, "I/O"},
    {150, 199, "CRITICAL"},
    {200, 249, "FATAL"},
}};

struct ErrorMessage {
    int number;
    const char* text;
};

// Sorted by number, for the binary search in error_text.
constexpr std::array<ErrorMessage, 40> kErrorMessages{{
    {2, "File not found"},
    {3, "Path not found"},
    {4, "Too many open files"},
    {5, "File access denied"},
    {6, "Bad file handle"},
    {8, "Not enough memory"},
    {12, "Bad file access code"},
    {15, "Bad drive number"},
    {16, "Can't remove current dir"},
    {17, "Can't rename across drives"},
    {100, "Disk read error"},
    {101, "Disk write error"},
    {102, "File not assigned"},
    {103, "File not open"},
    {104, "File not open for input"},
    {105, "File not open for output"},
    {106, "Bad numeric format"},
    {150, "Disk is write-protected"},
    {151, "Unknown unit"},
    {152, "Drive not ready"},
    {153, "Unknown command"},
    {154, "CRC error in data"},
    {155, "Bad drive request structure length"},
    {156, "Disk seek error"},
    {157, "Unknown media type"},
    {158, "Sector not found"},
    {159, "Printer out of paper"},
    {160, "Device write fault"},
    {161, "Device read fault"},
    {162, "Hardware failure"},
    {200, "Division by zero"},
    {201, "Range check"},
    {202, "Stack overflow"},
    {203, "Heap overflow"},
    {204, "Bad pointer operation"},
    {205, "Floating point overflow"},
    {206, "Floating point underflow"},
    {207, "Bad floating point operation"},
    {208, "Overlay Manager not initialized"},
    {209, "Error accessing overlay"},
}};

constexpr bool sorted_by_number() {
    for (std::size_t i = 1; i < kErrorMessages.size(); ++i)
        if (kErrorMessages[i - 1].number >= kErrorMessages[i].number) return false;
    return true;
}
static_assert(sorted_by_number(), "error_text searches the table by number");

struct FailureState {
    Text stderr_lines;  // what the fatal path writes to standard error at the end
    int16_t input_error_count = 0;
    bool hook_installed = false;  // door_init has taken over run-time failures
    bool hook_running = false;    // the hook's fatal report is under way
    bool in_fatal_exit = false;   // guards against the fatal path calling itself
};

FailureState state;

}  // namespace

void run_time_failure(int number) { throw RunTimeFailure{number}; }

void failure_start() { state = FailureState{}; }

void show_diagnostics() { support_hooks().draw_screen(); }

// ---- The fatal path ----

void fatal_exit(std::string_view text) {
    // A failure that calls the fatal path again from inside it would loop;
    // the first report is under way, so end at once.
    if (state.in_fatal_exit) platform::end_program(kFatalExitCode);
    state.in_fatal_exit = true;
    try {
        support_hooks().fatal_report(text);
    } catch (...) {
        // Unwinding (to the exit hook, which starts a fresh report): this
        // run of the path is over.
        state.in_fatal_exit = false;
        throw;
    }
    // The report gave the terminal back, and the screen went with it; a
    // sysop who started the door from a shell, or a BBS that logs its doors'
    // standard error, still sees why it stopped. Standard output may be the
    // caller's line, standard error not.
    std::fputs(state.stderr_lines.c_str(), stderr);
    std::fflush(stderr);
    state.stderr_lines.clear();
    platform::end_program(kFatalExitCode);
}

void note_for_stderr(std::string_view line) {
    state.stderr_lines += line;
    state.stderr_lines += '\n';
}

void fatal_error(std::string_view text) {
    const Text message = cut(text, kFailureTextMax);
    support_hooks().console_write(Text("\a\a") + kLineEnd);
    fatal_exit("Error: " + message);
}

void fatal_cant_open(uint16_t code) {
    support::set_param_text(3, cut(current_file_name(), kFailureTextMax));
    support::set_param_word(5, code);
    fatal_error("[$5W$] Can't open: $3$");
}

// ---- The exit hook ----

void install_exit_hook() { state.hook_installed = true; }

bool exit_hook_installed() { return state.hook_installed; }

void exit_hook(int failure_number) {
    // A failure inside the hook's own report is not caught again.
    if (state.hook_running) platform::end_program(kFatalExitCode);
    if (!state.hook_installed) {
        // Before door_init: the run-time's own report, on stderr because
        // standard output may be the caller's line.
        std::fprintf(stderr, "Runtime error %d at %s.\n", failure_number, kFailureAddress);
        platform::end_program(failure_number > 0 && failure_number <= 255 ? failure_number : 255);
    }
    state.hook_installed = false;  // runs at most once
    state.hook_running = true;
    const Text report =
        cut("Runtime error: " + error_text(failure_number) + " PC=" + kFailureAddress,
            kFailureTextMax);
    try {
        fatal_exit(report);
    } catch (const RunTimeFailure&) {
        platform::end_program(kFatalExitCode);
    } catch (const std::bad_alloc&) {
        platform::end_program(kFatalExitCode);
    }
}

// ---- Error texts ----

Text error_text(int number) {
    const char* class_name = "UNKNOWN";
    for (const NumberRange& range : kErrorClasses)
        if (number >= range.first && number <= range.last) class_name = range.name;

    Text message = std::to_string(number);
    const auto end = kErrorMessages.end();
    const auto found = std::lower_bound(
        kErrorMessages.begin(), end, number,
        [](const ErrorMessage& entry, int n) { return entry.number < n; });
    if (found != end && found->number == number) message = found->text;

    return Text(class_name) + ": " + message;
}

// ---- Other services ----

void break_handler(int /*signal_number*/) {}

void count_input_error(int16_t limit) {
    if (limit <= 0) {
        state.input_error_count = 0;
        return;
    }
    if (state.input_error_count < std::numeric_limits<int16_t>::max())
        ++state.input_error_count;
    if (state.input_error_count < limit) return;
    support_hooks().new_line();
    support_hooks().log_message("Excessive Input Errors!");
    run.dump_user = true;
}

int16_t input_error_count() { return state.input_error_count; }

void set_input_error_count(int16_t count) { state.input_error_count = count; }

void check_command_length(Text& command_line) {
    if (command_line.size() <= kCommandLineMax) return;
    support_hooks().log_message("WARNING: COMMAND LINE TOO LONG!");
    support_hooks().log_message(command_line);
    support_hooks().log_message("PLEASE RE-CONFIGURE TO USE SHORTER DIRECTORY NAMES.");
    command_line.clear();
}

void diag_output(std::string_view line) {
    const Text text = Text(line) + kLineEnd;
    try {
        // Until the capture file is open (the caller's files are read
        // first), the screen has them, or they would be lost.
        if (run.debug_mode && capture_is_open())
            capture_write(text);
        else
            support_hooks().console_write(text);
    } catch (const RunTimeFailure&) {
        // A diagnostic that cannot be written is dropped.
    }
}

}  // namespace support
