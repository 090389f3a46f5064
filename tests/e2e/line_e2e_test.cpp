// The door with a real caller on its line: a pseudo-terminal through COMDEV
// (the UART back end) and a TCP socket through COMFD with telnet (the FOSSIL
// back end). The caller goes through the screens, hangs up, runs out of
// time, aborts a listing, or the node is ended under it. Every wait is
// bounded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "caller_line.h"
#include "fixture_board.h"
#include "harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The door's end in raw mode before the door opens it, so that an early XOFF
// reaches the door instead of the tty layer. Returns the descriptor to close
// once the door has started.
int raw_slave(const std::string& device) {
    int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    tcgetattr(fd, &settings);
    cfmakeraw(&settings);
    tcsetattr(fd, TCSANOW, &settings);
    return fd;
}

// A remote caller on COM1 of the fixture board.
BoardPlan remote_plan(bool uart) {
    BoardPlan plan;
    plan.dat.com_port = "COM1";
    plan.caller.connect_text = "2400";
    plan.caller.conference = 9;  // replaced by the caller's own on a normal return
    plan.users[1].last_conference = 4;
    plan.port_file_line = uart ? "HAYES" : "FOSSIL";
    return plan;
}

const std::string kCredit = "Tavlorin 3.0";

TEST(LineE2E, UartCallerWhoStaysToTheEndIsHandedBack) {
    Board board;
    BoardPlan plan = remote_plan(true);
    make_board(board, plan);
    Caller caller;
    std::string device = open_pty(caller.fd);
    ASSERT_FALSE(device.empty());
    Launch launch = board_launch(board, {kPortFile, kSystemDir, "DOOR"});
    launch.env.push_back({"COMDEV", device});
    Headless door;
    ASSERT_TRUE(start_headless(door, launch));
    EXPECT_TRUE(caller.hear(kCredit)) << caller.heard;
    Outcome end = wait_headless(door, 20s);
    ASSERT_FALSE(end.timed_out);
    EXPECT_EQ(end.exit_code, 0) << end.out << end.err;
    Bytes sys = read_bytes(board.file("PCBOARD.SYS"));
    ASSERT_EQ(sys.size(), kPcbSysSize);
    EXPECT_EQ(get_u8(sys, sys_field::conference), 4);
    EXPECT_EQ(get_text(sys, sys_field::user_name).substr(0, 15), "MARTA LINDQVIST");
    EXPECT_FALSE(std::filesystem::exists(board.file("CALLER")) &&
                 read_bytes(board.file("CALLER")).size() > 0)
        << "no log lines on a normal return";
}

// A BBS on a serial line that is its own terminal (a getty's line) names that
// very line: the sysop's screen is not drawn on it, and the line comes back
// with the modes it had, not those the screen had set while it started.
TEST(LineE2E, UartOnTheDoorsOwnTerminalGetsItsModesBack) {
    Board board;
    make_board(board, remote_plan(true));
    Launch launch = board_launch(board, {kPortFile, kSystemDir, "DOOR"});
    launch.env.push_back({"COMDEV", "/dev/tty"});
    launch.words.insert(launch.words.begin(),
                        {"-c", "stty -g > modes.before; \"$0\" \"$@\"; code=$?; stty -g > modes.after; exit $code",
                         program_path()});
    launch.program = "/bin/sh";
    SysopTerminal term;
    std::string why;
    ASSERT_TRUE(start_terminal(term, launch, &why)) << why;
    ASSERT_EQ(wait_for_exit(term, 20s), 0) << screen(term);
    EXPECT_NE(screen(term).find(kCredit), std::string::npos) << screen(term);
    const Bytes before = read_bytes(board.own("modes.before"));
    EXPECT_FALSE(before.empty());
    const Bytes after = read_bytes(board.own("modes.after"));
    EXPECT_EQ(std::string(after.begin(), after.end()), std::string(before.begin(), before.end()));
}

TEST(LineE2E, XoffHoldsTheDoorsOutputUntilTheNextByte) {
    Board board;
    make_board(board, remote_plan(true));
    Caller caller;
    std::string device = open_pty(caller.fd);
    ASSERT_FALSE(device.empty());
    int slave = raw_slave(device);
    EXPECT_TRUE(caller.send("\x13"));  // before the door sends anything
    Launch launch = board_launch(board, {kPortFile, kSystemDir, "DOOR"});
    launch.env.push_back({"COMDEV", device});
    Headless door;
    ASSERT_TRUE(start_headless(door, launch));
    std::this_thread::sleep_for(200ms);  // the door has the line open
    close(slave);
    EXPECT_FALSE(caller.hear(kCredit, 1500ms)) << "output went out while held: " << caller.heard;
    EXPECT_TRUE(caller.send("\x11"));
    EXPECT_TRUE(caller.hear(kCredit)) << caller.heard;
    Outcome end = wait_headless(door, 20s);
    EXPECT_EQ(end.exit_code, 0) << end.out << end.err;
}

TEST(LineE2E, SigtermWhileTheDoorWaitsEndsItInOrder) {
    Board board;
    make_board(board, remote_plan(true));
    Caller caller;
    std::string device = open_pty(caller.fd);
    ASSERT_FALSE(device.empty());
    int slave = raw_slave(device);
    EXPECT_TRUE(caller.send("\x13"));  // the door waits for its output to drain
    Launch launch = board_launch(board, {kPortFile, kSystemDir, "DOOR"});
    launch.env.push_back({"COMDEV", device});
    Headless door;
    ASSERT_TRUE(start_headless(door, launch));
    std::this_thread::sleep_for(200ms);  // the door has the line open
    close(slave);
    EXPECT_FALSE(caller.hear(kCredit, 1000ms));
    ASSERT_EQ(kill(static_cast<pid_t>(door.pid), SIGTERM), 0);
    Outcome end = wait_headless(door, 20s);
    ASSERT_FALSE(end.timed_out);
    EXPECT_EQ(end.exit_code, 0) << end.out << end.err;
    EXPECT_EQ(read_bytes(board.file("PCBOARD.SYS")).size(), kPcbSysSize);
}

TEST(LineE2E, CallerWhoHangsUpWhileOutputIsHeldEndsTheWait) {
    Board board;
    make_board(board, remote_plan(true));
    Caller caller;
    std::string device = open_pty(caller.fd);
    ASSERT_FALSE(device.empty());
    int slave = raw_slave(device);
    EXPECT_TRUE(caller.send("\x13"));
    Launch launch = board_launch(board, {kPortFile, kSystemDir, "DOOR"});
    launch.env.push_back({"COMDEV", device});
    Headless door;
    ASSERT_TRUE(start_headless(door, launch));
    std::this_thread::sleep_for(200ms);
    close(slave);
    EXPECT_FALSE(caller.hear(kCredit, 1000ms));
    caller.hang_up();  // the door waits for its held output: the hang-up ends that
    Outcome end = wait_headless(door, 20s);
    ASSERT_FALSE(end.timed_out);
    EXPECT_EQ(end.exit_code, 0) << end.out << end.err;
    EXPECT_EQ(read_bytes(board.file("PCBOARD.SYS")).size(), kPcbSysSize);
}

TEST(LineE2E, TelnetSocketThroughComfd) {
    Board board;
    make_board(board, remote_plan(false));
    Caller caller;
    int door_fd = open_tcp(caller.fd);
    ASSERT_GE(door_fd, 0);
    int flags = fcntl(door_fd, F_GETFD);
    fcntl(door_fd, F_SETFD, flags & ~FD_CLOEXEC);
    Launch launch = board_launch(board, {kPortFile, kSystemDir, "DOOR"});
    launch.env.push_back({"COMFD", std::to_string(door_fd)});
    // Telnet the BBS negotiated, arriving while the door starts: none of it
    // may upset the door.
    EXPECT_TRUE(caller.send(std::string("\xFF\xFB\x01\xFF\xFA\x18\x00xterm\xFF\xF0\xFF\xFF", 17)));
    Headless door;
    ASSERT_TRUE(start_headless(door, launch));
    close(door_fd);
    EXPECT_TRUE(caller.hear(kCredit)) << caller.heard;
    Outcome end = wait_headless(door, 20s);
    EXPECT_EQ(end.exit_code, 0) << end.out << end.err;
    Bytes sys = read_bytes(board.file("PCBOARD.SYS"));
    EXPECT_EQ(get_u8(sys, sys_field::conference), 4);
}

// ---- A caller going through the screens ----

std::string kind_name(const testing::TestParamInfo<LineKind>& info) {
    return line_name(info.param);
}

// Mode '-' as the third word: time limit and carrier messages enforced.
const std::vector<std::string> kDoorWords = {kPortFile, kSystemDir, "-", "DOOR"};

const std::string kAnyKey = "Press any key to continue...";
const std::string kAddQuestion = "Add an oneliner? [N/y] ";
const std::string kLegend = "Use these codes for color:";
const std::string kEditorPrompt = std::string("\xC4\xAF> ", 4);

BoardPlan screens_plan(LineKind kind) {
    BoardPlan plan = remote_plan(kind == LineKind::uart);
    plan.cnf.last_callers = plan.cnf.oneliners = plan.cnf.statistics = plan.cnf.operator_banner = true;
    return plan;
}

const std::string kLogoffScreen = "Thanks for calling, come back soon";

// The last-callers list and the wall as another caller left them, and the
// BBS's logoff screen (PCBOARD.DAT names C:\PCB\GEN\LOGOFF).
void write_lists(const Board& board) {
    std::filesystem::create_directories(board.file("GEN"));
    write_lines(board.file("GEN") / "LOGOFF", {kLogoffScreen});
    write_lines(board.own("lastcall.dat"),
                {"@CLS@", "title", "title", " ",
                 " @X03 21-11-94@X0B 23:12       @X0FPAULO FERREIRA           @X0B Porto, Portugal          @X03 33600"});
    std::vector<std::string> wall(48);
    wall.push_back("An older line");
    wall.push_back("The newest line");
    write_lines(board.own("oneliners.dat"), wall);
}

std::string log_text(const std::vector<std::string>& entries) {
    std::string text;
    for (const auto& e : entries) text += e + "\n";
    return text;
}

// What a logged-off caller leaves behind: the logoff lines in the caller
// log (whole entries), PCBOARD.SYS blanked, the shared files untouched.
struct BeforeRun {
    Bytes pcboard_sys, users, oneliners, last_callers;
};

BeforeRun note_files(const Board& board) {
    return {read_bytes(board.file("PCBOARD.SYS")), read_bytes(board.file("USERS")),
            read_bytes(board.own("oneliners.dat")), read_bytes(board.own("lastcall.dat"))};
}

void expect_logged_off(const Board& board, const BeforeRun& before, const std::vector<std::string>& first_lines) {
    auto entries = caller_log_entries(board.file("CALLER"));
    const Bytes log = read_bytes(board.file("CALLER"));
    ASSERT_TRUE(entries.has_value()) << "caller log not made of 64-byte entries:\n"
                                     << std::string(log.begin(), log.end());
    std::vector<std::string> order = first_lines;
    order.insert(order.end(), {"      Minutes Used: ", " MARTA LINDQVIST Off Abnormally", std::string(62, '*')});
    EXPECT_TRUE(in_order(log_text(*entries), order)) << log_text(*entries);

    Bytes sys = read_bytes(board.file("PCBOARD.SYS"));
    Bytes expected = blanked_pcboard_sys(before.pcboard_sys);
    ASSERT_EQ(sys.size(), expected.size());
    for (std::size_t i = 0; i < sys.size(); ++i) EXPECT_EQ(int{sys[i]}, int{expected[i]}) << "PCBOARD.SYS byte " << i;

    Bytes users = read_bytes(board.file("USERS"));
    ASSERT_EQ(users.size(), before.users.size());
    // Only the caller's own record (number 2) is written back.
    EXPECT_TRUE(std::equal(users.begin(), users.begin() + kUserRecordSize, before.users.begin()));
    EXPECT_TRUE(std::equal(users.begin() + 2 * kUserRecordSize, users.end(),
                           before.users.begin() + 2 * kUserRecordSize));
    EXPECT_EQ(read_bytes(board.own("oneliners.dat")), before.oneliners) << "nothing stored on the wall";
    EXPECT_EQ(read_bytes(board.own("lastcall.dat")), before.last_callers);
    EXPECT_FALSE(std::filesystem::exists(board.own("$door.err")));
}

class LineScreensE2E : public testing::TestWithParam<LineKind> {};

TEST_P(LineScreensE2E, CallerGoesThroughTheScreensAndIsHandedBack) {
    Board board;
    BoardPlan plan = screens_plan(GetParam());
    make_board(board, plan);
    write_lists(board);
    const BeforeRun before = note_files(board);
    Line line(GetParam());
    Launch launch = board_launch(board, kDoorWords);
    ASSERT_TRUE(connect_line(line, launch));
    Headless door;
    ASSERT_TRUE(start_door(door, line, launch));
    Caller& caller = line.caller;

    ASSERT_TRUE(caller.hear(kAnyKey)) << caller.heard;
    EXPECT_TRUE(in_order(caller.heard, {"L  A  S  T    C  A  L  L  E  R  S", "21-11-94 23:12", "PAULO FERREIRA",
                                        "Porto, Portugal", "33600", kAnyKey}))
        << caller.heard;
    EXPECT_TRUE(caller.send(" "));
    ASSERT_TRUE(caller.hear(kAddQuestion)) << caller.heard;
    EXPECT_TRUE(in_order(caller.heard, {"O   N   E   L   i   N   E   R   S", "\"An older line\"",
                                        "\"The newest line\"", kAddQuestion}))
        << caller.heard;
    EXPECT_TRUE(caller.send("n"));
    ASSERT_TRUE(caller.hear("Unlimited")) << caller.heard;
    EXPECT_TRUE(in_order(caller.heard, {kAddQuestion + "N\r\n", "TATISTICS", "MARTA LINDQVIST", "Uppsala, Sweden",
                                        "Unlimited"}))
        << caller.heard;
    EXPECT_TRUE(caller.send("\r"));
    EXPECT_TRUE(caller.hear(kCredit)) << caller.heard;
    EXPECT_TRUE(in_order(caller.heard, {"Unlimited", "OPERATOR UNAVAILABLE", kCredit})) << caller.heard;

    Outcome end = wait_headless(door, 20s);
    ASSERT_FALSE(end.timed_out);
    EXPECT_EQ(end.exit_code, 0) << end.out << end.err;

    // Handed back: the conference fields from the USERS record, the rest as
    // the BBS wrote it (minutes left are the door's to keep up to date).
    Bytes sys = read_bytes(board.file("PCBOARD.SYS"));
    ASSERT_EQ(sys.size(), kPcbSysSize);
    Bytes expected = before.pcboard_sys;
    put_u8(expected, sys_field::conference, 4);
    put_u16(expected, sys_field::conference_ext, plan.users[1].last_conference_ext);
    put_u16(expected, sys_field::minutes_left, get_u16(sys, sys_field::minutes_left));
    for (std::size_t i = 0; i < sys.size(); ++i) EXPECT_EQ(int{sys[i]}, int{expected[i]}) << "PCBOARD.SYS byte " << i;
    EXPECT_TRUE(read_bytes(board.file("CALLER")).empty()) << "no log lines on a normal return";
    EXPECT_EQ(read_bytes(board.own("oneliners.dat")), before.oneliners);
    EXPECT_EQ(read_bytes(board.own("lastcall.dat")), before.last_callers);
}

TEST_P(LineScreensE2E, CallerWhoHangsUpInTheOnelinerEditorIsLoggedOff) {
    Board board;
    make_board(board, screens_plan(GetParam()));
    write_lists(board);
    const BeforeRun before = note_files(board);
    Line line(GetParam());
    Launch launch = board_launch(board, kDoorWords);
    ASSERT_TRUE(connect_line(line, launch));
    Headless door;
    ASSERT_TRUE(start_door(door, line, launch));
    Caller& caller = line.caller;

    ASSERT_TRUE(caller.hear(kAnyKey)) << caller.heard;
    EXPECT_TRUE(caller.send("x"));
    ASSERT_TRUE(caller.hear(kAddQuestion)) << caller.heard;
    EXPECT_TRUE(caller.send("y"));
    ASSERT_TRUE(caller.hear(kEditorPrompt)) << caller.heard;
    EXPECT_TRUE(in_order(caller.heard, {kAddQuestion + "Y\r\n", kLegend, "|15 WHITE", kEditorPrompt}))
        << caller.heard;
    EXPECT_TRUE(caller.send("Half a |04line"));
    ASSERT_TRUE(caller.hear(kEditorPrompt + "Half a |04line")) << caller.heard;
    caller.hang_up();

    Outcome end = wait_headless(door, 20s);
    ASSERT_FALSE(end.timed_out);
    EXPECT_EQ(end.exit_code, 0) << end.out << end.err;
    expect_logged_off(board, before, {"      Carrier Lost ..."});
}

INSTANTIATE_TEST_SUITE_P(BothBackEnds, LineScreensE2E, testing::Values(LineKind::uart, LineKind::telnet),
                         kind_name);

// ---- Time, termination, ^K, 0xFF ----

TEST(LineE2E, CallerWhoseTimeIsUsedUpIsLetGoWhileTheDoorWaits) {
    BoardPlan plan = screens_plan(LineKind::uart);
    std::time_t t = std::time(nullptr);
    std::tm now{};
    localtime_r(&t, &now);
    plan.caller.logon_minute = static_cast<uint16_t>((now.tm_hour * 60 + now.tm_min + 1440 - 30) % 1440);
    plan.caller.time_limit = 20;  // used up ten minutes ago
    plan.caller.minutes_left = 0;
    // The modem's line speed is the port's: the hang-up needs no time to empty its buffer.
    plan.caller.connect_text = plan.caller.open_rate = "2400";
    Board board;
    make_board(board, plan);
    write_lists(board);
    const BeforeRun before = note_files(board);
    Line line(LineKind::uart);
    Launch launch = board_launch(board, kDoorWords);
    ASSERT_TRUE(connect_line(line, launch));
    Headless door;
    ASSERT_TRUE(start_door(door, line, launch));

    // No key is sent: the first wait lets the caller go, the wall leaves at
    // its first key and the logoff follows.
    EXPECT_TRUE(line.caller.hear("Time Limit Exceeded!")) << line.caller.heard;
    Outcome end = wait_headless(door, 20s);
    ASSERT_FALSE(end.timed_out);
    EXPECT_EQ(end.exit_code, 0) << end.out << end.err;
    EXPECT_TRUE(line.caller.hear_to_the_end());
    EXPECT_TRUE(in_order(line.caller.heard,
                         {kAnyKey, "Time Limit Exceeded!", kAddQuestion, kLogoffScreen, "Minutes Used: "}))
        << line.caller.heard;
    // Thirty minutes before this one, counted inclusively (one more when the
    // minute turned during the run).
    std::size_t at = line.caller.heard.find("Minutes Used: ");
    if (at != std::string::npos) {
        int used = std::atoi(line.caller.heard.c_str() + at + 14);
        EXPECT_TRUE(used == 31 || used == 32) << used;
    }
    EXPECT_EQ(line.caller.heard.find("TATISTICS"), std::string::npos) << "no screen after the wall";
    expect_logged_off(board, before, {"      Time Limit Exceeded!"});
}

TEST(LineE2E, SigtermAtTheAddQuestionLogsTheCallerOffInOrder) {
    Board board;
    make_board(board, screens_plan(LineKind::uart));
    write_lists(board);
    const BeforeRun before = note_files(board);
    Line line(LineKind::uart);
    Launch launch = board_launch(board, kDoorWords);
    ASSERT_TRUE(connect_line(line, launch));
    Headless door;
    ASSERT_TRUE(start_door(door, line, launch));
    ASSERT_TRUE(line.caller.hear(kAnyKey)) << line.caller.heard;
    EXPECT_TRUE(line.caller.send("\r"));
    ASSERT_TRUE(line.caller.hear(kAddQuestion)) << line.caller.heard;

    ASSERT_EQ(kill(static_cast<pid_t>(door.pid), SIGTERM), 0);
    // The caller is still on line and hears the logoff.
    EXPECT_TRUE(line.caller.hear("Minutes Used: ")) << line.caller.heard;
    EXPECT_TRUE(in_order(line.caller.heard, {kAddQuestion, kLogoffScreen, "Minutes Used: "})) << line.caller.heard;
    Outcome end = wait_headless(door, 20s);
    ASSERT_FALSE(end.timed_out);
    EXPECT_EQ(end.exit_code, 0) << end.out << end.err;
    EXPECT_EQ(line.caller.heard.find("TATISTICS"), std::string::npos) << line.caller.heard;
    expect_logged_off(board, before, {"      Carrier Lost ..."});
}

// Whether the process sleeps (state S in /proc): a door in the middle of a
// listing sleeps only while its output waits for room on the line.
bool sleeping(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::size_t end_of_name = text.rfind(')');
    return end_of_name != std::string::npos && end_of_name + 2 < text.size() && text[end_of_name + 2] == 'S';
}

// Waits until the caller's side of the pseudo-terminal is full and the door
// waits for room, at most timeout.
bool output_backed_up(int fd, long door_pid, Duration timeout = 5s) {
    constexpr int kReadBufferFull = 4095;  // the tty layer's read buffer
    auto deadline = Clock::now() + timeout;
    int asleep = 0;
    while (Clock::now() < deadline) {
        int unread = 0;
        ioctl(fd, FIONREAD, &unread);
        asleep = unread >= kReadBufferFull && sleeping(door_pid) ? asleep + 1 : 0;
        if (asleep == 3) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The number of the listing line "Line NNNN" that starts at or after from.
int listing_line_after(const std::string& heard, std::size_t from) {
    std::size_t at = heard.find("Line ", from);
    return at == std::string::npos ? -1 : std::atoi(heard.c_str() + at + 5);
}

TEST(LineE2E, CtrlKDuringALongListingDropsWhatWasQueued) {
    BoardPlan plan = screens_plan(LineKind::uart);
    plan.cnf.last_callers = plan.cnf.oneliners = false;
    plan.cnf.statistics_file = "STATS.TXT";
    Board board;
    make_board(board, plan);
    write_lists(board);
    std::vector<std::string> listing;
    for (int i = 1; i <= 3000; ++i) {
        char text[80];
        std::snprintf(text, sizeof text, "Line %04d of a long statistics listing", i);
        listing.push_back(text);
    }
    write_lines(board.own("STATS.TXT"), listing);
    Line line(LineKind::uart);
    Launch launch = board_launch(board, kDoorWords);
    ASSERT_TRUE(connect_line(line, launch));
    Headless door;
    ASSERT_TRUE(start_door(door, line, launch));

    // The caller reads the start, then stops reading: the door's output
    // backs up into its queue.
    ASSERT_TRUE(line.caller.hear("Line 0010")) << line.caller.heard;
    ASSERT_TRUE(output_backed_up(line.caller.fd, door.pid));
    EXPECT_TRUE(line.caller.send("\x0B"));
    ASSERT_TRUE(line.caller.hear("^K\r\n")) << line.caller.heard.substr(0, 2000);
    const std::size_t notice = line.caller.heard.find("^K\r\n");
    EXPECT_TRUE(line.caller.hear(kCredit));
    // Neither what the door had queued nor the rest of the listing reaches
    // the caller after the abort.
    EXPECT_EQ(listing_line_after(line.caller.heard, notice), -1)
        << line.caller.heard.substr(notice, 400);

    // The aborted output counts as the key the panel waits for: the door
    // goes on by itself and hands the caller back.
    Outcome end = wait_headless(door, 20s);
    ASSERT_FALSE(end.timed_out);
    EXPECT_EQ(end.exit_code, 0) << end.out << end.err;
    EXPECT_EQ(get_u8(read_bytes(board.file("PCBOARD.SYS")), sys_field::conference), 4);
    EXPECT_TRUE(read_bytes(board.file("CALLER")).empty());
}

TEST(LineE2E, CtrlKWhileTheLastCallersListIsQueuedDropsAllOfIt) {
    BoardPlan plan = screens_plan(LineKind::uart);
    plan.cnf.statistics = plan.cnf.operator_banner = false;
    plan.users[1].page_length = 50;  // 44 entries on a page
    Board board;
    make_board(board, plan);
    write_lists(board);
    std::vector<std::string> calls = {"@CLS@", "title", "title", " "};
    for (int i = 1; i <= 100; ++i) calls.push_back(" @X03entry " + std::to_string(i) + " of the last callers");
    write_lines(board.own("lastcall.dat"), calls);

    Line line(LineKind::uart);
    Launch launch = board_launch(board, kDoorWords);
    ASSERT_TRUE(connect_line(line, launch));
    std::string device = ptsname(line.caller.fd);
    int slave = raw_slave(device);
    EXPECT_TRUE(line.caller.send("\x13"));  // held from the first byte: the list waits in the door's queue
    Headless door;
    ASSERT_TRUE(start_door(door, line, launch));
    std::this_thread::sleep_for(200ms);  // the door has the line open
    close(slave);
    EXPECT_FALSE(line.caller.hear("entry", 500ms)) << line.caller.heard;
    EXPECT_TRUE(line.caller.send("\x11\x0B"));  // released and aborted at once

    ASSERT_TRUE(line.caller.hear(kAddQuestion)) << line.caller.heard;
    // The wall's clear screen comes next (and takes the place of the "^K"
    // notice); the aborted output counted as the key the list waited for.
    EXPECT_NE(line.caller.heard.find("O   N   E   L   i   N   E   R   S"), std::string::npos) << line.caller.heard;
    EXPECT_EQ(line.caller.heard.find("L  A  S  T"), std::string::npos) << line.caller.heard;
    EXPECT_EQ(line.caller.heard.find("entry"), std::string::npos) << line.caller.heard;
    EXPECT_EQ(line.caller.heard.find(kAnyKey), std::string::npos) << line.caller.heard;
    EXPECT_TRUE(line.caller.send("n"));
    EXPECT_TRUE(line.caller.hear(kCredit)) << line.caller.heard;
    Outcome end = wait_headless(door, 20s);
    ASSERT_FALSE(end.timed_out);
    EXPECT_EQ(end.exit_code, 0) << end.out << end.err;
}

TEST(LineE2E, TelnetDoublesTheDoorsFfAndUndoublesTheCallers) {
    BoardPlan plan = screens_plan(LineKind::telnet);
    plan.cnf.last_callers = plan.cnf.operator_banner = false;
    plan.cnf.statistics_file = "STATS.TXT";
    Board board;
    make_board(board, plan);
    write_lists(board);
    write_lines(board.own("STATS.TXT"), {"Mark:\xFF:", "End of statistics"});
    Line line(LineKind::telnet);
    Launch launch = board_launch(board, kDoorWords);
    ASSERT_TRUE(connect_line(line, launch));
    Headless door;
    ASSERT_TRUE(start_door(door, line, launch));
    Caller& caller = line.caller;

    ASSERT_TRUE(caller.hear(kAddQuestion)) << caller.heard;
    EXPECT_TRUE(caller.send("y"));
    ASSERT_TRUE(caller.hear(kEditorPrompt)) << caller.heard;
    // A typed 0xFF (IAC IAC) cut between two reads, a command in the middle
    // of the text, and Enter as CR NUL.
    EXPECT_TRUE(caller.send("A\xFF"));
    ASSERT_TRUE(caller.hear(kEditorPrompt + "A")) << caller.heard;
    EXPECT_TRUE(caller.send(std::string("\xFF\xFBx\xFF\xFD\x01" "B\r\0", 9)));
    ASSERT_TRUE(caller.hear("End of statistics")) << caller.heard;
    // 0xFF is no key for the editor; the byte after it is an ordinary one.
    EXPECT_NE(caller.heard.find(kEditorPrompt + "A\xFBxB\r\n"), std::string::npos) << caller.heard;
    EXPECT_NE(caller.heard.find("Mark:\xFF\xFF:\r\n"), std::string::npos) << caller.heard;
    EXPECT_FALSE(caller.hear(kCredit, 300ms)) << "the NUL after CR reached the door as a key";
    EXPECT_TRUE(caller.send("\r\n"));
    EXPECT_TRUE(caller.hear(kCredit)) << caller.heard;

    Outcome end = wait_headless(door, 20s);
    ASSERT_FALSE(end.timed_out);
    EXPECT_EQ(end.exit_code, 0) << end.out << end.err;
    auto wall = read_lines(board.own("oneliners.dat"));
    ASSERT_EQ(wall.size(), 50u);
    EXPECT_EQ(wall[48], "The newest line");
    EXPECT_EQ(wall[49], "A\xFBxB");
}

// ---- What one caller's record can do to the next ----

// A caller whose name and city hold macros, colour codes, an escape
// sequence and a CR LF is recorded by a logon run; the next caller to see the
// list gets that entry as one line of plain text: nothing clears the screen,
// shows the door's directory or the viewer's own name and phone, or reaches
// the terminal raw.
TEST_P(LineScreensE2E, HostileNameAndCityInTheListActOnNoLaterCaller) {
    const std::string name = "@X0C@CLS@$PLAY$@USER@";
    const std::string city = "@HOMEPHONE@\x1b[5m\r\nFORGED";
    std::vector<std::string> recorded;
    {
        BoardPlan plan;  // the hostile caller's logon run, at the new-caller level
        plan.cnf.last_callers = true;
        plan.cnf.new_caller_security = 20;
        plan.users[1].name = name;
        plan.users[1].city = city;
        Board board;
        make_board(board, plan);
        write_lines(board.own("lastcall.dat"), {"@CLS@", "title", "title", " "});
        Outcome run = run_headless(board_launch(board, {kPortFile, kSystemDir}));
        ASSERT_FALSE(run.timed_out);
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        recorded = read_lines(board.own("lastcall.dat"));
    }
    ASSERT_EQ(recorded.size(), 104u) << "the CR LF forged an entry";
    const std::string& entry = recorded[4];
    EXPECT_NE(entry.find("FORGED"), std::string::npos) << entry;
    EXPECT_NE(entry.find("@X0C"), std::string::npos) << "colour codes stay: " << entry;
    EXPECT_EQ(entry.find('\x1b'), std::string::npos) << entry;
    EXPECT_EQ(entry.find('\r'), std::string::npos) << entry;
    for (const char* macro : {"@CLS@", "$PLAY$", "@USER@", "@HOMEPHONE@"})
        EXPECT_EQ(entry.find(macro), std::string::npos) << macro << " in " << entry;

    // The next caller, on a line, without graphics: every byte of the list
    // after its title is plain text.
    BoardPlan plan = screens_plan(GetParam());
    plan.cnf.oneliners = plan.cnf.statistics = plan.cnf.operator_banner = false;
    plan.users[1].home_phone = "555-7731";
    Board board;
    make_board(board, plan);
    write_lines(board.own("lastcall.dat"), recorded);
    Line line(GetParam());
    Launch launch = board_launch(board, kDoorWords);
    ASSERT_TRUE(connect_line(line, launch));
    Headless door;
    ASSERT_TRUE(start_door(door, line, launch));
    Caller& caller = line.caller;
    ASSERT_TRUE(caller.hear(kAnyKey)) << caller.heard;
    EXPECT_TRUE(caller.send(" "));
    EXPECT_TRUE(caller.hear(kCredit)) << caller.heard;
    Outcome end = wait_headless(door, 20s);
    ASSERT_FALSE(end.timed_out);
    EXPECT_EQ(end.exit_code, 0) << end.out << end.err;

    const std::string& heard = caller.heard;
    const std::size_t title = heard.find("L  A  S  T    C  A  L  L  E  R  S");
    const std::size_t key = heard.find(kAnyKey);
    ASSERT_TRUE(title != std::string::npos && key != std::string::npos && title < key) << heard;
    const std::string list = heard.substr(title, key - title);
    for (char c : list) {
        const auto code = static_cast<unsigned char>(c);
        EXPECT_TRUE(code >= 32 || c == '\r' || c == '\n') << "byte " << int{code} << " in " << list;
    }
    EXPECT_EQ(list.find("555-7731"), std::string::npos) << list;
    EXPECT_EQ(list.find("MARTA LINDQVIST"), std::string::npos) << list;
    EXPECT_EQ(list.find(board.root.string()), std::string::npos) << list;
    const std::size_t forged = list.find("FORGED");
    const std::size_t cls = list.find("CLS@");
    ASSERT_TRUE(forged != std::string::npos && cls != std::string::npos && cls < forged) << list;
    EXPECT_EQ(list.substr(cls, forged - cls).find('\n'), std::string::npos) << "the entry is one line: " << list;
}

// ---- Memory ----

// The largest resident size in kilobytes that /usr/bin/time -v reported, or -1.
long max_rss_kbytes(const std::filesystem::path& report) {
    std::ifstream in(report);
    std::string row;
    const std::string label = "Maximum resident set size (kbytes):";
    while (std::getline(in, row)) {
        std::size_t at = row.find(label);
        if (at != std::string::npos) return std::atol(row.c_str() + at + label.size());
    }
    return -1;
}

const std::string kOldEntry = " @X0B 01-02-03@X0F 12:00       A CALLER WHO CAME BEFORE";

// A file of size bytes: one line of NUL bytes (a hole, so it costs no disk),
// or lines of text.
void write_big_file(const std::filesystem::path& path, std::size_t size, bool one_line) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (one_line) {
        out.close();
        std::filesystem::resize_file(path, size);
        return;
    }
    std::string block;
    while (block.size() < (1u << 20)) block += kOldEntry + "\r\n";
    for (std::size_t written = 0; written < size; written += block.size()) out.write(block.data(), block.size());
}

class BigWorkFiles : public testing::TestWithParam<bool> {};

// 100 MB of last-callers list, wall and display files, as one line or as
// many: the door keeps 100 entries and 50 lines and shows a display file line
// by line, so its peak memory stays under 8 MB. The size and the bound do not
// depend on how fast the machine is.
TEST_P(BigWorkFiles, PeakMemoryStaysUnderEightMegabytes) {
    const bool one_line = GetParam();
#ifdef TAVLORIN_SANITIZED_DOOR
    GTEST_SKIP() << "the sanitizers' shadow memory is no measure of the door's";
#endif
    if (!std::filesystem::exists("/usr/bin/time")) GTEST_SKIP() << "no /usr/bin/time";
    constexpr std::size_t kSize = 100u << 20;
    BoardPlan plan = screens_plan(LineKind::uart);
    plan.cnf.statistics_file = "stats.ans";
    plan.cnf.operator_from_file = true;
    Board board;
    make_board(board, plan);
    write_big_file(board.own("lastcall.dat"), kSize, one_line);
    write_big_file(board.own("oneliners.dat"), kSize, one_line);
    write_big_file(board.own("stats.ans"), one_line ? kSize : 1000, one_line);
    write_big_file(board.own("operator.flg"), kSize, one_line);

    Line line(LineKind::uart);
    Launch launch = board_launch(board, {kPortFile, kSystemDir, "-"});  // a logon run: the list is rewritten
    const std::filesystem::path report = board.root / "time.txt";
    launch.wrapper = {"/usr/bin/time", "-v", "-o", report.string()};
    ASSERT_TRUE(connect_line(line, launch));
    Headless door;
    ASSERT_TRUE(start_door(door, line, launch));
    Caller& caller = line.caller;
    ASSERT_TRUE(caller.hear(kAnyKey, 30s)) << caller.heard.size();
    EXPECT_TRUE(caller.send(" "));
    ASSERT_TRUE(caller.hear(kAddQuestion, 30s));
    EXPECT_TRUE(caller.send("n"));
    ASSERT_TRUE(caller.hear(kAddQuestion + "N\r\n"));
    EXPECT_TRUE(caller.send("\r"));
    EXPECT_TRUE(caller.hear(kCredit, 30s));
    Outcome end = wait_headless(door, 60s);
    ASSERT_FALSE(end.timed_out);
    EXPECT_EQ(end.exit_code, 0) << end.out << end.err;

    auto list = read_lines(board.own("lastcall.dat"));
    EXPECT_EQ(list.size(), 104u);
    EXPECT_NE(list[4].find("MARTA LINDQVIST"), std::string::npos);
    if (!one_line) {
        EXPECT_EQ(list[5], kOldEntry);
    }
    const long peak = max_rss_kbytes(report);
    ASSERT_GT(peak, 0) << "no report from /usr/bin/time";
    RecordProperty("peak_kbytes", std::to_string(peak));
    EXPECT_LT(peak, 8 * 1024) << "peak resident size in kilobytes";
}

INSTANTIATE_TEST_SUITE_P(LineE2E, BigWorkFiles, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& big) {
                             return std::string(big.param ? "OneLine" : "ManyLines");
                         });

}  // namespace
}  // namespace e2e
