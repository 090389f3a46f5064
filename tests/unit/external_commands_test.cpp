// Running commands with the caller kept on line, and the expansion of their
// macros for the shell.
#include "app/startup.h"
#include "console/external_commands.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "console/status_line.h"
#include "key_session.h"
#include "lifecycle/records.h"
#include "lifecycle/startup.h"
#include "lifecycle/system_files.h"
#include "support/capture.h"
#include "support/format.h"
#include "support/param_slots.h"
#include "terminal/line_input.h"
#include "terminal/local_screen.h"
#include "terminal/macros.h"
#include "terminal/output.h"
#include "test_support.h"

namespace {

using support::caller;
using support::pcb_sys;
using support::user_record;
namespace pcbsys = support::pcbsys;
namespace users = support::users;
using test_support::read_file;
using test_support::write_file;

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Joins the rows of the local screen, counted from 1. The line feed after each keeps a search from
// matching across two rows.
std::string screen_text() {
    std::string all;
    for (int row = 1; row <= terminal::screen_rows(); ++row) all += terminal::screen_row_text(row) + "\n";
    return all;
}

// ---------------------------------------------------------------- expansion

class ShellExpansion : public ::testing::Test {
protected:
    // The caller and node are set after start_sequence, so the macros see these values and not
    // those of start-up.
    void SetUp() override {
        setenv("TAVLORIN_HEADLESS", "1", 1);
        app::start_sequence({"NONE", "C:\\PCB"});
        support::pcb_dat.node_number = "3";
        support::pcb_dat_read = true;
        caller.caller_name = "JOHN DOE";
        caller.first_name = "JOHN";
        support::set_text(user_record.bytes, users::city, "SPRINGFIELD");
    }
    // The ordinary expansion, which works in place on the copy; the tests use it as the measure
    // for the shell expansion.
    static std::string plain(std::string text) {
        terminal::expand_macros(text);
        return text;
    }
    static std::string for_shell(std::string text) {
        terminal::expand_macros_for_shell(text);
        return text;
    }
};

TEST_F(ShellExpansion, EscapesEverythingButLettersDigitsAndBlanks) {
    struct Case {
        std::string value;
        std::string escaped;
    };
    // Signs the shell has no use for, such as the slash, get a backslash too, since the shell
    // simply removes it. Bytes above 7F are treated the same way, and a null byte is dropped.
    // Blanks stay bare, so a name of two words reaches the command as two words.
    const Case cases[] = {
        {"JOHN DOE", "JOHN DOE"},
        {"O'BRIEN", "O\\'BRIEN"},
        {"x; touch /tmp/pwned", "x\\; touch \\/tmp\\/pwned"},
        {"$(id)`id`", "\\$\\(id\\)\\`id\\`"},
        {"a\\b", "a\\\\b"},
        {"a\nb", "a\\\nb"},
        {std::string("a\0b", 3), "ab"},
        {"\x82t\xe9", "\\\x82t\\\xe9"},
    };
    for (const Case& c : cases) EXPECT_EQ(terminal::shell_escaped(c.value), c.escaped) << c.value;
}

TEST_F(ShellExpansion, BoardValuesExpandAsEverywhere) {
    // Holds a backslash and a dollar sign, so that escaping would show if the name were put into a
    // command.
    support::work_names.result_file = "\\$DOOR.RES";
    const char* commands[] = {
        "door.exe $N$ $R$ $NODE$ @SYSDATE@ @SYSTIME@",
        "run @X1F$GREEN$ $SYSOP$ @BOARDNAME@ $TIME$ $CONFNUM$",
        "plain text, no macros",
        "$IFMEMBER-0$ $IFMEMBER-7$ @NUMTIMESON@ $5W$",
    };
    // Values of the board come out the same in both expansions: escaping is for what the caller
    // supplies, not for what the sysop set up.
    for (const char* command : commands) EXPECT_EQ(for_shell(command), plain(command)) << command;
}

// Gives each value that comes from the caller a sign the shell would act on, then asks that its
// macro yield exactly the escaped form of the ordinary expansion.
TEST_F(ShellExpansion, CallerValuesAreEscaped) {
    caller.caller_name = "X; TOUCH PWNED";
    caller.first_name = "X;";
    caller.connect_text = "A|B";
    support::set_text(pcb_sys.bytes, pcbsys::connect_text, "A|B");
    support::set_text(user_record.bytes, users::city, "$(REBOOT)");
    support::set_text(user_record.bytes, users::data_phone, "555>F");
    support::set_text(user_record.bytes, users::home_phone, "555&");
    support::set_text(user_record.bytes, users::last_time_on, "1`2`");
    support::set_param_text(3, "a b;c");
    const char* commands[] = {"$NAME$", "@USER@", "$FIRST$", "@FIRST@", "@CITY@", "@DATAPHONE@",
                              "@HOMEPHONE@", "$C$", "@BPS@", "@LASTTIMEON@", "$3$", "@LUSER@"};
    for (const char* command : commands)
        EXPECT_EQ(for_shell(command), terminal::shell_escaped(plain(command))) << command;
    // The rest of the command is left as the sysop wrote it.
    EXPECT_EQ(for_shell("echo $NAME$ >> log; cat log"), "echo X\\; TOUCH PWNED >> log; cat log");
}

// A caller may have a name that looks like a macro. It must come out as escaped text, while a real
// $NODE$ that the sysop wrote after it still expands, here to 3.
TEST_F(ShellExpansion, CallerValuesAreNeverExpandedThemselves) {
    caller.caller_name = "$NODE$ @CITY@ @X1F @SYSTIME@";
    EXPECT_EQ(for_shell("$NAME$"), "\\$NODE\\$ \\@CITY\\@ \\@X1F \\@SYSTIME\\@");
    // The first five characters are the backslash, the dollar sign and NOD: the name stays text
    // even with a second copy and a real macro behind it.
    EXPECT_EQ(for_shell("$NAME$ $NAME$ $NODE$").substr(0, 5), "\\$NOD");
    EXPECT_EQ(for_shell("a $NAME$ b $NODE$").substr(for_shell("a $NAME$ b $NODE$").size() - 4), " b 3");
}

TEST_F(ShellExpansion, LongResultIsCutAndLeavesNoMarkers) {
    // Each name doubles to 60 characters when escaped; five of them with their blanks make 305, so
    // the cut falls among the names, before the tail of z is reached.
    caller.caller_name = std::string(30, ';');
    std::string command = "$NAME$ $NAME$ $NAME$ $NAME$ $NAME$ " + std::string(200, 'z');
    std::string out = for_shell(command);
    EXPECT_EQ(out.size(), 255u);
    // Bytes 1 and 2 are the markers that must not be left in the command, even where the text is
    // cut.
    EXPECT_EQ(out.find('\x01'), std::string::npos);
    EXPECT_EQ(out.find('\x02'), std::string::npos);
    EXPECT_EQ(out.substr(0, 4), "\\;\\;");
}

// ------------------------------------------------------------- run_command

class RunCommand : public key_session::KeySession {
protected:
    // The base sets up the session first, and the values here then replace some of its own. The
    // call to sent() at the end throws away what start-up put out, so a test sees only its own
    // output.
    void SetUp() override {
        KeySession::SetUp();
        // A value from the environment of the test run would have the records written and read
        // around each command.
        unsetenv("EXECSAVE");
        support::run.system_dir = dir_.path;
        support::work_names.result_file = dir_.file("$DOOR.RES");
        // Left empty, so that commands do not go to an interpreter named by the environment of the
        // test run.
        support::env_values.comspec.clear();
        caller.caller_name = "JOHN DOE";
        sent();
    }
    void TearDown() override {
        unsetenv("EXECSAVE");
        KeySession::TearDown();
    }
    // A command of exactly length characters that creates the file name.
    std::string touch_command(const std::string& name, std::size_t length) {
        std::string command = "touch '" + dir_.file(name) + "' #";
        // The # turns the padding into a shell comment, so the length changes without changing
        // what is run. The length must not be less than the text built above, or resize would cut
        // into the command itself.
        command.resize(length, 'x');
        return command;
    }
    test_support::ScratchDir dir_{true};
};

TEST_F(RunCommand, RunsThroughTheInterpreterWithDashC) {
    // The stand-alone script writes each argument on a line of its own, which shows that the
    // command arrives as one argument after -c and is not split at its blank.
    write_file(dir_.file("fake-sh"), "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir_.file("ARGS") + "'\n");
    // The script is started directly as the interpreter, which needs execute permission.
    chmod(dir_.file("fake-sh").c_str(), 0755);
    support::env_values.comspec = dir_.file("fake-sh");
    console::run_command("door.exe 1");
    EXPECT_EQ(read_file(dir_.file("ARGS")), "-c\ndoor.exe 1\n");
}

// 114 characters run and 115 do not. With the 11 characters of "/e:1000 /c " that the warning puts
// before the command, these are 125 and 126.
TEST_F(RunCommand, CommandLineLengthLimit) {
    console::run_command(touch_command("SHORT", 114));
    EXPECT_TRUE(exists(dir_.file("SHORT")));
    // Drops the output of the command that ran; its return line would otherwise be found in the
    // check for the refused one.
    sent();

    console::run_command(touch_command("LONG", 115));
    EXPECT_FALSE(exists(dir_.file("LONG")));
    std::string shown = sent();
    EXPECT_NE(shown.find("WARNING: COMMAND LINE TOO LONG!"), std::string::npos);
    EXPECT_NE(shown.find("/e:1000 /c " + touch_command("LONG", 115)), std::string::npos);
    EXPECT_NE(shown.find("PLEASE RE-CONFIGURE TO USE SHORTER DIRECTORY NAMES."), std::string::npos);
    EXPECT_EQ(shown.find("[BACK FROM SHELL]"), std::string::npos);
}

TEST_F(RunCommand, DebugLinesAroundTheCommand) {
    console::run_command("true $NAME$");
    std::string shown = sent();
    std::size_t command = shown.find("COMMAND: true JOHN DOE\r\n");
    std::size_t back = shown.find("[BACK FROM SHELL]\r\n");
    // npos is the largest value of its type, so a missing line could still pass the comparison of
    // positions below.
    ASSERT_NE(command, std::string::npos);
    ASSERT_NE(back, std::string::npos);
    EXPECT_LT(command, back);

    support::capture_close();
    support::run.debug_mode = false;
    // The lines of the first run are still on the screen and would be found in the search below.
    terminal::local_clear();
    console::run_command("true");
    EXPECT_EQ(screen_text().find("COMMAND:"), std::string::npos);
    EXPECT_EQ(screen_text().find("[BACK FROM SHELL]"), std::string::npos);
    // Puts the debug capture back for the rest of the session; the flag is on only if the file
    // could be opened.
    support::run.debug_mode = support::capture_open();
}

TEST_F(RunCommand, DoorCmdBecomesTypeAhead) {
    // The old text must be replaced, not added to.
    terminal::type_ahead = "OLD";
    // echo ends the line with a line feed, which must not get into the type-ahead.
    console::run_command("echo G > '" + dir_.file("$DOOR.CMD") + "'");
    EXPECT_EQ(terminal::type_ahead, "G");
    EXPECT_FALSE(exists(dir_.file("$DOOR.CMD")));
    EXPECT_EQ(terminal::line_counter, 1);
}

TEST_F(RunCommand, BatchFileNamedTheDosWay) {
    // The logoff batch file as the BBS names it: a shell script without
    // execute permission, reached through the drive mapping.
    std::filesystem::create_directories(dir_.file("c/PCB"));
    setenv("DRIVE_C", dir_.file("c").c_str(), 1);
    support::run.system_dir = "C:\\PCB";
    // The name on disk is in small letters and the command has capitals, so it must be found
    // regardless of case. The single quotes keep the script's shell from taking $DOOR as a
    // variable, and $1 is the word G of the command.
    write_file(dir_.file("c/PCB/$$logoff.bat"), "echo \"$1\" > 'c/PCB/$DOOR.CMD'\n");
    console::run_command("C:\\PCB\\$$LOGOFF.BAT G");
    unsetenv("DRIVE_C");
    EXPECT_EQ(terminal::type_ahead, "G");
    EXPECT_FALSE(exists(dir_.file("c/PCB/$DOOR.CMD")));
    // The debug line shows the command as the BBS wrote it, not the Linux path it was mapped to.
    EXPECT_NE(sent().find("COMMAND: C:\\PCB\\$$LOGOFF.BAT G"), std::string::npos);
}

TEST_F(RunCommand, BatchFileInADirectoryWithBlanksAndShellSigns) {
    // The BBS's directory, or the drive it is mapped to, is a Linux path with
    // a blank and signs the shell would act on: the batch file still runs,
    // gets its word, and nothing of its name reaches the shell as words or
    // commands.
    const std::string board = dir_.file("my bbs;$(touch PWN)");
    std::filesystem::create_directories(board + "/PCB");
    // This script writes G by itself, because its command has no word; the one below takes G from
    // its first argument. Both write to the scratch directory, which is still the system directory
    // where $DOOR.CMD is looked for.
    write_file(board + "/$$logoff.bat", "echo G > '" + dir_.file("$DOOR.CMD") + "'\n");
    write_file(board + "/PCB/$$logoff.bat", "echo \"$1\" > '" + dir_.file("$DOOR.CMD") + "'\n");
    setenv("DRIVE_C", board.c_str(), 1);
    // The first command gives the Linux path outright, the second reaches the other script through
    // the drive mapping.
    const std::string commands[] = {support::make_path(board, "$$logoff.bat"), "C:\\PCB\\$$LOGOFF.BAT G"};
    for (const std::string& command : commands) {
        // The G of the first command would otherwise pass for that of the second.
        terminal::type_ahead.clear();
        console::run_command(command);
        EXPECT_EQ(terminal::type_ahead, "G") << command;
        EXPECT_FALSE(exists(dir_.file("PWN")));
        EXPECT_FALSE(exists(board + "/PWN"));
    }
    unsetenv("DRIVE_C");
}

TEST_F(RunCommand, ResultFileIsShownAndDeleted) {
    // Puts up another page, so that the return to page 0 after the command can be seen.
    console::draw_status_line(1);
    console::run_command("echo RESULT TEXT > '" + dir_.file("$DOOR.RES") + "'");
    std::string shown = sent();
    std::size_t bell = shown.find('\a');
    ASSERT_NE(bell, std::string::npos);
    // Searching from the bell onwards also proves the order: the bell sounds first, then the
    // result is shown.
    EXPECT_NE(shown.find("RESULT TEXT", bell), std::string::npos);
    EXPECT_FALSE(exists(dir_.file("$DOOR.RES")));
    EXPECT_EQ(console::status_page(), 0);
}

TEST_F(RunCommand, ResultFileThatCannotBeRead) {
    // A directory in its place: the bell, nothing shown, and the door goes on.
    std::filesystem::create_directory(dir_.file("$DOOR.RES"));
    // The command itself writes nothing, so the bell can only come from the directory that stands
    // where the result file would be.
    console::run_command("true");
    std::string shown = sent();
    EXPECT_NE(shown.find('\a'), std::string::npos);
    EXPECT_EQ(console::status_page(), 0);
}

// An interpreter that does not exist must not be replaced by another shell, or MARK would appear.
// The door still prints its return line and restores the status line.
TEST_F(RunCommand, CommandThatDoesNotStart) {
    support::env_values.comspec = dir_.file("no-such-shell");
    console::draw_status_line(3);
    console::run_command("touch '" + dir_.file("MARK") + "'");
    EXPECT_FALSE(exists(dir_.file("MARK")));
    EXPECT_NE(sent().find("[BACK FROM SHELL]"), std::string::npos);
    EXPECT_EQ(console::status_page(), 0);
}

TEST_F(RunCommand, ChildGetsDefaultSignalActions) {
    // The door ignores Ctrl-C; what it runs must not.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    // An ignored signal stays ignored across exec, so the child would inherit this unless
    // run_command resets it.
    sigaction(SIGINT, &ignore, &previous);
    console::run_command("grep SigIgn /proc/self/status > '" + dir_.file("SIGNALS") + "'");
    // Put back before the checks, because a failing ASSERT leaves the test at once and SIGINT
    // would stay ignored.
    sigaction(SIGINT, &previous, nullptr);
    std::string line = read_file(dir_.file("SIGNALS"));
    ASSERT_EQ(line.substr(0, 8), "SigIgn:\t");
    // After the eight characters of the label comes a hexadecimal mask in which signal n has bit n
    // - 1: SIGINT is 2, so its bit has the value 2.
    unsigned long long ignored = std::stoull(line.substr(8), nullptr, 16);
    for (int number : {SIGINT, SIGQUIT, SIGTSTP, SIGPIPE})
        EXPECT_EQ(ignored & (1ull << (number - 1)), 0u) << number;
}

TEST_F(RunCommand, CallerNameWithShellCharactersRunsNothing) {
    struct Case {
        std::string name;
        std::string words;  // what the command received, each word followed by '|'
    };
    // The words show that the signs arrive as text: nothing is run, redirected or replaced by file
    // names. In the name with a line feed, the shell removes the backslash and line feed together,
    // which joins A and touch into one word.
    const Case cases[] = {
        {"JOHN DOE", "JOHN|DOE|"},
        {"X; touch PWNED", "X;|touch|PWNED|"},
        {"$(touch PWNED)", "$(touch|PWNED)|"},
        {"`touch PWNED`", "`touch|PWNED`|"},
        {"A|touch PWNED", "A|touch|PWNED|"},
        {"A&&touch PWNED", "A&&touch|PWNED|"},
        {"A>PWNED", "A>PWNED|"},
        {"A\ntouch PWNED", "Atouch|PWNED|"},
        {"'; touch PWNED; '", "';|touch|PWNED;|'|"},
        {"\"; touch PWNED; \"", "\";|touch|PWNED;|\"|"},
        {"* ~ $HOME", "*|~|$HOME|"},
        {"@CITY@ $NODE$", "@CITY@|$NODE$|"},
    };
    for (const Case& c : cases) {
        caller.caller_name = c.name;
        // printf repeats its format for each argument, so the bar marks where every word ends.
        console::run_command("printf '%s|' $NAME$ > '" + dir_.file("OUT") + "'");
        EXPECT_EQ(read_file(dir_.file("OUT")), c.words) << c.name;
        // The commands run in the scratch directory, so a touch or a redirection that got through
        // would leave the file here.
        EXPECT_FALSE(exists(dir_.file("PWNED"))) << c.name;
    }
}

// The same must hold for a value from the user record: the semicolon stays within the first word
// and the blank parts the two.
TEST_F(RunCommand, CityWithShellCharactersRunsNothing) {
    support::set_text(user_record.bytes, users::city, "NOWHERE;touch PWNED");
    console::run_command("printf '%s|' @CITY@ > '" + dir_.file("OUT") + "'");
    EXPECT_EQ(read_file(dir_.file("OUT")), "NOWHERE;touch|PWNED|");
    EXPECT_FALSE(exists(dir_.file("PWNED")));
}

// The records on disk and in memory, for EXECSAVE.
class ExecSave : public RunCommand {
protected:
    // Prepares two versions of PCBOARD.SYS that differ in the connect text, 14400 in place and
    // 28800 in NEW.SYS, so that the text in memory tells later which one was read.
    void SetUp() override {
        RunCommand::SetUp();
        support::run.pcboard_sys_file = dir_.file("PCBOARD.SYS");
        support::pcb_dat.users_path = dir_.file("USERS");
        support::PcbSysRecord on_disk;
        // Fields that are not set below are then blank, the exit flag among them.
        on_disk.bytes.fill(' ');
        support::set_text(on_disk.bytes, pcbsys::display_on, "-1");
        support::set_text(on_disk.bytes, pcbsys::connect_text, "14400");
        support::set_text(on_disk.bytes, pcbsys::user_name, "JOHN DOE");
        support::set_u16(on_disk.bytes, pcbsys::user_record_no, 1);
        write_file(dir_.file("PCBOARD.SYS"), as_text(on_disk.bytes));
        support::set_text(on_disk.bytes, pcbsys::connect_text, "28800");
        write_file(dir_.file("NEW.SYS"), as_text(on_disk.bytes));
        write_file(dir_.file("USERS"), std::string(400, ' '));

        // Loads the 14400 version from disk. It comes first, as the user's record number stands in
        // PCBOARD.SYS and is needed for the read that follows.
        lifecycle::check_pcboard_sys();
        lifecycle::read_user_record();
        // Counts the record as read at its full size.
        pcb_sys.bytes_read = support::kPcbSysSize;
        // A change made during the run, which only a write-back puts on disk.
        support::set_text(pcb_sys.bytes, pcbsys::exit_flag, "X");
    }
    template <std::size_t N>
    static std::string as_text(const std::array<uint8_t, N>& bytes) {
        return std::string(bytes.begin(), bytes.end());
    }
    // Plays a command that changes the record: it first keeps a copy of what it found on disk,
    // then puts the new version in its place. The names are relative and rely on the scratch
    // directory being the working directory.
    void run_swap() { console::run_command("cp PCBOARD.SYS SEEN.SYS; cp NEW.SYS PCBOARD.SYS"); }
    // X here means the record in memory was written out before the command ran; a blank means the
    // file was left alone.
    char seen_exit_flag() { return read_file(dir_.file("SEEN.SYS"))[pcbsys::exit_flag.offset]; }
    // 28800 means the file was read again after the command, 14400 that memory kept its old state.
    std::string connect_in_memory() { return support::get_text(pcb_sys.bytes, pcbsys::connect_text); }
};

TEST_F(ExecSave, OnWritesBeforeAndReadsAfter) {
    setenv("EXECSAVE", "ON", 1);
    run_swap();
    EXPECT_EQ(seen_exit_flag(), 'X');
    EXPECT_EQ(connect_in_memory(), "28800");
}

TEST_F(ExecSave, AnythingButOnDoesNotCount) {
    // The value must match exactly: small letters or a trailing blank switch nothing on.
    for (const char* value : {"on", "On", "ON ", "1"}) {
        setenv("EXECSAVE", value, 1);
        // From the second round on, PCBOARD.SYS already holds the 28800 version, but its exit flag
        // is blank too, so an X could still come only from a write-back.
        run_swap();
        EXPECT_EQ(seen_exit_flag(), ' ') << value;
        EXPECT_EQ(connect_in_memory(), "14400") << value;
    }
}

}  // namespace
