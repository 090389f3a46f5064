// The caller's line: one set of operations over the FOSSIL and UART back
// ends, the back end chosen at open by support::run.use_fossil.
//
// Environment: COMBASE, COMIRQ (whether there is a port at all), COMDEV (the
// UART device instead of /dev/ttyS<N-1>), COMFD (the FOSSIL line's one
// descriptor instead of standard input and output), TELNET ("OFF": a TCP
// socket is a raw line), NOCD (the carrier always counts as present),
// NO16550 (read; the kernel owns the FIFO).
#pragma once

#include <cstdint>
#include <string_view>

namespace serial {

// The caller held the output (XOFF, the UART's stop character); any byte
// from the caller releases it. Read by the back ends; from other layers
// released through release_output.
extern bool output_held;

void serial_start();  // rings cleared, state reset
void release_output();
void serial_open();
void serial_close();
void serial_send(std::string_view text);
bool serial_byte_waiting();
// The next byte; 227 when none came and the carrier is gone, 255 when no
// line is open.
unsigned char serial_receive();
void serial_flow_control(bool on);
void serial_drain();
void serial_throttle();
void serial_drop_dtr();
void serial_raise_dtr();
// False also once SIGHUP or SIGTERM arrived: the caller is then let go.
bool carrier_present();
// Empties both rings and what the kernel still holds for the caller (the
// output pipeline's Ctrl-K abort).
void purge_line();
// Waits (never spins) until input arrives on the caller's line or the
// sysop's keyboard, or the next whole second begins; then serves the line.
void release_time_slice();
void release_time_slice_for(uint32_t max_ms);

// ---- For the back ends and tests ----

// The port configuration: COMBASE, COMIRQ or the default table decide
// port_base and port_irq, and com_port becomes 0 when either is 0. Clears
// output_held and both rings.
void port_configuration();
uint16_t port_base();  // FFFFh while no UART is open
uint16_t port_irq();
void port_closed();    // port_base and port_irq back to FFFFh

// Whether a wait for queued output should go on: always while the caller is
// there; once the carrier is gone or a hang-up was requested, only while the
// output still moves (progressed), for a few passes at most.
bool output_wait_goes_on(int& idle_passes, bool progressed);

}  // namespace serial
