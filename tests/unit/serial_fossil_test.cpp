// The FOSSIL back end on a descriptor the BBS hands over: a TCP socket that
// speaks telnet, a raw socket, the driver missing, the caller hanging up.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "app/startup.h"
#include "lifecycle/records.h"
#include "lifecycle/startup.h"
#include "lifecycle/system_files.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "serial/line_io.h"
#include "serial/rings.h"
#include "serial/serial_port.h"
#include "serial/telnet.h"
#include "terminal/local_screen.h"

namespace {

using namespace std::string_literals;

// A connected pair of loopback TCP sockets: [0] for the door, [1] the caller.
bool tcp_pair(int fds[2]) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), len) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len) != 0)
        return false;
    fds[1] = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fds[1], reinterpret_cast<sockaddr*>(&address), len) != 0) return false;
    fds[0] = accept(listener, nullptr, nullptr);
    close(listener);
    return fds[0] >= 0;
}

class SerialFossil : public ::testing::Test {
protected:
    int fds[2] = {-1, -1};
    std::string old_dir;
    std::string dir;

    void SetUp() override {
        setenv("TAVLORIN_HEADLESS", "1", 1);
        for (const char* name : {"COMBASE", "COMIRQ", "NOCD", "TELNET", "COMFD"}) unsetenv(name);
        platform::use_fake_clock({2026, 12, 22, 12, 0, 0, 0});
        app::start_sequence({"cfg", "dir"});
    }
    void TearDown() override {
        serial::serial_close();
        for (int fd : fds)
            if (fd >= 0) close(fd);
        serial::set_queue_query(nullptr);
        unsetenv("COMFD");
        unsetenv("TELNET");
        platform::use_real_clock();
        support::seven_bit = false;
    }
    void open_line(bool tcp, int16_t port = 1) {
        if (tcp) {
            ASSERT_TRUE(tcp_pair(fds));
        } else {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        }
        setenv("COMFD", std::to_string(fds[0]).c_str(), 1);
        support::caller.local_connect = false;
        support::run.use_fossil = true;
        support::pcb_dat.com_port = port;
        serial::serial_open();
    }
    void caller_sends(const std::string& bytes) {
        ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        pollfd watch{fds[0], POLLIN, 0};
        poll(&watch, 1, 1000);  // the loopback hands it over at once
    }
    std::string caller_reads(std::size_t expected) {
        std::string got;
        char buffer[4096];
        while (got.size() < expected) {
            pollfd watch{fds[1], POLLIN, 0};
            if (poll(&watch, 1, 2000) <= 0) break;
            ssize_t n = read(fds[1], buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }
    std::string received_now() {
        std::string got;
        while (serial::serial_byte_waiting()) got.push_back(static_cast<char>(serial::serial_receive()));
        return got;
    }
};

TEST_F(SerialFossil, TcpSocketSpeaksTelnet) {
    open_line(true);
    ASSERT_TRUE(serial::telnet_enabled());
    serial::serial_send("a\xFF" "b");
    serial::serial_drain();
    EXPECT_EQ(caller_reads(4), "a\xFF\xFF" "b");
    caller_sends("x\xFF\xFFy\xFF\xFB\x01z\xFF\xFA\x18\x00vt100\xFF\xF0\r\0q\r\n"s);
    EXPECT_EQ(received_now(), "x\xFFyz\rq\r");
    // A command cut between two reads is still removed.
    caller_sends("1\xFF");
    EXPECT_EQ(received_now(), "1");
    caller_sends("\xFD\x03" "2");
    EXPECT_EQ(received_now(), "2");
}

TEST_F(SerialFossil, SentTextIsCollectedUntilEnoughWaitsOrTheDoorWaits) {
    open_line(true);
    auto line_is_quiet = [&] {
        pollfd watch{fds[1], POLLIN, 0};
        return poll(&watch, 1, 0) == 0;
    };
    serial::serial_send("one\xFF");
    serial::serial_send("two");
    EXPECT_TRUE(line_is_quiet());
    serial::release_time_slice_for(1);  // a wait: out it goes, escaped
    EXPECT_EQ(caller_reads(8), "one\xFF\xFFtwo");
    // A long run goes out without a wait, in large writes.
    const std::string block(20000, 'x');
    serial::serial_send(block);
    EXPECT_FALSE(line_is_quiet());
    serial::serial_send("end");
    EXPECT_EQ(caller_reads(block.size()), block);
    EXPECT_TRUE(line_is_quiet());
    // Reading the caller's answer is a wait too.
    caller_sends("k");
    EXPECT_EQ(serial::serial_receive(), 'k');
    EXPECT_EQ(caller_reads(3), "end");
}

TEST_F(SerialFossil, AnAbortDropsTheCollectedTextThatHasNotGoneOut) {
    open_line(true);
    serial::serial_send("shown");
    serial::release_time_slice_for(1);
    EXPECT_EQ(caller_reads(5), "shown");
    serial::serial_send("never shown");
    serial::purge_line();
    serial::serial_send("after");
    serial::serial_drain();
    EXPECT_EQ(caller_reads(5), "after");
}

TEST_F(SerialFossil, TelnetOffAndNonTcpSocketsAreRawLines) {
    for (bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "TELNET=OFF" : "unix socket");
        if (tcp) setenv("TELNET", "off", 1);
        open_line(tcp);
        EXPECT_FALSE(serial::telnet_enabled());
        serial::serial_send("a\xFF" "b");
        serial::release_time_slice_for(1);
        EXPECT_EQ(caller_reads(3), "a\xFF" "b");
        caller_sends("\xFF\xFB\x01\r\0"s);
        EXPECT_EQ(received_now(), "\xFF\xFB\x01\r\0"s);
        serial::serial_close();
        close(fds[0]);
        close(fds[1]);
        fds[0] = fds[1] = -1;
        unsetenv("TELNET");
    }
}

TEST_F(SerialFossil, KeysPassUnfilteredWithAllEightBitsWhileAKeyIsAwaited) {
    support::seven_bit = true;
    open_line(false);
    serial::serial_flow_control(false);  // as get_key does before it waits
    caller_sends("\x0b\x13\xE3\xE1");
    EXPECT_EQ(received_now(), "\x0b\x13\xE3\xE1");
    EXPECT_FALSE(serial::output_held);
}

// A client's Synch sends its IAC DM as urgent data; the DM must stay where
// it was sent, or the IAC before it eats the caller's next key. The BBS gets
// its own setting back.
TEST_F(SerialFossil, ATelnetSynchSentUrgentLosesNoKey) {
    open_line(true);
    auto oob_inline = [&] {
        int on = -1;
        socklen_t len = sizeof on;
        getsockopt(fds[0], SOL_SOCKET, SO_OOBINLINE, &on, &len);
        return on != 0;
    };
    caller_sends("ab");
    ASSERT_EQ(send(fds[1], "\xFF\xF2", 2, MSG_OOB), 2);
    caller_sends("cd");
    EXPECT_EQ(received_now(), "abcd");
    serial::serial_close();
    EXPECT_FALSE(oob_inline());
}

// No driver does flow control on a socket: the door's own receive holds the
// output on XOFF while output is sent, and the next byte, whatever it is,
// releases it and is used up, as on the UART back end.
TEST_F(SerialFossil, XoffOnASocketHoldsOutputAndTheNextByteReleasesIt) {
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "telnet" : "unix socket");
        open_line(tcp);
        caller_sends("a\x13");
        EXPECT_EQ(received_now(), "a");
        EXPECT_TRUE(serial::output_held);
        caller_sends("xb");
        EXPECT_EQ(received_now(), "b");
        EXPECT_FALSE(serial::output_held);
        caller_sends("\x13\x11" "c");
        EXPECT_EQ(received_now(), "c");
        EXPECT_FALSE(serial::output_held);
        serial::serial_close();
        close(fds[0]);
        close(fds[1]);
        fds[0] = fds[1] = -1;
    }
}

// A paste longer than the receive ring waits in the kernel, not dropped:
// its Enter at the end still comes. A caller who hangs up behind a full ring
// is a lost carrier all the same, and a wait meanwhile sleeps: the input it
// cannot take must not wake it at once, again and again.
TEST_F(SerialFossil, APasteLongerThanTheReceiveRingArrivesWhole) {
    open_line(true);
    std::string paste;
    for (int i = 0; i < 5000; ++i) paste.push_back(static_cast<char>('a' + i % 26));
    caller_sends(paste + "\r\n");
    const std::string got = received_now();
    EXPECT_EQ(got.size(), paste.size() + 1);
    EXPECT_TRUE(got == paste + "\r") << "the paste came changed";

    caller_sends(paste);
    EXPECT_TRUE(serial::serial_byte_waiting());  // the ring is full now, the rest in the kernel
    platform::use_real_clock();
    int waits = 0;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
         std::chrono::steady_clock::now() < until; ++waits)
        serial::release_time_slice_for(100);
    EXPECT_LT(waits, 30) << "the wait woke for input it could not take";
    platform::use_fake_clock({2026, 12, 22, 12, 0, 0, 0});
    EXPECT_TRUE(serial::carrier_present());
    close(fds[1]);
    fds[1] = -1;
    pollfd watch{fds[0], POLLRDHUP, 0};
    poll(&watch, 1, 1000);  // the loopback hands the end over at once
    EXPECT_FALSE(serial::carrier_present());
}

// The byte that releases held output is read even when the receive ring is
// full: it is used up, not stored.
TEST_F(SerialFossil, HeldOutputIsReleasedBehindAFullReceiveRing) {
    open_line(true);
    caller_sends(std::string(serial::kRingSize, 'k'));
    EXPECT_TRUE(serial::serial_byte_waiting());
    serial::output_held = true;
    caller_sends("x");
    EXPECT_TRUE(serial::serial_byte_waiting());
    ASSERT_FALSE(serial::output_held);  // else the drain below would wait for ever
    serial::serial_send("shown");
    serial::serial_drain();
    EXPECT_EQ(caller_reads(5), "shown");
    EXPECT_EQ(received_now(), std::string(serial::kRingSize, 'k'));
}

TEST_F(SerialFossil, CallerHangingUpIsALostCarrierAndDropDtrShutsTheSocket) {
    open_line(true);
    EXPECT_TRUE(serial::carrier_present());
    serial::serial_drop_dtr();
    EXPECT_EQ(caller_reads(1), "");  // end of file on the caller's side
    EXPECT_FALSE(serial::carrier_present());
    EXPECT_EQ(serial::serial_receive(), 227);
    serial::serial_send("after the hang-up");  // no crash, no SIGPIPE
    serial::serial_drain();
}

// A connection whose caller's side acknowledges late: what it holds unsent,
// and what it holds sent and not yet acknowledged, as the queries go.
struct SlowAcks {
    int unsent = 0;
    int unacknowledged = 0;
    int asked_unsent = 0;
    int asked_unacknowledged = 0;
};
SlowAcks slow;

int slow_acks_query(int, bool unacknowledged) {
    if (!unacknowledged) {
        ++slow.asked_unsent;
        return slow.unsent > 0 ? slow.unsent-- : 0;
    }
    ++slow.asked_unacknowledged;
    return slow.unacknowledged > 0 ? slow.unacknowledged-- : 0;
}

// A key wait's drain waits until the output has been sent, not until the
// caller acknowledged it (a round trip of the connection for every key); a
// hang-up waits for both. Any other line counts its whole queue.
TEST_F(SerialFossil, ADrainWaitsUntilSentAndAHangUpUntilTheCallerHasItAll) {
    open_line(true);
    serial::set_queue_query(slow_acks_query);
    slow = SlowAcks{2, 3};
    serial::serial_send("echo");
    serial::serial_drain();
    EXPECT_EQ(slow.asked_unsent, 3);
    EXPECT_EQ(slow.asked_unacknowledged, 0);
    EXPECT_EQ(caller_reads(4), "echo");

    slow = SlowAcks{0, 3};
    serial::serial_drop_dtr();
    EXPECT_EQ(slow.asked_unacknowledged, 4);
    EXPECT_EQ(caller_reads(1), "");  // then shut down
    serial::serial_close();
    close(fds[0]);
    close(fds[1]);
    fds[0] = fds[1] = -1;

    open_line(false);
    slow = SlowAcks{0, 2};
    serial::serial_drain();
    EXPECT_EQ(slow.asked_unacknowledged, 3);
    EXPECT_EQ(slow.asked_unsent, 0);
}

// Small writes go at once while the door runs (it collects its output
// itself); the BBS gets the connection back as it left it.
TEST_F(SerialFossil, SmallWritesAreNotHeldBackWhileTheDoorHasTheConnection) {
    ASSERT_TRUE(tcp_pair(fds));
    auto nodelay = [&] {
        int on = -1;
        socklen_t len = sizeof on;
        getsockopt(fds[0], IPPROTO_TCP, TCP_NODELAY, &on, &len);
        return on != 0;
    };
    ASSERT_FALSE(nodelay());
    setenv("COMFD", std::to_string(fds[0]).c_str(), 1);
    support::caller.local_connect = false;
    support::run.use_fossil = true;
    support::pcb_dat.com_port = 1;
    serial::serial_open();
    EXPECT_TRUE(nodelay());
    serial::serial_close();
    EXPECT_FALSE(nodelay());
}

// The BBS's copy of the caller's socket shares the door's open file, flags
// and all. A door that is killed gives nothing back, so the flags are never
// changed: the BBS's next blocking read still waits for the caller. The line
// still never waits with nothing to read.
TEST_F(SerialFossil, TheSocketsSharedFlagsStayAsTheBbsSetThem) {
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "unix");
        open_line(tcp);
        const int bbs_flags = fcntl(fds[0], F_GETFL);
        EXPECT_EQ(bbs_flags & O_NONBLOCK, 0);
        EXPECT_FALSE(serial::serial_byte_waiting());  // an empty line: no wait
        caller_sends("hi");
        EXPECT_EQ(received_now(), "hi");
        serial::serial_send("hello");
        serial::release_time_slice_for(1);  // a wait: out it goes
        EXPECT_EQ(caller_reads(5), "hello");
        EXPECT_EQ(fcntl(fds[0], F_GETFL), bbs_flags);
        serial::serial_close();
        for (int& fd : fds) {
            close(fd);
            fd = -1;
        }
    }
}

TEST_F(SerialFossil, PeerCloseEndsTheCarrier) {
    open_line(false);
    close(fds[1]);
    fds[1] = -1;
    EXPECT_FALSE(serial::carrier_present());
    EXPECT_EQ(serial::serial_receive(), 227);
}

TEST_F(SerialFossil, DriverNotPresentIsFatal) {
    struct Case {
        const char* comfd;
        int16_t port;
        const char* message;
    };
    const Case cases[] = {{"987", 2, "FOSSIL driver not present! COM channel: 2"},
                          {"x", 1, "FOSSIL driver not present! COM channel: 1"},
                          {"0", 5, "FOSSIL driver not present! COM channel: 0"}};
    std::string old = std::filesystem::current_path();
    char pattern[] = "/tmp/tavlorin-fossil-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    ASSERT_EQ(chdir(pattern), 0);
    platform::end_program_throws(true);
    for (const Case& c : cases) {
        app::start_sequence({"cfg", "dir"});
        setenv("COMFD", c.comfd, 1);
        support::caller.local_connect = false;
        support::run.use_fossil = true;
        support::pcb_dat.com_port = c.port;
        int code = -1;
        try {
            serial::serial_open();
        } catch (const platform::ProgramEnd& end) {
            code = end.code;
        }
        EXPECT_EQ(code, 99) << c.comfd;
        std::string screen;
        for (int row = 1; row <= 25; ++row) screen += terminal::screen_row_text(row);
        EXPECT_NE(screen.find(c.message), std::string::npos) << screen;
    }
    platform::end_program_throws(false);
    ASSERT_EQ(chdir(old.c_str()), 0);
    std::filesystem::remove_all(pattern);
}

}  // namespace
