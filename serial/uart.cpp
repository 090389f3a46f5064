// The UART back end. On Linux the kernel's serial driver plays the UART and
// its interrupt; the service step run by the main line does the work of the
// door's own handler: the receive step (line errors, XOFF, ^K, 227, the full
// ring, seven bits) and the transmit step (held output, CTS).
#include "serial/uart.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include "platform/clock.h"
#include "platform/environment.h"
#include "serial/hooks.h"
#include "serial/line_io.h"
#include "serial/rings.h"
#include "serial/serial_port.h"
#include "support/door_data.h"
#include "support/failure.h"

namespace serial {

namespace {

constexpr int kNoStopChar = -1;
constexpr int kXoff = 19;
constexpr uint8_t kCtrlK = 11;
constexpr uint8_t kLetGo = 227;
constexpr uint16_t kSendThrottleAbove = 2700;
constexpr uint16_t kThrottleTarget = 2400;
constexpr uint64_t kDrainingPollUs = 250;
constexpr uint32_t kLongestShortWait = 12;  // 0.25 ms << 12: about a second
constexpr uint8_t kFlowColumnLimit = 72;
// At most this much is read per service step, so an endless stream from the
// caller cannot keep the door in one step for ever.
constexpr std::size_t kReadPerStep = 2 * kRingSize;
// Sent text waits in tx_ring, to go out in large writes, until the ring holds
// more than the throttle target, the door waits, or it has waited this long
// at a line end.
constexpr auto kHoldLimit = std::chrono::milliseconds(2);
// The clock is read for that at every few line ends only (clock_read_due):
// output that streams fills the ring, and goes out, long before the limit.
constexpr uint8_t kLineEndsPerHoldLook = 4;

struct Uart {
    int fd = -1;
    SavedTty tty;
    bool lines_saved = false;
    int lines_at_open = 0;
    bool gone = false;  // end of file or a line error: the other side hung up
    bool given = false;  // the descriptor came with the hand-over: it stays open
    bool was_open = false;  // opened before in this run (closed for an external program since)
    int flags_at_open = -1;  // its file status flags, given back at close
    int stop_char = kXoff;
    bool transmit_busy = false;
    bool flow_shown = false;
    bool show_flow = true;
    std::chrono::steady_clock::time_point queued_since{};  // when tx_ring last stopped being empty
    uint8_t line_ends_held = 0;  // line ends since then
};

Uart uart;

bool cts_present() {
    int bits = 0;
    if (!modem_lines(uart.fd, bits)) return true;  // no modem lines: CTS counts as present
    return (bits & TIOCM_CTS) != 0;
}

// Neither XOFF nor CTS holds the output.
bool line_takes_output() { return !output_held && (support::pcb_dat.ignore_cts || cts_present()); }

bool may_transmit() { return tx_ring.count > 0 && line_takes_output(); }

void receive_byte(uint8_t b) {
    // A 7-bit caller's parity bit lands in bit 7: their XOFF and ^K are
    // those bytes without it, and so is a letter that would read as 227.
    if (support::seven_bit) b &= 0x7F;
    if (output_held) {
        output_held = false;  // any byte releases held output and is used up
    } else if (uart.stop_char != kNoStopChar && b == uart.stop_char) {
        output_held = true;
    } else if (b == kCtrlK) {
        serial_hooks().abort_output();
    } else if (b != kLetGo) {
        ring_put(rx_ring, b);  // dropped when the ring is full
    }
}

void receive_step() {
    std::array<uint8_t, 512> buffer;  // read into: no need to clear it first
    std::size_t total = 0;
    while (total < kReadPerStep) {
        std::size_t n = 0;
        LineState state = line_read(uart.fd, buffer.data(), buffer.size(), n);
        if (state == LineState::gone) {
            uart.gone = true;
            output_held = false;
            ring_reset(tx_ring);
            return;
        }
        if (state == LineState::would_block) return;
        for (std::size_t i = 0; i < n; ++i) receive_byte(buffer[i]);
        total += n;
        if (n < buffer.size()) return;  // the line had no more
    }
}

// Writes what the ring holds, both parts of it at once when it wraps round,
// and then the bytes of more, as far as the device takes them; taken says
// how many of more went.
LineState write_ring(std::string_view more = {}, std::size_t* taken = nullptr) {
    const std::size_t start = tx_ring.read_pos - 1u;
    const std::size_t first = std::min<std::size_t>(tx_ring.count, kRingSize - start);
    std::array<iovec, 3> parts{};
    int used = 0;
    auto add = [&](const void* bytes, std::size_t n) {
        if (n > 0) parts[static_cast<std::size_t>(used++)] = iovec{const_cast<void*>(bytes), n};
    };
    add(tx_ring.data.data() + start, first);
    add(tx_ring.data.data(), tx_ring.count - first);
    add(more.data(), more.size());
    std::size_t put = 0;
    const LineState state = line_writev(uart.fd, parts.data(), used, tx_ring.count + more.size(), put);
    if (state != LineState::ok) return state;
    const std::size_t from_ring = std::min<std::size_t>(put, tx_ring.count);
    ring_discard(tx_ring, from_ring);
    if (taken != nullptr) *taken = put - from_ring;
    return LineState::ok;
}

void transmit_step() {
    if (uart.transmit_busy) return;
    uart.transmit_busy = true;
    while (!uart.gone && may_transmit()) {
        const uint16_t before = tx_ring.count;
        LineState state = write_ring();
        if (state == LineState::gone) {
            uart.gone = true;
            output_held = false;
            ring_reset(tx_ring);
        }
        if (state != LineState::ok || tx_ring.count == before) break;
    }
    uart.transmit_busy = false;
}

bool held_too_long() {
    if (tx_ring.count == 0 || !platform::clock_read_due(uart.line_ends_held, kLineEndsPerHoldLook)) return false;
    return std::chrono::steady_clock::now() - uart.queued_since >= kHoldLimit;
}

// "[FLOW]" on the sysop's screen while CTS holds the output.
void show_flow_indicator() {
    if (uart.flow_shown) return;
    if (uart.show_flow) serial_hooks().console_write("[FLOW]\b\b\b\b\b\b");
    uart.flow_shown = true;
}

void erase_flow_indicator() {
    if (!uart.flow_shown) return;
    if (uart.show_flow) serial_hooks().console_write("      \b\b\b\b\b\b");
    uart.flow_shown = false;
}

void update_flow_indicator() {
    if (support::pcb_dat.ignore_cts) return;
    // The column is asked only when the indicator would change: asking
    // brings the sysop's screen up to date.
    const bool cts = cts_present();
    if (cts != uart.flow_shown) return;
    if (serial_hooks().cursor_column() >= kFlowColumnLimit) return;
    if (cts) {
        erase_flow_indicator();
    } else {
        show_flow_indicator();
    }
}

// Waits until tx_ring holds at most target bytes.
void wait_for_output(uint16_t target) {
    uart.flow_shown = false;
    OutputWait wait;
    uint32_t stalled = 0;
    uint32_t pass = 0;
    uart_service();
    uint16_t last = tx_ring.count;
    while (tx_ring.count > target && !uart.gone) {
        update_flow_indicator();
        uart_service();
        if (tx_ring.count <= target) break;
        const bool moved = tx_ring.count != last;
        last = tx_ring.count;
        if (!output_wait_goes_on(wait, moved)) break;
        // A pseudo-terminal does not always wake a poll for room when its
        // reader has taken the bytes: the waits start short and double while
        // the line takes nothing, so that a missed wake-up costs a moment,
        // and a line held for long still costs one wake-up a second. The
        // first look of a wait is the shortest.
        if (pass > 0) stalled = moved ? 0 : std::min(stalled + 1, kLongestShortWait);
        ++pass;
        release_time_slice_us(std::min<uint64_t>(output_wait_pause_ms() * 1000ull, kDrainingPollUs << stalled));
    }
    erase_flow_indicator();
}

}  // namespace

std::string uart_device_name() {
    std::string named = platform::env("COMDEV");
    if (!named.empty()) return named;
    return "/dev/ttyS" + std::to_string(support::pcb_dat.com_port - 1);
}

void uart_start() {
    if (uart.fd >= 0) {
        tty_restore(uart.fd, uart.tty);
        if (!uart.given) ::close(uart.fd);
    }
    uart = Uart{};
    uart.show_flow = support::env_values.showflow != "OFF";
}

void uart_open() {
    port_configuration();
    if (support::pcb_dat.com_port == 0 || uart.fd >= 0) return;
    int fd = support::run.line_fd;
    uart.given = fd >= 0;
    if (uart.given) {
        // Used as the BBS left it open; its settings go back at the end.
        uart.flags_at_open = ::fcntl(fd, F_GETFL);
        if (uart.flags_at_open == -1) support::fatal_error("Serial device not available: descriptor " + std::to_string(fd));
        ::fcntl(fd, F_SETFL, uart.flags_at_open | O_NONBLOCK);
    } else {
        std::string device = uart_device_name();
        fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && uart.was_open) {
            // Closed for an external program, and gone meanwhile with the
            // caller (a pseudo-terminal whose other side closed, an adapter
            // unplugged): a lost carrier, as if it had gone while open.
            uart.gone = true;
            return;
        }
        if (fd < 0) support::fatal_error("Serial device not available: " + device);
    }
    uart.fd = fd;
    uart.gone = false;
    uart.was_open = true;
    line_opened(fd);
    // A port that is the door's own terminal is given back by the sysop's
    // screen first: giving it back restores the modes it had, and the modes
    // saved here must be those, not the screen's.
    serial_hooks().caller_line_fd(fd);
    uart.tty = tty_make_raw(fd);
    modem_lines_set(fd, TIOCM_DTR | TIOCM_RTS);
    uart.lines_saved = modem_lines(fd, uart.lines_at_open);
    ring_reset(rx_ring);
}

void uart_close() {
    if (uart.fd < 0) return;
    uart_drain();
    // Output given up on must not hold the close until the kernel's closing
    // wait runs out.
    if (output_given_up()) ::tcflush(uart.fd, TCOFLUSH);
    tty_restore(uart.fd, uart.tty);
    if (uart.lines_saved) {
        constexpr int kLines = TIOCM_DTR | TIOCM_RTS;
        modem_lines_set(uart.fd, uart.lines_at_open & kLines);
        modem_lines_clear(uart.fd, ~uart.lines_at_open & kLines);
    }
    if (uart.given) {
        ::fcntl(uart.fd, F_SETFL, uart.flags_at_open);
    } else {
        ::close(uart.fd);
    }
    uart.fd = -1;
    uart.gone = false;
    uart.given = false;
    uart.lines_saved = false;
    port_closed();
}

void uart_service() {
    if (uart.fd < 0 || uart.gone) return;
    receive_step();
    if (!uart.gone) transmit_step();
}

namespace {

// uart_send for a text that does not simply join the ring. Apart, so that
// the usual send (twice a line) costs no more than its few tests and copy.
[[gnu::noinline]] void send_through_line(std::string_view text) {
    if (tx_ring.count > kSendThrottleAbove) uart_throttle();
    // A text that takes the ring past the throttle target would go out at
    // once through the ring: it goes with what the ring holds in one write
    // instead, and only what the line leaves waits in the ring. What came in
    // is taken first, so that an XOFF holds this text too.
    if (tx_ring.count + text.size() > kThrottleTarget && !uart.transmit_busy) {
        receive_step();
        if (uart.gone) return;
        if (line_takes_output()) {
            std::size_t taken = 0;
            uart.transmit_busy = true;
            const LineState state = write_ring(text, &taken);
            uart.transmit_busy = false;
            if (state == LineState::gone) {
                uart.gone = true;
                output_held = false;
                ring_reset(tx_ring);
                return;
            }
            text.remove_prefix(taken);
            if (text.empty()) return;
        }
    }
    if (tx_ring.count == 0) {
        uart.queued_since = std::chrono::steady_clock::now();
        uart.line_ends_held = 0;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    std::size_t done = ring_put_all(tx_ring, bytes, text.size());
    while (done < text.size()) {
        uart_throttle();
        if (uart.gone) return;
        std::size_t more = ring_put_all(tx_ring, bytes + done, text.size() - done);
        if (more == 0) break;  // held for good: the rest is dropped
        done += more;
    }
    // More text is on its way while the door runs: the ring goes out once
    // it holds more than the throttle target, or when the door waits (every
    // wait serves the line, get_key drains it first).
    if (tx_ring.count > kThrottleTarget) uart_service();
}

}  // namespace

void uart_send(std::string_view text) {
    if (uart.fd < 0 || uart.gone) return;  // nobody to send to
    // The usual text joins what the ring holds and leaves it within its
    // target: nothing to wait for, write or note.
    if (tx_ring.count != 0 && tx_ring.count + text.size() <= kThrottleTarget &&
        ring_put_run(tx_ring, reinterpret_cast<const uint8_t*>(text.data()), text.size()))
        return;
    send_through_line(text);
}

bool uart_byte_waiting() {
    if (uart.fd < 0) return false;
    uart_service();
    return rx_ring.count > 0;
}

unsigned char uart_receive() {
    for (;;) {
        if (uart_byte_waiting()) {
            uint8_t b = ring_take(rx_ring);
            if (support::seven_bit) b &= 0x7F;
            return b;
        }
        release_time_slice();
        if (!carrier_present()) {
            output_held = false;
            uart_service();
            return kLetGo;
        }
    }
}

void uart_flow_control(bool on) { uart.stop_char = on ? kXoff : kNoStopChar; }

void uart_drain() {
    if (uart.fd < 0) return;
    wait_for_output(0);
    // The serial port's driver holds a few kilobytes after the ring, seconds
    // of output at a modem's speed, which a hang-up right after the drain
    // would lose. A device without modem lines (a pseudo-terminal) holds
    // none that it tells of.
    int bits = 0;
    if (!uart.gone && modem_lines(uart.fd, bits)) wait_while_kernel_holds(uart.fd, true);
}

void uart_throttle() {
    if (uart.fd < 0) return;
    if (tx_ring.count > kThrottleTarget) {
        wait_for_output(kThrottleTarget);
    } else if (held_too_long()) {
        uart_service();  // a line end after a while: out with what waits
    }
}

void uart_drop_dtr() {
    uart_service();
    modem_lines_clear(uart.fd, TIOCM_DTR);
}

void uart_raise_dtr() {
    uart_service();
    modem_lines_set(uart.fd, TIOCM_DTR | TIOCM_RTS);
}

bool uart_carrier_present() {
    // No port: no carrier to lose, unless the port could not be had again.
    if (uart.fd < 0) return !uart.gone;
    // What came in shows a hang-up (and takes up XOFF and ^K); what waits
    // to be sent stays for a wait or a full ring.
    if (!uart.gone) receive_step();
    if (uart.gone) return false;
    int bits = 0;
    if (!modem_lines(uart.fd, bits)) return true;  // no modem lines: there while the other side is
    return (bits & TIOCM_CAR) != 0;
}

int uart_fd() { return uart.fd; }

bool uart_transmit_ready() { return uart.fd >= 0 && !uart.gone && may_transmit(); }

namespace {

// The hold is output_held, which the front clears itself.
void hold_released_by_the_front() {}

// The receive step reads what comes even into a full ring, as a UART overruns.
bool uart_takes_input() { return true; }

}  // namespace

bool uart_waiting_for_cts() {
    return uart.fd >= 0 && !uart.gone && tx_ring.count > 0 && !output_held &&
           !support::pcb_dat.ignore_cts && !cts_present();
}

constinit const LineBackend uart_backend{
    .open = uart_open,
    .close = uart_close,
    .send = uart_send,
    .byte_waiting = uart_byte_waiting,
    .receive = uart_receive,
    .flow_control = uart_flow_control,
    .drain = uart_drain,
    .line_end = uart_throttle,
    .drop_dtr = uart_drop_dtr,
    .raise_dtr = uart_raise_dtr,
    .carrier_present = uart_carrier_present,
    .fd = uart_fd,
    .flush = uart_service,
    .serve = uart_service,
    .wants_to_write = uart_transmit_ready,
    .takes_input = uart_takes_input,
    .waiting_for_cts = uart_waiting_for_cts,
    .release_hold = hold_released_by_the_front,
};

}  // namespace serial
