// The caller's line: one set of operations over the FOSSIL and UART back
// ends, the back end chosen at open by support::run.use_fossil.
//
// Environment: COMBASE, COMIRQ (whether there is a port at all), COMDEV (the
// UART device instead of /dev/ttyS<N-1>), COMFD (the FOSSIL line's one
// descriptor instead of standard input and output), TELNET ("OFF": a TCP
// socket is a raw line), NOCD (the carrier always counts as present),
// NO16550 (read; the kernel owns the FIFO).
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace serial {

// The caller held the output (XOFF, the UART's stop character); any byte
// from the caller releases it. Set and cleared by the back ends and the
// line (serial/ only); from other layers released through release_output.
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
// The same for at most max_us microseconds, for the short looks of an
// output wait.
void release_time_slice_us(uint64_t max_us);

// ---- For the back ends and tests ----

// The operations every back end offers; serial_open picks one record, and
// until then the line is a record that does nothing.
struct LineBackend {
    void (*open)();
    void (*close)();
    void (*send)(std::string_view text);
    bool (*byte_waiting)();
    unsigned char (*receive)();
    void (*flow_control)(bool on);
    void (*drain)();
    void (*line_end)();  // at each line end: let output catch up
    void (*drop_dtr)();
    void (*raise_dtr)();
    bool (*carrier_present)();
    int (*fd)();  // the descriptor a wait watches, -1 when none
    void (*flush)();  // before a wait: collected output goes out
    void (*serve)();  // after a wait: keep the line going
    bool (*wants_to_write)();  // whether a wait should wake when the line takes output
    bool (*takes_input)();     // whether a wait should wake for input (false: only for a hang-up)
    bool (*waiting_for_cts)();  // whether a wait should look again soon
    void (*release_hold)();  // a leaving caller holds the output no longer
};

// The port configuration: COMBASE, COMIRQ or the default table decide
// port_base and port_irq, and com_port becomes 0 when either is 0. Clears
// output_held and both rings.
void port_configuration();
uint16_t port_base();  // FFFFh while no UART is open
uint16_t port_irq();
void port_closed();    // port_base and port_irq back to FFFFh

// One wait for queued output to move.
struct OutputWait {
    bool started = false;
    std::chrono::steady_clock::time_point last_move{};
};

// Whether a wait for queued output should go on: always while the caller is
// there. Once a hang-up was requested, the carrier is gone or the caller is
// to be let go, the caller's hold is cleared and the wait goes on only while
// the output moves, and all such waits together end soon after, so that the
// door can log the caller off in time. progressed: the output moved since
// the last ask.
bool output_wait_goes_on(OutputWait& wait, bool progressed);

// One pass of an output wait: up to the next whole second while the caller
// is there, a short look while the caller is leaving.
uint32_t output_wait_pause_ms();
void output_wait_pause();

// Waits while the kernel still holds output for fd (output_queue_bytes,
// with unacknowledged as it means there), looking again every 10 ms, as
// long as the carrier is there and the output-wait rules let it go on.
void wait_while_kernel_holds(int fd, bool unacknowledged);

// True once an output wait gave up on a caller who is leaving: what was
// still queued will not reach the caller.
bool output_given_up();

}  // namespace serial
