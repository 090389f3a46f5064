// The caller's line: the front both back ends share. It picks the back end
// once at open, holds the port configuration, the ^K abort and the wait that
// gives the processor back.
//
// The wait keeps the sysop's screen and keyboard served through the hooks of
// serial/hooks.h.
#include "serial/serial_port.h"

#include <poll.h>
#include <time.h>
#include <termios.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "serial/fossil.h"
#include "serial/hooks.h"
#include "serial/line_io.h"
#include "serial/rings.h"
#include "serial/telnet.h"
#include "serial/uart.h"
#include "support/door_data.h"
#include "support/format.h"

namespace serial {

bool output_held = false;

namespace {

struct PortEntry {
    uint16_t base;
    uint16_t irq;
};

// Indexed by com_port - 1. Ports 5 and 6 have no default: without COMBASE
// and COMIRQ there is no port.
constexpr std::array<PortEntry, 8> kDefaultPorts{{
    {0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3}, {0, 0}, {0, 0}, {0x2E8, 5}, {0x3E8, 5},
}};

// Once the caller is leaving, an output wait gives up when its output has
// stood still this long, and every output wait gives up once this long has
// passed since the caller was first seen leaving: the logoff that follows
// must be over well within the 5 seconds a BBS gives before it kills a node.
constexpr auto kStillWhileLeaving = std::chrono::milliseconds(300);
constexpr auto kLeavingGrace = std::chrono::milliseconds(2000);
// How often an output wait looks at the line while the caller is leaving.
constexpr uint32_t kLeavingLookMs = 50;
// The let-go check (time limit and the like) is asked at most this often.
constexpr auto kLetGoCheckEvery = std::chrono::milliseconds(50);

// A wait at least this long draws the sysop's screen first; a shorter one
// (output waiting a moment for room on the line) only as often as output
// draws it, so that streaming output does not draw the screen at every wait.
constexpr uint64_t kDrawingWaitUs = 20000;

// While bytes wait for CTS there is no descriptor event to wake on; look
// again this often.
constexpr uint32_t kCtsPollMs = 20;
// While the kernel still holds output, a drain looks again this often.
constexpr uint32_t kKernelQueuePollMs = 10;

// While output streams (text sent since the carrier was last looked at),
// the line is looked at for the carrier at most this often: each look is a
// read and a modem-line query, and every line end asks.
constexpr auto kCarrierLookDuringOutput = std::chrono::milliseconds(1);
// Between two looks at the clock for that (clock_read_due), a look is taken
// as still fresh; every wait makes the next look afresh anyway.
constexpr uint8_t kCarrierReusesPerClockLook = 8;

struct CarrierLook {
    bool known = false;
    bool present = true;
    std::chrono::steady_clock::time_point at{};
    uint64_t sends = 0;  // front.sends at the look
    uint8_t reuses = 0;  // times taken as fresh since the clock was read
};

// The line before serial_open: nothing to send to or to wait for, and a
// carrier that counts as present.
void nothing() {}
void nothing_sent(std::string_view) {}
void nothing_set(bool) {}
bool no() { return false; }
bool yes() { return true; }
unsigned char no_byte() { return 255; }
int no_fd() { return -1; }

constexpr LineBackend kNoLine{
    .open = nothing,
    .close = nothing,
    .send = nothing_sent,
    .byte_waiting = no,
    .receive = no_byte,
    .flow_control = nothing_set,
    .drain = nothing,
    .line_end = nothing,
    .drop_dtr = nothing,
    .raise_dtr = nothing,
    .carrier_present = yes,
    .fd = no_fd,
    .flush = nothing,
    .serve = nothing,
    .wants_to_write = no,
    .takes_input = yes,
    .waiting_for_cts = no,
    .release_hold = nothing,
};

// The state of a caller who is leaving, as the output waits see it.
struct Leaving {
    bool let_go = false;  // the check's last answer
    std::chrono::steady_clock::time_point checked_at{};
    bool leaving = false;
    std::chrono::steady_clock::time_point since{};
    bool given_up = false;
};

struct Front {
    const LineBackend* backend = &kNoLine;
    Leaving leaving;
    uint64_t sends = 0;  // texts sent so far
    CarrierLook carrier;
    uint16_t port_base = 0xFFFF;
    uint16_t port_irq = 0xFFFF;
    bool no_carrier_detect = false;  // NOCD
    bool no_fifo = false;            // NO16550: read, no effect on Linux
};

Front front;

// Output given up on is not queued any more: what the caller would not get
// must not cost a wait at every line end of a long display.
bool output_written_off() { return front.leaving.given_up && front.leaving.leaving; }

void close_at_program_end() { serial_close(); }

// The back end's own view of the carrier (no NOCD, no hang-up request).
bool line_carrier() { return front.backend->carrier_present(); }

int line_fd() { return front.backend->fd(); }

// What a wait does first: collected output goes out before the door sleeps.
void flush_line() { front.backend->flush(); }

// What a wait does when it wakes: keep the line going.
void serve_line() { front.backend->serve(); }

}  // namespace

void serial_start() {
    output_held = false;
    ring_reset(rx_ring);
    ring_reset(tx_ring);
    front = Front{};
    uart_start();
    fossil_start();
    telnet_start();
}

void release_output() { output_held = false; }

void port_configuration() {
    const int16_t port = support::pcb_dat.com_port;
    if (port != 0) {
        PortEntry entry = port >= 1 && port <= 8 ? kDefaultPorts[static_cast<std::size_t>(port - 1)]
                                                 : PortEntry{0, 0};
        auto from_env = [](const char* name, uint16_t fallback) {
            int32_t value = support::digits_value(platform::env(name));
            return value == 0 ? fallback : static_cast<uint16_t>(value);
        };
        front.port_base = from_env("COMBASE", entry.base);
        front.port_irq = from_env("COMIRQ", entry.irq);
        if (front.port_base == 0 || front.port_irq == 0) support::clear_com_port();
    }
    output_held = false;
    ring_reset(rx_ring);
    ring_reset(tx_ring);
}

uint16_t port_base() { return front.port_base; }
uint16_t port_irq() { return front.port_irq; }

void port_closed() {
    front.port_base = 0xFFFF;
    front.port_irq = 0xFFFF;
}

void serial_open() {
    if (support::caller.local_connect) support::clear_com_port();
    front.no_carrier_detect = !platform::env("NOCD").empty();
    front.no_fifo = support::cut(support::upper(platform::env("NO16550")), 20) == "ON";
    front.backend = support::run.use_fossil ? &fossil_backend : &uart_backend;
    // The line is closed on every way out, the fatal path included.
    platform::at_program_end(close_at_program_end);
    front.backend->open();
}

void serial_close() { front.backend->close(); }

void serial_send(std::string_view text) {
    ++front.sends;
    if (output_written_off()) return;
    front.backend->flow_control(true);
    front.backend->send(text);
}

bool serial_byte_waiting() { return front.backend->byte_waiting(); }

unsigned char serial_receive() {
    if (line_fd() < 0) return carrier_present() ? 255 : 227;
    return front.backend->receive();
}

void serial_flow_control(bool on) { front.backend->flow_control(on); }

void serial_drain() {
    if (output_written_off()) return;
    front.backend->drain();
}

void serial_throttle() {
    if (output_written_off()) return;
    front.backend->line_end();
}

void serial_drop_dtr() { front.backend->drop_dtr(); }

void serial_raise_dtr() { front.backend->raise_dtr(); }

bool carrier_present() {
    if (platform::hangup_requested()) return false;
    if (front.no_carrier_detect) return true;
    CarrierLook& look = front.carrier;
    if (look.known && look.present && look.sends != front.sends) {
        if (!platform::clock_read_due(look.reuses, kCarrierReusesPerClockLook)) return true;
        if (std::chrono::steady_clock::now() - look.at < kCarrierLookDuringOutput) return true;
    }
    look = CarrierLook{true, line_carrier(), std::chrono::steady_clock::now(), front.sends};
    return look.present;
}

namespace {

bool caller_leaving(std::chrono::steady_clock::time_point now, uint32_t stalled_seconds) {
    if (platform::hangup_requested() || !line_carrier()) return true;
    const auto let_go_check = serial_hooks().let_go_check;
    if (let_go_check == nullptr) return false;
    Leaving& l = front.leaving;
    if (l.checked_at == std::chrono::steady_clock::time_point{} || now - l.checked_at >= kLetGoCheckEvery) {
        l.let_go = let_go_check(stalled_seconds);
        l.checked_at = now;
    }
    return l.let_go;
}

// A caller who is leaving no longer holds the output: what can still go out
// goes, for the logoff to reach a caller who is there.
void release_hold() {
    output_held = false;
    front.backend->release_hold();
}

}  // namespace

bool output_wait_goes_on(OutputWait& wait, bool progressed) {
    // The line is purged: nothing is left to wait for.
    if (serial_hooks().sysop_abort_key()) {
        serial_hooks().abort_output();
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!wait.started || progressed) {
        wait.started = true;
        wait.last_move = now;
    }
    const auto still = now - wait.last_move;
    const auto stalled_seconds =
        static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(still).count());
    Leaving& l = front.leaving;
    if (!caller_leaving(now, stalled_seconds)) {
        // The sysop gave time back, say: the output goes on as before.
        l.leaving = false;
        l.given_up = false;
        return true;
    }
    if (!l.leaving) {
        l.leaving = true;
        l.since = now;
    }
    release_hold();
    if (still < kStillWhileLeaving && now - l.since < kLeavingGrace) return true;
    l.given_up = true;
    return false;
}

void wait_while_kernel_holds(int fd, bool unacknowledged) {
    OutputWait wait;
    int last = -1;
    for (;;) {
        const int pending = output_queue_bytes(fd, unacknowledged);
        if (pending <= 0 || !carrier_present()) return;
        if (!output_wait_goes_on(wait, pending != last)) return;
        last = pending;
        release_time_slice_for(kKernelQueuePollMs);
    }
}

uint32_t output_wait_pause_ms() { return front.leaving.leaving ? kLeavingLookMs : 1000; }

void output_wait_pause() { release_time_slice_for(output_wait_pause_ms()); }

bool output_given_up() { return front.leaving.given_up; }

void purge_line() {
    ring_reset(tx_ring);
    fossil_forget_output();
    ring_reset(rx_ring);
    // What the kernel already holds would still reach the caller.
    if (uart_fd() >= 0) ::tcflush(uart_fd(), TCOFLUSH);
}

void release_time_slice() { release_time_slice_for(1000); }

void release_time_slice_for(uint32_t max_ms) { release_time_slice_us(max_ms * 1000ull); }

void release_time_slice_us(uint64_t max_us) {
    uint64_t wait_us = std::min<uint64_t>(max_us, uint64_t{platform::ms_to_next_second()} * 1000);
    front.carrier.known = false;  // after a wait the carrier is looked at afresh
    flush_line();
    if (platform::fake_clock_active()) {
        platform::advance_fake_clock(static_cast<uint32_t>((wait_us + 999) / 1000));
        serve_line();
        return;
    }
    if (wait_us >= kDrawingWaitUs) {
        serial_hooks().screen_flush();
    } else {
        serial_hooks().screen_update();
    }
    std::array<pollfd, 2> fds{};
    nfds_t count = 0;
    int line = line_fd();
    // A line that has gone would wake every poll at once.
    const bool line_watched = line >= 0 && line_carrier();
    if (line_watched) {
        // Input the line cannot take yet would wake every poll at once.
        short events = front.backend->takes_input() ? POLLIN : POLLRDHUP;
        if (front.backend->wants_to_write()) events |= POLLOUT;
        if (front.backend->waiting_for_cts()) wait_us = std::min<uint64_t>(wait_us, kCtsPollMs * 1000ull);
        fds[count++] = pollfd{line, events, 0};
    }
    int key_fd = serial_hooks().keyboard_fd();
    bool key_watched = key_fd >= 0;
    if (key_watched) fds[count++] = pollfd{key_fd, POLLIN, 0};
    const timespec timeout{static_cast<time_t>(wait_us / 1000000), static_cast<long>(wait_us % 1000000) * 1000};
    const int ready = ::ppoll(fds.data(), count, &timeout, nullptr);
    if (line_watched && ready >= 0) {
        line_polled(line, fds[0].revents);
    } else if (line >= 0) {
        line_polled(line);
    }
    serve_line();
    // Take in the sysop's keys, so that they do not wake the next wait at once.
    if (key_watched && (fds[count - 1].revents & POLLIN) != 0) serial_hooks().keyboard_poll();
}

}  // namespace serial
