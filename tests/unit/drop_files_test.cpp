// DOOR32.SYS and DOOR.SYS as the BBSes of today write them, and what the
// door makes of them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "app/startup.h"
#include "lifecycle/drop_files.h"
#include "lifecycle/records.h"
#include "lifecycle/startup.h"
#include "lifecycle/system_files.h"
#include "lifecycle/time_limits.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "support/format.h"
#include "terminal/colours.h"
#include "test_support.h"

namespace {

using lifecycle::DropKind;
using lifecycle::DropLine;
using lifecycle::DropParse;
using lifecycle::parse_drop_file;

// The directory is a string the build defines, so the tests find the sample files whatever the
// working directory is.
std::string fixture(const std::string& name) {
    return test_support::read_file(std::string(TAVLORIN_DROP_FIXTURES) + "/" + name);
}

// One sample file and the values the parser must draw from it. The descriptor counts only in rows
// for a serial or telnet line; in the others it is not compared.
struct SystemCase {
    const char* file;
    DropKind kind;
    DropLine line;
    int32_t descriptor;
    const char* name;  // what other callers see
    int32_t security;
    int32_t minutes_left;
    bool ansi;
    int32_t node;
    int32_t page_length;
};

class EachSystem : public ::testing::TestWithParam<SystemCase> {};

// The parser gets the path as well as the text, since both take part in telling the two formats
// apart: a name it does not know leaves the choice to the content, and content of the other format
// overrides a known name.
TEST_P(EachSystem, ReadsTheCallerAsTheSystemWroteIt) {
    const SystemCase& c = GetParam();
    const std::string text = fixture(c.file);
    ASSERT_FALSE(text.empty()) << c.file;
    const DropParse parsed = parse_drop_file(c.file, text);
    ASSERT_TRUE(parsed.ok) << c.file << " line " << parsed.bad_line << ": " << parsed.problem;
    const lifecycle::DropValues& v = parsed.values;
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.line, c.line);
    if (c.line == DropLine::serial || c.line == DropLine::telnet) {
        EXPECT_EQ(v.descriptor, c.descriptor);
    }
    EXPECT_EQ(v.name, c.name);
    EXPECT_EQ(v.security, c.security);
    EXPECT_EQ(v.minutes_left, c.minutes_left);
    EXPECT_EQ(v.ansi, c.ansi);
    EXPECT_EQ(v.node, c.node);
    EXPECT_EQ(v.page_length, c.page_length);
}

constexpr auto D32 = DropKind::door32_sys;
constexpr auto DSYS = DropKind::door_sys;

// The figures are those the parser hands on, not corrected ones. The two WWIV files show it: one
// gives 59 minutes, the other 3540, which is 59 times 60, and the parser leaves it at that.
const SystemCase kSystems[] = {
    {"synchronet/DOOR32.SYS", D32, DropLine::telnet, 7, "Nightowl", 50, 59, true, 3, 24},
    {"synchronet/DOOR.SYS", DSYS, DropLine::stdio, -1, "Nightowl", 50, 59, true, 3, 24},
    // Trailing blanks after the names are no part of them.
    {"mystic/DOOR32.SYS", D32, DropLine::telnet, 1, "g00r00", 255, 58, true, 1, 24},
    {"mystic/DOOR.SYS", DSYS, DropLine::stdio, -1, "g00r00", 255, 58, true, 1, 25},
    {"enigma/DOOR.SYS", DSYS, DropLine::stdio, -1, "nightowl", 30, 256, true, 2, 25},
    // Named otherwise: read by its content.
    {"enigma/door32_bivrost.sys", D32, DropLine::telnet, 6, "nightowl", 30, 546, true, 2, 24},
    // LF only; comm type 0 (WWIV on Linux) and seconds where minutes belong.
    {"wwiv/door32.sys", D32, DropLine::local, -1, "NIGHTOWL", 50, 3540, true, 1, 24},
    // "COM1" without its colon.
    {"wwiv/door.sys", DSYS, DropLine::stdio, -1, "NIGHTOWL", 50, 59, true, 1, 24},
    // LF only, the last line without its end.
    {"talisman/door32.sys", D32, DropLine::telnet, 5, "Nightowl", 20, 45, true, 1, 24},
    // The original 31 lines: no handle, so the real name.
    {"talisman/door.sys", DSYS, DropLine::stdio, -1, "Marta Lindqvist", 20, 45, true, 1, 24},
    {"icyboard/door32.sys", D32, DropLine::local, -1, "Nightowl", 20, 999, true, 1, 24},
    // One line short before line 5: the later lines are found all the same.
    {"icyboard/DOOR.SYS", DSYS, DropLine::stdio, -1, "Nightowl", 20, 999, true, 1, 23},
    // Some versions write that DOOR.SYS under the name DOOR32.SYS.
    {"icyboard/older/DOOR32.SYS", DSYS, DropLine::stdio, -1, "Nightowl", 20, 999, true, 1, 23},
};

// GoogleTest takes only letters, digits and underscores in a parameter name, so the rest is
// dropped: "mystic/DOOR.SYS" becomes "mysticDOORSYS". A new row's path must still differ from the
// others after this, as names must be unique.
std::string case_name(const testing::TestParamInfo<SystemCase>& info) {
    std::string name;
    for (const char* p = info.param.file; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
    return name;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EachSystem, testing::ValuesIn(kSystems), case_name);

// Pairs a complete file with the one that is a line short near its start. Both must put each
// figure in its own field, so a slip of one line in the short file would show up at once.
TEST(DropFileValues, DoorSysCarriesTheCallersFiguresByLineNumber) {
    for (const char* file : {"synchronet/DOOR.SYS", "icyboard/DOOR.SYS"}) {
        SCOPED_TRACE(file);
        const DropParse parsed = parse_drop_file(file, fixture(file));
        ASSERT_TRUE(parsed.ok);
        const lifecycle::DropValues& v = parsed.values;
        // Picks the expected figure in the checks below: the first of each pair is for the file
        // that is a line short.
        const bool icy = std::string(file).starts_with("icy");
        EXPECT_EQ(v.city, icy ? "Uppsala" : "Uppsala, Sweden");
        EXPECT_EQ(v.home_phone, "555-0101");
        EXPECT_EQ(v.data_phone, "555-0102");
        EXPECT_EQ(v.times_on, icy ? 5 : 212);
        // Dates come out as year, month and day with two digits each, so 261219 is 19 December
        // 2026.
        EXPECT_EQ(v.last_date_on, icy ? "201220" : "261219");
        EXPECT_EQ(v.expire_date, icy ? "990101" : "271231");
        EXPECT_EQ(v.record_no, icy ? 2 : 14);
        EXPECT_EQ(v.uploads, icy ? 4 : 3);
        EXPECT_EQ(v.downloads, icy ? 7 : 41);
        EXPECT_EQ(v.today_kbytes, icy ? 96 : 120);
        EXPECT_EQ(v.daily_kbytes_limit, icy ? 999999 : 10240);
        EXPECT_EQ(v.sysop_name, icy ? "Sysop" : "Rob Sysop");
        EXPECT_EQ(v.kbytes_up, icy ? 300 : 1536);
        EXPECT_EQ(v.kbytes_down, icy ? 700 : 20480);
        EXPECT_FALSE(v.expert);
    }
    const DropParse mystic = parse_drop_file("DOOR.SYS", fixture("mystic/DOOR.SYS"));
    EXPECT_TRUE(mystic.values.expert);
    EXPECT_EQ(mystic.values.last_date_on, "261218");  // MM-DD-YY
    EXPECT_EQ(mystic.values.expire_date, "000000");
}

// The line counts from 1 and is the one the parser must blame.
struct BadCase {
    const char* name;
    std::string text;
    uint16_t line;
};

TEST(DropFileFaults, NameTheLineAtFault) {
    const std::string door32 = "2\r\n7\r\n38400\r\nBBS\r\n1\r\nReal\r\nHandle\r\n20\r\n30\r\n1\r\n1\r\n";
    const BadCase cases[] = {
        {"DOOR32.SYS", "", 1},
        {"DOOR32.SYS", "2\r\n7\r\n38400\r\n", 4},
        {"DOOR32.SYS", "3" + door32.substr(1), 1},
        {"DOOR32.SYS", "2\r\nsock\r\n" + door32.substr(5), 2},
        {"door32.sys", "2\r\n-1\r\n" + door32.substr(5), 2},  // ENiGMA before bivrost!
        {"DOOR32.SYS", door32.substr(0, door32.find("20\r\n")) + "lots\r\n30\r\n1\r\n1\r\n", 8},
        {"DOOR.SYS", "COM1:\r\n38400\r\n8\r\n1\r\n", 5},
        {"DOOR.SYS", "SERIAL\r\n" + std::string(30, '\n'), 1},
        {"node1.drp", "Hello\r\nthere\r\n", 1},
        {"node1.drp", "2\r\n7\r\n", 1},  // too short to be taken for DOOR32.SYS
    };
    for (const BadCase& c : cases) {
        // The first 20 characters are enough to tell the cases apart in a failure message.
        SCOPED_TRACE(std::string(c.name) + ": " + c.text.substr(0, 20));
        const DropParse parsed = parse_drop_file(c.name, c.text);
        EXPECT_FALSE(parsed.ok);
        EXPECT_EQ(parsed.bad_line, c.line) << parsed.problem;
        EXPECT_FALSE(parsed.problem.empty());
    }
}

TEST(DropFileKinds, ContentDecidesForOtherNames) {
    // Four lines with values and 48 empty ones make the 52 lines of the long DOOR.SYS. COM0: marks
    // a local caller, and the fourth line is the node.
    std::string door_sys = "COM0:\n0\n8\n4\n";
    for (int i = 5; i <= 52; ++i) door_sys += "\n";
    const DropParse local = parse_drop_file("/bbs/node4/drop.txt", door_sys);
    ASSERT_TRUE(local.ok) << local.problem;
    EXPECT_EQ(local.values.kind, DropKind::door_sys);
    EXPECT_EQ(local.values.line, DropLine::local);
    EXPECT_EQ(local.values.node, 4);
    // Without the colon a line is no COM port to an unnamed file.
    EXPECT_FALSE(parse_drop_file("drop.txt", "COM1\n" + door_sys.substr(6)).ok);
}

// ---- What the door takes from the file ----

class DropFileRun : public ::testing::Test {
protected:
    // Made anew for each test and kept until after TearDown; the drop file is written here and the
    // error log is read back from here.
    test_support::ScratchDir dir{true};
    // The environment names a board and a sysop for all tests, so that they can show which value
    // wins when the drop file has one of its own.
    void SetUp() override {
        setenv("TAVLORIN_HEADLESS", "1", 1);
        setenv("TAVLORIN_BOARD", "Night Owl BBS", 1);
        setenv("TAVLORIN_SYSOP", "Env Sysop", 1);
        // A fixed time keeps the minutes left from depending on how long a test takes to get to
        // its checks.
        platform::use_fake_clock({2026, 12, 22, 10, 0, 0, 0});
        // A fatal end then arrives as a ProgramEnd exception that a test can catch, where it would
        // otherwise end the whole test program.
        platform::end_program_throws(true);
    }
    // The clock, the throwing end and the environment belong to the process, so they are put back
    // for the tests that follow.
    void TearDown() override {
        platform::end_program_throws(false);
        platform::use_real_clock();
        unsetenv("TAVLORIN_BOARD");
        unsetenv("TAVLORIN_SYSOP");
    }
    // Writes the file and goes through start-up with -D and its path, followed by any further
    // words. Reading the file is a separate step: a test first sets run.local_mode and then calls
    // read_drop_file, so it can still change the mode or the file in between.
    void start(const std::string& file, const std::string& content, std::vector<std::string> more = {}) {
        test_support::write_file(dir.file(file), content);
        std::vector<std::string> words{"-D", dir.file(file)};
        words.insert(words.end(), more.begin(), more.end());
        app::start_sequence(words);
    }
};

TEST_F(DropFileRun, FillsTheRecordsTheScreensRead) {
    start("DOOR.SYS", fixture("synchronet/DOOR.SYS"), {"-", "DOOR"});
    // Has to be settled before read_drop_file, which goes by it: false leaves the caller on the
    // line, true keeps the caller at the console whatever the file says.
    support::run.local_mode = false;
    lifecycle::read_drop_file();
    using namespace lifecycle;
    using namespace support;
    const auto& u = user_record.bytes;
    // A text field has a fixed width and comes back with its trailing blanks, so they are taken
    // off before comparing.
    EXPECT_EQ(support::trimmed_right(get_text(u, users::name)), "Nightowl");
    EXPECT_EQ(support::trimmed_right(get_text(u, users::city)), "Uppsala, Sweden");
    EXPECT_EQ(get_u8(u, users::security), 50);
    EXPECT_EQ(get_u16(u, users::times_on), 212);
    EXPECT_EQ(get_u8(u, users::page_length), 24);
    EXPECT_EQ(get_text(u, users::last_date_on), "261219");
    // The file counts in kilobytes and the record in bytes: a limit of 120 becomes 122880.
    EXPECT_EQ(support::mbf_whole(get_mbf(u, users::daily_bytes)), 120 * 1024);
    EXPECT_EQ(support::mbf_whole(get_mbf(u, users::download_bytes)), 20480 * 1024);
    EXPECT_EQ(support::mbf_whole(get_mbf(u, users::upload_bytes)), 1536 * 1024);
    EXPECT_EQ(get_i16(pcb_sys.bytes, pcbsys::time_limit), 59);
    // The caller's name is held in capitals, while the user record above keeps the spelling of the
    // file. With no blank in the handle, the first name is all of it.
    EXPECT_EQ(caller.caller_name, "NIGHTOWL");
    EXPECT_EQ(caller.first_name, "NIGHTOWL");
    EXPECT_FALSE(caller.local_connect);
    EXPECT_TRUE(terminal::graphics_on);
    // The file's own sysop name wins over "Env Sysop" from the environment; the board name is the
    // one from the environment.
    EXPECT_EQ(pcb_dat.sysop_name, "Rob Sysop");
    EXPECT_EQ(pcb_dat.board_name, "Night Owl BBS");
    EXPECT_EQ(pcb_dat.node_number, "3");
    // This file gives a standard input and output line, so there is no descriptor to take over and
    // line_fd stays at -1.
    EXPECT_TRUE(run.use_fossil);
    EXPECT_EQ(run.line_fd, -1);
    EXPECT_EQ(time_left(), 59);
}

// Nodes share the door's directory: each node's debug capture is its own,
// and a file without a node keeps the single name.
TEST_F(DropFileRun, TheNodeNamesTheDebugCapture) {
    const std::string with_node = fixture("synchronet/DOOR.SYS");
    std::string without_node = with_node;
    const std::size_t node_line = without_node.find("\n3\r");  // node 3 on line 4
    // Without this stop, npos + 1 would wrap to 0 and the replacement would overwrite the first
    // byte of the file.
    ASSERT_NE(node_line, std::string::npos);
    // One past the match is the digit itself, so the line ends stay as they are. Node 0 counts as
    // no node, which also leaves the network flag off.
    without_node.replace(node_line + 1, 1, "0");
    for (const auto& [content, capture, network] :
         {std::tuple{with_node, "DEBUG3.OUT", true}, std::tuple{without_node, "DEBUG.OUT", false}}) {
        start("DOOR.SYS", content, {"-", "DOOR"});
        support::run.local_mode = false;
        lifecycle::read_drop_file();
        // Comes after read_drop_file, because the capture name is built from the node that call
        // has just stored.
        lifecycle::make_work_names();
        EXPECT_EQ(support::pcb_dat.network, network);
        EXPECT_EQ(support::work_names.capture_file, capture);
    }
}

// The logon minute the door notes itself is on the call's own clock: the
// system clock a few milliseconds on (set by NTP as the minute turns) must
// not put the logon a minute after the call's time, a call of a whole day.
TEST_F(DropFileRun, TheLogonMinuteIsTheCallsOwn) {
    start("DOOR.SYS", fixture("synchronet/DOOR.SYS"), {"-", "DOOR"});
    support::run.local_mode = false;
    // Replaces the time from SetUp with one at the very end of a minute. The call clock must start
    // before the step and the file be read after it, or both would fall in the same minute and
    // nothing would be tested.
    platform::use_fake_clock({2026, 12, 22, 10, 0, 59, 99});
    platform::start_call_clock();
    platform::step_fake_clock(20);
    lifecycle::read_drop_file();
    // The file grants 59 minutes, and not one may be lost to the step.
    EXPECT_EQ(lifecycle::time_left(), 59);
}

TEST_F(DropFileRun, Door32NamesTheLineAndTheSysopComesFromTheEnvironment) {
    // Descriptors the BBS left open for the door.
    const int socket_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    // Two descriptors, so that the second run cannot pass with the number left over from the
    // first. They must really be open, since read_drop_file ends the program over a number that is
    // not.
    const int serial_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(socket_fd, 0);
    ASSERT_GE(serial_fd, 0);
    std::string text = fixture("synchronet/DOOR32.SYS");
    // The sample names descriptor 7, which need not be open here; only the digit after the line
    // feed is exchanged for the real number.
    text.replace(text.find("\n7\r") + 1, 1, std::to_string(socket_fd));
    start("door32.sys", text);
    support::run.local_mode = false;
    lifecycle::read_drop_file();
    EXPECT_EQ(support::run.line_fd, socket_fd);
    EXPECT_TRUE(support::run.use_fossil);
    EXPECT_EQ(support::pcb_dat.sysop_name, "Env Sysop");
    // A caller on a line gets port 1, where a local one gets 0.
    EXPECT_EQ(support::pcb_dat.com_port, 1);

    // Type 1 on the first line is a serial line. The seventh line, the handle, is empty, and the 0
    // on the tenth turns graphics off; the checks below rest on these three.
    start("DOOR32.SYS", "1\n" + std::to_string(serial_fd) + "\n9600\nX\n1\nReal Name\n\n20\n30\n0\n1\n");
    support::run.local_mode = false;
    lifecycle::read_drop_file();
    EXPECT_FALSE(support::run.use_fossil);  // the UART back end on the given descriptor
    EXPECT_EQ(support::run.line_fd, serial_fd);
    close(socket_fd);
    close(serial_fd);
    EXPECT_EQ(support::caller.caller_name, "REAL NAME");  // no handle: the real name
    EXPECT_FALSE(terminal::graphics_on);
}

// The file names a telnet line on descriptor 7, which this test never opens. The local mode must
// win, with no fatal end over that descriptor.
TEST_F(DropFileRun, LocalOnTheCommandLineKeepsTheCallerAtTheConsole) {
    start("DOOR32.SYS", fixture("synchronet/DOOR32.SYS"), {"DOOR", "LOCAL"});
    support::run.local_mode = true;
    lifecycle::read_drop_file();
    EXPECT_TRUE(support::caller.local_connect);
    EXPECT_EQ(support::run.mode_letter, 'K');
    EXPECT_EQ(support::pcb_dat.com_port, 0);
}

TEST_F(DropFileRun, ABadFileEndsThroughTheFatalPathNamingFileAndLine) {
    struct Case {
        const char* file;
        std::string content;  // empty: no such file
        const char* message;
    };
    const Case cases[] = {
        {"DOOR32.SYS", "2\n7\n", " line 3: missing"},
        // Descriptor 250 is not open in this process.
        {"DOOR32.SYS", "2\n250\n9600\nX\n1\nReal\nHandle\n20\n30\n1\n1\n", " line 2: no open descriptor"},
        {"gone.sys", "", " can't be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        start(c.file, c.content);
        // start() has written an empty file by now, so taking it away here lets it vanish between
        // start-up and reading.
        if (c.content.empty()) std::filesystem::remove(dir.file(c.file));
        support::run.local_mode = false;
        try {
            lifecycle::read_drop_file();
            // Reached only if read_drop_file returns, which for these files it must not do.
            FAIL() << "no fatal end";
        } catch (const platform::ProgramEnd& end) {
            EXPECT_EQ(end.code, 99);
        }
        // The path and the message are looked for as one string, so an entry from another case
        // cannot pass for this one.
        const std::string log = test_support::read_file(dir.file("$door.err"));
        EXPECT_NE(log.find(dir.file(c.file) + c.message), std::string::npos) << log;
    }
}

}  // namespace
