// get_key: its four sources, the codes 11, 227 and 255, and the inactivity
// limit of a waiting door, on the fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "console/status_line.h"
#include "key_session.h"
#include "lifecycle/records.h"
#include "lifecycle/startup.h"
#include "lifecycle/system_files.h"
#include "lifecycle/time_limits.h"
#include "platform/clock.h"
#include "terminal/key_input.h"
#include "terminal/local_keyboard.h"
#include "terminal/output.h"
#include "test_support.h"

namespace {

using key_session::script;
using key_session::seconds_waited;

class KeyInput : public key_session::KeySession {
protected:
    // The seconds of waiting at which a bell went to the caller.
    std::vector<int32_t> bells_while_waiting() {
        support::set_text(support::pcb_sys.bytes, support::pcbsys::caller_alarm, "-1");
        bells_.clear();
        seen_ = 0;
        script.each_pass = [this] {
            auto count = std::count(terminal::current_line.begin(), terminal::current_line.end(), '\a');
            if (count > seen_) bells_.push_back(seconds_waited());
            seen_ = count;
        };
        key_ = terminal::get_key();
        return bells_;
    }
    std::vector<int32_t> bells_;
    long seen_ = 0;
    uint8_t key_ = 0;
};

TEST_F(KeyInput, InactivityBellsThenExpiryAtTheLimit) {
    support::pcb_dat.keyboard_timeout = 3;
    support::pcb_dat.caller_log_path = scratch_.file("CALLER");
    EXPECT_EQ(bells_while_waiting(), (std::vector<int32_t>{115, 118, 122, 150, 175, 178}));
    EXPECT_EQ(key_, 227);
    EXPECT_EQ(seconds_waited(), 180);
    EXPECT_TRUE(support::run.dump_user);
    std::string out = sent();
    EXPECT_NE(out.find("\r\nKeyboard Time Expired!\r\n"), std::string::npos) << out;
    EXPECT_EQ(test_support::read_file(scratch_.file("CALLER")).substr(0, 28),
              "      Keyboard Time Expired!");
    // Once the caller is let go, every wait ends at once.
    EXPECT_EQ(terminal::get_key(), 227);
    EXPECT_EQ(seconds_waited(), 180);
}

// Output that stood still for the inactivity limit let the caller go: the
// next key wait says so and logs it, without waiting.
TEST_F(KeyInput, OutputStandingStillPastTheLimitIsToldByTheNextWait) {
    support::pcb_dat.keyboard_timeout = 3;
    support::pcb_dat.caller_log_path = scratch_.file("CALLER");
    ASSERT_TRUE(lifecycle::caller_to_be_let_go(180));
    EXPECT_EQ(terminal::get_key(), 227);
    EXPECT_EQ(seconds_waited(), 0);
    EXPECT_NE(sent().find("Keyboard Time Expired!"), std::string::npos) << sent();
    EXPECT_EQ(test_support::read_file(scratch_.file("CALLER")).substr(0, 28),
              "      Keyboard Time Expired!");
}

TEST_F(KeyInput, LimitsThatNeverRunOut) {
    struct Case {
        const char* what;
        int16_t timeout_minutes;
        bool chat;
        int32_t key_at;
        std::vector<int32_t> bells;
    };
    const Case cases[] = {
        {"no limit", 0, false, 4 * 3600, {}},
        // 167 minutes is 10020 seconds: the bells warn of it, but the count
        // starts again after 9999 and the limit is never reached.
        {"above 9999 seconds", 167, false, 12000, {9955, 9958, 9962, 9990}},
        // A chat restarts the count every 55 seconds.
        {"during a chat", 3, true, 3600, {}},
        // Nor does it warn of a limit a chat never lets come, however short.
        {"during a chat, 1 minute", 1, true, 3600, {}},
        {"during a chat, 2 minutes", 2, true, 3600, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        support::pcb_dat.keyboard_timeout = c.timeout_minutes;
        support::run.chat_active = c.chat;
        type_at(c.key_at, "k");
        EXPECT_EQ(bells_while_waiting(), c.bells);
        EXPECT_EQ(key_, 'k');
        EXPECT_EQ(seconds_waited(), c.key_at);
        EXPECT_FALSE(support::run.dump_user);
        EXPECT_EQ(sent().find("Expired"), std::string::npos);
        TearDown();
    }
}

TEST_F(KeyInput, ALimitBelow9999SecondsRunsOut) {
    support::pcb_dat.keyboard_timeout = 166;  // 9960 seconds
    EXPECT_EQ(terminal::get_key(), 227);
    EXPECT_EQ(seconds_waited(), 9960);
}

TEST_F(KeyInput, MidnightStartsTheCountAgain) {
    start_clock(23, 59, 0);
    support::pcb_dat.keyboard_timeout = 3;
    EXPECT_EQ(terminal::get_key(), 227);
    // One minute before midnight, then the full three minutes after it.
    EXPECT_EQ(seconds_waited(), 240);
    platform::DosDateTime now = platform::clock_now();
    EXPECT_EQ(now.hour * 60 + now.minute, 3);
}

TEST_F(KeyInput, AClockSetForwardIsNoInactivity) {
    support::pcb_dat.keyboard_timeout = 3;
    bool stepped = false;
    script.each_pass = [&stepped] {
        if (stepped || seconds_waited() < 10) return;
        platform::step_fake_clock(20 * 60'000);
        stepped = true;
    };
    // Seconds on the wall clock: 10 waited, 20 minutes set on, a minute more waited.
    type_at(1270, "k");
    EXPECT_EQ(terminal::get_key(), 'k');
    EXPECT_FALSE(support::run.dump_user);
}

TEST_F(KeyInput, LocalKeysAndTheirSpecialCodes) {
    type("a");
    EXPECT_EQ(terminal::get_key(), 'a');
    EXPECT_FALSE(terminal::key_from_caller);
    // 227 typed locally is not the let-go code; an extended key is the
    // console's and both its bytes are taken.
    terminal::inject_local_keys("\xe3");
    EXPECT_EQ(terminal::get_key(), 255);
    terminal::inject_local_keys(std::string("\0;", 2));
    EXPECT_EQ(terminal::get_key(), 255);
    terminal::inject_local_keys("b");
    EXPECT_EQ(terminal::get_key(), 'b');
    EXPECT_FALSE(support::run.dump_user);
}

// "Press any key": the sysop's own keys act but do not end the wait; a
// caller let go (F8) does.
TEST_F(KeyInput, AnyKeyWaitPassesOverTheSysopsKeys) {
    terminal::inject_local_keys(std::string("\0\x47" "\xe3" "c", 4));  // Home, a local 227, a key
    EXPECT_EQ(terminal::get_any_key(), 'c');
    EXPECT_EQ(console::status_page(), 1);  // Home was acted on
    terminal::inject_local_keys(std::string("\0\x42", 2));  // F8: returns, no other key needed
    terminal::get_any_key();
    EXPECT_TRUE(support::run.dump_user);
}

// An Enter sent as CR LF answers the prompt before with its CR; the LF must
// not pass the "any key" wait that follows. A LF on its own is a key.
TEST_F(KeyInput, AnyKeyWaitPassesOverTheLineFeedOfCrLf) {
    terminal::inject_local_keys("\r\nx\n");
    EXPECT_EQ(terminal::get_key(), '\r');
    EXPECT_EQ(terminal::get_any_key(), 'x');
    EXPECT_EQ(terminal::get_any_key(), '\n');
}

TEST_F(KeyInput, TheNulOfCrNulIsNoKeyEither) {
    // From the caller's line as from a key file: a NUL the local keyboard
    // would take as the start of an extended key.
    test_support::write_file(scratch_.file("keys.txt"), std::string("\r\0x\0\r\0y\r\0", 9));
    ASSERT_TRUE(terminal::open_key_input_file(scratch_.file("keys.txt")));
    EXPECT_EQ(terminal::get_key(), '\r');
    EXPECT_EQ(terminal::get_any_key(), 'x');
    EXPECT_EQ(terminal::get_any_key(), 0) << "a NUL alone is a key";
    EXPECT_EQ(terminal::get_key(), '\r');
    EXPECT_EQ(terminal::get_enter_key(), 255);
    EXPECT_EQ(terminal::get_enter_key(), 'y');
    EXPECT_EQ(terminal::get_enter_key(), '\r');
    EXPECT_EQ(terminal::get_enter_key(), 255);
}

TEST_F(KeyInput, AbortedOutputGivesCtrlKUnlessALocalKeyWaits) {
    terminal::line_counter = 2000;
    EXPECT_EQ(terminal::get_key(), 11);
    EXPECT_EQ(seconds_waited(), 0);
    terminal::inject_local_keys("z");
    EXPECT_EQ(terminal::get_key(), 'z');
}

TEST_F(KeyInput, QueuedKeysComeFirstInOrderWithoutWaiting) {
    terminal::queue_local_key('1');
    terminal::queue_local_key('2');
    terminal::inject_local_keys("3");
    support::run.dump_user = true;  // a wait would answer 227
    EXPECT_EQ(terminal::get_key(), '1');
    EXPECT_EQ(terminal::get_key(), '2');
    EXPECT_EQ(terminal::get_key(), 227);
    support::run.dump_user = false;
    EXPECT_EQ(terminal::get_key(), '3');
}

TEST_F(KeyInput, TheQueueHolds255Keys) {
    for (int i = 0; i < 300; ++i) terminal::queue_local_key('q');
    EXPECT_EQ(terminal::local_key_queue.size(), 255u);
}

TEST_F(KeyInput, KeyInputFileGivesItsCharactersThenCloses) {
    EXPECT_FALSE(terminal::open_key_input_file(scratch_.file("missing.txt")));
    EXPECT_FALSE(terminal::key_input_file_open());

    test_support::write_file(scratch_.file("keys.txt"), "xy");
    ASSERT_TRUE(terminal::open_key_input_file(scratch_.file("keys.txt")));
    terminal::key_from_caller = true;
    terminal::queue_local_key('q');  // the queue still comes first
    EXPECT_EQ(terminal::get_key(), 'q');
    EXPECT_EQ(terminal::get_key(), 'x');
    EXPECT_FALSE(terminal::key_from_caller);
    EXPECT_EQ(terminal::get_key(), 'y');
    EXPECT_TRUE(terminal::key_input_file_open());
    type("k");  // at its end the file closes and get_key waits
    EXPECT_EQ(terminal::get_key(), 'k');
    EXPECT_FALSE(terminal::key_input_file_open());
}

TEST_F(KeyInput, ActivityCodeIsPutBackOnTheWayOut) {
    script.each_pass = [] {
        terminal::activity_code = '7';
        terminal::inject_local_keys("a");
    };
    EXPECT_EQ(terminal::get_key(), 'a');
    EXPECT_EQ(terminal::activity_code, '0');
}

}  // namespace
