// The UART back end over a pseudo-terminal that plays the caller: the
// receive and transmit steps, XOFF, ^K, CTS and "[FLOW]", the carrier, the
// port configuration, raw mode and the close.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <string>

#include "app/startup.h"
#include "lifecycle/records.h"
#include "lifecycle/startup.h"
#include "lifecycle/system_files.h"
#include "platform/clock.h"
#include "platform/signals.h"
#include "serial/line_io.h"
#include "serial/rings.h"
#include "serial/serial_port.h"
#include "terminal/key_input.h"
#include "terminal/line_input.h"
#include "terminal/local_screen.h"
#include "terminal/output.h"

namespace {

using namespace std::string_literals;

// The modem lines a test plays (DCD and CTS), and a row of the screen seen
// while the driver asked for them.
struct FakeModem {
    bool dcd = true;
    int cts_low_queries = 0;  // CTS reads as low for this many more queries
    std::string seen_row;
};
FakeModem modem;

bool fake_modem_query(int, int& bits) {
    bits = modem.dcd ? TIOCM_CAR : 0;
    if (modem.cts_low_queries > 0) {
        if (--modem.cts_low_queries == 0) modem.seen_row = terminal::screen_row_text(1);
    } else {
        bits |= TIOCM_CTS;
    }
    return true;
}

class SerialUart : public ::testing::Test {
protected:
    int master = -1;
    std::string slave;

    void SetUp() override {
        setenv("TAVLORIN_HEADLESS", "1", 1);
        for (const char* name : {"COMBASE", "COMIRQ", "NOCD", "COMDEV", "SHOWFLOW"}) unsetenv(name);
        platform::use_fake_clock({2026, 12, 22, 12, 0, 0, 0});
        app::start_sequence({"cfg", "dir"});
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        slave = ptsname(master);
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        setenv("COMDEV", slave.c_str(), 1);
        modem = FakeModem{};
    }
    void TearDown() override {
        serial::serial_close();
        serial::set_modem_query(nullptr);
        serial::set_queue_query(nullptr);
        if (master >= 0) close(master);
        for (const char* name : {"COMDEV", "NOCD", "SHOWFLOW"}) unsetenv(name);
        platform::clear_hangup_request();
        platform::use_real_clock();
        support::seven_bit = false;
        support::pcb_dat.ignore_cts = false;
    }
    void open_line(int16_t port = 1) {
        support::caller.local_connect = false;
        support::run.use_fossil = false;
        support::pcb_dat.com_port = port;
        serial::serial_open();
    }
    void caller_sends(const std::string& bytes) {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    std::string caller_reads() {
        std::string got;
        char buffer[4096];
        ssize_t n;
        while ((n = read(master, buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
        return got;
    }
    std::string received_now() {
        std::string got;
        while (serial::serial_byte_waiting()) got.push_back(static_cast<char>(serial::serial_receive()));
        return got;
    }
};

TEST_F(SerialUart, BytesGoBothWaysUnchanged) {
    open_line();
    serial::serial_send("hello\r\n\xFF\x80"s);
    serial::serial_drain();
    EXPECT_EQ(caller_reads(), "hello\r\n\xFF\x80"s);
    caller_sends("ab\r\n\x01\xE1");
    EXPECT_EQ(received_now(), "ab\r\n\x01\xE1");
    EXPECT_TRUE(serial::carrier_present());
}

TEST_F(SerialUart, XoffHoldsOutputUntilAnyNextByteWhichIsUsedUp) {
    open_line();
    caller_sends("\x13");
    serial::serial_send("held text");
    EXPECT_FALSE(serial::serial_byte_waiting());  // the line served: XOFF taken up
    EXPECT_TRUE(serial::output_held);
    EXPECT_EQ(caller_reads(), "");
    EXPECT_EQ(serial::tx_ring.count, 9);
    caller_sends("q");  // not only XON releases
    EXPECT_FALSE(serial::serial_byte_waiting());
    EXPECT_FALSE(serial::output_held);
    EXPECT_EQ(caller_reads(), "held text");
    // While keys are awaited XOFF is an ordinary key.
    serial::serial_flow_control(false);
    caller_sends("\x13");
    EXPECT_EQ(received_now(), "\x13");
}

TEST_F(SerialUart, TextWaitsInTheRingUntilItPassesTheTargetOrTheDoorWaits) {
    open_line();
    serial::serial_send(std::string(2000, 'a'));
    serial::serial_throttle();  // a line end soon after: nothing to wait for
    EXPECT_EQ(caller_reads(), "");
    EXPECT_EQ(serial::tx_ring.count, 2000);
    // Past the throttle target the ring goes out.
    serial::serial_send(std::string(500, 'b'));
    EXPECT_EQ(serial::tx_ring.count, 0);
    EXPECT_EQ(caller_reads(), std::string(2000, 'a') + std::string(500, 'b'));
    // Both parts of it once it has wrapped round.
    serial::serial_send(std::string(2000, 'c'));
    EXPECT_EQ(serial::tx_ring.count, 2000);
    serial::serial_send(std::string(500, 'd'));
    EXPECT_EQ(serial::tx_ring.count, 0);
    EXPECT_EQ(caller_reads(), std::string(2000, 'c') + std::string(500, 'd'));
    serial::serial_send("end");
    EXPECT_EQ(caller_reads(), "");
    serial::release_time_slice_for(1);  // every wait serves the line first
    EXPECT_EQ(caller_reads(), "end");
    serial::serial_send("bye");
    serial::serial_close();
    EXPECT_EQ(caller_reads(), "bye");
}

TEST_F(SerialUart, ALongTextGoesStraightOutUnlessXoffCameFirst) {
    open_line();
    const std::string text = std::string(5000, 'l') + "end";
    serial::serial_send(text);
    EXPECT_EQ(serial::tx_ring.count, 0);  // the pseudo-terminal took it whole
    EXPECT_EQ(caller_reads(), text);
    caller_sends("\x13");
    serial::serial_send(std::string(2900, 'h'));
    EXPECT_TRUE(serial::output_held);
    EXPECT_EQ(serial::tx_ring.count, 2900);
    EXPECT_EQ(caller_reads(), "");
    caller_sends("q");
    serial::serial_drain();
    EXPECT_EQ(caller_reads(), std::string(2900, 'h'));
}

TEST_F(SerialUart, CtrlKEmptiesBothRingsAndTheCallersPendingWords) {
    serial::set_modem_query(fake_modem_query);
    open_line();
    modem.cts_low_queries = 1000000;  // CTS low: the text stays queued
    serial::serial_send(std::string(250, 'x'));
    EXPECT_EQ(serial::tx_ring.count, 250);
    terminal::type_ahead = "Q Y";
    terminal::local_key_queue = "k";
    caller_sends("ab\x0b" "c");
    EXPECT_EQ(received_now(), "c");  // what came before ^K is gone too
    EXPECT_EQ(serial::tx_ring.count, 0);
    EXPECT_EQ(terminal::line_counter, 9000);
    EXPECT_EQ(terminal::type_ahead, "");
    EXPECT_EQ(terminal::local_key_queue, "");
    modem.cts_low_queries = 0;
    serial::serial_drain();
    EXPECT_EQ(caller_reads(), "");
}

// A line that takes nothing holds the output pipeline inside the wait, where
// it reads no key: the sysop's ^K must end the wait there, as the caller's
// does; the sysop's other keys stay for the pipeline, in order.
TEST_F(SerialUart, SysopsCtrlKEndsAnOutputWaitTheLineHolds) {
    serial::set_modem_query(fake_modem_query);
    open_line();
    modem.cts_low_queries = 5000;  // long enough; not for ever, should the wait not end
    serial::serial_send(std::string(250, 'x'));
    terminal::local_key_queue = "k";
    terminal::inject_local_keys(std::string("a\0\x47" "b\x0b" "c", 6));
    serial::serial_drain();
    EXPECT_GT(modem.cts_low_queries, 0) << "the wait went on until the line took the text";
    EXPECT_EQ(serial::tx_ring.count, 0);
    EXPECT_EQ(terminal::line_counter, 9000);
    EXPECT_EQ(terminal::local_key_queue, "");
    std::string left;
    while (terminal::local_key_waiting()) left.push_back(static_cast<char>(terminal::local_read_key()));
    EXPECT_EQ(left, std::string("\0\x47" "c", 3));  // Home and what came after the ^K
    modem.cts_low_queries = 0;
    serial::serial_drain();
    EXPECT_EQ(caller_reads(), "");

    // Without a ^K the keys only wait.
    serial::serial_send("more");
    modem.cts_low_queries = 20;
    terminal::inject_local_keys("z");
    serial::serial_drain();
    EXPECT_EQ(caller_reads(), "more");
    EXPECT_TRUE(terminal::local_key_waiting());
}

TEST_F(SerialUart, LetGoCodeAndOverflowAreDroppedSevenBitClearsTheTopBit) {
    open_line();
    caller_sends("a\xE3" "b");
    EXPECT_EQ(received_now(), "ab");
    caller_sends(std::string(3100, 'z'));
    EXPECT_TRUE(serial::serial_byte_waiting());
    EXPECT_EQ(serial::rx_ring.count, 3000);
    serial::ring_reset(serial::rx_ring);
    support::seven_bit = true;
    caller_sends("\xE1");
    EXPECT_EQ(received_now(), "a");
}

TEST_F(SerialUart, ASevenBitCallersXoffAndCtrlKActWithTheirParityBitSet) {
    support::seven_bit = true;
    open_line();
    caller_sends("\x93");  // XOFF with even parity
    serial::serial_send("held text");
    EXPECT_FALSE(serial::serial_byte_waiting());
    EXPECT_TRUE(serial::output_held);
    EXPECT_EQ(caller_reads(), "");
    caller_sends("\x11");
    EXPECT_FALSE(serial::serial_byte_waiting());
    EXPECT_FALSE(serial::output_held);
    EXPECT_EQ(caller_reads(), "held text");
    caller_sends("ab\x8b" "\xe3");  // ^K with parity; a 'c' with odd parity
    EXPECT_EQ(received_now(), "c");
    EXPECT_EQ(terminal::line_counter, 9000);
}

TEST_F(SerialUart, CtsLowHoldsOutputAndShowsFlowOnTheLocalScreen) {
    for (bool shown : {true, false}) {
        SCOPED_TRACE(shown ? "SHOWFLOW unset" : "SHOWFLOW=OFF");
        support::env_values.showflow = shown ? "" : "OFF";
        serial::serial_start();
        serial::set_modem_query(fake_modem_query);
        terminal::local_clear();
        open_line();
        modem.cts_low_queries = 6;
        serial::serial_send("through");
        EXPECT_EQ(caller_reads(), "");
        serial::serial_drain();  // waits until CTS comes back
        EXPECT_EQ(caller_reads(), "through");
        EXPECT_EQ(modem.seen_row.find("[FLOW]") != std::string::npos, shown) << modem.seen_row;
        EXPECT_EQ(terminal::screen_row_text(1).find("[FLOW]"), std::string::npos) << "erased after";
        // With ignore_cts the modem's CTS does not matter.
        support::pcb_dat.ignore_cts = true;
        modem.cts_low_queries = 1000000;
        serial::serial_send("anyway");
        EXPECT_FALSE(serial::serial_byte_waiting());  // one service step
        EXPECT_EQ(caller_reads(), "anyway");
        support::pcb_dat.ignore_cts = false;
        modem.cts_low_queries = 0;
        serial::serial_close();
    }
}

// What a serial port's driver still holds after the ring, as the queries go.
int driver_holds = 0;
int driver_asked = 0;
int driver_query(int, bool) {
    ++driver_asked;
    return driver_holds > 0 ? driver_holds-- : 0;
}

// A drain waits for the ring and then for what the port's driver holds (so
// that a hang-up after it loses nothing); a line without modem lines, a
// pseudo-terminal, is not asked.
TEST_F(SerialUart, ADrainWaitsForWhatThePortsDriverStillHolds) {
    serial::set_queue_query(driver_query);
    for (bool modem_lines : {true, false}) {
        SCOPED_TRACE(modem_lines ? "serial port" : "pseudo-terminal");
        serial::serial_start();
        if (modem_lines) serial::set_modem_query(fake_modem_query);
        open_line();
        driver_holds = 3;
        driver_asked = 0;
        serial::serial_send("bye");
        serial::serial_drain();
        EXPECT_EQ(caller_reads(), "bye");
        EXPECT_EQ(driver_asked, modem_lines ? 4 : 0);
        serial::serial_close();
        serial::set_modem_query(nullptr);
    }
}

TEST_F(SerialUart, CarrierFromDcdOrTheOtherSideNocdAndHangUpRequests) {
    serial::set_modem_query(fake_modem_query);
    open_line();
    EXPECT_TRUE(serial::carrier_present());
    modem.dcd = false;
    EXPECT_FALSE(serial::carrier_present());
    EXPECT_EQ(serial::serial_receive(), 227);
    // While text streams out the carrier may be taken from the last look for
    // a moment; a wait always looks afresh.
    modem.dcd = true;
    EXPECT_TRUE(serial::carrier_present());
    serial::serial_send("streaming");
    modem.dcd = false;
    serial::release_time_slice_for(1);
    EXPECT_FALSE(serial::carrier_present());
    setenv("NOCD", "1", 1);
    serial::serial_close();
    open_line();
    EXPECT_TRUE(serial::carrier_present());
    // SIGTERM (or SIGHUP) counts as a lost carrier, NOCD or not.
    platform::install_signal_handlers();
    raise(SIGTERM);
    EXPECT_FALSE(serial::carrier_present());
}

TEST_F(SerialUart, PseudoTerminalCarrierEndsWhenTheCallerHangsUp) {
    open_line();
    EXPECT_TRUE(serial::carrier_present());
    serial::serial_send("queued");
    close(master);
    master = -1;
    // While output streams the line is looked at every millisecond or so;
    // a wait always looks at once.
    serial::release_time_slice_for(1);
    EXPECT_FALSE(serial::carrier_present());
    serial::serial_send(std::string(2900, 'x'));  // no crash, nothing waits
    serial::serial_drain();
    EXPECT_EQ(serial::tx_ring.count, 0);
    EXPECT_EQ(serial::serial_receive(), 227);
}

// An external program (the logoff batch file) runs with the port closed; a
// device gone by then went with the caller: no fatal end, a lost carrier.
TEST_F(SerialUart, AReopenAfterTheCallerHungUpFindsTheCarrierLost) {
    open_line();
    close(master);
    master = -1;
    serial::release_time_slice_for(1);
    EXPECT_FALSE(serial::carrier_present());
    serial::serial_close();
    serial::serial_open();  // the pseudo-terminal has gone with its other side
    EXPECT_FALSE(serial::carrier_present());
    EXPECT_EQ(serial::serial_receive(), 227);
    serial::serial_send("nobody hears this");
    serial::serial_drain();
    serial::serial_close();
}

// A line found full, or found empty, is taken as such for a moment without
// asking again; a poll that finds room, or input, ends that at once, so that
// neither output nor a key waits for the moment to pass.
TEST_F(SerialUart, APollThatFindsRoomOrInputEndsWhatTheLineWasTakenFor) {
    platform::use_real_clock();
    const int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    serial::SavedTty saved = serial::tty_make_raw(fd);
    serial::line_opened(fd);

    const std::string chunk(4096, 'x');
    iovec part{const_cast<char*>(chunk.data()), chunk.size()};
    std::size_t put = chunk.size();
    int writes = 0;
    for (; put == chunk.size() && writes < 1000; ++writes)
        ASSERT_NE(serial::line_writev(fd, &part, 1, chunk.size(), put), serial::LineState::gone);
    ASSERT_LT(put, chunk.size()) << "the pseudo-terminal never filled";
    EXPECT_GT(caller_reads().size(), 0u);
    serial::line_polled(fd, POLLOUT);
    iovec more{const_cast<char*>("abc"), 3};
    EXPECT_EQ(serial::line_writev(fd, &more, 1, 3, put), serial::LineState::ok);
    EXPECT_EQ(put, 3u);
    EXPECT_EQ(caller_reads(), "abc");

    std::array<uint8_t, 16> buffer{};
    std::size_t n = 0;
    EXPECT_EQ(serial::line_read(fd, buffer.data(), buffer.size(), n), serial::LineState::would_block);
    serial::line_polled(fd, 0);  // found nothing either
    caller_sends("k");
    pollfd watch{fd, POLLIN, 0};
    ASSERT_EQ(poll(&watch, 1, 1000), 1);
    serial::line_polled(fd, watch.revents);
    EXPECT_EQ(serial::line_read(fd, buffer.data(), buffer.size(), n), serial::LineState::ok);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), n), "k");

    serial::tty_restore(fd, saved);
    close(fd);
}

TEST_F(SerialUart, RawModeKeepsTheLineSettingsAndCloseRestoresThem) {
    int probe = open(slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(probe, 0);
    termios before{};
    tcgetattr(probe, &before);
    cfsetspeed(&before, B2400);
    before.c_cflag = (before.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS7 | PARENB;
    before.c_lflag |= ICANON | ECHO;
    before.c_oflag |= OPOST | ONLCR;
    tcsetattr(probe, TCSANOW, &before);
    tcgetattr(probe, &before);  // as the device keeps them (a pty keeps eight bits)

    open_line();
    termios during{};
    tcgetattr(probe, &during);
    EXPECT_EQ(cfgetospeed(&during), B2400);
    EXPECT_EQ(during.c_cflag, before.c_cflag);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(during.c_oflag & OPOST, 0u);

    serial::serial_close();
    serial::serial_close();  // the second close does nothing
    EXPECT_EQ(serial::port_base(), 0xFFFF);
    termios after{};
    tcgetattr(probe, &after);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), before.c_lflag & (ICANON | ECHO));
    EXPECT_EQ(after.c_oflag & OPOST, static_cast<tcflag_t>(OPOST));
    close(probe);
}

TEST_F(SerialUart, PortConfigurationTable) {
    struct Case {
        int16_t port;
        const char* combase;
        const char* comirq;
        uint16_t base, irq;
        int16_t port_after;
    };
    const Case cases[] = {
        {4, "760", "3", 0x2F8, 3, 4},    {4, "", "", 0x2E8, 3, 4},     {1, "", "", 0x3F8, 4, 1},
        {8, "", "", 0x3E8, 5, 8},        {2, "x7y6z0", "", 760, 3, 2}, {5, "", "", 0, 0, 0},
        {6, "1000", "", 1000, 0, 0},     {6, "1000", "7", 1000, 7, 6}, {9, "", "", 0, 0, 0},
        {0, "", "", 0xFFFF, 0xFFFF, 0},
    };
    for (const Case& c : cases) {
        serial::serial_start();
        setenv("COMBASE", c.combase, 1);
        setenv("COMIRQ", c.comirq, 1);
        support::pcb_dat.com_port = c.port;
        serial::port_configuration();
        EXPECT_EQ(serial::port_base(), c.base) << c.port << " " << c.combase;
        EXPECT_EQ(serial::port_irq(), c.irq) << c.port << " " << c.comirq;
        EXPECT_EQ(support::pcb_dat.com_port, c.port_after) << c.port;
    }
    unsetenv("COMBASE");
    unsetenv("COMIRQ");
}

TEST_F(SerialUart, PortFiveIsNoPortAndNothingIsOpened) {
    unsetenv("COMDEV");
    open_line(5);
    EXPECT_EQ(support::pcb_dat.com_port, 0);
    EXPECT_FALSE(serial::serial_byte_waiting());
    EXPECT_TRUE(serial::carrier_present());
    serial::serial_send("nowhere");
    EXPECT_EQ(serial::tx_ring.count, 0);
}

}  // namespace
