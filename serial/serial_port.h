// The caller's line: one set of operations over the FOSSIL and UART back ends.
#pragma once

#include <cstdint>
#include <string_view>

namespace serial {

extern bool output_held;

void serial_start();  // rings cleared, state reset
void serial_open();
void serial_close();
void serial_send(std::string_view text);
bool serial_byte_waiting();
unsigned char serial_receive();
void serial_flow_control(bool on);
void serial_drain();
void serial_throttle();
void serial_drop_dtr();
void serial_raise_dtr();
bool carrier_present();
void abort_output();
void release_time_slice();
void release_time_slice_for(uint32_t max_ms);

}  // namespace serial
