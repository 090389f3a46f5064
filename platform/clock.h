// The DOS clock: local date and time of day, replaceable in tests.
#pragma once

#include <cstdint>

namespace platform {

struct DosDateTime {
    int year;        // calendar year, e.g. 2026
    int month;       // 1..12
    int day;         // 1..31
    int hour;        // 0..23
    int minute;      // 0..59
    int second;      // 0..59
    int hundredths;  // 0..99
};

// The current local date and time (or the fake clock's).
DosDateTime clock_now();

// Sleep for ms milliseconds; on the fake clock, advance it instead.
void sleep_ms(uint32_t ms);

// Milliseconds to the start of the next whole second (1..1000).
uint32_t ms_to_next_second();

// Fake clock for tests: time stands still until advanced; sleep_ms and
// every wait advance it by the time they would have waited.
void use_fake_clock(const DosDateTime& start);
void use_real_clock();
bool fake_clock_active();
void advance_fake_clock(uint32_t ms);

}  // namespace platform
