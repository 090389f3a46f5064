// The caller's end of the door's line, for the end-to-end tests, the memory
// checks and the benchmark: a pseudo-terminal (the UART back end, through
// COMDEV) or a loopback TCP socket (the FOSSIL back end, through COMFD).
#pragma once

#include <functional>
#include <string>

#include "harness.h"

namespace e2e {

enum class LineKind { uart, telnet };
std::string line_name(LineKind kind);  // "UartOnPty", "TelnetOnSocket"

// A pseudo-terminal: the caller holds the master (*caller_fd), the door gets
// the slave, whose device name is returned; empty on failure.
std::string open_pty(int& caller_fd);

// A loopback TCP connection, as a telnet server hands a call to a door: the
// caller's end in caller_fd, the door's end returned (-1 on failure). Both
// are close-on-exec, so that doors started on other threads meanwhile do not
// inherit them; the door's end is cleared of it for its own door only.
int open_tcp(int& caller_fd);

// The caller's end of the line. hear() looks for the text in all that came;
// hear_next() only after what the last successful hear_next() found, so a
// prompt shown twice is told apart.
struct Caller {
    int fd = -1;
    std::string heard;  // what came, without ANSI sequences when plain_text
    std::string raw;    // every byte that came
    std::size_t cursor = 0;
    bool ended = false;       // the door closed its end
    bool plain_text = false;  // heard leaves out ANSI sequences (a caller with ANSI)

    Caller() = default;
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;
    ~Caller();

    // false when not every byte went out; a socket whose door has gone
    // does not end the test with SIGPIPE.
    bool send(const std::string& bytes) const;
    // Read until the text was heard, the line ended or the time is up.
    bool hear(const std::string& text, Duration timeout = 10s);
    bool hear_next(const std::string& text, Duration timeout = 10s);
    // Reads until the door has closed the line; false at the deadline.
    bool hear_to_the_end(Duration timeout = 10s);
    void hang_up();
};

// A caller on either kind of line; the door's end of a socket is inherited
// by the door and closed here once the door runs, so that the caller hanging
// up reaches the door.
struct Line {
    LineKind kind;
    Caller caller;
    int door_fd = -1;
    explicit Line(LineKind line_kind) : kind(line_kind) {}
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    ~Line();
};

// Opens the line and tells the door where it is (COMDEV or COMFD).
bool connect_line(Line& line, Launch& launch);

// Runs start() (which starts the door) so that the socket reaches that door
// alone, then closes the test's copy of the door's end; gives start's answer.
bool start_on_line(Line& line, const std::function<bool()>& start);

// Starts the door headless on the line.
bool start_door(Headless& door, Line& line, const Launch& launch);

}  // namespace e2e
