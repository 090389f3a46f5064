// System calls on the caller's line, shared by both back ends: raw mode,
// the modem lines, and reads and writes that never block or raise SIGPIPE.
#pragma once

#include <poll.h>
#include <sys/uio.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>

namespace serial {

// Raw mode on a tty with the BBS's speed, data bits, parity and stop bits
// kept. Bytes with a framing or parity error and breaks are dropped by the
// driver, as the receive step drops bytes with a line error.
struct SavedTty {
    bool saved = false;
    termios settings{};
};
SavedTty tty_make_raw(int fd);
void tty_restore(int fd, SavedTty& saved);

// The modem lines (TIOCM_* bits); false when the device has none (a
// pseudo-terminal, a socket). Tests replace the query to play a modem.
bool modem_lines(int fd, int& bits);
using ModemQuery = bool (*)(int fd, int& bits);
void set_modem_query(ModemQuery query);  // nullptr: the real ioctl
// A descriptor (re)opened as the line: what was learnt about it is forgotten.
void line_opened(int fd);
// A poll has looked at the line, and found revents: a read asks the kernel
// again only when it found input (or a hang-up), and a write only when it
// found room; without what it found, both ask again.
void line_polled(int fd, short revents = POLLIN | POLLOUT);
void modem_lines_set(int fd, int bits);    // raise; errors ignored
void modem_lines_clear(int fd, int bits);  // lower; errors ignored

// What a read or a write on the line came to.
enum class LineState { ok, would_block, gone };

// Reads what is there without waiting; n is 0 with would_block when nothing
// is, gone at end of file or a line error. For a moment after a read that
// emptied the line, until line_polled() finds input, it reads as empty without
// asking. socket: what fd_is_socket said when the line was opened; a socket
// is read without waiting by the call itself, so that its flags, which the
// BBS's copy shares, need not be changed.
LineState line_read(int fd, uint8_t* buffer, std::size_t max, std::size_t& n, bool socket = false);

// Writes the parts (total bytes in all) as far as the line takes them now,
// n bytes of them; would_block when it takes none. For a moment after a
// write the line did not take whole, until line_polled() finds room, it is
// taken as full without asking.
LineState line_writev(int fd, const iovec* parts, int count, std::size_t total, std::size_t& n);

// Writes as much as the line takes now; gone when the other side has gone
// (EPIPE, EIO, a reset connection). socket: what fd_is_socket said when the
// line was opened, so that a write costs one system call.
LineState line_write(int fd, const uint8_t* bytes, std::size_t count, std::size_t& n, bool socket);

// Whether the descriptor is open / a socket / a TCP socket.
bool fd_is_open(int fd);
bool fd_is_socket(int fd);
bool fd_is_tcp(int fd);

// Sets TCP_NODELAY to on (1) or off (0); gives what it was, -1 when it
// cannot tell.
int tcp_nodelay_swap(int fd, int on);
// The same for SO_OOBINLINE: urgent data stays in the stream where it was sent.
int oob_inline_swap(int fd, int on);

// Bytes the kernel holds for the line and has not sent (0 when it cannot
// tell). On a TCP connection those sent and not yet acknowledged by the
// caller's side count too with unacknowledged, and only then.
int output_queue_bytes(int fd, bool unacknowledged = true);
// Tests replace the query to play a connection whose caller acknowledges late.
using QueueQuery = int (*)(int fd, bool unacknowledged);
void set_queue_query(QueueQuery query);  // nullptr: the real ioctl

}  // namespace serial
