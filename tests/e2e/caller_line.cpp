/*
 * Sets up the line between a test and the door it starts, and plays the caller on it.
 * connect_line() opens a pseudo-terminal or a loopback socket and puts its name or descriptor
 * number in the launch environment, so it comes before start_door(). Whatever arrives then passes
 * through read_until(), which gathers it in the Caller, and each hear function only supplies a
 * different condition to stop on.
 */
#include "caller_line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// What came without its ANSI sequences (ESC [ ... final byte).
std::string without_ansi(const std::string& raw) {
    std::string plain;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\x1B' && i + 1 < raw.size() && raw[i + 1] == '[') {
            // Steps past ESC and '[' first, because '[' itself lies in the '@' to '~' range and
            // would pass for the final byte. For ESC[1mHi the scan stops on 'm', the loop's ++i
            // steps over it, and "Hi" is left.
            i += 2;
            while (i < raw.size() && !(raw[i] >= '@' && raw[i] <= '~')) ++i;
            continue;
        }
        plain += raw[i];
    }
    return plain;
}

// Reads what comes until found() says it is there, the line ended or the
// time is up.
template <typename Found>
bool read_until(Caller& c, Found found, Duration timeout) {
    auto deadline = Clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        // Tested before any waiting, so text that came during an earlier call is found at once,
        // even on a line that has ended.
        if (found()) return true;
        if (c.fd < 0 || c.ended) return false;
        auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd watch{c.fd, POLLIN, 0};
        if (poll(&watch, 1, static_cast<int>(left)) <= 0) return false;
        ssize_t n = read(c.fd, buffer, sizeof buffer);
        if (n <= 0) {
            // A pseudo-terminal nobody has opened yet reads as hung up too:
            // only once the door has spoken does it mean the door closed the line.
            if (c.raw.empty()) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            c.ended = true;
            // Nothing new was read, but ended has just changed, and that is the condition
            // hear_to_the_end() waits for.
            return found();
        }
        c.raw.append(buffer, static_cast<std::size_t>(n));
        // Rebuilt from all of raw, since one read may end inside an ANSI sequence and the next
        // bring the rest.
        c.heard = c.plain_text ? without_ansi(c.raw) : c.raw;
    }
}

}  // namespace

std::string line_name(LineKind kind) { return kind == LineKind::uart ? "UartOnPty" : "TelnetOnSocket"; }

std::string open_pty(int& caller_fd) {
    caller_fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (caller_fd < 0 || grantpt(caller_fd) != 0 || unlockpt(caller_fd) != 0) return {};
    char name[128];
    if (ptsname_r(caller_fd, name, sizeof name) != 0) return {};
    return name;
}

int open_tcp(int& caller_fd) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    // The port stays 0, so the system picks a free one; getsockname() then writes it into address
    // for the connect() below.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), len) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
        close(listener);
        return -1;
    }
    caller_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The listener's backlog completes the connection, so one thread can connect first and accept
    // afterwards.
    if (connect(caller_fd, reinterpret_cast<sockaddr*>(&address), len) != 0) {
        close(listener);
        return -1;
    }
    int door = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    return door;
}

// ---- The caller's end ----

Caller::~Caller() {
    if (fd >= 0) close(fd);
}

bool Caller::send(const std::string& bytes) const {
    if (fd < 0) return false;
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // A pseudo-terminal is no socket, so send() refuses it with ENOTSOCK and the bytes go out
    // through write().
    if (n < 0 && errno == ENOTSOCK) n = write(fd, bytes.data(), bytes.size());
    return n == static_cast<ssize_t>(bytes.size());
}

bool Caller::hear(const std::string& text, Duration timeout) {
    return read_until(*this, [&] { return heard.find(text) != std::string::npos; }, timeout);
}

bool Caller::hear_next(const std::string& text, Duration timeout) {
    return read_until(
        *this,
        [&] {
            std::size_t at = heard.find(text, cursor);
            if (at == std::string::npos) return false;
            // Moves only on a match: in "Add? Add?" the first search for "Add?" leaves the cursor
            // at 4, the second finds 5 and leaves 9.
            cursor = at + text.size();
            return true;
        },
        timeout);
}

bool Caller::hear_to_the_end(Duration timeout) {
    return read_until(*this, [&] { return ended; }, timeout);
}

void Caller::hang_up() {
    if (fd >= 0) close(fd);
    // Keeps the destructor from closing the descriptor a second time.
    fd = -1;
}

// ---- Either kind of line ----

Line::~Line() {
    if (door_fd >= 0) close(door_fd);
}

bool connect_line(Line& line, Launch& launch) {
    if (line.kind == LineKind::uart) {
        std::string device = open_pty(line.caller.fd);
        if (device.empty()) return false;
        launch.env.push_back({"COMDEV", device});
        return true;
    }
    line.door_fd = open_tcp(line.caller.fd);
    if (line.door_fd < 0) return false;
    launch.env.push_back({"COMFD", std::to_string(line.door_fd)});
    return true;
}

bool start_on_line(Line& line, const std::function<bool()>& start) {
    // A pseudo-terminal line has no door_fd: the door opens the device by name, so no lock is
    // needed.
    if (line.door_fd < 0) return start();
    // The socket must reach the door without close-on-exec, and no door that
    // another thread starts in the meantime may inherit it: one start at a time.
    static std::mutex starting;
    std::lock_guard<std::mutex> hold(starting);
    fcntl(line.door_fd, F_SETFD, 0);
    bool started = start();
    // Closed even when the start failed. A copy left open here would keep the connection up after
    // the door exits, and hear_to_the_end() would run to its deadline.
    close(line.door_fd);
    line.door_fd = -1;
    return started;
}

bool start_door(Headless& door, Line& line, const Launch& launch) {
    return start_on_line(line, [&] { return start_headless(door, launch); });
}

}  // namespace e2e
