// The FOSSIL back end. The BBS hands the line over as descriptors; the
// driver's buffers are the kernel's. The door does not filter ^K or 227 here:
// they reach get_key as keys. XOFF is the driver's: on a tty the kernel holds
// output on it while recognition is on; on a socket or a pipe, where nothing
// does, the door holds output itself by the UART back end's rule.
#include "serial/fossil.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include "platform/clock.h"
#include "platform/environment.h"
#include "serial/hooks.h"
#include "serial/line_io.h"
#include "serial/rings.h"
#include "serial/serial_port.h"
#include "serial/telnet.h"
#include "support/door_data.h"
#include "support/failure.h"
#include "support/format.h"

namespace serial {

namespace {

constexpr uint8_t kLetGo = 227;
constexpr uint8_t kXoff = 19;
constexpr int kFlowXoffOn = 0xEB;
constexpr int kFlowCtsOnly = 0xF2;
constexpr int kNoFlowValue = 0xFFFF;
// Sent text is collected, to go out in large writes, until this much waits,
// the door waits, or it has waited this long at a line end.
constexpr std::size_t kSendAtBytes = 16384;
constexpr auto kHoldLimit = std::chrono::milliseconds(2);
// The clock is read for that at every few line ends only (clock_read_due):
// streaming output reaches kSendAtBytes long before the limit.
constexpr uint8_t kLineEndsPerHoldLook = 4;

struct Descriptor {
    int fd = -1;
    int flags_at_open = -1;
    SavedTty tty;
    bool is_tty = false;
    bool is_socket = false;
    bool is_tcp = false;
    int nodelay_at_open = -1;  // TCP_NODELAY as the BBS left it
    int oob_inline_at_open = -1;  // SO_OOBINLINE as the BBS left it (telnet only)
};

struct Fossil {
    bool open = false;
    Descriptor in;   // read from
    Descriptor out;  // written to (the same descriptor as in with COMFD)
    bool hung_up = false;
    bool own_xoff = false;  // no tty driver on the line: the door recognises XOFF
    int last_flow = kNoFlowValue;
    std::string unsent;  // escaped bytes collected for the next write
    std::chrono::steady_clock::time_point unsent_since{};
    uint8_t line_ends_held = 0;  // line ends since then
};

Fossil fossil;

// COMFD as a descriptor number; -1 when it holds anything but digits.
int comfd_value(const std::string& text) {
    if (text.empty() || text.size() > 6) return -1;
    for (char c : text)
        if (c < '0' || c > '9') return -1;
    return std::stoi(text);
}

struct LineFds {
    int in;
    int out;
};

// A descriptor the hand-over named comes first, then COMFD, then standard
// input and output.
LineFds line_fds(int given) {
    const std::string named = platform::env("COMFD");
    const int in = given >= 0 ? given : named.empty() ? STDIN_FILENO : comfd_value(named);
    return {in, given >= 0 || !named.empty() ? in : STDOUT_FILENO};
}

// Of the two, the one that is a terminal when either is: the one the sysop's
// screen must keep off.
int terminal_side(const LineFds& fds) { return ::isatty(fds.in) == 1 || ::isatty(fds.out) != 1 ? fds.in : fds.out; }

void take_over(Descriptor& d, int fd) {
    d.fd = fd;
    d.flags_at_open = ::fcntl(fd, F_GETFL);
    d.is_tty = ::isatty(fd) == 1;
    d.is_socket = fd_is_socket(fd);
    // The flags belong to the open file, which the BBS's copy shares: a door
    // that is killed cannot give them back, and the BBS's next blocking read
    // would find the line "not ready". A socket is read and written without
    // waiting call by call instead; a tty or a pipe has no such call.
    if (d.flags_at_open != -1 && !d.is_socket) ::fcntl(fd, F_SETFL, d.flags_at_open | O_NONBLOCK);
    d.is_tcp = d.is_socket && fd_is_tcp(fd);
    // The door collects its output into large writes itself; the kernel's
    // own holding back of small ones (Nagle) would hold each key's echo
    // until the caller's side acknowledged the one before.
    if (d.is_tcp) d.nodelay_at_open = tcp_nodelay_swap(fd, 1);
    if (d.is_tty) d.tty = tty_make_raw(fd);
}

void hand_back(Descriptor& d) {
    if (d.fd < 0) return;
    tty_restore(d.fd, d.tty);
    if (d.flags_at_open != -1) ::fcntl(d.fd, F_SETFL, d.flags_at_open);
    if (d.nodelay_at_open != -1) tcp_nodelay_swap(d.fd, d.nodelay_at_open);
    if (d.oob_inline_at_open != -1) oob_inline_swap(d.fd, d.oob_inline_at_open);
    d = Descriptor{};
}

bool line_there() { return fossil.open && support::pcb_dat.com_port != 0 && fossil.in.fd >= 0; }

// Waits until the line takes more output (or, while the caller holds the
// output, until the caller sends something), at most max_ms and never past
// the next whole second; then takes in what came.
void wait_for_line(uint32_t max_ms) {
    uint32_t wait = std::min(platform::ms_to_next_second(), max_ms);
    if (platform::fake_clock_active()) {
        platform::advance_fake_clock(wait);
    } else {
        serial_hooks().screen_flush();
        // Only the byte that releases held output is waited for: a caller who
        // sends without end must not keep a full line's wait awake. The
        // sysop's keyboard is watched too: a ^K or F8 must not wait for a
        // caller who holds the output up.
        std::array<pollfd, 2> watch{};
        watch[0] = output_held ? pollfd{fossil.in.fd, POLLIN, 0} : pollfd{fossil.out.fd, POLLOUT, 0};
        const int key_fd = serial_hooks().keyboard_fd();
        watch[1] = pollfd{key_fd, POLLIN, 0};
        const nfds_t count = key_fd >= 0 ? 2 : 1;
        if (::poll(watch.data(), count, static_cast<int>(wait)) > 0 && count == 2 && (watch[1].revents & POLLIN) != 0)
            serial_hooks().keyboard_poll();
    }
    fossil_input_poll();
}

// Whether the caller has hung up or shut its side, without reading what it
// sent before.
bool peer_has_gone(int fd) {
    pollfd watch{fd, POLLRDHUP, 0};
    return ::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool recognising_xoff() { return fossil.own_xoff && fossil.last_flow == kFlowXoffOn; }

// What a poll reads at most: what the receive ring can take, and one byte
// more while the caller's XOFF holds the output, since the byte that
// releases it is used up.
std::size_t read_room() {
    std::size_t room = static_cast<std::size_t>(kRingSize - rx_ring.count);
    if (fossil.own_xoff && output_held) ++room;
    return room;
}

// The UART back end's receive rule for XOFF: it holds the output while
// recognition is on, and any byte after it releases the output and is used up.
void take_in(std::string_view data) {
    for (char c : data) {
        const auto b = static_cast<uint8_t>(c);
        if (fossil.own_xoff && output_held) {
            output_held = false;
        } else if (b == kXoff && recognising_xoff()) {
            output_held = true;
        } else {
            ring_put(rx_ring, b);  // dropped when full
        }
    }
}

void set_xon_xoff(Descriptor& d, bool on) {
    if (!d.is_tty) return;
    termios settings{};
    if (::tcgetattr(d.fd, &settings) != 0) return;
    if (on) {
        settings.c_iflag |= IXON;
    } else {
        settings.c_iflag &= ~static_cast<tcflag_t>(IXON);
    }
    ::tcsetattr(d.fd, TCSANOW, &settings);
}

}  // namespace

void fossil_start() {
    if (fossil.open) {
        // In the order of the close: standard output and input can be one
        // connection, whose settings as the BBS left them come back last.
        hand_back(fossil.out);
        hand_back(fossil.in);
    }
    fossil = Fossil{};
}

void fossil_open() {
    int16_t& port = support::pcb_dat.com_port;
    if (port == 0 || fossil.open) return;
    fossil.open = true;
    port_configuration();

    const LineFds fds = line_fds(support::run.line_fd);
    const int in_fd = fds.in, out_fd = fds.out;
    if (port == 0 || !fd_is_open(in_fd) || !fd_is_open(out_fd)) {
        support::fatal_error("FOSSIL driver not present! COM channel: " + std::to_string(port));
    }
    line_opened(in_fd);
    line_opened(out_fd);
    // A terminal that is the caller's own line is given back by the sysop's
    // screen first: giving it back restores the modes it had, which would
    // undo the raw mode taken here.
    serial_hooks().caller_line_fd(terminal_side(fds));

    take_over(fossil.in, in_fd);
    if (out_fd == in_fd) {
        fossil.out = fossil.in;
        fossil.out.tty = SavedTty{};  // restored once, through in
        fossil.out.flags_at_open = -1;
        fossil.out.nodelay_at_open = -1;
    } else {
        take_over(fossil.out, out_fd);
    }
    fossil.hung_up = false;
    fossil.own_xoff = !fossil.in.is_tty;

    std::string telnet = support::upper(platform::env("TELNET"));
    telnet_set_enabled(fossil.in.is_tcp && telnet != "OFF");
    // A client's Synch (after an interrupt, say) sends its IAC DM as urgent
    // data: taken out of the stream, it would leave the IAC before it to eat
    // the caller's next key as its command.
    if (telnet_enabled()) fossil.in.oob_inline_at_open = oob_inline_swap(in_fd, 1);

    if (fossil.in.is_tty) modem_lines_set(in_fd, TIOCM_DTR | TIOCM_RTS);
    fossil.last_flow = kNoFlowValue;
    fossil_flow_control(true);
    // The driver's buffers start empty.
    if (fossil.in.is_tty) ::tcflush(in_fd, TCIOFLUSH);
}

int fossil_line_fd(int given) { return terminal_side(line_fds(given)); }

void fossil_close() {
    if (!fossil.open) return;
    fossil_flush();
    fossil.open = false;
    hand_back(fossil.out);
    hand_back(fossil.in);
    telnet_set_enabled(false);
}

void fossil_input_poll() {
    if (!line_there() || fossil.hung_up) return;
    // Only what the receive ring can take is read (the telnet filter and the
    // XOFF rule only ever take bytes out): the rest waits in the kernel, whose
    // buffers are this driver's, and a paste longer than the ring reaches the
    // door whole, the caller's side held back by the connection meanwhile.
    const std::size_t room = read_room();
    if (room == 0) {
        if (peer_has_gone(fossil.in.fd)) fossil.hung_up = true;
        return;
    }
    std::array<uint8_t, 512> buffer;  // read into: no need to clear it first
    std::string data;
    std::size_t total = 0;
    while (total < room) {
        std::size_t n = 0;
        const std::size_t ask = std::min(buffer.size(), room - total);
        LineState state = line_read(fossil.in.fd, buffer.data(), ask, n, fossil.in.is_socket);
        if (state == LineState::gone) {
            fossil.hung_up = true;
            break;
        }
        if (state == LineState::would_block) break;
        total += n;
        telnet_receive(std::string_view(reinterpret_cast<const char*>(buffer.data()), n), data);
        if (n < ask) break;  // the line had no more
    }
    take_in(data);
}

void fossil_send(std::string_view text) {
    if (!line_there() || fossil.hung_up) return;
    if (fossil.unsent.empty()) {
        fossil.unsent_since = std::chrono::steady_clock::now();
        fossil.line_ends_held = 0;
    }
    telnet_escape_into(text, fossil.unsent);
    if (fossil.unsent.size() >= kSendAtBytes) fossil_flush();
}

void fossil_flush() {
    const std::string& bytes = fossil.unsent;
    if (bytes.empty()) return;
    // An XOFF the caller sent while the output streamed must be seen before
    // more goes out.
    if (fossil.own_xoff) fossil_input_poll();
    std::size_t at = 0;
    OutputWait wait;
    bool moved = false;
    while (at < bytes.size() && line_there() && !fossil.hung_up) {
        std::size_t put = 0;
        LineState state = LineState::would_block;
        if (!output_held) {
            state = line_write(fossil.out.fd, reinterpret_cast<const uint8_t*>(bytes.data()) + at,
                               bytes.size() - at, put, fossil.out.is_socket);
        }
        at += put;
        if (state == LineState::gone) {
            fossil.hung_up = true;
        } else if (put == 0) {
            if (!output_wait_goes_on(wait, moved)) break;
            moved = false;
            wait_for_line(output_wait_pause_ms());
        } else {
            moved = true;
        }
    }
    fossil.unsent.clear();
}

void fossil_forget_output() { fossil.unsent.clear(); }

void fossil_line_end() {
    if (fossil.unsent.empty() || !platform::clock_read_due(fossil.line_ends_held, kLineEndsPerHoldLook)) return;
    if (std::chrono::steady_clock::now() - fossil.unsent_since >= kHoldLimit) fossil_flush();
}

bool fossil_byte_waiting() {
    if (!line_there()) return false;
    fossil_input_poll();
    return rx_ring.count != 0;
}

unsigned char fossil_receive() {
    fossil_flush();
    fossil_input_poll();
    while (rx_ring.count == 0 && carrier_present()) {
        release_time_slice();
    }
    if (rx_ring.count == 0) return kLetGo;
    return ring_take(rx_ring);
}

void fossil_flow_control(bool on) {
    int value = on ? kFlowXoffOn : kFlowCtsOnly;
    if (!line_there() || value == fossil.last_flow) return;
    fossil.last_flow = value;
    set_xon_xoff(fossil.out, on);
}

// On a TCP connection the drain waits only until the output has all been
// sent: waiting for the caller's side to acknowledge it would hold every key
// wait for a round trip of the connection, and the keys typed meanwhile with
// it. A hang-up waits for that, so that the last screen is not lost when the
// BBS closes the connection.
void fossil_drain() {
    if (!line_there()) return;
    fossil_flush();
    wait_while_kernel_holds(fossil.out.fd, !fossil.out.is_tcp);
}

void fossil_drop_dtr() {
    if (!line_there()) return;
    fossil_flush();
    if (fossil.in.is_socket) {
        // A connection has no DTR: hanging up is shutting it down, once the
        // caller's side has what was sent.
        wait_while_kernel_holds(fossil.out.fd, true);
        ::shutdown(fossil.in.fd, SHUT_RDWR);
        if (fossil.out.fd != fossil.in.fd && fossil.out.is_socket) ::shutdown(fossil.out.fd, SHUT_RDWR);
    } else if (fossil.in.is_tty) {
        modem_lines_clear(fossil.in.fd, TIOCM_DTR);
    }
}

void fossil_raise_dtr() {
    if (line_there() && fossil.in.is_tty) modem_lines_set(fossil.in.fd, TIOCM_DTR);
}

bool fossil_carrier_present() {
    if (!line_there()) return true;  // no port: no carrier to lose
    fossil_input_poll();
    if (fossil.hung_up) return false;
    int bits = 0;
    if (fossil.in.is_tty && modem_lines(fossil.in.fd, bits)) return (bits & TIOCM_CAR) != 0;
    return true;
}

void fossil_release_hold() {
    // A tty's own XOFF hold is the kernel's.
    if (line_there() && fossil.out.is_tty) ::tcflow(fossil.out.fd, TCOON);
}

int fossil_read_fd() { return line_there() ? fossil.in.fd : -1; }

namespace {

// Output goes out in the writes of fossil_flush and the kernel handles the
// flow: a wait has nothing of it to watch.
bool no() { return false; }

// A full receive ring takes nothing until the door takes keys from it.
bool takes_input() { return !line_there() || read_room() > 0; }

}  // namespace

constinit const LineBackend fossil_backend{
    .open = fossil_open,
    .close = fossil_close,
    .send = fossil_send,
    .byte_waiting = fossil_byte_waiting,
    .receive = fossil_receive,
    .flow_control = fossil_flow_control,
    .drain = fossil_drain,
    .line_end = fossil_line_end,
    .drop_dtr = fossil_drop_dtr,
    .raise_dtr = fossil_raise_dtr,
    .carrier_present = fossil_carrier_present,
    .fd = fossil_read_fd,
    .flush = fossil_flush,
    .serve = fossil_input_poll,
    .wants_to_write = no,
    .takes_input = takes_input,
    .waiting_for_cts = no,
    .release_hold = fossil_release_hold,
};

}  // namespace serial
