// A door run in a scratch directory for the screens' tests: headless, on the
// fake clock, everything sent caught in the debug capture file, keys fed to
// the local keyboard, and door_exit observable as platform::ProgramEnd.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/settings.h"
#include "app/startup.h"
#include "lifecycle/records.h"
#include "lifecycle/startup.h"
#include "lifecycle/system_files.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "support/capture.h"
#include "terminal/local_keyboard.h"
#include "test_support.h"

namespace screens_test {

class ScreenRun : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TAVLORIN_HEADLESS", "1", 1);
        unsetenv("KELTRNS");
        platform::use_fake_clock({1994, 3, 7, 21, 15, 0, 0});
        app::start_sequence({"NONE", "C:\\PCB", "DOOR"});
        platform::end_program_throws(true);
        // Time is not enforced in this mode; a test that runs out of keys ends
        // by the keyboard time-out instead of hanging.
        support::run.mode_letter = 'K';
        support::run.local_mode = true;
        support::pcb_dat.keyboard_timeout = 1;

        using namespace lifecycle;
        using namespace support;
        set_text(pcb_sys.bytes, pcbsys::logon_time, "21:14");
        set_text(pcb_sys.bytes, pcbsys::connect_text, "14400");
        set_text(pcb_sys.bytes, pcbsys::page_bell, " 0");
        set_text(user_record.bytes, users::name, "MARTA LINDQVIST");
        set_text(user_record.bytes, users::city, "UPPSALA, SWEDEN");
        set_u8(user_record.bytes, users::security, 20);

        app::settings_start();
        app::AppSettings& s = app::settings;
        s.show_last_callers = s.show_oneliners = s.show_statistics = s.show_operator = true;
        s.entry_colour_1 = "@X03";
        s.entry_colour_2 = "@X0B";
        s.entry_colour_3 = "@X0F";
        s.oneliner_colour_count = 1;
        s.oneliner_colours[0] = "@X0E";
        s.oneliner_quotes = true;
        s.statistics_file = "INTERNAL";
        s.list_below_security = 100;
        s.new_caller_security = 10;
        s.operator_file = "operator.flg";
        app::page_lines = 24;

        support::work_names.capture_file = dir_.file("capture.out");
        support::run.debug_mode = support::capture_open();
        ASSERT_TRUE(support::run.debug_mode);
    }
    void TearDown() override {
        support::capture_close();
        support::run.debug_mode = false;
        platform::end_program_throws(false);
        platform::use_real_clock();
    }

    // Everything sent since the start (or the last call), byte for byte.
    std::string sent() {
        support::capture_close();
        std::string bytes = test_support::read_file(dir_.file("capture.out"));
        test_support::write_file(dir_.file("capture.out"), "");
        support::capture_open();
        return bytes;
    }

    void keys(const std::string& k) { terminal::inject_local_keys(k); }
    void logon_run() { support::run.words = {"NONE", "C:\\PCB"}; }

    std::string file(const std::string& name) { return test_support::read_file(dir_.file(name)); }
    void write(const std::string& name, const std::string& bytes) {
        test_support::write_file(dir_.file(name), bytes);
    }

    test_support::ScratchDir dir_{true};
};

// Lines of a CR LF file (the last line end does not start another line).
inline std::vector<std::string> crlf_lines(const std::string& bytes) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find("\r\n", start);
        if (end == std::string::npos) end = bytes.size();
        lines.push_back(bytes.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

}  // namespace screens_test
