#include "platform/clock.h"

#include <time.h>

#include <cerrno>
#include <chrono>

namespace platform {

namespace {

constexpr int64_t kMsPerDay = 86'400'000;

// The fake clock counts milliseconds from 1970-01-01 00:00 in local time
// terms (no time zone, no daylight saving), so that advancing it rolls over
// midnight and month ends like the calendar does.
struct FakeClock {
    bool active = false;
    int64_t ms = 0;
    int64_t steady_ms = 0;  // moves with ms, but not when the clock is stepped
};

FakeClock fake;

// Where the call's time of day was tied to the local time: both clocks at
// the first ask since the clock was chosen, in nanoseconds. The steady clock
// is read first, so that the call's time is never behind the local time a
// wall clock read gives (which could put a logon minute just noted ahead of
// the call's minute: a call of a whole day).
struct CallAnchor {
    bool set = false;
    int64_t local_ns = 0;  // from 1970-01-01 00:00 in local terms, as to_ms counts
    int64_t steady_ns = 0;
};
CallAnchor anchor;
ClockHooks hooks;

// The local time of the last second asked for: the waits read the clock a
// few times a pass, and the conversion costs far more than the reading.
struct LocalSecond {
    time_t second = -1;
    tm local{};
};
LocalSecond last_local;

int64_t to_ms(const DosDateTime& t) {
    using namespace std::chrono;
    sys_days days = year{t.year} / month{static_cast<unsigned>(t.month)} / day{static_cast<unsigned>(t.day)};
    int64_t day_ms = ((static_cast<int64_t>(t.hour) * 60 + t.minute) * 60 + t.second) * 1000 +
                     static_cast<int64_t>(t.hundredths) * 10;
    return static_cast<int64_t>(days.time_since_epoch().count()) * kMsPerDay + day_ms;
}

DosDateTime from_ms(int64_t ms) {
    using namespace std::chrono;
    int64_t day_number = ms / kMsPerDay;
    int64_t in_day = ms % kMsPerDay;
    if (in_day < 0) {
        in_day += kMsPerDay;
        --day_number;
    }
    year_month_day date{sys_days{days{day_number}}};
    DosDateTime t{};
    t.year = static_cast<int>(date.year());
    t.month = static_cast<int>(static_cast<unsigned>(date.month()));
    t.day = static_cast<int>(static_cast<unsigned>(date.day()));
    t.hour = static_cast<int>(in_day / 3'600'000);
    t.minute = static_cast<int>(in_day / 60'000 % 60);
    t.second = static_cast<int>(in_day / 1000 % 60);
    t.hundredths = static_cast<int>(in_day % 1000 / 10);
    return t;
}

constexpr int64_t kNsPerMs = 1'000'000;

int64_t steady_now_ns() {
    if (fake.active) return fake.steady_ms * kNsPerMs;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The local date and time of the whole second of now (hundredths 0).
DosDateTime local_second(const timespec& now) {
    if (now.tv_sec != last_local.second) {
        localtime_r(&now.tv_sec, &last_local.local);
        last_local.second = now.tv_sec;
    }
    const tm& local = last_local.local;
    DosDateTime t{};
    t.year = local.tm_year + 1900;
    t.month = local.tm_mon + 1;
    t.day = local.tm_mday;
    t.hour = local.tm_hour;
    t.minute = local.tm_min;
    t.second = local.tm_sec > 59 ? 59 : local.tm_sec;  // a leap second reads as :59
    return t;
}

int64_t local_now_ns() {
    if (fake.active) return fake.ms * kNsPerMs;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return to_ms(local_second(now)) * kNsPerMs + now.tv_nsec;
}

void tie_call_clock() {
    const int64_t steady = steady_now_ns();
    anchor = CallAnchor{true, local_now_ns(), steady};
}

// Milliseconds since midnight on the call's time of day.
int64_t call_millis_of_day() {
    if (!anchor.set) tie_call_clock();
    const int64_t ms = (anchor.local_ns + (steady_now_ns() - anchor.steady_ns)) / kNsPerMs % kMsPerDay;
    return ms < 0 ? ms + kMsPerDay : ms;
}

}  // namespace

DosDateTime clock_now() {
    if (fake.active) return from_ms(fake.ms);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    DosDateTime t = local_second(now);
    t.hundredths = static_cast<int>(now.tv_nsec / 10'000'000);
    return t;
}

void sleep_ms(uint32_t ms) {
    if (fake.active) {
        advance_fake_clock(ms);
        return;
    }
    timespec wanted{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000L};
    timespec left{};
    while (nanosleep(&wanted, &left) != 0 && errno == EINTR) wanted = left;
}

uint32_t ms_to_next_second() {
    int64_t ms_in_second;
    if (fake.active) {
        ms_in_second = ((fake.ms % 1000) + 1000) % 1000;
    } else {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        ms_in_second = now.tv_nsec / 1'000'000;
    }
    return static_cast<uint32_t>(1000 - ms_in_second);
}

int32_t seconds_since_midnight() {
    DosDateTime t = clock_now();
    return t.hour * 3600 + t.minute * 60 + t.second;
}

int32_t millis_since_midnight() {
    DosDateTime t = clock_now();
    return t.hour * 3600000 + t.minute * 60000 + t.second * 1000 + t.hundredths * 10;
}

int16_t minutes_since_midnight() {
    DosDateTime t = clock_now();
    return static_cast<int16_t>(t.hour * 60 + t.minute);
}

void start_call_clock() { tie_call_clock(); }

int32_t call_seconds_since_midnight() { return static_cast<int32_t>(call_millis_of_day() / 1000); }

int16_t call_minutes_since_midnight() { return static_cast<int16_t>(call_millis_of_day() / 60'000); }

void set_clock_hooks(const ClockHooks& installed) { hooks = installed; }

void delay_ms(int32_t ms) {
    int32_t start = millis_since_midnight();
    for (;;) {
        int32_t now = millis_since_midnight();
        if (now > start + ms || now < start) return;
        auto remaining = static_cast<uint32_t>(start + ms - now + 1);
        if (hooks.wait != nullptr)
            hooks.wait(remaining);
        else
            sleep_ms(remaining);
    }
}

void use_fake_clock(const DosDateTime& start) {
    fake.active = true;
    fake.ms = to_ms(start);
    fake.steady_ms = 0;
    anchor = CallAnchor{};
}

void use_real_clock() {
    fake = FakeClock{};
    anchor = CallAnchor{};
}

bool fake_clock_active() { return fake.active; }

void advance_fake_clock(uint32_t ms) {
    if (!fake.active) return;
    fake.ms += ms;
    fake.steady_ms += ms;
}

void step_fake_clock(int64_t ms) {
    if (fake.active) fake.ms += ms;
}

}  // namespace platform
