// The line reader, PCBOARD.DAT, the work-file names and $DOOR.CMD.
#include <gtest/gtest.h>

#include <memory>

#include "test_support.h"
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/startup.h"
#include "lifecycle/records.h"
#include "lifecycle/startup.h"
#include "lifecycle/system_files.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "support/failure.h"
#include "support/file_access.h"
#include "terminal/colours.h"
#include "terminal/line_input.h"
#include "terminal/local_screen.h"

namespace {

using namespace lifecycle;
using namespace support;
// The line and field readers return this one-character text once the file is used up, so a caller
// can tell the end from an empty line.
const std::string kCtrlZText(1, '\x1A');

// A file that can't be opened gives an empty string, not an error. Binary mode keeps CR LF as it
// stands, which the log comparisons need.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream closes when the function returns, so the bytes are on file before the reader under
// test opens it.
void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A PCBOARD.DAT as the BBS's set-up program writes it: one value per line,
// CR LF. Every line holds "L<n>" unless a test sets it.
struct PcbDat {
    std::vector<std::string> lines;

    PcbDat() {
        for (int n = 1; n <= 150; ++n) lines.push_back("L" + std::to_string(n));
        set(1, "*** PCBoard Version 14.5 ***");  // "14" at characters 21 and 22
        set(52, "COM2:");
        set(89, "5");
        set(96, ".ZIP");
    }
    // n counts from 1 as in the file's own numbering and must lie between 1 and 150. Returning the
    // object lets calls be chained, ending in write().
    PcbDat& set(int n, std::string value) {
        lines[static_cast<std::size_t>(n - 1)] = std::move(value);
        return *this;
    }
    // Writes the first count lines.
    void write(std::size_t count = 150) const {
        // A smaller count makes a file that stops early; a count above the number of lines writes
        // them all. The file goes to the current directory, where system_dir "." finds it.
        std::string out;
        for (std::size_t i = 0; i < count && i < lines.size(); ++i) out += lines[i] + "\r\n";
        write_file("PCBOARD.DAT", out);
    }
};

// Searches all rows of the local screen, not just the caller's, because warnings may appear on any
// of them.
bool screen_shows(const std::string& text) {
    for (int row = 1; row <= terminal::screen_rows(); ++row)
        if (terminal::screen_row_text(row).find(text) != std::string::npos) return true;
    return false;
}

class SystemFilesTest : public ::testing::Test {
protected:
    // The environment, clock and program-end switch are set before the start routines run, so
    // those already see the test's values. RunValues is reset after them, and system_dir is set
    // last because the reset would wipe it.
    void SetUp() override {
        scratch_ = std::make_unique<test_support::ScratchDir>(true);
        dir_ = scratch_->path;
        setenv("TAVLORIN_HEADLESS", "1", 1);
        // A CAPFILE from the developer's own environment would replace the capture name that the
        // tests expect.
        unsetenv("CAPFILE");
        platform::use_fake_clock({2026, 3, 15, 10, 30, 0, 0});
        // Ending the program now throws ProgramEnd, so a fatal error can be caught and its exit
        // code checked without stopping the test run.
        platform::end_program_throws(true);
        app::install_hooks();
        support::failure_start();
        terminal::local_screen_start();
        records_start();
        system_files_start();
        run = RunValues{};
        run.system_dir = ".";
    }
    // The reader keeps its file in shared state, so it is closed before the scratch directory
    // goes. The two platform switches are global as well and would otherwise carry over into other
    // tests.
    void TearDown() override {
        closefile();
        platform::end_program_throws(false);
        platform::use_real_clock();
        scratch_.reset();
    }

    std::string dir_;
    std::unique_ptr<test_support::ScratchDir> scratch_;
};

// ---- Line reader ----

TEST_F(SystemFilesTest, ReadLineCleansAndReadRawLineDoesNot) {
    // The same line stands twice so that both readers meet identical text: read_line drops the
    // comment and the blanks before it, read_raw_line keeps everything.
    write_file("T.TXT",
               "C:\\PCB\\MAIN   # main dir\r\n"
               "C:\\PCB\\MAIN   # main dir\r\n"
               "  lead and trail  \r\n"
               "cut\r\n");
    openfile("T.TXT");
    ASSERT_TRUE(open_ok());
    EXPECT_EQ(read_line(256), "C:\\PCB\\MAIN");
    EXPECT_EQ(read_raw_line(256), "C:\\PCB\\MAIN   # main dir");
    EXPECT_EQ(read_line(256), "lead and trail  ");  // no comment: trailing blanks stay
    // The size counts one more than the longest text returned, so 3 gives two characters. The rest
    // of the line is dropped, not kept for the next read, as at_end shows.
    EXPECT_EQ(read_line(3), "cu");
    EXPECT_TRUE(at_end());
    EXPECT_EQ(read_line(256), kCtrlZText);
    closefile();

    // Choosing another comment character makes '#' ordinary text, so "a # b ; c" is cut at the
    // semicolon alone.
    set_comment_char(';');
    write_file("T.TXT", "a # b ; c\r\n");
    openfile("T.TXT");
    EXPECT_EQ(read_line(256), "a # b");
}

// A failed open throws nothing. The reader then acts like a file at its end, so a loop on at_end()
// stops without a separate check.
TEST_F(SystemFilesTest, EmptyOrMissingNameLeavesOpenOkFalse) {
    openfile("");
    EXPECT_FALSE(open_ok());
    openfile("NOSUCH.TXT");
    EXPECT_FALSE(open_ok());
    EXPECT_TRUE(at_end());
    EXPECT_EQ(read_raw_line(256), kCtrlZText);
}

// Blanks before a number are skipped, but one after it makes the whole line read as 0, as does any
// other malformed text. A leading '$' means hexadecimal: $1F is 1 * 16 + 15 = 31.
TEST_F(SystemFilesTest, NumbersAndFlags) {
    struct NumberCase {
        const char* line;
        int32_t value;
    };
    const NumberCase numbers[] = {
        {"30", 30},   {" 30", 30},   {"30 ", 0}, {"thirty", 0}, {"$1F", 31}, {"-5", -5},
        {"+7", 7},    {"", 0},       {"-", 0},   {"$", 0},      {"$1G", 0},  {"32767", 32767},
        {"-32768", -32768},
    };
    std::string file;
    for (const NumberCase& c : numbers) file += std::string(c.line) + "\r\n";
    write_file("N.TXT", file);
    openfile("N.TXT");
    for (const NumberCase& c : numbers) EXPECT_EQ(read_int(), c.value) << '"' << c.line << '"';
    closefile();

    // read_long takes 70000, but read_int keeps to the 16-bit range of -32768 to 32767 and raises
    // failure 201 instead of cutting the value down.
    write_file("N.TXT", "70000\r\n70000\r\n-32769\r\n");
    openfile("N.TXT");
    EXPECT_EQ(read_long(), 70000);
    for (int i = 0; i < 2; ++i) {
        try {
            (void)read_int();
            ADD_FAILURE() << "out of range read_int returned";
        } catch (const support::RunTimeFailure& failure) {
            EXPECT_EQ(failure.number, 201);
        }
    }
    closefile();

    struct FlagCase {
        const char* line;
        bool value;
    };
    // True is exactly "-1" or "Y" among these; the lower-case y counts as false, and so does the
    // end of the file.
    const FlagCase flags[] = {{"-1", true}, {"0", false}, {"Y", true}, {"y", false}, {"", false}};
    file.clear();
    for (const FlagCase& c : flags) file += std::string(c.line) + "\r\n";
    write_file("F.TXT", file);
    openfile("F.TXT");
    for (const FlagCase& c : flags) EXPECT_EQ(read_flag(), c.value) << '"' << c.line << '"';
    EXPECT_FALSE(read_flag());  // past the end
}

// A line end closes a field just as a comma does. A comment line is skipped whole, so the comma
// inside it doesn't produce a field, and blanks before a value are dropped.
TEST_F(SystemFilesTest, FieldsAreCommaSeparatedAcrossLines) {
    write_file("D.TXT",
               "  one,two\r\n"
               "# a comment, with a comma\r\n"
               "   three\r\n"
               "abcdef,c:\\pcb\\gen\\,42\r\n");
    openfile("D.TXT");
    EXPECT_EQ(read_field(10), "one");
    EXPECT_EQ(read_field(10), "two");
    EXPECT_EQ(read_field(10), "three");
    // With room for three, a and b stay while c, d, e and f take turns in the last place, giving
    // "abf".
    EXPECT_EQ(read_field(3), "abf");  // full: later characters replace the last
    // A path field is put in upper case and loses its trailing backslash, so a file name can be
    // joined to it in one way.
    EXPECT_EQ(read_path_field(), "C:\\PCB\\GEN");
    EXPECT_EQ(read_number_field(), 42);
    EXPECT_EQ(read_field(10), kCtrlZText);
}

// A line is read in pieces of 255 characters. The character after a full piece, here b, is lost,
// and what follows it comes back as a line of its own.
TEST_F(SystemFilesTest, LongLineIsReadAsTwo) {
    write_file("L.TXT", std::string(255, 'a') + "b" + "ccc\r\nnext\r\n");
    openfile("L.TXT");
    EXPECT_EQ(read_raw_line(256), std::string(255, 'a'));
    EXPECT_EQ(read_raw_line(256), "ccc");
    EXPECT_EQ(read_raw_line(256), "next");
}

// Opening B while A is still open isn't refused: the reader notes both names in the caller log and
// goes on with B. The log needs a path, hence the first statement.
TEST_F(SystemFilesTest, NestedOpenIsLoggedAndTheNewFileRead) {
    pcb_dat.caller_log_path = "CALLER";
    write_file("A.TXT", "from a\r\n");
    write_file("B.TXT", "from b\r\n");
    openfile("A.TXT");
    openfile("B.TXT");
    ASSERT_TRUE(open_ok());
    EXPECT_EQ(read_raw_line(256), "from b");
    closefile();

    std::string entry = "      ?READBAS: openfile B.TXT during A.TXT!";
    // Log entries are padded with blanks to 62 characters before the CR LF, so the expected text
    // is too.
    entry.resize(62, ' ');
    EXPECT_EQ(read_file("CALLER"), entry + "\r\n");
}

// ---- PCBOARD.DAT ----

TEST_F(SystemFilesTest, PcbDatLinesGoToTheirFields) {
    PcbDat dat;
    dat.set(2, "SYSOP NAME").set(5, "-1").set(29, "C:\\PCB\\MAIN\\USERS").set(30, "")
        .set(33, "C:\\PCB\\DISP").set(41, "C:\\PCB\\NODES.DAT").set(47, "LOGOFF")
        .set(56, "ATH1").set(57, "-1").set(61, "Y").set(71, "-1").set(78, "-1").set(81, "-1")
        .set(82, "-1").set(89, "$1F").set(90, "0").set(91, "1").set(93, "20").set(94, "BOARD")
        .set(96, ".ARJ").set(97, "F1 TEXT").set(106, "F10 TEXT").set(112, "-1")
        .set(113, "04:30 # event").set(114, "10").set(116, "-1").set(119, "2");
    dat.write();
    // The '7' is placed before reading because seven_bit is worked out from this field during
    // read_pcboard_dat, not from a line of PCBOARD.DAT.
    set_text(pcb_sys.bytes, pcbsys::graphics, "7");
    read_pcboard_dat();

    EXPECT_TRUE(pcb_dat_read);
    EXPECT_EQ(pcb_dat.sysop_name, "SYSOP NAME");
    EXPECT_TRUE(pcb_dat.local_graphics);
    EXPECT_EQ(pcb_dat.users_path, "C:\\PCB\\MAIN\\USERS");
    EXPECT_EQ(pcb_dat.caller_log_path, "");
    EXPECT_EQ(pcb_dat.display_path, "C:\\PCB\\DISP");
    // The extension of the node file is replaced, so NODES.DAT becomes NODES.XXX.
    EXPECT_EQ(pcb_dat.node_status_file, "C:\\PCB\\NODES.XXX");
    EXPECT_EQ(pcb_dat.logoff_screen_file, "LOGOFF");
    EXPECT_EQ(pcb_dat.com_port, 2);
    EXPECT_EQ(pcb_dat.off_hook_command, "ATH1");
    EXPECT_TRUE(pcb_dat.ignore_cts && pcb_dat.off_hook_at_logoff && pcb_dat.keep_all_keys &&
                pcb_dat.exit_after_logoff && pcb_dat.check_expiry && pcb_dat.escape_in_input);
    EXPECT_EQ(pcb_dat.keyboard_timeout, 31);
    EXPECT_FALSE(pcb_dat.network);
    EXPECT_EQ(pcb_dat.node_number, "1");
    EXPECT_EQ(pcb_dat.poll_interval, 20);
    EXPECT_EQ(pcb_dat.board_name, "BOARD");
    EXPECT_EQ(pcb_dat.archive_ext, ".ARJ");
    EXPECT_EQ(pcb_dat.function_key_texts[0], "F1 TEXT");
    EXPECT_EQ(pcb_dat.function_key_texts[1], "L98");
    EXPECT_EQ(pcb_dat.function_key_texts[9], "F10 TEXT");
    EXPECT_TRUE(pcb_dat.event_active);
    // The line went through the cleaning reader, which took off the comment and the blank before
    // it.
    EXPECT_EQ(pcb_dat.event_time, "04:30");
    EXPECT_EQ(pcb_dat.event_margin, 10);
    EXPECT_TRUE(pcb_dat.event_keep_time);
    EXPECT_EQ(pcb_dat.printer_port, 2);
    EXPECT_TRUE(seven_bit);
    EXPECT_FALSE(screen_shows("Warning"));
}

TEST_F(SystemFilesTest, ShortPcbDatReadsAsEndOfFile) {
    PcbDat dat;
    dat.set(2, "SYSOP").write(20);
    read_pcboard_dat();
    EXPECT_EQ(pcb_dat.sysop_name, "SYSOP");
    EXPECT_EQ(pcb_dat.users_path, "");
    EXPECT_EQ(pcb_dat.node_number, "");
    EXPECT_EQ(pcb_dat.archive_ext, "");
    EXPECT_FALSE(pcb_dat.network);
    EXPECT_FALSE(pcb_dat.check_expiry);
    EXPECT_EQ(pcb_dat.keyboard_timeout, 0);
    EXPECT_EQ(pcb_dat.printer_port, 0);
    EXPECT_FALSE(seven_bit);
}

// Without PCBOARD.DAT the program ends with code 99 after writing error 108 to $door.err. The path
// in the message is system_dir, a backslash and the file name, and pcb_dat_read stays false.
TEST_F(SystemFilesTest, MissingPcbDatIsFatal) {
    try {
        read_pcboard_dat();
        ADD_FAILURE() << "read_pcboard_dat returned";
    } catch (const platform::ProgramEnd& end) {
        EXPECT_EQ(end.code, 99);
    }
    EXPECT_FALSE(pcb_dat_read);
    EXPECT_NE(read_file("$door.err").find(" Error: [108] Can't open: .\\PCBOARD.DAT\r\n"),
              std::string::npos);
}

TEST_F(SystemFilesTest, VersionCheckWarnsOnTheLocalScreen) {
    // The first text is too short to have characters 21 and 22 at all; the second has "15" there.
    // Both count as an untested version, but only as a warning.
    const char* const versions[] = {"PCBoard 15", "*** PCBoard Version 15.0 ***"};
    for (const char* version : versions) {
        SCOPED_TRACE(version);
        // A new screen for each version, or the first warning would still be there to satisfy the
        // second check.
        terminal::local_screen_start();
        PcbDat dat;
        dat.set(1, version).write();
        read_pcboard_dat();
        EXPECT_TRUE(screen_shows("Warning: not tested with this version of PCBoard!"));
        EXPECT_EQ(pcb_dat.sysop_name, "L2");  // reading goes on
    }
}

// Leading blanks go before the characters are counted, so "  COM3" gives 3. A fourth character
// that isn't a digit, as in NONE, or that is missing gives port 0.
TEST_F(SystemFilesTest, ComPortFromTheFourthCharacter) {
    struct Case {
        const char* line;
        int16_t port;
    };
    const Case cases[] = {{"NONE", 0}, {"COM1:", 1}, {"  COM3", 3}, {"COM", 0}, {"COMX", 0}};
    for (const Case& c : cases) {
        PcbDat dat;
        dat.set(52, c.line).write();
        read_pcboard_dat();
        EXPECT_EQ(pcb_dat.com_port, c.port) << '"' << c.line << '"';
    }
}

TEST_F(SystemFilesTest, DefaultColourFromLines110And111) {
    struct Case {
        const char* first;
        const char* second;
        const char* colour;
        uint8_t attribute;
    };
    const Case cases[] = {
        {"1", "37", "0;1;37", 0x0F},
        {"0", "37", "0;37", 0x07},
        {"1", "44;33;5;7", "0;1;44;33;5;", 0},  // cut to 12
        // Blanks and tabs at a line's ends would stand inside the sequence.
        {"1 ", "37", "0;1;37", 0x0F},
        {"0", " 37\t", "0;37", 0x07},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.colour);
        terminal::local_screen_start();
        PcbDat dat;
        dat.set(110, c.second).set(111, c.first).write();
        read_pcboard_dat();
        EXPECT_EQ(pcb_dat.default_colour, c.colour);
        if (c.attribute != 0) {
            EXPECT_EQ(terminal::current_text_attribute(), c.attribute);
        }
    }
}

TEST_F(SystemFilesTest, FileEndingBeforeTheColourLinesKeepsTheStartColour) {
    terminal::colours_start();
    terminal::set_graphics(true);
    const support::Text start_colour = terminal::colour_code(0);
    // 100 lines leave out both colour lines; 110 lines leave out just the second. Half a setting
    // isn't used either, so the start colour and the attribute 0x07 stay.
    for (std::size_t lines : {std::size_t{100}, std::size_t{110}}) {
        SCOPED_TRACE(lines);
        terminal::local_screen_start();
        PcbDat dat;
        dat.set(110, "37").write(lines);
        read_pcboard_dat();
        EXPECT_EQ(terminal::colour_code(0), start_colour);
        EXPECT_EQ(terminal::current_text_attribute(), 0x07);
    }
}


TEST_F(SystemFilesTest, TextLinesPastTheFileEndAreEmpty) {
    // The end-of-file text would reach the caller through @BOARDNAME@ or
    // @EVENT@, and file names through the node number.
    struct Case {
        std::size_t lines;
        const char* node;
        const char* board;
        const char* key;
    };
    for (const Case& c : {Case{60, "", "", ""}, Case{92, "L91", "", ""}, Case{100, "L91", "L94", "L97"},
                          Case{112, "L91", "L94", "L97"}}) {
        SCOPED_TRACE(c.lines);
        PcbDat dat;
        dat.set(90, "-1").write(c.lines);
        read_pcboard_dat();
        EXPECT_EQ(pcb_dat.node_number, c.node);
        EXPECT_EQ(pcb_dat.board_name, c.board);
        EXPECT_EQ(pcb_dat.function_key_texts[0], c.key);
        EXPECT_EQ(pcb_dat.function_key_texts[9], c.lines >= 106 ? "L106" : "");
        EXPECT_EQ(pcb_dat.event_time, "");
        EXPECT_EQ(pcb_dat.archive_ext, c.lines < 96 ? "" : ".ZIP");
        EXPECT_EQ(pcb_dat.caller_log_path, std::string("L30") + c.node);
    }
}

// 70000 doesn't fit a 16-bit number, and the failure from the number reader passes out of
// read_pcboard_dat; no default takes its place.
TEST_F(SystemFilesTest, ReadOutOfRangeNumberLineIsARunTimeFailure) {
    PcbDat dat;
    dat.set(89, "70000").write();
    EXPECT_THROW(read_pcboard_dat(), support::RunTimeFailure);
}

TEST_F(SystemFilesTest, LongLineCountsAsTwoInTheNumbering) {
    PcbDat dat;
    dat.set(3, std::string(300, 'x')).write();
    read_pcboard_dat();
    // Line 3's tail is line 4, so every later line comes one early.
    EXPECT_EQ(pcb_dat.users_path, "L28");
    EXPECT_EQ(pcb_dat.caller_log_path, "L29");
}

TEST_F(SystemFilesTest, NetworkNodeNamesItsCallerLogAndCapture) {
    PcbDat dat;
    dat.set(30, "C:\\PCB\\CALLER").set(90, "-1").set(91, "3").write();
    read_pcboard_dat();
    EXPECT_EQ(pcb_dat.caller_log_path, "C:\\PCB\\CALLER3");
    dat.set(30, "").write();
    read_pcboard_dat();
    EXPECT_EQ(pcb_dat.caller_log_path, "");  // no log, on a network too
    dat.set(30, "C:\\PCB\\CALLER  ").set(91, "3 ").write();  // blanks at the lines' ends
    read_pcboard_dat();
    EXPECT_EQ(pcb_dat.caller_log_path, "C:\\PCB\\CALLER3");
    dat.set(91, "3");
    dat.set(30, "C:\\PCB\\CALLER").write();
    read_pcboard_dat();

    set_u8(user_record.bytes, users::work_byte394, 7);
    make_work_names();
    EXPECT_EQ(work_names.work_number, "7");
    EXPECT_EQ(work_names.scratch_name, "7.ZIP");
    EXPECT_EQ(work_names.mail_name, "7.ZIP");
    EXPECT_EQ(work_names.result_file, "\\$DOOR.RES");
    EXPECT_EQ(work_names.capture_file, "DEBUG3.OUT");

    // Set directly, past the trimming done while reading, to show that make_work_names trims the
    // node number itself.
    pcb_dat.node_number = "3  ";  // as a node line with trailing blanks reads
    make_work_names();
    EXPECT_EQ(work_names.capture_file, "DEBUG3.OUT");

    setenv("CAPFILE", "/tmp/capture.out", 1);
    make_work_names();
    EXPECT_EQ(work_names.capture_file, "/tmp/capture.out");
    // A long path must come through whole, without being cut to the length of a DOS file name.
    const std::string deep = "/var/log/bbs-doors/tavlorin-debug-captures/node1-capture.out";
    setenv("CAPFILE", deep.c_str(), 1);
    make_work_names();
    EXPECT_EQ(work_names.capture_file, deep);
    // A variable that is set but empty counts as not set. With the network off the node number is
    // left out too, although node_number still holds a 3.
    setenv("CAPFILE", "", 1);
    pcb_dat.network = false;
    make_work_names();
    EXPECT_EQ(work_names.capture_file, "DEBUG.OUT");
    unsetenv("CAPFILE");
}

// ---- $DOOR.CMD ----

TEST_F(SystemFilesTest, DoorCmdHandsBackCommandsOnce) {
    // Just the first line becomes type-ahead, replacing what was there. The file is deleted once
    // read, so the same commands can't run again at the next start.
    write_file("$DOOR.CMD", "R;A;NS\r\nsecond line\r\n");
    terminal::type_ahead = "old";
    read_door_cmd();
    EXPECT_EQ(terminal::type_ahead, "R;A;NS");
    EXPECT_NE(access("$DOOR.CMD", F_OK), 0);

    // A missing file also clears type_ahead, so commands from the earlier read don't stay behind.
    read_door_cmd();  // absent
    EXPECT_EQ(terminal::type_ahead, "");

    // An empty file gives empty type-ahead, not the end-of-file character, and is deleted like a
    // full one.
    write_file("$DOOR.CMD", "");
    read_door_cmd();
    EXPECT_EQ(terminal::type_ahead, "");
    EXPECT_NE(access("$DOOR.CMD", F_OK), 0);
}

}  // namespace
