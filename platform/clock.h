// The DOS clock: local date and time of day, replaceable in tests; the times
// of day the door counts in and its delays.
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

// The time of day in seconds, milliseconds (hundredths times ten) and minutes.
int32_t seconds_since_midnight();
int32_t millis_since_midnight();
int16_t minutes_since_midnight();

// The time of day a call is counted by (minutes used, the inactivity wait):
// the local time when first asked, going on from there at the pace of the
// steady clock. A clock stepped back or forward during a call (by NTP, the
// sysop, a daylight-saving change) thus neither gives the caller time nor
// takes it away; it crosses midnight as the day's clock does.
int32_t call_seconds_since_midnight();
int16_t call_minutes_since_midnight();
// Ties the call's time of day to the local time now (the door's start);
// until then the first ask ties it.
void start_call_clock();

// What a delay does while it waits, installed at start: the caller's line
// keeps being served and the sysop's screen drawn. Unset (nullptr), a delay
// sleeps.
struct ClockHooks {
    // Waits at most max_ms; may return early.
    void (*wait)(uint32_t max_ms) = nullptr;
};
void set_clock_hooks(const ClockHooks& hooks);

// Waits ms milliseconds by the time of day (a delay across midnight ends
// there), through the wait hook.
void delay_ms(int32_t ms);

// Fake clock for tests: time stands still until advanced; sleep_ms and
// every wait advance it by the time they would have waited.
void use_fake_clock(const DosDateTime& start);
void use_real_clock();
bool fake_clock_active();
void advance_fake_clock(uint32_t ms);
// Steps the fake time of day by ms (either way) as a clock setting does:
// the steady clock does not move.
void step_fake_clock(int64_t ms);

// For a check asked at every text or line end that compares the clock with
// a limit of a few milliseconds: a clock read costs about what a short
// line's way to the line does, so the check reads it at every every-th ask
// only (asks is the check's own count), and keeps its last answer between.
inline bool clock_read_due(uint8_t& asks, uint8_t every) {
    if (++asks < every) return false;
    asks = 0;
    return true;
}

}  // namespace platform
