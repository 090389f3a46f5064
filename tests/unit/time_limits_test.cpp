// The caller's time: minutes used and left, the event cut, the limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

#include "app/startup.h"
#include "lifecycle/records.h"
#include "lifecycle/startup.h"
#include "lifecycle/system_files.h"
#include "lifecycle/time_limits.h"
#include "platform/clock.h"
#include "serial/line_io.h"
#include "serial/serial_port.h"
#include "terminal/local_screen.h"
#include "terminal/output.h"

namespace {

using namespace lifecycle;
using namespace support;

class TimeLimits : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TAVLORIN_HEADLESS", "1", 1);
        unsetenv("KELTRNS");
        at(12, 0);
        app::start_sequence({"cfg", "dir"});
        caller.effective_security = 20;
        // The start record is blanks; a BBS hands over real numbers.
        for (Field f : {pcbsys::event_adjust, pcbsys::charge_adjust, pcbsys::credit_minutes})
            set_i16(pcb_sys.bytes, f, 0);
    }
    void TearDown() override { platform::use_real_clock(); }
    static void at(int hour, int minute, int second = 0, int hundredths = 0) {
        platform::use_fake_clock({2026, 12, 22, hour, minute, second, hundredths});
    }
    static void logon(int hour, int minute, int16_t limit) {
        set_u16(pcb_sys.bytes, pcbsys::logon_minute, static_cast<uint16_t>(hour * 60 + minute));
        set_i16(pcb_sys.bytes, pcbsys::time_limit, limit);
    }
    static void event(const char* time, int16_t margin) {
        pcb_dat.event_active = true;
        pcb_dat.event_time = time;
        pcb_dat.event_margin = margin;
        pcb_dat.event_keep_time = false;
    }
    static int16_t adjust() { return get_i16(pcb_sys.bytes, pcbsys::charge_adjust); }
};

TEST_F(TimeLimits, MinutesAcrossMidnight) {
    logon(23, 50, 30);
    at(0, 10);
    EXPECT_EQ(minutes_used(), 20);
    EXPECT_EQ(time_left(), 10);
    EXPECT_EQ(get_i16(pcb_sys.bytes, pcbsys::minutes_left), 10);
}

// NTP, the sysop or a daylight-saving change sets the clock while a caller is
// on: the caller keeps the time the BBS granted; only time passing counts.
TEST_F(TimeLimits, AClockSetDuringTheCallNeitherGivesNorTakesTime) {
    constexpr int64_t kMinute = 60'000;
    for (int64_t step : {-2 * kMinute, -60 * kMinute, 60 * kMinute, 5 * 60 * kMinute}) {
        run.mode_letter = '-';
        run.dump_user = false;
        logon(14, 0, 60);
        at(14, 0, 30);
        EXPECT_EQ(time_left(), 60);
        platform::step_fake_clock(step);
        EXPECT_EQ(minutes_used(), 0) << step;
        EXPECT_EQ(time_left(), 60) << step;
        check_time_limit();
        EXPECT_FALSE(run.dump_user) << step;
        platform::advance_fake_clock(10 * kMinute);
        EXPECT_EQ(time_left(), 50) << step;
    }
}

// A caller with the largest limit the record holds (a sysop's "unlimited"),
// given five minutes more: the sum stays at the top instead of wrapping to
// a negative time that lets the caller go.
TEST_F(TimeLimits, TimeGivenOnTopOfTheLargestLimitStaysAtTheTop) {
    run.mode_letter = '-';
    logon(12, 0, 32767);
    adjust_time(300);
    EXPECT_EQ(time_left(), 32767);
    check_time_limit();
    EXPECT_FALSE(run.dump_user);
    set_i16(pcb_sys.bytes, pcbsys::time_limit, -32768);
    set_i16(pcb_sys.bytes, pcbsys::charge_adjust, -5);
    EXPECT_EQ(time_left(), -32768) << "nor round to plenty the other way";
}

TEST_F(TimeLimits, AllAdjustmentsCountAndSecurityZeroHasNone) {
    logon(12, 0, 60);
    at(12, 15);
    set_i16(pcb_sys.bytes, pcbsys::event_adjust, -5);
    set_i16(pcb_sys.bytes, pcbsys::charge_adjust, 3);
    set_i16(pcb_sys.bytes, pcbsys::credit_minutes, 10);
    EXPECT_EQ(time_left(), 60 - 15 - 5 + 3 + 10);
    caller.effective_security = 0;
    EXPECT_EQ(time_left(), 0);
}

TEST_F(TimeLimits, EventBeforeTheLogonMinuteIsTomorrows) {
    logon(23, 0, 240);
    at(23, 30);
    event("02:00", 0);
    EXPECT_EQ(minutes_to_event(), 150);
    pcb_dat.event_active = false;
    EXPECT_EQ(minutes_to_event(), 1000);
    EXPECT_FALSE(check_event_limit(1));
}

TEST_F(TimeLimits, AComingEventCutsTheTimeOnceWithANotice) {
    logon(2, 0, 60);
    at(2, 20);
    event("02:50", 0);
    EXPECT_TRUE(check_event_limit(1));
    EXPECT_EQ(time_left(), 30);
    support::Text row = terminal::screen_row_text(1);
    EXPECT_NE(row.find("Time limit reduced from (40) because an event is scheduled in 30"),
              std::string::npos)
        << row;
    // The notice is shown once only.
    terminal::local_clear();
    check_event_limit(1);
    EXPECT_EQ(terminal::screen_row_text(1), std::string(80, ' '));
}

TEST_F(TimeLimits, EventDueAtLogoff) {
    logon(1, 0, 600);
    event("02:00", 0);
    at(1, 59);
    EXPECT_FALSE(check_event_limit(0));
    at(2, 0);
    EXPECT_TRUE(check_event_limit(0));
    at(2, 30);  // passed while the caller was on: still due
    EXPECT_TRUE(check_event_limit(0));
}

TEST_F(TimeLimits, AdjustTimeAddsWholeMinutes) {
    adjust_time(90);
    EXPECT_EQ(adjust(), 1);
    adjust_time(-59);
    EXPECT_EQ(adjust(), 1);
    adjust_time(-300);
    EXPECT_EQ(adjust(), -4);
}

TEST_F(TimeLimits, DelayEndsAtMidnight) {
    at(23, 59, 59, 90);
    platform::delay_ms(500);
    EXPECT_LT(platform::millis_since_midnight(), 500);
    at(10, 0, 0, 0);
    platform::delay_ms(300);
    int32_t elapsed = platform::millis_since_midnight() - 36000000;
    EXPECT_GE(elapsed, 300);
    EXPECT_LE(elapsed, 320);
}

TEST_F(TimeLimits, TimeLimitEnforcedOnlyInDashAndN) {
    logon(12, 0, 10);
    at(12, 30);
    for (char mode : {'K', 'G', 'l'}) {
        run.mode_letter = mode;
        run.dump_user = false;
        check_time_limit();
        EXPECT_FALSE(run.dump_user) << mode;
    }
    run.chat_active = true;
    run.mode_letter = '-';
    check_time_limit();
    EXPECT_FALSE(run.dump_user);
    run.chat_active = false;
    check_time_limit();
    EXPECT_TRUE(run.dump_user);
    EXPECT_NE(terminal::screen_row_text(2).find("Time Limit Exceeded!"), std::string::npos);
}

// What the output waits of the caller's line ask while the output stands
// still: dump_user, the time limit (as enforced in the mode), and the
// inactivity limit counted over the standing output, which lets the caller
// go and leaves the message to the next key wait.
TEST_F(TimeLimits, OutputStandingStillLetsTheCallerGoAtTheLimits) {
    logon(12, 0, 60);
    at(12, 30);
    run.mode_letter = '-';
    pcb_dat.keyboard_timeout = 2;
    EXPECT_FALSE(caller_to_be_let_go(119));
    EXPECT_FALSE(run.dump_user);
    EXPECT_FALSE(take_stalled_output_notice());

    at(13, 0);  // the time is used up
    EXPECT_TRUE(caller_to_be_let_go(0));
    EXPECT_FALSE(run.dump_user) << "the key wait tells the time limit itself";
    run.mode_letter = 'K';
    EXPECT_FALSE(caller_to_be_let_go(0)) << "no time limit in this mode";

    EXPECT_TRUE(caller_to_be_let_go(120));
    EXPECT_TRUE(run.dump_user);
    EXPECT_TRUE(take_stalled_output_notice());
    EXPECT_FALSE(take_stalled_output_notice()) << "told once";
    EXPECT_TRUE(caller_to_be_let_go(0)) << "dump_user set";
}

TEST_F(TimeLimits, DisconnectWarningOncePerMinuteBelowFive) {
    run.mode_letter = '-';
    logon(12, 0, 60);
    struct Case {
        int minute;
        const char* ending;  // nullptr: no warning
    };
    const Case cases[] = {{50, nullptr}, {56, "(4) minutes! "}, {56, nullptr},
                          {59, "(1) minute! "},  {60, "(0) minutes! "}, {61, "(0) minutes! "}};
    for (const Case& c : cases) {
        at(12, c.minute);
        terminal::local_clear();
        time_warning();
        support::Text screen;
        for (int row = 1; row <= 3; ++row) screen += terminal::screen_row_text(row);
        if (c.ending)
            EXPECT_NE(screen.find(std::string("Warning: Automatic disconnect in ") + c.ending),
                      std::string::npos)
                << c.minute << ": " << screen;
        else
            EXPECT_EQ(screen.find("Warning"), std::string::npos) << c.minute;
    }
    EXPECT_EQ(terminal::line_counter, 2000);  // the input line is shown again
}

// ---- The modem on a pseudo-terminal ----

// The modem's side: whether it has a carrier, and what it answers the next
// time the door looks at the modem lines (right before the command goes out).
struct Modem {
    int master = -1;
    bool carrier = false;
    int carrier_back_after = -1;  // queries until the carrier returns; -1 never
    std::string answer;
};
Modem modem;

bool modem_query(int, int& bits) {
    if (modem.carrier_back_after > 0 && --modem.carrier_back_after == 0) modem.carrier = true;
    bits = TIOCM_CTS | (modem.carrier ? TIOCM_CAR : 0);
    if (!modem.answer.empty()) {
        if (write(modem.master, modem.answer.data(), modem.answer.size()) < 0) modem.answer.clear();
        modem.answer.clear();
    }
    return true;
}

class ModemLine : public TimeLimits {
protected:
    void SetUp() override {
        TimeLimits::SetUp();
        modem = Modem{};
        modem.master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(modem.master, 0);
        grantpt(modem.master);
        unlockpt(modem.master);
        fcntl(modem.master, F_SETFL, fcntl(modem.master, F_GETFL) | O_NONBLOCK);
        setenv("COMDEV", ptsname(modem.master), 1);
        unsetenv("NOCD");
        serial::set_modem_query(modem_query);
        caller.local_connect = false;
        run.use_fossil = false;
        pcb_dat.com_port = 2;
        pcb_dat.off_hook_command = "ATH1";
        serial::serial_open();
    }
    void TearDown() override {
        serial::serial_close();
        serial::set_modem_query(nullptr);
        close(modem.master);
        unsetenv("COMDEV");
        TimeLimits::TearDown();
    }
    static std::string modem_heard() {
        std::string got;
        char buffer[512];
        ssize_t n;
        while ((n = read(modem.master, buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
        return got;
    }
    static std::string screen() {
        std::string text;
        for (int row = 1; row <= 25; ++row) text += terminal::screen_row_text(row);
        return text;
    }
};

TEST_F(ModemLine, OffHookCommandSentOnceToAnEchoingModemThatSaysOk) {
    modem.answer = "ATH1\r\nOK\r\n";
    go_off_hook();
    EXPECT_EQ(modem_heard(), "ATH1\r");
    EXPECT_NE(screen().find("Going Off-Hook ... ATH1 OK "), std::string::npos) << screen();
}

TEST_F(ModemLine, SilentModemEndsTheTriesAfterTheFirst) {
    int32_t start = platform::seconds_since_midnight();
    go_off_hook();
    EXPECT_EQ(modem_heard(), "ATH1\r");
    EXPECT_LE(platform::seconds_since_midnight() - start, 4);
    EXPECT_NE(screen().find("Going Off-Hook ... ? "), std::string::npos) << screen();
}

TEST_F(ModemLine, OffHookStopsAtOnceWhileACarrierIsThere) {
    modem.carrier = true;
    go_off_hook();
    EXPECT_EQ(modem_heard(), "");
}

TEST_F(ModemLine, LostCarrierIsConfirmedForASecondBeforeTheMessage) {
    run.mode_letter = '-';
    run.dump_user = false;
    int32_t start = platform::seconds_since_midnight();
    check_carrier();
    EXPECT_TRUE(run.dump_user);
    EXPECT_GE(platform::seconds_since_midnight() - start, 1);
    EXPECT_NE(screen().find("Carrier Lost ..."), std::string::npos) << screen();

    // Back within the second: still let go, but nothing is said.
    terminal::local_clear();
    run.dump_user = false;
    modem.carrier_back_after = 2;  // absent at the first look, back at the second
    check_carrier();
    EXPECT_TRUE(run.dump_user);
    EXPECT_EQ(screen().find("Carrier Lost"), std::string::npos) << screen();

    // Other modes end the stay silently.
    modem.carrier = false;
    terminal::local_clear();
    run.dump_user = false;
    run.mode_letter = 'K';
    check_carrier();
    EXPECT_TRUE(run.dump_user);
    EXPECT_EQ(screen().find("Carrier Lost"), std::string::npos);
}

TEST_F(ModemLine, DropCarrierLowersDtrAfterTheOutputHasGone) {
    modem.carrier = true;
    serial::serial_send("bye");
    drop_carrier();
    EXPECT_EQ(modem_heard(), "bye");
    EXPECT_NE(screen().find("Drop Carrier ....  "), std::string::npos) << screen();
    modem.carrier = false;
    terminal::local_clear();
    drop_carrier();
    EXPECT_NE(screen().find("Drop Carrier ."), std::string::npos);
    EXPECT_EQ(screen().find("Drop Carrier .."), std::string::npos) << "no carrier: stops after the drain";
}

}  // namespace
