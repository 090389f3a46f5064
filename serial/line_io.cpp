// System calls on the caller's line.
#include "serial/line_io.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/clock.h"

namespace serial {

namespace {

bool real_modem_query(int fd, int& bits) { return ::ioctl(fd, TIOCMGET, &bits) == 0; }

ModemQuery modem_query = real_modem_query;

// A device without modem lines (a pseudo-terminal, a socket) gets no more
// queries once one has failed.
int fd_without_modem_lines = -1;

// A read that found the line empty (or took less than it could) is not
// repeated for a moment, unless a poll has found input since: the checks
// between a key and its echo then cost no system calls. A write the line did
// not take whole is not repeated either until a poll finds room: while the
// output waits for the caller, every text that comes would try again.
// Neither under the fake clock: its waits do not poll, and take no time.
constexpr auto kFoundHoldsFor = std::chrono::milliseconds(1);
struct Remembered {
    int fd = -1;
    std::chrono::steady_clock::time_point at{};
};
Remembered drained;  // the line had nothing more to read
Remembered filled;   // it had no more room

void remember(Remembered& what, int fd) {
    if (!platform::fake_clock_active()) what = Remembered{fd, std::chrono::steady_clock::now()};
}

// Whether what was found about fd still holds; forgotten once it is old.
bool still_holds(Remembered& what, int fd) {
    if (fd != what.fd) return false;
    if (std::chrono::steady_clock::now() - what.at < kFoundHoldsFor) return true;
    what.fd = -1;
    return false;
}

}  // namespace

SavedTty tty_make_raw(int fd) {
    SavedTty saved;
    if (::tcgetattr(fd, &saved.settings) != 0) return saved;
    saved.saved = true;
    termios raw = saved.settings;
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                          IXOFF | IXANY);
    raw.c_iflag |= IGNBRK | IGNPAR;
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag |= CREAD;
    // With O_NONBLOCK an empty line then reads as EAGAIN, and 0 only means
    // the other side hung up.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &raw);
    return saved;
}

void tty_restore(int fd, SavedTty& saved) {
    if (!saved.saved) return;
    ::tcsetattr(fd, TCSANOW, &saved.settings);
    saved.saved = false;
}

bool modem_lines(int fd, int& bits) {
    bits = 0;
    if (fd < 0 || fd == fd_without_modem_lines) return false;
    if (modem_query(fd, bits)) return true;
    fd_without_modem_lines = fd;
    return false;
}

void set_modem_query(ModemQuery query) {
    modem_query = query ? query : real_modem_query;
    fd_without_modem_lines = -1;
}

void line_opened(int fd) {
    if (fd == fd_without_modem_lines) fd_without_modem_lines = -1;
    line_polled(fd);
}

void line_polled(int fd, short revents) {
    constexpr short kLineChanged = POLLERR | POLLHUP | POLLNVAL;
    if ((revents & (POLLIN | POLLPRI | kLineChanged)) == 0) {
        remember(drained, fd);  // as good as a read that found nothing
    } else if (fd == drained.fd) {
        drained.fd = -1;
    }
    if (fd == filled.fd && (revents & (POLLOUT | kLineChanged)) != 0) filled.fd = -1;
}

void modem_lines_set(int fd, int bits) {
    if (fd >= 0) ::ioctl(fd, TIOCMBIS, &bits);
}

void modem_lines_clear(int fd, int bits) {
    if (fd >= 0) ::ioctl(fd, TIOCMBIC, &bits);
}

LineState line_read(int fd, uint8_t* buffer, std::size_t max, std::size_t& n, bool socket) {
    n = 0;
    if (still_holds(drained, fd)) return LineState::would_block;
    for (;;) {
        ssize_t got = socket ? ::recv(fd, buffer, max, MSG_DONTWAIT) : ::read(fd, buffer, max);
        if (got > 0) {
            n = static_cast<std::size_t>(got);
            if (n < max) remember(drained, fd);
            return LineState::ok;
        }
        if (got == 0) return LineState::gone;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            remember(drained, fd);
            return LineState::would_block;
        }
        return LineState::gone;
    }
}

LineState line_writev(int fd, const iovec* parts, int count, std::size_t total, std::size_t& n) {
    n = 0;
    if (count == 0) return LineState::ok;
    if (still_holds(filled, fd)) return LineState::would_block;
    for (;;) {
        ssize_t put = ::writev(fd, parts, count);
        if (put >= 0) {
            n = static_cast<std::size_t>(put);
            if (n < total) remember(filled, fd);
            return n > 0 ? LineState::ok : LineState::would_block;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            remember(filled, fd);
            return LineState::would_block;
        }
        return LineState::gone;
    }
}

LineState line_write(int fd, const uint8_t* bytes, std::size_t count, std::size_t& n, bool socket) {
    n = 0;
    if (count == 0) return LineState::ok;
    for (;;) {
        ssize_t put = socket ? ::send(fd, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT)
                         : ::write(fd, bytes, count);
        if (put >= 0) {
            n = static_cast<std::size_t>(put);
            return LineState::ok;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return LineState::would_block;
        return LineState::gone;
    }
}

bool fd_is_open(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

bool fd_is_socket(int fd) {
    int type = 0;
    socklen_t len = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

bool fd_is_tcp(int fd) {
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
    sockaddr_storage address{};
    socklen_t address_len = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_len) != 0) return false;
    return address.ss_family == AF_INET || address.ss_family == AF_INET6;
}

namespace {

int option_swap(int fd, int level, int name, int on) {
    int was = 0;
    socklen_t len = sizeof was;
    if (::getsockopt(fd, level, name, &was, &len) != 0) return -1;
    if (was != on) ::setsockopt(fd, level, name, &on, sizeof on);
    return was != 0 ? 1 : 0;
}

}  // namespace

int tcp_nodelay_swap(int fd, int on) { return option_swap(fd, IPPROTO_TCP, TCP_NODELAY, on); }

int oob_inline_swap(int fd, int on) { return option_swap(fd, SOL_SOCKET, SO_OOBINLINE, on); }

namespace {

int real_queue_query(int fd, bool unacknowledged) {
    int pending = 0;
    // Only a TCP connection tells what it has not sent yet apart; anything
    // else counts its whole queue.
    if (!unacknowledged && ::ioctl(fd, SIOCOUTQNSD, &pending) == 0) return pending;
    if (::ioctl(fd, TIOCOUTQ, &pending) != 0) return 0;
    return pending;
}

QueueQuery queue_query = real_queue_query;

}  // namespace

int output_queue_bytes(int fd, bool unacknowledged) { return queue_query(fd, unacknowledged); }

void set_queue_query(QueueQuery query) { queue_query = query ? query : real_queue_query; }

}  // namespace serial
