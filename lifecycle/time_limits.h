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

}  // namespace lifecycle
