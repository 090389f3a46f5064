// The caller's line. The FOSSIL and UART back ends come with the serial
// driver; until then there is no line to open and nothing is sent.
#include "serial/serial_port.h"

#include <poll.h>

#include <algorithm>

#include "lifecycle/records.h"
#include "lifecycle/system_files.h"
#include "platform/clock.h"
#include "terminal/key_input.h"
#include "terminal/line_input.h"
#include "terminal/local_screen.h"
#include "terminal/output.h"

namespace serial {

bool output_held = false;

namespace {
bool port_open = false;
}

void serial_start() {
    output_held = false;
    port_open = false;
}

void serial_open() {
    if (lifecycle::caller.local_connect) lifecycle::pcb_dat.com_port = 0;
}

void serial_close() { port_open = false; }

void serial_send(std::string_view /*text*/) {}

bool serial_byte_waiting() { return false; }

unsigned char serial_receive() { return carrier_present() ? 0 : 227; }

void serial_flow_control(bool /*on*/) {}

void serial_drain() {}

void serial_throttle() {}

void serial_drop_dtr() {}

void serial_raise_dtr() {}

// With no line open there is no carrier to lose.
bool carrier_present() { return true; }

void abort_output() {
    terminal::line_counter = 9000;
    terminal::local_key_queue.clear();
    terminal::type_ahead.clear();
}

void release_time_slice() { release_time_slice_for(1000); }

// Gives the processor back until input arrives, max_ms pass, or the next
// whole second begins, whichever comes first.
void release_time_slice_for(uint32_t max_ms) {
    uint32_t wait = std::min<uint32_t>(max_ms, platform::ms_to_next_second());
    if (platform::fake_clock_active()) {
        platform::advance_fake_clock(wait);
        return;
    }
    pollfd fds[1];
    int count = 0;
    int key_fd = terminal::local_keyboard_fd();
    if (key_fd >= 0) fds[count++] = pollfd{key_fd, POLLIN, 0};
    ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(wait));
}

}  // namespace serial
