// A line that never drains: the caller holds the output with XOFF, or never
// reads at all, while the door sends a long display file. A hang-up request
// (SIGTERM, SIGHUP) or a used-up time limit must still end the door within
// the 5 seconds a BBS gives before it kills a node, with the caller logged
// off the door's own way. And on a socket, where no driver does it, the
// caller's XOFF must hold the output until the next byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "fault_support.h"

namespace e2e::fault {
namespace {

using Clock = std::chrono::steady_clock;

// The back ends and the lines they run on.
enum class Kind { uart_pty, fossil_pty, telnet, unix_socket };

std::string kind_name(Kind k) {
    switch (k) {
        case Kind::uart_pty: return "UartOnPty";
        case Kind::fossil_pty: return "FossilOnPty";
        case Kind::telnet: return "TelnetOnSocket";
        case Kind::unix_socket: return "UnixSocket";
    }
    return "?";
}

// Far more than a pseudo-terminal or a socket holds.
constexpr int kBigLines = 40000;

// The caller's end, and the door's until the door has it.
struct TestLine {
    Caller caller;
    int door_fd = -1;
    TestLine() = default;
    TestLine(const TestLine&) = delete;
    TestLine& operator=(const TestLine&) = delete;
    ~TestLine() {
        if (door_fd >= 0) close(door_fd);
    }
};

// A door end that takes little, so that a caller who does not read stops
// the output soon.
void small_send_buffer(int fd) {
    int size = 16384;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

bool open_line(TestLine& line, Kind kind, Launch& launch) {
    if (kind == Kind::uart_pty || kind == Kind::telnet) {
        // The shared helpers know these two.
        Line shared(kind == Kind::uart_pty ? LineKind::uart : LineKind::telnet);
        if (!connect_line(shared, launch)) return false;
        std::swap(line.caller.fd, shared.caller.fd);
        std::swap(line.door_fd, shared.door_fd);
        if (line.door_fd >= 0) small_send_buffer(line.door_fd);
        return true;
    }
    if (kind == Kind::fossil_pty) {
        const std::string device = open_pty(line.caller.fd);
        if (device.empty()) return false;
        line.door_fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    } else {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
        line.caller.fd = pair[1];
        line.door_fd = pair[0];
        small_send_buffer(line.door_fd);
    }
    if (line.door_fd < 0) return false;
    launch.env.push_back({"COMFD", std::to_string(line.door_fd)});
    return true;
}

bool start(Headless& door, TestLine& line, const Launch& launch) {
    if (line.door_fd >= 0) fcntl(line.door_fd, F_SETFD, 0);
    bool started = start_headless(door, launch);
    if (line.door_fd >= 0) close(line.door_fd);
    line.door_fd = -1;
    return started;
}

// A door run that sends a long statistics file before its first key wait.
BoardPlan long_output_plan(Kind kind) {
    BoardPlan plan = session_plan(kind == Kind::uart_pty ? LineKind::uart : LineKind::telnet);
    plan.cnf.last_callers = plan.cnf.oneliners = plan.cnf.operator_banner = false;
    plan.cnf.statistics = true;
    plan.cnf.statistics_file = "long.txt";
    return plan;
}

void write_long_file(const Board& board) {
    std::vector<std::string> lines;
    for (int i = 0; i < kBigLines; ++i)
        lines.push_back("Line " + std::to_string(i) + " of a display file that never ends " + std::string(40, '.'));
    write_lines(board.own("long.txt"), lines);
}

// The time was used up ten minutes ago (the first look at it lets the caller go).
void time_used_up(BoardPlan& plan) {
    std::time_t t = std::time(nullptr);
    std::tm now{};
    localtime_r(&t, &now);
    plan.caller.logon_minute = static_cast<uint16_t>((now.tm_hour * 60 + now.tm_min + 1440 - 30) % 1440);
    plan.caller.time_limit = 20;
    plan.caller.minutes_left = 0;
    // The modem's line speed is the port's: the hang-up needs no time to empty its buffer.
    plan.caller.connect_text = plan.caller.open_rate = "2400";
}

// Reads what the door sends for a while; "" when the door is gone.
std::size_t read_for(Caller& caller, std::chrono::milliseconds how_long) {
    const std::size_t before = caller.heard.size();
    const auto until = Clock::now() + how_long;
    char buffer[65536];
    while (Clock::now() < until) {
        pollfd watch{caller.fd, POLLIN, 0};
        if (poll(&watch, 1, 20) <= 0) continue;
        ssize_t n = read(caller.fd, buffer, sizeof buffer);
        if (n <= 0) break;
        caller.heard.append(buffer, static_cast<std::size_t>(n));
    }
    return caller.heard.size() - before;
}

enum class Stall { xoff, never_reads };
enum class End { sigterm, sighup, time_used_up };

struct HeldCase {
    const char* name;
    Kind kind;
    Stall stall;
    End end;
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

const HeldCase kHeldCases[] = {
    {"UartXoffThenSigterm", Kind::uart_pty, Stall::xoff, End::sigterm},
    {"UartNeverReadsThenSighup", Kind::uart_pty, Stall::never_reads, End::sighup},
    {"UartNeverReadsWithTimeUsedUp", Kind::uart_pty, Stall::never_reads, End::time_used_up},
    {"FossilPtyXoffThenSigterm", Kind::fossil_pty, Stall::xoff, End::sigterm},
    {"FossilPtyNeverReadsThenSigterm", Kind::fossil_pty, Stall::never_reads, End::sigterm},
    {"TelnetXoffThenSighup", Kind::telnet, Stall::xoff, End::sighup},
    {"TelnetNeverReadsThenSigterm", Kind::telnet, Stall::never_reads, End::sigterm},
    {"TelnetXoffWithTimeUsedUp", Kind::telnet, Stall::xoff, End::time_used_up},
    {"UnixSocketXoffThenSigterm", Kind::unix_socket, Stall::xoff, End::sigterm},
    {"UnixSocketNeverReadsThenSighup", Kind::unix_socket, Stall::never_reads, End::sighup},
};

class HeldLine : public testing::TestWithParam<HeldCase> {};

TEST_P(HeldLine, EndsWithinFiveSecondsInTheDoorsLogoff) {
    const HeldCase& c = GetParam();
    BoardPlan plan = long_output_plan(c.kind);
    if (c.end == End::time_used_up) time_used_up(plan);
    Board board;
    make_board(board, plan);
    stage_lists(board);
    write_long_file(board);
    const BeforeRun before = note_files(board);

    TestLine line;
    Launch launch = board_launch(board, kDoorRun);
    ASSERT_TRUE(open_line(line, c.kind, launch));
    Headless door;
    const auto started = Clock::now();
    ASSERT_TRUE(start(door, line, launch));
    Caller& caller = line.caller;

    if (c.stall == Stall::xoff) {
        ASSERT_TRUE(caller.hear("Line 10 ")) << caller.heard;
        ASSERT_TRUE(caller.send("\x13"));
        read_for(caller, std::chrono::milliseconds(1000));  // what was on its way
        if (c.end != End::time_used_up) {
            EXPECT_EQ(read_for(caller, std::chrono::milliseconds(500)), 0u) << "the output is held";
        }
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }

    auto from = started;
    if (c.end != End::time_used_up) {
        from = Clock::now();
        ASSERT_EQ(kill(static_cast<pid_t>(door.pid), c.end == End::sigterm ? SIGTERM : SIGHUP), 0);
    }
    // A caller who holds the output still reads what comes.
    std::thread reader;
    if (c.stall == Stall::xoff) reader = std::thread([&] { read_for(caller, std::chrono::milliseconds(6000)); });
    Outcome end = wait_headless(door, 20s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from);
    if (reader.joinable()) reader.join();
    ASSERT_FALSE(end.timed_out);
    EXPECT_EQ(end.exit_code, 0) << end.out << end.err;
    // With the time used up from the start, the door's first second or so
    // (start-up, the caller's XOFF) counts too.
    EXPECT_LT(took.count(), c.end == End::time_used_up ? 6000 : 5000);
    EXPECT_EQ(logged_off_problem(board, before,
                                 c.end == End::time_used_up ? "Time Limit Exceeded!" : "Carrier Lost ..."),
              "");
}

INSTANTIATE_TEST_SUITE_P(FaultE2E, HeldLine, testing::ValuesIn(kHeldCases),
                         [](const testing::TestParamInfo<HeldCase>& p) { return std::string(p.param.name); });

// XOFF on a line without a driver that does flow control holds the output;
// the next byte (here XON) lets it go on.
class XoffOnSocket : public testing::TestWithParam<Kind> {};

TEST_P(XoffOnSocket, HoldsTheOutputUntilTheNextByte) {
    BoardPlan plan = long_output_plan(GetParam());
    Board board;
    make_board(board, plan);
    stage_lists(board);
    write_long_file(board);

    TestLine line;
    Launch launch = board_launch(board, kDoorRun);
    ASSERT_TRUE(open_line(line, GetParam(), launch));
    Headless door;
    ASSERT_TRUE(start(door, line, launch));
    Caller& caller = line.caller;

    ASSERT_TRUE(caller.hear("Line 10 ")) << caller.heard;
    ASSERT_TRUE(caller.send("\x13"));
    read_for(caller, std::chrono::milliseconds(1000));  // what was on its way
    EXPECT_EQ(read_for(caller, std::chrono::milliseconds(1000)), 0u) << "XOFF holds the output";
    EXPECT_EQ(caller.heard.find("Line 39999 "), std::string::npos);
    ASSERT_TRUE(caller.send("\x11"));
    EXPECT_GT(read_for(caller, std::chrono::milliseconds(1000)), 0u) << "the next byte lets it go on";
    caller.hang_up();
    Outcome end = wait_headless(door, 20s);
    ASSERT_FALSE(end.timed_out);
    EXPECT_EQ(end.exit_code, 0) << end.out << end.err;
}

INSTANTIATE_TEST_SUITE_P(FaultE2E, XoffOnSocket, testing::Values(Kind::telnet, Kind::unix_socket),
                         [](const testing::TestParamInfo<Kind>& p) { return kind_name(p.param); });

}  // namespace
}  // namespace e2e::fault
