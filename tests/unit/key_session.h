// A door waiting for keys under test: every module started, the fake clock,
// the debug capture as the caller's line, and a scripted sysop's keyboard.
//
// Keys are typed one per pass of get_key's waiting loop (through its test
// hook), so each key is read by the wait it is meant for and never swallowed
// by the output pipeline's keyboard check. Timed keys arrive at a chosen
// second of waiting.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "app/startup.h"
#include "lifecycle/records.h"
#include "lifecycle/startup.h"
#include "lifecycle/system_files.h"
#include "lifecycle/time_limits.h"
#include "platform/clock.h"
#include "support/capture.h"
#include "terminal/key_input.h"
#include "terminal/local_keyboard.h"
#include "terminal/output.h"
#include "test_support.h"

namespace key_session {

struct TimedKeys {
    int32_t second;  // seconds since the session began
    std::string keys;
};

struct Script {
    std::string keys;              // typed one per pass
    std::vector<TimedKeys> timed;  // typed at their second
    std::function<void()> each_pass;
    int32_t start = 0;
    int32_t give_up = 0;  // a test that forgot a key ends instead of waiting for ever
};
inline Script script;

// Seconds since the session began, across midnight.
inline int32_t seconds_waited() {
    int32_t now = platform::seconds_since_midnight();
    if (now < script.start) now += 86400;
    return now - script.start;
}

inline void each_pass() {
    if (script.each_pass) script.each_pass();
    if (!script.keys.empty()) {
        terminal::inject_local_keys(script.keys.substr(0, 1));
        script.keys.erase(0, 1);
    }
    int32_t waited = seconds_waited();
    for (auto it = script.timed.begin(); it != script.timed.end(); ++it) {
        if (waited >= it->second) {
            terminal::inject_local_keys(it->keys);
            script.timed.erase(it);
            break;
        }
    }
    if (waited > script.give_up) {
        ADD_FAILURE() << "no key came within " << script.give_up << " seconds";
        support::run.dump_user = true;
    }
}

class KeySession : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TAVLORIN_HEADLESS", "1", 1);
        unsetenv("KELTRNS");
        start_clock(10, 0, 0);
        app::start_sequence({"NONE", "C:\\PCB"});
        terminal::local_keyboard_start();
        support::run.mode_letter = 'K';  // no time limit unless a test sets one
        support::work_names.capture_file = scratch_.file("capture.out");
        support::run.debug_mode = support::capture_open();
        ASSERT_TRUE(support::run.debug_mode);
        script = Script{};
        script.start = platform::seconds_since_midnight();
        script.give_up = 36000;
        terminal::set_wait_pass_hook(each_pass);
    }
    void TearDown() override {
        terminal::set_wait_pass_hook(nullptr);
        script = Script{};
        support::capture_close();
        support::run.debug_mode = false;
        platform::use_real_clock();
    }
    static void start_clock(int hour, int minute, int second) {
        platform::use_fake_clock({2026, 3, 10, hour, minute, second, 0});
        script.start = platform::seconds_since_midnight();
    }
    // Everything sent to the caller since the last call.
    std::string sent() {
        support::capture_close();
        std::string bytes = test_support::read_file(scratch_.file("capture.out"));
        test_support::write_file(scratch_.file("capture.out"), "");
        support::capture_open();
        return bytes;
    }
    static void type(const std::string& keys) { script.keys += keys; }
    static void type_at(int32_t second, const std::string& keys) {
        script.timed.push_back({second, keys});
    }
    // The caller's time: logged on now with limit minutes.
    static void time_limit(int16_t minutes) {
        support::run.mode_letter = '-';
        support::caller.effective_security = 20;
        for (support::Field f : {support::pcbsys::event_adjust, support::pcbsys::charge_adjust,
                                   support::pcbsys::credit_minutes})
            support::set_i16(support::pcb_sys.bytes, f, 0);
        support::set_u16(support::pcb_sys.bytes, support::pcbsys::logon_minute,
                           static_cast<uint16_t>(platform::minutes_since_midnight()));
        support::set_i16(support::pcb_sys.bytes, support::pcbsys::time_limit, minutes);
    }
    test_support::ScratchDir scratch_;
};

}  // namespace key_session
