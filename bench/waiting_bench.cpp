// The waiting benchmark: how much processor a door waiting for a key uses,
// and how soon a key typed at the sysop's terminal is echoed.
//
// The door runs LOCAL on a scratch copy of the sample board, on a
// pseudo-terminal that plays the sysop's terminal. Once its start-up output
// has settled it is left waiting for the given seconds and its CPU time is
// read from /proc; then keys are written to the terminal one at a time, at
// varying moments within the second, and the time until each comes back is
// taken. Escape ends the door.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kGoalPercent = 0.1;
constexpr int kSettleQuietMs = 1500;
constexpr int kSettleMaxMs = 20000;
constexpr int kEchoTimeoutMs = 2000;
// Characters the door's own screen does not show, so their echo is unmistakable.
constexpr char kEchoKeys[] = "~`{}";

struct Options {
    std::string program = BENCH_DRIVER;
    std::string sample_dir = BENCH_SAMPLE_DIR;
    int seconds = 10;
    int samples = 20;
};

struct Door {
    pid_t pid = -1;
    int master = -1;
    std::string output;  // what the door drew since the last clear
    bool ended = false;
};

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Reads what the door wrote for up to ms milliseconds; stops early when
// until_seen appears. True when it appeared.
bool pump(Door& door, double ms, char until_seen = 0) {
    Clock::time_point start = Clock::now();
    for (;;) {
        if (until_seen != 0 && door.output.find(until_seen) != std::string::npos) return true;
        double left = ms - ms_since(start);
        if (left <= 0 || door.ended) return false;
        pollfd watch{door.master, POLLIN, 0};
        int ready = ::poll(&watch, 1, static_cast<int>(left) + 1);
        if (ready <= 0) continue;
        char buffer[4096];
        ssize_t n = ::read(door.master, buffer, sizeof buffer);
        if (n > 0) {
            door.output.append(buffer, static_cast<std::size_t>(n));
        } else {
            door.ended = true;  // EIO once the door has closed the terminal
        }
    }
}

// Pumps until the door has been quiet for quiet_ms.
bool settle(Door& door) {
    Clock::time_point start = Clock::now();
    while (ms_since(start) < kSettleMaxMs) {
        std::size_t before = door.output.size();
        pump(door, kSettleQuietMs);
        if (door.ended) return false;
        if (door.output.size() == before) return true;
    }
    return true;
}

std::string read_proc(pid_t pid, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// CPU time in nanoseconds: the scheduler's own count when the kernel keeps
// it, else user and system ticks.
struct CpuReading {
    double ns = 0;
    bool fine = false;  // from schedstat, not clock ticks
    long voluntary_switches = 0;
};

CpuReading cpu_reading(pid_t pid) {
    CpuReading r;
    std::string sched = read_proc(pid, "schedstat");
    if (!sched.empty()) {
        r.ns = std::strtod(sched.c_str(), nullptr);
        r.fine = true;
    } else {
        std::string stat = read_proc(pid, "stat");
        std::size_t close = stat.rfind(')');
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; fields >> field; ++i) {
            if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
            if (i == 15) break;
        }
        r.ns = ticks * 1e9 / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    std::istringstream status(read_proc(pid, "status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            r.voluntary_switches = std::strtol(line.c_str() + 24, nullptr, 10);
    return r;
}

fs::path make_board(const Options& o) {
    std::string pattern = (fs::temp_directory_path() / "tavlorin-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::exit(2);
    }
    fs::copy(o.sample_dir, pattern, fs::copy_options::recursive);
    return pattern;
}

Door start_door(const Options& o, const fs::path& board) {
    Door door;
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    door.pid = ::forkpty(&door.master, nullptr, nullptr, &size);
    if (door.pid < 0) {
        std::perror("forkpty");
        std::exit(2);
    }
    if (door.pid == 0) {
        if (::chdir(board.c_str()) != 0) _exit(127);
        ::setenv("DRIVE_C", (board / "c").c_str(), 1);
        const char* term = std::getenv("TERM");
        if (term == nullptr || std::strcmp(term, "dumb") == 0) ::setenv("TERM", "xterm", 1);
        ::unsetenv("TAVLORIN_HEADLESS");
        ::unsetenv("KELDEBUG");
        ::execl(o.program.c_str(), o.program.c_str(), "NONE", "C:\\PCB", "DOOR", "LOCAL",
                static_cast<char*>(nullptr));
        _exit(127);
    }
    return door;
}

void stop_door(Door& door) {
    const char escape = 27;
    if (!door.ended) (void)::write(door.master, &escape, 1);
    Clock::time_point start = Clock::now();
    int status = 0;
    while (::waitpid(door.pid, &status, WNOHANG) == 0) {
        if (ms_since(start) > 5000) {
            ::kill(door.pid, SIGKILL);
            ::waitpid(door.pid, &status, 0);
            break;
        }
        pump(door, 50);
    }
    ::close(door.master);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--door") {
            o.program = value();
        } else if (a == "--build") {
            o.program = value() + "/tavlorin";
        } else if (a == "--seconds") {
            o.seconds = std::max(1, std::atoi(value().c_str()));
        } else if (a == "--samples") {
            o.samples = std::max(1, std::atoi(value().c_str()));
        } else if (a == "--sample-dir") {
            o.sample_dir = value();
        } else {
            std::fprintf(stderr,
                         "usage: %s [--door PROGRAM | --build DIR] [--seconds N] [--samples N] "
                         "[--sample-dir DIR]\n",
                         argv[0]);
            std::exit(2);
        }
    }
    o.program = fs::absolute(o.program).string();
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    fs::path board = make_board(o);
    Door door = start_door(o, board);

    int result = 0;
    if (!settle(door)) {
        std::fprintf(stderr, "%s ended before it waited for a key\n", o.program.c_str());
        stop_door(door);
        fs::remove_all(board);
        return 1;
    }

    CpuReading before = cpu_reading(door.pid);
    Clock::time_point wait_start = Clock::now();
    pump(door, o.seconds * 1000.0);
    double wall_ms = ms_since(wait_start);
    CpuReading after = cpu_reading(door.pid);

    std::vector<double> echo_ms;
    int missed = 0;
    for (int i = 0; i < o.samples && !door.ended; ++i) {
        pump(door, 100 + (i * 137) % 700);  // a different moment within the second
        door.output.clear();
        char key = kEchoKeys[i % (sizeof kEchoKeys - 1)];
        Clock::time_point sent = Clock::now();
        if (::write(door.master, &key, 1) != 1) break;
        if (pump(door, kEchoTimeoutMs, key))
            echo_ms.push_back(ms_since(sent));
        else
            ++missed;
    }
    stop_door(door);
    fs::remove_all(board);

    double cpu_ms = (after.ns - before.ns) / 1e6;
    double percent = 100.0 * cpu_ms / wall_ms;
    double wakeups = static_cast<double>(after.voluntary_switches - before.voluntary_switches) /
                     (wall_ms / 1000.0);
    std::sort(echo_ms.begin(), echo_ms.end());

    std::printf("Tavlorin waiting benchmark: LOCAL run on the sample board\n");
    std::printf("program: %s\n\n", o.program.c_str());
    std::printf("%-36s %14s   %s\n", "measure", "result", "goal");
    std::printf("%-36s %14s   %s\n", "------------------------------------", "--------------",
                "----------");
    std::printf("%-36s %11.1f s\n", "time waiting", wall_ms / 1000.0);
    std::printf("%-36s %11.3f ms  %s\n", "CPU time while waiting", cpu_ms,
                before.fine ? "(scheduler count)" : "(clock ticks)");
    std::printf("%-36s %12.4f %%   < %.1f %%\n", "CPU, share of one core", percent, kGoalPercent);
    std::printf("%-36s %11.1f /s\n", "wake-ups while waiting", wakeups);
    if (!echo_ms.empty()) {
        std::printf("%-36s %11.3f ms\n", "key to echo, fastest", echo_ms.front());
        std::printf("%-36s %11.3f ms  at once\n", "key to echo, median",
                    echo_ms[echo_ms.size() / 2]);
        std::printf("%-36s %11.3f ms\n", "key to echo, slowest", echo_ms.back());
    }
    std::printf("%-36s %8zu of %d\n", "keys echoed", echo_ms.size(), o.samples);
    if (percent >= kGoalPercent) {
        std::printf("\nCPU goal missed.\n");
        result = 1;
    }
    if (missed > 0) std::printf("\n%d keys were not echoed within %d ms.\n", missed, kEchoTimeoutMs);
    return result;
}
