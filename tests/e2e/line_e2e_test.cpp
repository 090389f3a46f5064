// The door with a real caller on its line: a pseudo-terminal through COMDEV
// (the UART back end) and a TCP socket through COMFD with telnet (the FOSSIL
// back end). Every wait is bounded.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "fixture_board.h"
#include "harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The caller's end of the line: whatever descriptor it is.
struct CallerEnd {
    int fd = -1;
    std::string heard;
    ~CallerEnd() {
        if (fd >= 0) close(fd);
    }
    void send(const std::string& bytes) const {
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Reads until the text was heard, the line ended or the time is up.
    bool hear(const std::string& text, Duration timeout = 10s) {
        auto deadline = Clock::now() + timeout;
        char buffer[4096];
        while (heard.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd watch{fd, POLLIN, 0};
            if (poll(&watch, 1, static_cast<int>(left)) <= 0) return false;
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) return heard.find(text) != std::string::npos;
            heard.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }
    void hang_up() {
        close(fd);
        fd = -1;
    }
};

// A pseudo-terminal: the caller holds the master, the door gets the slave.
std::string open_pty(CallerEnd& caller) {
    caller.fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (caller.fd < 0 || grantpt(caller.fd) != 0 || unlockpt(caller.fd) != 0) return {};
    return ptsname(caller.fd);
}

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

// A loopback TCP connection: the caller's end, and the door's descriptor
// (inherited by the door, which the test then closes on its side).
int open_tcp(CallerEnd& caller) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), len) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len) != 0)
        return -1;
    caller.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(caller.fd, reinterpret_cast<sockaddr*>(&address), len) != 0) return -1;
    int door = accept(listener, nullptr, nullptr);  // inherited by the door
    close(listener);
    return door;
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
    CallerEnd caller;
    std::string device = open_pty(caller);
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

TEST(LineE2E, XoffHoldsTheDoorsOutputUntilTheNextByte) {
    Board board;
    make_board(board, remote_plan(true));
    CallerEnd caller;
    std::string device = open_pty(caller);
    ASSERT_FALSE(device.empty());
    int slave = raw_slave(device);
    caller.send("\x13");  // before the door sends anything
    Launch launch = board_launch(board, {kPortFile, kSystemDir, "DOOR"});
    launch.env.push_back({"COMDEV", device});
    Headless door;
    ASSERT_TRUE(start_headless(door, launch));
    std::this_thread::sleep_for(200ms);  // the door has the line open
    close(slave);
    EXPECT_FALSE(caller.hear(kCredit, 1500ms)) << "output went out while held: " << caller.heard;
    caller.send("\x11");
    EXPECT_TRUE(caller.hear(kCredit)) << caller.heard;
    Outcome end = wait_headless(door, 20s);
    EXPECT_EQ(end.exit_code, 0) << end.out << end.err;
}

TEST(LineE2E, SigtermWhileTheDoorWaitsEndsItInOrder) {
    Board board;
    make_board(board, remote_plan(true));
    CallerEnd caller;
    std::string device = open_pty(caller);
    ASSERT_FALSE(device.empty());
    int slave = raw_slave(device);
    caller.send("\x13");  // the door waits for its output to drain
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
    CallerEnd caller;
    std::string device = open_pty(caller);
    ASSERT_FALSE(device.empty());
    int slave = raw_slave(device);
    caller.send("\x13");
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
    CallerEnd caller;
    int door_fd = open_tcp(caller);
    ASSERT_GE(door_fd, 0);
    int flags = fcntl(door_fd, F_GETFD);
    fcntl(door_fd, F_SETFD, flags & ~FD_CLOEXEC);
    Launch launch = board_launch(board, {kPortFile, kSystemDir, "DOOR"});
    launch.env.push_back({"COMFD", std::to_string(door_fd)});
    // Telnet the BBS negotiated, arriving while the door starts: none of it
    // may upset the door.
    caller.send(std::string("\xFF\xFB\x01\xFF\xFA\x18\x00xterm\xFF\xF0\xFF\xFF", 17));
    Headless door;
    ASSERT_TRUE(start_headless(door, launch));
    close(door_fd);
    EXPECT_TRUE(caller.hear(kCredit)) << caller.heard;
    Outcome end = wait_headless(door, 20s);
    EXPECT_EQ(end.exit_code, 0) << end.out << end.err;
    Bytes sys = read_bytes(board.file("PCBOARD.SYS"));
    EXPECT_EQ(get_u8(sys, sys_field::conference), 4);
}

}  // namespace
}  // namespace e2e
