// The FOSSIL back end: the caller's line is a descriptor the BBS hands over,
// standard input and output or the one descriptor COMFD names (a socket). On
// a TCP socket the line speaks telnet unless TELNET is "OFF".
#pragma once

#include <string_view>

namespace serial {

struct LineBackend;

// The FOSSIL line's operations for serial_open to pick.
extern const LineBackend fossil_backend;

void fossil_start();
void fossil_open();
void fossil_close();
// Collects the text; it goes out in large writes (fossil_flush) once enough
// waits, at a line end when it has waited a while, and whenever the door
// waits (drain, receive, the time-slice wait, drop DTR, close).
void fossil_send(std::string_view text);
void fossil_flush();
// Drops the collected text that has not been written (the Ctrl-K abort).
void fossil_forget_output();
void fossil_line_end();
bool fossil_byte_waiting();
unsigned char fossil_receive();
void fossil_flow_control(bool on);
void fossil_drain();
void fossil_drop_dtr();
void fossil_raise_dtr();
bool fossil_carrier_present();

// Lets held output go again: a tty's XOFF hold is the kernel's.
void fossil_release_hold();

// Takes what the descriptor has into rx_ring.
void fossil_input_poll();

// The descriptor read from, -1 while the driver is not open.
int fossil_read_fd();

// The descriptor fossil_open tells the sysop's screen is the caller's line:
// the one the hand-over named (given >= 0), else COMFD's, else standard input
// (standard output when only that one is a terminal). The screen keeps off
// its terminal when it is this one. -1 for a COMFD that is no number.
int fossil_line_fd(int given);

}  // namespace serial
