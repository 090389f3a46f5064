// The caller's line receiving any bytes, cut into reads anywhere: the telnet
// filter gives the same keys however the reads cut the stream, the FOSSIL
// back end delivers exactly those keys from a socket (less what its XOFF
// hold uses up), the UART back end's receive step (XOFF, ^K, 227, seven
// bits) keeps its ring in bounds, and text sent goes out with 0xFF doubled
// on a telnet line.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "serial/fossil.h"
#include "serial/rings.h"
#include "serial/serial_port.h"
#include "serial/telnet.h"

namespace {

std::vector<std::string> cut_into_reads(FuzzedDataProvider& in) {
    std::vector<std::string> reads;
    while (in.remaining_bytes() > 0) reads.push_back(in.ConsumeRandomLengthString(512));
    return reads;
}

std::string filtered_at_once(const std::vector<std::string>& reads, bool telnet) {
    std::string all;
    for (const auto& r : reads) all += r;
    serial::telnet_start();
    serial::telnet_set_enabled(telnet);
    std::string out;
    serial::telnet_receive(all, out);
    return out;
}

// What reaches the keys of a socket line while output is being sent: XOFF
// holds the output and is used up, and the byte after it releases the
// output and is used up too.
std::string without_flow_bytes(const std::string& keys) {
    std::string out;
    bool held = false;
    for (char c : keys) {
        if (held) {
            held = false;
        } else if (c == '\x13') {
            held = true;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

void check_rings() {
    for (const serial::SerialRing* r : {&serial::rx_ring, &serial::tx_ring}) {
        fuzz::check(r->count <= serial::kRingSize, "ring count");
        fuzz::check(r->read_pos >= 1 && r->read_pos <= serial::kRingSize, "ring read position");
        fuzz::check(r->write_pos >= 1 && r->write_pos <= serial::kRingSize, "ring write position");
    }
}

std::string received_now() {
    std::string got;
    while (serial::serial_byte_waiting()) got.push_back(static_cast<char>(serial::serial_receive()));
    check_rings();
    return got;
}

void send_all(int fd, const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
}

std::string read_available(int fd) {
    std::string got;
    char buffer[4096];
    for (;;) {
        pollfd watch{fd, POLLIN, 0};
        if (poll(&watch, 1, 0) <= 0) break;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

void fossil_run(const std::vector<std::string>& reads, bool telnet, const std::string& reply) {
    int fds[2];
    fuzz::check(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "socketpair");
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    setenv("COMFD", std::to_string(fds[0]).c_str(), 1);
    support::caller.local_connect = false;
    support::run.use_fossil = true;
    support::pcb_dat.com_port = 1;
    fuzz::guarded([&] {
        serial::serial_open();
        // A unix socket is no TCP line; the filter is switched on as a telnet line would be.
        serial::telnet_set_enabled(telnet);
        std::string got;
        for (const auto& r : reads) {
            send_all(fds[1], r);
            got += received_now();
        }
        std::string expected = without_flow_bytes(filtered_at_once(reads, telnet));
        serial::telnet_set_enabled(telnet);
        fuzz::check(got == expected, "FOSSIL keys differ from the filtered stream");
        serial::output_held = false;  // a caller's XOFF would hold the reply
        serial::serial_send(reply);
        serial::fossil_flush();  // sends are collected and written out at the waits
        fuzz::check(read_available(fds[1]) == serial::telnet_escape(reply), "sent bytes");
    });
    fuzz::guarded([] { serial::serial_close(); });
    close(fds[1]);
    close(fds[0]);
    unsetenv("COMFD");
}

int pty_master() {
    static int master = -1;
    if (master >= 0) return master;
    master = posix_openpt(O_RDWR | O_NOCTTY);
    fuzz::check(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0, "pty");
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    return master;
}

void uart_run(const std::vector<std::string>& reads, bool seven, bool flow, const std::string& reply) {
    int master = pty_master();
    setenv("COMDEV", ptsname(master), 1);
    setenv("NOCD", "1", 1);
    support::caller.local_connect = false;
    support::run.use_fossil = false;
    support::pcb_dat.com_port = 1;
    support::seven_bit = seven;
    fuzz::guarded([&] {
        serial::serial_open();
        (void)read_available(master);
        serial::serial_flow_control(flow);
        for (const auto& r : reads) {
            send_all(master, r);
            std::string got = received_now();
            if (seven)
                for (char c : got) fuzz::check((static_cast<uint8_t>(c) & 0x80) == 0, "seven bits");
            fuzz::check(got.size() <= r.size() + serial::kRingSize, "more keys than bytes");
            fuzz::check(got.find('\xE3') == std::string::npos || seven, "227 passed as a key");
        }
        serial::output_held = false;
        serial::serial_send(reply);
        check_rings();
    });
    fuzz::guarded([] { serial::serial_close(); });
    (void)read_available(master);
    unsetenv("NOCD");
    unsetenv("COMDEV");
    support::seven_bit = false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)pty_master();  // kept open for all inputs
    fuzz::DescriptorCheck descriptors;
    FuzzedDataProvider in(data, size);
    const uint8_t mode = in.ConsumeIntegral<uint8_t>();
    const std::string reply = in.ConsumeRandomLengthString(64);
    const std::vector<std::string> reads = cut_into_reads(in);
    const bool telnet = (mode & 1) != 0;

    // The filter alone: one read per byte, the given reads, and everything at once agree.
    std::string at_once = filtered_at_once(reads, telnet);
    serial::telnet_start();
    serial::telnet_set_enabled(telnet);
    std::string by_reads;
    for (const auto& r : reads) serial::telnet_receive(r, by_reads);
    fuzz::check(by_reads == at_once, "telnet result depends on where reads end");
    serial::telnet_set_enabled(telnet);
    std::string by_bytes;
    for (const auto& r : reads)
        for (char c : r) serial::telnet_receive(std::string_view(&c, 1), by_bytes);
    fuzz::check(by_bytes == at_once, "telnet result depends on single-byte reads");

    fuzz::door_start();
    if ((mode & 2) != 0) {
        uart_run(reads, (mode & 4) != 0, (mode & 8) != 0, reply);
    } else {
        fossil_run(reads, telnet, reply);
    }
    return 0;
}
