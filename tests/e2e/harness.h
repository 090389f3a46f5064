// Runs the built door the way a BBS does: with a sysop's terminal (a pane of
// a private tmux server) or with no terminal at all.
//
// Every wait has a deadline, so no test can hang on a program that does not
// do what it should; every server and process a test starts is ended when
// its record goes out of scope, also when an assertion failed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;
using Duration = std::chrono::milliseconds;

// The path of the program under test.
std::string program_path();

// The test build of the program: the same door with the file layer's fault
// injection (TAVLORIN_INJECT_FAULT) linked in.
std::string faulty_program_path();

// How to start the program: its words (argv[1..]), the variables added to a
// small clean environment (PATH, HOME, LANG), and the working directory.
struct Launch {
    std::string program;  // empty: program_path()
    std::vector<std::string> words;
    std::vector<std::string> wrapper;  // headless only: run the program under these (e.g. time -v)
    std::vector<std::pair<std::string, std::string>> env;
    std::string cwd;
    // Headless runs only: standard input and output on this descriptor (a
    // caller's line, as Linux BBSes run native doors) instead of /dev/null
    // and a scratch file.
    int stdio_fd = -1;
};

// ---- Without a terminal ----

struct Outcome {
    int exit_code = -1;  // -1 when it did not end by itself
    bool timed_out = false;
    std::string out;
    std::string err;
};

// stdin from /dev/null, a new session (no controlling terminal),
// TAVLORIN_HEADLESS=1; killed when it outlives the timeout.
Outcome run_headless(const Launch& launch, Duration timeout = 30s);

// ---- With the sysop's terminal ----

// One private tmux server whose only pane runs the program, 80 x 25.
struct SysopTerminal {
    std::string socket;     // the server's -L name, unique per terminal
    std::string socket_path;  // where tmux put it (left behind by kill-server)
    std::string dir;        // scratch directory: wrapper script, exit-code file
    long pane_pid = 0;      // the wrapper shell, leader of the program's group
    bool server_up = false;

    SysopTerminal() = default;
    SysopTerminal(const SysopTerminal&) = delete;
    SysopTerminal& operator=(const SysopTerminal&) = delete;
    ~SysopTerminal();  // stop_terminal
};

// The sysop's terminal: its rows (80 columns), whether it switches to an
// alternate screen for full-screen programs as most terminals do (off: what
// the door drew stays, scrollback included), and whether the program's
// standard error goes to a file (terminal_stderr) instead of the pane.
struct TerminalShape {
    int rows = 25;
    bool alternate_screen = false;
    bool stderr_to_file = false;
};

// Starts the server and the program; false (with the reason in *why) when
// tmux could not be started.
bool start_terminal(SysopTerminal& term, const Launch& launch, std::string* why = nullptr,
                    const TerminalShape& shape = {});

// What the program wrote to standard error (with stderr_to_file).
std::string terminal_stderr(const SysopTerminal& term);

// The caller's screen: bytes in code page 437, as sent on the caller's line,
// shown by a terminal of 80 columns and rows rows (a pane of its own private
// tmux server, through iconv); its visible rows, as screen_rows gives them.
// Empty when tmux or iconv could not be run.
std::vector<std::string> render_caller_screen(const std::string& bytes, int rows = 25);

// Ends the program (if still running) and the server; removes the scratch files.
void stop_terminal(SysopTerminal& term);

// The screen as plain text, one line per row (wrapped rows joined), with
// whatever scrolled off the top first. With colours, SGR sequences included.
std::string screen(const SysopTerminal& term, bool colours = false);

// Only the visible rows, exactly as shown (rows are not joined).
std::vector<std::string> screen_rows(const SysopTerminal& term);

// Keys in tmux's names ("Enter", "F1", "y"), each one key.
void send_keys(const SysopTerminal& term, const std::vector<std::string>& keys);
// A text typed as it stands, one key per character.
void type_text(const SysopTerminal& term, const std::string& text);

// Waits until the text is on the screen; false at the deadline or when the
// program ended without showing it.
bool wait_for_text(const SysopTerminal& term, const std::string& text, Duration timeout = 10s);

// The exit code once the program has ended, waiting at most timeout.
std::optional<int> wait_for_exit(const SysopTerminal& term, Duration timeout = 10s);

// The exit code when the program has ended, without waiting.
std::optional<int> exit_code(const SysopTerminal& term);

// Whether the pieces occur in the text in this order (each after the end of
// the one before).
bool in_order(const std::string& text, const std::vector<std::string>& pieces);

}  // namespace e2e

namespace e2e {

// ---- Without a terminal, running alongside the test ----

// As run_headless, but the test goes on while the program runs (to play the
// caller's side of its line). Descriptors the test opened without
// close-on-exec are inherited. The process is killed when the record goes
// out of scope while it still runs.
struct Headless {
    long pid = -1;
    std::string dir;  // scratch directory: stdout and stderr
    Headless() = default;
    Headless(const Headless&) = delete;
    Headless& operator=(const Headless&) = delete;
    ~Headless();
};

bool start_headless(Headless& run, const Launch& launch);

// Waits for the end (killing the program at the deadline).
Outcome wait_headless(Headless& run, Duration timeout = 30s);

}  // namespace e2e
