// door_exit and the door's own logoff, on a small BBS directory.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/door_exit.h"
#include "app/startup.h"
#include "lifecycle/records.h"
#include "lifecycle/shutdown.h"
#include "lifecycle/startup.h"
#include "lifecycle/system_files.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "terminal/line_input.h"
#include "terminal/local_screen.h"

namespace {

namespace fs = std::filesystem;
using namespace lifecycle;
using namespace support;

// Runs app::door_exit in a scratch BBS directory and judges it by what it leaves behind: the bytes
// of PCBOARD.SYS and USERS, the caller log, the EVENT and ENDPCB files and the local screen. SetUp
// fills the global records, a test changes a few of them, and exit_door turns the program's end
// into a plain return value. The records, the environment, the clock and the working directory
// belong to the whole process, so SetUp builds them in a fixed order and TearDown puts the
// directory and the clock back.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty string, so a missing log fails the emptiness
    // check in expect_entries_of_64 instead of throwing.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Shutdown : public ::testing::Test {
protected:
    fs::path old_dir;
    fs::path dir;

    void SetUp() override {
        setenv("TAVLORIN_HEADLESS", "1", 1);
        unsetenv("PCB-G");
        unsetenv("KELTRNS");
        old_dir = fs::current_path();
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/tavlorin-shutdown-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // The record paths set below are relative, such as BBS\USERS, so the scratch directory
        // must be current before the door uses them.
        fs::current_path(dir);
        fs::create_directory(dir / "BBS");
        at(12, 30);
        // Must come before the records are filled, because the start sequence puts its own start
        // values into them.
        app::start_sequence({"cfg", "BBS", "-"});
        // From here the end of the program arrives as a ProgramEnd exception, which exit_door
        // catches.
        platform::end_program_throws(true);

        auto& b = pcb_sys.bytes;
        // Each byte gets a letter that depends on its offset, so a field written to the wrong
        // place shows up: offset 2 holds C, offset 7 holds H.
        for (std::size_t i = 0; i < kPcbSysSize; ++i) b[i] = static_cast<uint8_t>('A' + i % 26);
        set_text(b, pcbsys::display_on, "-1");
        set_u8(b, pcbsys::exit_flag, ' ');
        set_text(b, pcbsys::open_rate, "19200");
        set_text(b, pcbsys::connect_text, "2400 ");
        set_u16(b, pcbsys::user_record_no, 1);
        set_text(b, pcbsys::user_name, "MARTA LINDQVIST");
        set_text(b, pcbsys::logon_time, "12:00");
        set_u16(b, pcbsys::logon_minute, 12 * 60);
        // Left alone, these fields would hold two letters each, which read as a number above
        // 16,000 and would swamp the minute sums.
        for (Field f : {pcbsys::credit_minutes, pcbsys::event_adjust, pcbsys::charge_adjust})
            set_i16(b, f, 0);
        set_i16(b, pcbsys::time_limit, 60);
        pcb_sys.bytes_read = kPcbSysSize;
        compute_pcbsys_values();
        caller.effective_security = 20;

        auto& u = user_record.bytes;
        set_text(u, users::name, "MARTA LINDQVIST");
        // A date before the fake clock's day, so the 30 minutes below belong to an earlier day and
        // do not count towards today.
        set_text(u, users::last_date_on, "940301");
        set_u16(u, users::minutes_today, 30);
        set_u8(u, users::last_conference, 3);
        set_u16(u, users::last_conference_ext, 7);

        pcb_dat.users_path = "BBS\\USERS";
        pcb_dat.caller_log_path = "BBS\\CALLER";
        pcb_dat.com_port = 0;
        // One user record of filler. If the door does not rewrite it, users_minutes_today reads
        // two 'u' bytes, which is 30069.
        std::ofstream(dir / "BBS" / "USERS", std::ios::binary) << std::string(400, 'u');
        // Written last, so that the file and the record in memory start out the same.
        std::ofstream(dir / "BBS" / "PCBOARD.SYS", std::ios::binary)
            << std::string(b.begin(), b.end());
    }
    void TearDown() override {
        platform::end_program_throws(false);
        platform::use_real_clock();
        unsetenv("PCB-G");
        // Leave the directory before deleting it: current_path in the next SetUp throws if the
        // current directory no longer exists.
        fs::current_path(old_dir);
        fs::remove_all(dir);
    }
    // The date is fixed, so a call across midnight is set up by a time of day that lies before the
    // logon minute.
    static void at(int hour, int minute) { platform::use_fake_clock({2026, 12, 22, hour, minute, 0, 0}); }

    // Gives the exit code, or -1 if door_exit returns without ending the program. Expecting 0
    // therefore also proves that the program ended.
    int exit_door() {
        try {
            app::door_exit();
        } catch (const platform::ProgramEnd& end) {
            return end.code;
        }
        return -1;
    }
    std::string pcboard_sys() { return slurp(dir / "BBS" / "PCBOARD.SYS"); }
    std::string caller_log() { return slurp(dir / "BBS" / "CALLER"); }
    std::string screen() {
        std::string text;
        // The line end after each row keeps a search from matching text that runs from one row
        // into the next.
        for (int row = 1; row <= 25; ++row) text += terminal::screen_row_text(row) + "\n";
        return text;
    }
    uint16_t users_minutes_today() {
        std::string users = slurp(dir / "BBS" / "USERS");
        // Low byte first. The casts to uint8_t keep a byte above 127 from being sign-extended
        // before the two are joined.
        return static_cast<uint16_t>(static_cast<uint8_t>(users[183]) | static_cast<uint8_t>(users[184]) << 8);
    }
    // An entry is 62 characters of text and a CR LF. A failed ASSERT leaves this helper, not the
    // test that called it.
    static void expect_entries_of_64(const std::string& log) {
        ASSERT_FALSE(log.empty());
        ASSERT_EQ(log.size() % 64, 0u) << log;
        for (std::size_t at = 0; at < log.size(); at += 64) EXPECT_EQ(log.substr(at + 62, 2), "\r\n");
    }
};

TEST_F(Shutdown, NormalEndHandsTheCallBackWithTheConferenceFields) {
    const std::string before = pcboard_sys();
    EXPECT_EQ(exit_door(), 0);
    std::string after = pcboard_sys();
    ASSERT_EQ(after.size(), 144u);
    EXPECT_EQ(after[65], 3);
    // The length is given because the second byte is zero, where a plain literal would end.
    EXPECT_EQ(after.substr(142, 2), std::string("\x07\x00", 2));
    for (std::size_t i = 0; i < 144; ++i) {
        if (i == 65 || i == 142 || i == 143 || i == 109 || i == 110) continue;  // minutes_left settles
        EXPECT_EQ(after[i], before[i]) << "byte " << i;
    }
    EXPECT_FALSE(fs::exists(dir / "BBS" / "CALLER")) << "no log lines on a normal return";
    EXPECT_EQ(screen().find("Drop Carrier"), std::string::npos);
}

TEST_F(Shutdown, LetGoCallerIsLoggedOffAbnormally) {
    run.dump_user = true;
    at(12, 20);
    EXPECT_EQ(exit_door(), 0);
    std::string log = caller_log();
    expect_entries_of_64(log);
    // 12:00 to 12:20 is 20 minutes, and the door counts one more, so 21.
    EXPECT_NE(log.find("      Minutes Used: 21"), std::string::npos) << log;
    EXPECT_NE(log.find(" MARTA LINDQVIST Off Abnormally"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string(62, '*')), std::string::npos);
    std::string sys = pcboard_sys();
    ASSERT_EQ(sys.size(), 144u);
    EXPECT_EQ(sys.substr(9, 119), std::string(119, ' '));
    // The first nine bytes outlast the blanking: the "-1" of display_on, the filler letters C to H
    // and the blank exit flag.
    EXPECT_EQ(sys.substr(0, 9), std::string("-1CDEFGH ", 9));
    EXPECT_EQ(sys.substr(128), pcboard_sys().substr(128));
    EXPECT_EQ(users_minutes_today(), 21) << "a new day starts from 0";
    EXPECT_NE(screen().find("Drop Carrier ."), std::string::npos) << screen();
    EXPECT_EQ(logoff_state, -85);
}

TEST_F(Shutdown, ModeGLogsOffAutomaticallyWithoutTheLogoffScreen) {
    std::ofstream(dir / "BBS" / "LOGOFF") << "GOODBYE FROM THE BOARD\r\n";
    pcb_dat.logoff_screen_file = "BBS\\LOGOFF";
    for (char mode : {'-', 'G'}) {
        SCOPED_TRACE(mode);
        // Screen and log are emptied for each mode, or the goodbye text and log line of the first
        // pass would still be found in the second.
        terminal::local_clear();
        fs::remove(dir / "BBS" / "CALLER");
        run.mode_letter = mode;
        run.dump_user = true;
        EXPECT_EQ(exit_door(), 0);
        bool automatic = mode == 'G';
        // Both sides are bools: the logoff text must be absent in mode G and present in the other
        // mode.
        EXPECT_EQ(screen().find("GOODBYE FROM THE BOARD") == std::string::npos, automatic) << screen();
        EXPECT_NE(caller_log().find(automatic ? " Off Automatically" : " Off Abnormally"),
                  std::string::npos)
            << caller_log();
    }
}

TEST_F(Shutdown, CallAcrossMidnightCountsOnlyTheNewDaysMinutes) {
    // Minute 1430 is 23:50. Until 00:10 that makes 20 minutes, logged as 21, of which today's
    // record gets 10 + 1 = 11.
    set_u16(pcb_sys.bytes, pcbsys::logon_minute, 1430);
    at(0, 10);
    run.dump_user = true;
    EXPECT_EQ(exit_door(), 0);
    EXPECT_NE(caller_log().find("Minutes Used: 21"), std::string::npos) << caller_log();
    EXPECT_EQ(users_minutes_today(), 11);
}

TEST_F(Shutdown, AClockSetBackDuringTheCallChargesOnlyTheMinutesUsed) {
    // Logged on at 12:00, on for half an hour, then the clock goes back an hour.
    platform::start_call_clock();
    // Back from 12:30 to 11:30, before the logon. The wall clock alone would give -30 minutes, or
    // 1410 if taken for a call across midnight; the expected figure is 30 + 1 = 31.
    platform::step_fake_clock(-60 * 60'000);
    run.dump_user = true;
    EXPECT_EQ(exit_door(), 0);
    EXPECT_NE(caller_log().find("Minutes Used: 31"), std::string::npos) << caller_log();
    EXPECT_EQ(users_minutes_today(), 31);
}

// The sysop gave 15 minutes (Up three times) on a caller's first call of the
// day, who left after 5: the time given is no debt, and today's minutes
// cannot go below none (the field is unsigned: -9 would read as 65527).
TEST_F(Shutdown, TimeGivenOnTheCallTakesTodaysMinutesDownToNoneAtMost) {
    // A positive charge_adjust comes off the minutes used: 6 - 15 is -9, stored as 0.
    set_i16(pcb_sys.bytes, pcbsys::charge_adjust, 15);
    at(12, 5);
    run.dump_user = true;
    EXPECT_EQ(exit_door(), 0);
    EXPECT_NE(caller_log().find("Minutes Used: 6"), std::string::npos) << caller_log();
    EXPECT_EQ(users_minutes_today(), 0);
}

TEST_F(Shutdown, PcbGSkipsTheLogoffButStillHangsUpAndBlanks) {
    setenv("PCB-G", "1", 1);
    run.dump_user = true;
    EXPECT_EQ(exit_door(), 0);
    EXPECT_FALSE(fs::exists(dir / "BBS" / "CALLER"));
    EXPECT_EQ(pcboard_sys().substr(9, 119), std::string(119, ' '));
    EXPECT_NE(screen().find("Drop Carrier ."), std::string::npos);
    // The file started as filler, so 30 shows that the user record was written back with its
    // minutes unchanged.
    EXPECT_EQ(users_minutes_today(), 30);
}

TEST_F(Shutdown, LocalModeWritesTheUserBackAndNothingElse) {
    run.local_mode = true;
    run.dump_user = true;
    const std::string sys_before = pcboard_sys();
    // The file is dated back to the clock's epoch, so that a write during the exit shows as a
    // changed time.
    fs::last_write_time(dir / "BBS" / "USERS", fs::file_time_type{});
    EXPECT_EQ(exit_door(), 0);
    EXPECT_EQ(pcboard_sys(), sys_before);
    EXPECT_NE(fs::last_write_time(dir / "BBS" / "USERS"), fs::file_time_type{});
    EXPECT_EQ(slurp(dir / "BBS" / "USERS").substr(0, 15), "MARTA LINDQVIST");
    EXPECT_FALSE(fs::exists(dir / "BBS" / "CALLER"));
    EXPECT_EQ(screen().find("Drop Carrier"), std::string::npos);
}

TEST_F(Shutdown, DueEventMovesEventSysAndEndpcbFollowsTheExitFlag) {
    pcb_dat.event_active = true;
    // Five minutes before the fake clock's 12:30, so the event is already due.
    pcb_dat.event_time = "12:25";
    pcb_dat.event_keep_time = true;
    std::ofstream(dir / "BBS" / "EVENT.SYS") << "echo event\n";
    set_u8(pcb_sys.bytes, pcbsys::exit_flag, 'X');
    run.dump_user = true;
    EXPECT_EQ(exit_door(), 0);
    EXPECT_TRUE(event_started);
    EXPECT_FALSE(fs::exists(dir / "BBS" / "EVENT.SYS"));
    EXPECT_EQ(slurp(dir / "BBS" / "EVENT.BAT"), "echo event\n");
    EXPECT_NE(caller_log().find("Scheduled Event ran at 12:30"), std::string::npos) << caller_log();
    EXPECT_TRUE(fs::exists(dir / "BBS" / "ENDPCB"));
}

TEST_F(Shutdown, ExitAfterLogoffHandsBackTheExitFlag) {
    pcb_dat.exit_after_logoff = true;
    run.dump_user = true;
    EXPECT_EQ(exit_door(), 0);
    EXPECT_EQ(pcboard_sys()[8], 'X');
    // The flag goes out as X here but came in blank, and no ENDPCB is left. The test above has X
    // on the way in and finds one.
    EXPECT_FALSE(fs::exists(dir / "BBS" / "ENDPCB"));
}

}  // namespace
