// The sysop's keys: each row of the key table and the state it changes.
#include "console/sysop_keys.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "console/dos_shell.h"
#include "console/status_line.h"
#include "key_session.h"
#include "lifecycle/records.h"
#include "lifecycle/startup.h"
#include "lifecycle/system_files.h"
#include "lifecycle/time_limits.h"
#include "platform/environment.h"
#include "serial/serial_port.h"
#include "support/failure.h"
#include "terminal/colours.h"
#include "terminal/key_input.h"
#include "terminal/line_input.h"
#include "terminal/local_screen.h"
#include "terminal/output.h"
#include "test_support.h"

namespace {

using support::pcb_sys;
using support::run;
namespace pcbsys = support::pcbsys;
using test_support::read_file;
using test_support::write_file;

// The numbers are PC extended key codes, the byte that follows a NUL when such a key arrives.
// sysop_key takes that byte alone, without the NUL. The trace messages cast these values to int
// because a stream prints a uint8_t as a character.
constexpr uint8_t kAltI = 23, kAltP = 25, kAltF = 33, kAltX = 45, kAltB = 48, kAltN = 49, kAltM = 50;
constexpr uint8_t kF1 = 59, kF2 = 60, kF3 = 61, kF4 = 62, kF5 = 63, kF7 = 65, kF8 = 66, kF9 = 67;
constexpr uint8_t kHome = 71, kUp = 72, kPgUp = 73, kDown = 80, kPgDn = 81;
constexpr uint8_t kShiftF1 = 84, kShiftF3 = 86, kShiftF10 = 93;

std::string field(support::Field f) { return support::get_text(pcb_sys.bytes, f); }

void set_field(support::Field f, const char* value) { support::set_text(pcb_sys.bytes, f, value); }

class SysopKeys : public key_session::KeySession {
protected:
    // The base class goes first because it sets up the session that this fixture then changes. The
    // log path moves into the test's own directory, and the closing sent() throws away what the
    // setting up displayed, so a test reads its own output.
    void SetUp() override {
        KeySession::SetUp();
        support::pcb_dat.caller_log_path = dir_.file("CALLER");
        run.start_dir = dir_.path;
        sent();
    }
    std::string caller_log() { return read_file(dir_.file("CALLER")); }
    test_support::ScratchDir dir_{true};
};

// On is stored as "-1" and off as " 0", two characters wide. Three presses per key cover on to
// off, off to on, and a blank field, which counts as off and so becomes "-1".
TEST_F(SysopKeys, SwitchesToggle) {
    struct Case {
        uint8_t key;
        support::Field field;
    };
    const Case cases[] = {
        {kF3, pcbsys::printer_on},
        {kF4, pcbsys::page_bell},
        {kF7, pcbsys::caller_alarm},
        {kF9, pcbsys::display_on},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.key));
        set_field(c.field, "-1");
        console::sysop_key(c.key);
        EXPECT_EQ(field(c.field), " 0");
        console::sysop_key(c.key);
        EXPECT_EQ(field(c.field), "-1");
        // Anything but a leading '-' reads as off.
        set_field(c.field, "  ");
        console::sysop_key(c.key);
        EXPECT_EQ(field(c.field), "-1");
    }
}

// One field holds one letter, so the two exits exclude each other. A key clears the field if its
// own letter is there and otherwise writes its letter: Alt-X on "N" gives "X", and Alt-X on "X"
// gives a blank.
TEST_F(SysopKeys, ExitFlags) {
    struct Case {
        uint8_t key;
        const char* before;
        const char* after;
    };
    const Case cases[] = {
        {kAltX, " ", "X"}, {kAltX, "X", " "}, {kAltX, "N", "X"},
        {kAltN, " ", "N"}, {kAltN, "N", " "}, {kAltN, "X", "N"},
    };
    for (const Case& c : cases) {
        set_field(pcbsys::exit_flag, c.before);
        console::sysop_key(c.key);
        EXPECT_EQ(field(pcbsys::exit_flag), c.after) << static_cast<int>(c.key) << " '" << c.before << "'";
    }
}

// The colour change goes one way. The first Alt-P turns print_all on and graphics off, in both the
// running flag and the PCBOARD.SYS field; the second turns print_all off but leaves the caller
// without colours.
TEST_F(SysopKeys, PrintingSwitchesTheCallersColoursOff) {
    terminal::graphics_on = true;
    set_field(pcbsys::graphics, "Y");
    console::sysop_key(kAltP);
    EXPECT_TRUE(terminal::print_all);
    EXPECT_FALSE(terminal::graphics_on);
    EXPECT_EQ(field(pcbsys::graphics), "N");
    console::sysop_key(kAltP);
    EXPECT_FALSE(terminal::print_all);
    EXPECT_FALSE(terminal::graphics_on);
    EXPECT_EQ(field(pcbsys::graphics), "N");
}

// Alt-F closes and reopens the capture that sent() reads from, so a line displayed between the two
// presses is missing from sent() while a line after the second is there.
TEST_F(SysopKeys, CaptureFile) {
    ASSERT_TRUE(run.debug_mode);  // the session's capture is open
    console::sysop_key(kAltF);
    EXPECT_FALSE(run.debug_mode);
    terminal::display_line("not captured");
    console::sysop_key(kAltF);
    EXPECT_TRUE(run.debug_mode);
    terminal::display_line("captured again");
    std::string captured = sent();
    EXPECT_EQ(captured.find("not captured"), std::string::npos);
    EXPECT_NE(captured.find("captured again"), std::string::npos);

    // A capture file that cannot be opened leaves debugging off.
    console::sysop_key(kAltF);
    // The press before this one closed the capture, so the next has to open the new name. The
    // directory in that name doesn't exist, the open fails, and debug_mode stays false.
    support::work_names.capture_file = dir_.file("no-such-dir/capture.out");
    console::sysop_key(kAltF);
    EXPECT_FALSE(run.debug_mode);
}

// With a local connection Alt-less F2 does nothing at all: level 50 stays, nobody is dropped and
// nothing is logged. For a remote caller the security level in the user record falls to 0,
// dump_user is set, and the notice goes both to the caller and to the log.
TEST_F(SysopKeys, LockOut) {
    support::set_u8(support::user_record.bytes, support::users::security, 50);
    support::caller.local_connect = true;
    console::sysop_key(kF2);
    EXPECT_EQ(support::get_u8(support::user_record.bytes, support::users::security), 50);
    EXPECT_FALSE(run.dump_user);
    EXPECT_EQ(caller_log(), "");

    support::caller.local_connect = false;
    console::sysop_key(kF2);
    EXPECT_EQ(support::get_u8(support::user_record.bytes, support::users::security), 0);
    EXPECT_TRUE(run.dump_user);
    EXPECT_NE(sent().find("Automatic Lock-Out completed!"), std::string::npos);
    EXPECT_NE(caller_log().find("      Automatic Lock-Out completed!"), std::string::npos);
}

// F8 differs from the lock-out in that the caller isn't told; the text goes to the log alone. With
// dump_user set, get_key returns 227 instead of waiting for a key, which lets a prompt under way
// come to an end.
TEST_F(SysopKeys, DumpIsLoggedNotShown) {
    console::sysop_key(kF8);
    EXPECT_TRUE(run.dump_user);
    EXPECT_NE(caller_log().find("      Automatic Disconnect Completed!"), std::string::npos);
    EXPECT_EQ(sent().find("Automatic Disconnect"), std::string::npos);
    EXPECT_EQ(terminal::get_key(), 227);
}

// Up adds five minutes. Down takes five while at least five are left and one below that, so 5 goes
// to 0 but 4 goes to 3, and the time doesn't pass below zero.
TEST_F(SysopKeys, UpAndDownChangeTheTime) {
    struct Case {
        int16_t left;
        uint8_t key;
        int16_t after;
    };
    const Case cases[] = {{60, kUp, 65}, {10, kDown, 5}, {5, kDown, 0}, {4, kDown, 3}, {1, kDown, 0}};
    for (const Case& c : cases) {
        time_limit(c.left);
        // Makes sure the starting time is exact, since a wrong start would make the result after
        // the key meaningless.
        ASSERT_EQ(lifecycle::time_left(), c.left);
        console::sysop_key(c.key);
        EXPECT_EQ(lifecycle::time_left(), c.after) << c.left << " " << static_cast<int>(c.key);
    }
}

TEST_F(SysopKeys, UpAndDownOnTheConferenceMapOnlyRedraw) {
    time_limit(60);
    for (uint8_t key : {kUp, kDown}) {
        // Page 2 is drawn again for the second key because the first has already put the status
        // line back to page 0.
        console::draw_status_line(2);
        console::sysop_key(key);
        EXPECT_EQ(lifecycle::time_left(), 60);
        EXPECT_EQ(console::status_page(), 0);
    }
}

// Home, PgUp and PgDn choose a page; the other keys here, among them the unassigned code 200,
// return to page 0. Starting at page 1 makes that return visible.
TEST_F(SysopKeys, PagesOfTheStatusLine) {
    const std::pair<uint8_t, uint8_t> cases[] = {
        {kHome, 1}, {kPgUp, 2}, {kPgDn, 3}, {kF1, 0}, {kAltB, 0}, {kF3, 0}, {200, 0}};
    for (auto [key, page] : cases) {
        console::draw_status_line(1);
        console::sysop_key(key);
        EXPECT_EQ(console::status_page(), page) << static_cast<int>(key);
    }
    // The last case left page 0 showing, so its help hint must stand at columns 66 to 79 of the
    // second row below the caller's screen.
    EXPECT_EQ(terminal::screen_row_text(terminal::caller_rows + 2).substr(65, 14), "0 (Home)=Help ");
}

// Two errors are counted beforehand, so the zero afterwards can come from nothing but the key.
TEST_F(SysopKeys, EveryKeyResetsTheBadAnswerCount) {
    support::count_input_error(20);
    support::count_input_error(20);
    ASSERT_EQ(support::input_error_count(), 2);
    console::sysop_key(kF1);
    EXPECT_EQ(support::input_error_count(), 0);
}

// The index into the stored texts is the key code less 84: Shift-F3 is 86 and takes texts[2],
// Shift-F10 is 93 and takes texts[9]. The text is queued as local keys with a carriage return
// added, and get_key then hands them out one at a time.
TEST_F(SysopKeys, StoredTexts) {
    auto& texts = support::pcb_dat.function_key_texts;
    texts[0] = "FIRST";
    texts[2] = "G";
    texts[9] = std::string(200, 'x');

    console::sysop_key(kShiftF3);
    EXPECT_EQ(terminal::local_key_queue, "G\r");
    EXPECT_EQ(terminal::get_key(), 'G');
    EXPECT_EQ(terminal::get_key(), 13);

    // The text and its carriage return are cut to 128 together.
    console::sysop_key(kShiftF10);
    // 200 letters and a carriage return make 201 characters. The cut to 128 takes the return away
    // too, so a text this long is queued without its Enter.
    EXPECT_EQ(terminal::local_key_queue, std::string(128, 'x'));

    // A new text replaces what was queued.
    console::sysop_key(kShiftF1);
    EXPECT_EQ(terminal::local_key_queue, "FIRST\r");
}

// The memory line goes to the caller's part of the screen at a row that depends on the cursor, so
// the rows are searched. Alt-M is checked by its side effects: it empties the queued local keys
// and sets line_counter to 2000.
TEST_F(SysopKeys, MemoryLineAndNodeStatus) {
    console::sysop_key(kAltB);
    bool found = false;
    for (int row = 1; row <= terminal::caller_rows; ++row)
        found = found || terminal::screen_row_text(row).find("Memory: ") != std::string::npos;
    EXPECT_TRUE(found);

    terminal::line_counter = 5;
    terminal::local_key_queue = "abc";
    console::sysop_key(kAltM);
    EXPECT_EQ(terminal::line_counter, 2000);
    EXPECT_EQ(terminal::local_key_queue, "");
}

// Alt-I asks for a name through the ordinary line input, so the reply has to be typed before the
// key is pressed. A name that isn't found and an empty reply both leave input at the keyboard,
// with nothing left over in type_ahead.
TEST_F(SysopKeys, KeyInputFromAFile) {
    write_file(dir_.file("KEYS.TXT"), "ab");

    type("nofile.txt\r");
    console::sysop_key(kAltI);
    EXPECT_FALSE(terminal::key_input_file_open());
    EXPECT_EQ(terminal::type_ahead, "");
    EXPECT_NE(sent().find("Input from what file:"), std::string::npos);

    type("\r");
    console::sysop_key(kAltI);
    EXPECT_FALSE(terminal::key_input_file_open());

    // The name is typed in lower case and still finds KEYS.TXT, so the lookup must not depend on
    // case.
    type("keys.txt\r");
    console::sysop_key(kAltI);
    ASSERT_TRUE(terminal::key_input_file_open());
    EXPECT_EQ(terminal::type_ahead, "");
    EXPECT_EQ(terminal::get_key(), 'a');

    // A second Alt-I closes the file without asking.
    sent();
    // The letter b is still unread at this point; closing doesn't wait for the end of the file.
    console::sysop_key(kAltI);
    EXPECT_FALSE(terminal::key_input_file_open());
    EXPECT_EQ(sent().find("Input from what file:"), std::string::npos);
}

class DosShell : public SysopKeys {
protected:
    // The caller is made remote because a local one would also get the "Type EXIT" hint, which the
    // first test expects to be absent.
    void SetUp() override {
        SysopKeys::SetUp();
        run.program_title = "Tavlorin";
        support::caller.local_connect = false;
    }
    // Puts a script in the place of the command interpreter, so F5 runs known commands and leaves
    // a file as evidence. The chmod is needed because a newly written file isn't executable.
    void shell_script(const std::string& body) {
        write_file(dir_.file("shell"), "#!/bin/sh\n" + body);
        chmod(dir_.file("shell").c_str(), 0755);
        support::env_values.comspec = dir_.file("shell");
    }
};

TEST_F(DosShell, RunsTheShellAndComesBack) {
    shell_script("echo \"$#\" > '" + dir_.file("RAN") + "'\ncd /\n");
    // Moves the door away from run.start_dir first. The script's own cd can't affect the parent
    // process, so without this step the directory check below would pass even if nothing restored
    // it.
    ASSERT_EQ(chdir("/"), 0);
    console::sysop_key(kF5);
    EXPECT_EQ(read_file(dir_.file("RAN")), "0\n");  // no command line
    EXPECT_EQ(platform::current_dir(), dir_.path);
    std::string shown = sent();
    std::size_t out = shown.find("Sysop exited to DOS at 10:00");
    std::size_t back = shown.find("Sysop back from DOS at 10:00");
    ASSERT_NE(out, std::string::npos);
    ASSERT_NE(back, std::string::npos);
    EXPECT_LT(out, back);
    EXPECT_EQ(shown.find("Type EXIT"), std::string::npos);  // local console only
    EXPECT_EQ(terminal::line_counter, 2000);
    EXPECT_EQ(terminal::window_bottom(), terminal::caller_rows);
    EXPECT_EQ(console::status_page(), 0);
    EXPECT_FALSE(run.dump_user);
}

// cat copies its input until the end. /dev/null ends at once and gives an empty file, whereas an
// inherited terminal or pipe could make the test hang or lose input meant for the door.
TEST_F(DosShell, ShellWithoutATerminalReadsNothing) {
    // Headless, the shell's input is /dev/null, never the door's own.
    shell_script("cat > '" + dir_.file("INPUT") + "'\n");
    console::sysop_key(kF5);
    EXPECT_EQ(read_file(dir_.file("INPUT")), "");
}

// A job the sysop leaves running from the shell must not hold the caller's
// connection (a descriptor the BBS handed over) open after the call; a
// command run for the caller, which the line is handed to, gets it.
TEST_F(DosShell, TheSysopsShellGetsNoneOfTheCallersLine) {
    int fds[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // COMFD has to be set before serial_open, which takes the descriptor number from it. One end
    // of the socket pair stands for the caller's line.
    setenv("COMFD", std::to_string(fds[0]).c_str(), 1);
    run.use_fossil = true;
    support::pcb_dat.com_port = 1;
    serial::serial_open();
    // /dev/fd lists the descriptors of the process that looks, so the script reports whether the
    // line was passed on to it. Both runs overwrite SEEN, and each result is read before the next
    // run.
    shell_script("if [ -e /dev/fd/" + std::to_string(fds[0]) + " ]; then echo open; else echo closed; fi > '" +
                 dir_.file("SEEN") + "'\n");
    console::run_interpreter("", true);  // as F5 runs it
    EXPECT_EQ(read_file(dir_.file("SEEN")), "closed\n");
    console::run_interpreter("", false);
    EXPECT_EQ(read_file(dir_.file("SEEN")), "open\n");
    serial::serial_close();
    // The variable belongs to the whole test process; left set, it would point later tests at a
    // closed descriptor.
    unsetenv("COMFD");
    close(fds[0]);
    close(fds[1]);
}

// A failed start still goes through both notices and redraws status page 0, so the caller isn't
// left with the exit message alone.
TEST_F(DosShell, MissingInterpreter) {
    support::env_values.comspec = dir_.file("no-such-shell");
    console::sysop_key(kF5);
    std::string shown = sent();
    EXPECT_NE(shown.find("Sysop exited to DOS"), std::string::npos);
    EXPECT_NE(shown.find("Sysop back from DOS"), std::string::npos);
    EXPECT_EQ(console::status_page(), 0);
}

}  // namespace
