// The least a door can do for a key: wait for the line as a door must (with
// a timeout, so that it also wakes for the clock), read what came and write
// it back. The key figure's floor beside cat, which blocks in its read.
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <ctime>

int main() {
    std::array<char, 512> buffer;
    for (;;) {
        pollfd line{0, POLLIN, 0};
        const timespec second{1, 0};
        const int woke = ::ppoll(&line, 1, &second, nullptr);
        if (woke < 0) return 1;
        if (woke == 0) continue;
        const ssize_t got = ::read(0, buffer.data(), buffer.size());
        if (got <= 0) return 0;
        iovec echo{buffer.data(), static_cast<std::size_t>(got)};
        if (::writev(1, &echo, 1) < 0) return 1;
    }
}
