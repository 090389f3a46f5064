// The caller's time limit and the carrier watch.
#pragma once

#include <cstdint>

namespace lifecycle {

void time_limits_start();

int16_t time_left();
int16_t minutes_to_event();
bool check_event_limit(int flag);
void adjust_time(int32_t seconds);
void check_time_limit();
void time_warning();
void check_carrier();
void drop_carrier();
void go_off_hook();

// Asked by the output waits of the caller's line (the let_go_check of serial/hooks.h):
// whether the caller is to be let go though the line is still there, that
// is dump_user is set, the time is used up, or the output has stood still
// for the keyboard inactivity limit (which sets dump_user; the next key wait
// then tells "Keyboard Time Expired!", see take_stalled_output_notice).
bool caller_to_be_let_go(uint32_t stalled_seconds);
bool take_stalled_output_notice();

// A step of the file layer's lock wait (the lock_wait of support/hooks.h) that
// watches the caller: the time limit and the carrier are checked as a key
// wait does; false, before the time is over, once the caller must be let go.
bool pause_watching_caller(uint32_t ms);

}  // namespace lifecycle
