// The UART back end: a serial tty (or the device COMDEV names) driven by the
// door itself, with its rings filled and emptied by the service step.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace serial {

struct LineBackend;

// The UART's operations for serial_open to pick.
extern const LineBackend uart_backend;

void uart_start();
void uart_open();   // after the port configuration found a port
void uart_close();  // nothing when nothing was opened
void uart_send(std::string_view text);
bool uart_byte_waiting();
unsigned char uart_receive();
void uart_flow_control(bool on);
void uart_drain();
void uart_throttle();
void uart_drop_dtr();
void uart_raise_dtr();
bool uart_carrier_present();

// The service step: what the device has goes through the receive step, what
// tx_ring holds goes out as far as the device takes it.
void uart_service();

// The open device, -1 when none.
int uart_fd();

// Whether the transmit step could send now (bytes queued, not held, CTS).
bool uart_transmit_ready();

// Whether bytes wait for CTS (so a wait should look again soon).
bool uart_waiting_for_cts();

// The device the port is opened on: COMDEV, else /dev/ttyS<com_port - 1>.
std::string uart_device_name();

}  // namespace serial
