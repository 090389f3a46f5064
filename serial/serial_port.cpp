// The caller's line: the front both back ends share. It picks the back end
// once at open, holds the port configuration, the ^K abort and the wait that
// gives the processor back.
#include "serial/serial_port.h"

#include <poll.h>
#include <termios.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "lifecycle/records.h"
#include "lifecycle/startup.h"
#include "lifecycle/system_files.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "serial/fossil.h"
#include "serial/line_io.h"
#include "serial/rings.h"
#include "serial/telnet.h"
#include "serial/uart.h"
#include "support/format.h"
#include "terminal/key_input.h"
#include "terminal/line_input.h"
#include "terminal/local_keyboard.h"
#include "terminal/output.h"
#include "terminal/screen_draw.h"

namespace serial {

bool output_held = false;

namespace {

enum class Backend { none, uart, fossil };

struct PortEntry {
    uint16_t base;
    uint16_t irq;
};

// Indexed by com_port - 1. Ports 5 and 6 have no default: without COMBASE
// and COMIRQ there is no port.
constexpr std::array<PortEntry, 8> kDefaultPorts{{
    {0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3}, {0, 0}, {0, 0}, {0x2E8, 5}, {0x3E8, 5},
}};

// Once a hang-up was requested, queued output still gets this many passes
// without progress before the wait gives up.
constexpr int kIdlePassesAfterHangUp = 3;

// While bytes wait for CTS there is no descriptor event to wake on; look
// again this often.
constexpr uint32_t kCtsPollMs = 20;

// While output streams (text sent since the carrier was last looked at),
// the line is looked at for the carrier at most this often: each look is a
// read and a modem-line query, and every line end asks.
constexpr auto kCarrierLookDuringOutput = std::chrono::milliseconds(1);

struct CarrierLook {
    bool known = false;
    bool present = true;
    std::chrono::steady_clock::time_point at{};
    uint64_t sends = 0;  // front.sends at the look
};

struct Front {
    Backend backend = Backend::none;
    uint64_t sends = 0;  // texts sent so far
    CarrierLook carrier;
    uint16_t port_base = 0xFFFF;
    uint16_t port_irq = 0xFFFF;
    bool no_carrier_detect = false;  // NOCD
    bool no_fifo = false;            // NO16550: read, no effect on Linux
};

Front front;

void close_at_program_end() { serial_close(); }

// The back end's own view of the carrier (no NOCD, no hang-up request).
bool line_carrier() {
    switch (front.backend) {
        case Backend::uart: return uart_carrier_present();
        case Backend::fossil: return fossil_carrier_present();
        case Backend::none: break;
    }
    return true;
}

int line_fd() {
    switch (front.backend) {
        case Backend::uart: return uart_fd();
        case Backend::fossil: return fossil_read_fd();
        case Backend::none: break;
    }
    return -1;
}

// What a wait does first: collected output goes out before the door sleeps.
void flush_line() {
    if (front.backend == Backend::uart) uart_service();
    if (front.backend == Backend::fossil) fossil_flush();
}

// What a wait does when it wakes: keep the line going.
void serve_line() {
    if (front.backend == Backend::uart) uart_service();
    if (front.backend == Backend::fossil) fossil_input_poll();
}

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

void port_configuration() {
    int16_t& port = lifecycle::pcb_dat.com_port;
    if (port != 0) {
        PortEntry entry = port >= 1 && port <= 8 ? kDefaultPorts[static_cast<std::size_t>(port - 1)]
                                                 : PortEntry{0, 0};
        auto from_env = [](const char* name, uint16_t fallback) {
            int32_t value = support::digits_value(platform::env(name));
            return value == 0 ? fallback : static_cast<uint16_t>(value);
        };
        front.port_base = from_env("COMBASE", entry.base);
        front.port_irq = from_env("COMIRQ", entry.irq);
        if (front.port_base == 0 || front.port_irq == 0) port = 0;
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
    if (lifecycle::caller.local_connect) lifecycle::pcb_dat.com_port = 0;
    front.no_carrier_detect = !platform::env("NOCD").empty();
    front.no_fifo = support::cut(support::upper(platform::env("NO16550")), 20) == "ON";
    front.backend = lifecycle::run.use_fossil ? Backend::fossil : Backend::uart;
    // The line is closed on every way out, the fatal path included.
    platform::at_program_end(close_at_program_end);
    if (front.backend == Backend::fossil) {
        fossil_open();
    } else {
        uart_open();
    }
}

void serial_close() {
    if (front.backend == Backend::uart) uart_close();
    if (front.backend == Backend::fossil) fossil_close();
}

void serial_send(std::string_view text) {
    ++front.sends;
    if (front.backend == Backend::uart) {
        uart_flow_control(true);
        uart_send(text);
    } else if (front.backend == Backend::fossil) {
        fossil_flow_control(true);
        fossil_send(text);
    }
}

bool serial_byte_waiting() {
    if (front.backend == Backend::uart) return uart_byte_waiting();
    if (front.backend == Backend::fossil) return fossil_byte_waiting();
    return false;
}

unsigned char serial_receive() {
    if (line_fd() < 0) return carrier_present() ? 255 : 227;
    if (front.backend == Backend::uart) return uart_receive();
    return fossil_receive();
}

void serial_flow_control(bool on) {
    if (front.backend == Backend::uart) uart_flow_control(on);
    if (front.backend == Backend::fossil) fossil_flow_control(on);
}

void serial_drain() {
    if (front.backend == Backend::uart) uart_drain();
    if (front.backend == Backend::fossil) fossil_drain();
}

void serial_throttle() {
    if (front.backend == Backend::uart) uart_throttle();
    if (front.backend == Backend::fossil) fossil_line_end();
}

void serial_drop_dtr() {
    if (front.backend == Backend::uart) uart_drop_dtr();
    if (front.backend == Backend::fossil) fossil_drop_dtr();
}

void serial_raise_dtr() {
    if (front.backend == Backend::uart) uart_raise_dtr();
    if (front.backend == Backend::fossil) fossil_raise_dtr();
}

bool carrier_present() {
    if (platform::hangup_requested()) return false;
    if (front.no_carrier_detect) return true;
    const auto now = std::chrono::steady_clock::now();
    CarrierLook& look = front.carrier;
    if (look.known && look.present && look.sends != front.sends && now - look.at < kCarrierLookDuringOutput)
        return true;
    look = CarrierLook{true, line_carrier(), now, front.sends};
    return look.present;
}

bool output_wait_goes_on(int& idle_passes, bool progressed) {
    idle_passes = progressed ? 0 : idle_passes + 1;
    if (platform::hangup_requested() || !line_carrier()) return idle_passes < kIdlePassesAfterHangUp;
    return true;
}

void abort_output() {
    ring_reset(tx_ring);
    ring_reset(rx_ring);
    // What the kernel already holds would still reach the caller.
    if (uart_fd() >= 0) ::tcflush(uart_fd(), TCOFLUSH);
    terminal::line_counter = 9000;
    terminal::local_key_queue.clear();
    terminal::type_ahead.clear();
}

void release_time_slice() { release_time_slice_for(1000); }

void release_time_slice_for(uint32_t max_ms) {
    uint32_t wait = std::min<uint32_t>(max_ms, platform::ms_to_next_second());
    front.carrier.known = false;  // after a wait the carrier is looked at afresh
    flush_line();
    if (platform::fake_clock_active()) {
        platform::advance_fake_clock(wait);
        serve_line();
        return;
    }
    terminal::screen_flush();
    std::array<pollfd, 2> fds{};
    nfds_t count = 0;
    int line = line_fd();
    // A line that has gone would wake every poll at once.
    if (line >= 0 && line_carrier()) {
        short events = POLLIN;
        if (front.backend == Backend::uart && uart_transmit_ready()) events |= POLLOUT;
        if (front.backend == Backend::uart && uart_waiting_for_cts()) wait = std::min(wait, kCtsPollMs);
        fds[count++] = pollfd{line, events, 0};
    }
    int key_fd = terminal::local_keyboard_fd();
    bool key_watched = key_fd >= 0;
    if (key_watched) fds[count++] = pollfd{key_fd, POLLIN, 0};
    ::poll(fds.data(), count, static_cast<int>(wait));
    if (line >= 0) line_polled(line);
    serve_line();
    // Take in the sysop's keys, so that they do not wake the next wait at once.
    if (key_watched && (fds[count - 1].revents & POLLIN) != 0) terminal::local_key_waiting();
}

}  // namespace serial
