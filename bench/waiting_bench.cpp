// The door benchmark: the built program run as a BBS runs it, with the
// figures a sysop feels, each the median of several runs and each beside its
// reference measured in the same run. Not a test: nothing here is in ctest.
//
// Every run gets a fresh copy of the sample board with a remote caller on
// COM1: on a pseudo-terminal named by COMDEV (the UART back end) or on a
// loopback TCP socket handed over in COMFD (the FOSSIL back end, telnet). The
// sysop's terminal is headless (TAVLORIN_HEADLESS=1, no controlling
// terminal) unless a figure draws it on a pseudo-terminal.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "caller_line.h"
#include "fixture_board.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- Options ----

struct Options {
    // The four paths are compiled in by the build and serve as defaults. parse can replace the
    // door, the driver and the sample board, and makes the three programs' paths absolute.
    std::string door = BENCH_DOOR;
    std::string driver = BENCH_DRIVER;
    std::string poll_echo = BENCH_POLL_ECHO;
    std::string sample_dir = BENCH_SAMPLE_DIR;
    int runs = 5;         // runs per figure (the starts take more)
    // The length of the measured wait, used for the single door and for the many doors alike.
    int wait_seconds = 10;
    int keys = 600;       // keys per latency run
    int doors = 64;
    // The least size of the display file: whole lines are added until it is reached, so the file
    // comes out a little longer. The default is 1,048,576 bytes.
    std::size_t display_bytes = 1 << 20;
    std::string only;     // run one figure: idle, many, keys, start, display, memory, profile
    std::string cpus;     // the cores everything runs on, e.g. "2,3"; default the last two allowed
};

// Filled by parse before the first figure runs and only read after that.
Options options;

// Uses the steady clock, so a change of the system's time during a run cannot distort a figure.
double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The values are taken by copy because they get sorted. An even count gives the mean of the middle
// two: 4, 1, 3, 2 gives 2.5. No values give 0, so callers that must tell "nothing measured" from
// "fast" check that themselves.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Nearest rank without interpolation: for p = 99 and 600 values, 0.99 * 599 + 0.5 = 593.51, so
// index 593 of the sorted values is returned. No values give 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

// For conditions under which no figure would mean anything. Status 2 sets this apart from a
// finished run, which returns 0 even when goals are missed.
[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench: %s\n", why.c_str());
    std::exit(2);
}

// ---- The board ----

enum class LineKind { uart, telnet };
const char* line_name(LineKind k) { return k == LineKind::uart ? "pty/UART" : "tcp/telnet"; }

// Reads to the end of the stream without asking for a size, which also suits files under /proc. A
// file that cannot be opened gives an empty string; cpu_ns relies on that to choose its second
// source.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Binary mode keeps CR LF and the bytes of binary records as they are. An existing file is
// replaced, which is how the sample's files get their new content.
void spill(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) die("cannot write " + path.string());
}

// Splits at LF and drops one CR before it, so both kinds of line end are taken. "a\r\nb" gives "a"
// and "b"; a line end at the very end of the text adds no empty line after it.
std::vector<std::string> crlf_lines(const std::string& bytes) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t lf = bytes.find('\n', start);
        std::size_t stop = lf == std::string::npos ? bytes.size() : lf;
        std::string line = bytes.substr(start, stop - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        // When no LF was left, stop is the size, and this step moves start past it and ends the
        // loop.
        start = stop + 1;
    }
    return lines;
}

// Each line gets its CR LF, the last one too, even if the file it came from had none there.
std::string join_crlf(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\r\n";
    return out;
}

// The hand-over record of a remote caller with ANSI graphics: record 2 of
// the sample USERS file, logged on now, 60 minutes, no byte limit.
std::string pcboard_sys(const std::string& user_name) {
    e2e::CallerPlan caller;
    caller.graphics = 'Y';
    caller.connect_text = "2400";
    caller.user_record_no = 2;
    // A name without a blank is taken whole, because find then gives npos and substr reads to the
    // end.
    caller.first_name = user_name.substr(0, user_name.find(' '));
    caller.user_name = user_name;
    // The record is copied by its iterators, so zero bytes inside it are kept.
    e2e::Bytes rec = e2e::encode_pcboard_sys(caller);
    return std::string(rec.begin(), rec.end());
}

// Owns the directory at root and removes it at the end of its life. It must therefore outlive the
// door running in it and must not be copied, or two objects would remove one directory; make_board
// fills it by reference for this reason.
struct Board {
    fs::path root;
    ~Board() {
        // With an error code given, remove_all reports a failure there and does not throw for it,
        // which a destructor could not let out.
        std::error_code ignored;
        // BENCH_KEEP_BOARDS: left in place to run the door by hand.
        if (std::getenv("BENCH_KEEP_BOARDS") != nullptr && !root.empty()) {
            std::fprintf(stderr, "bench: board kept at %s\n", root.c_str());
            return;
        }
        if (!root.empty()) fs::remove_all(root, ignored);
    }
};

// The sample board with the caller on COM1. statistics_file set: only the
// statistics screen runs, showing that display file.
void make_board(Board& board, const std::string& statistics_file = "",
                const std::string& statistics_bytes = "") {
    // mkdtemp writes the name it found over the six X's in this very string, so pattern is the
    // real path afterwards.
    std::string pattern = (fs::temp_directory_path() / "tavlorin-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) die("mkdtemp failed");
    // Set only after the directory exists; with an empty root the destructor removes nothing.
    board.root = pattern;
    fs::copy(options.sample_dir, board.root, fs::copy_options::recursive);
    fs::path pcb = board.root / "c" / "PCB";
    std::vector<std::string> dat = crlf_lines(slurp(pcb / "PCBOARD.DAT"));
    if (dat.size() < 52) die("sample PCBOARD.DAT too short");
    dat[51] = "COM1";
    spill(pcb / "PCBOARD.DAT", join_crlf(dat));
    std::string users = slurp(pcb / "USERS");
    // The records are 400 bytes long: record 2 fills bytes 400 to 799, and its name is the first
    // 25 of them. This must stay in step with user_record_no = 2 in pcboard_sys.
    if (users.size() < 800) die("sample USERS too short");
    std::string name = users.substr(400, 25);
    // The name is padded with blanks. For a field of blanks only, npos + 1 is 0 and the name
    // becomes empty.
    name.erase(name.find_last_not_of(' ') + 1);
    spill(pcb / "PCBOARD.SYS", pcboard_sys(name));
    if (std::getenv("BENCH_KEEP_BOARDS") != nullptr) spill(pcb / "PCBOARD.SYS.orig", pcboard_sys(name));
    // Both port files are written on every board; words_for decides which of them the door is
    // started with.
    spill(board.root / "UART.CFG", "HAYES\r\n");
    spill(board.root / "FOSSIL.CFG", "FOSSIL\r\n");
    if (!statistics_file.empty()) {
        std::vector<std::string> cnf = crlf_lines(slurp(board.root / "tavlorin.cnf"));
        int colours = std::atoi(cnf.at(8).c_str());
        // Indexes 1 to 4 are the four yes/no lines that read_settings takes after the first line.
        // Only index 3, the statistics screen, stays on, so the display file is the one screen
        // shown.
        for (int i = 1; i <= 4; ++i) cnf.at(static_cast<std::size_t>(i)) = i == 3 ? "Y" : "N";
        cnf.at(static_cast<std::size_t>(10 + colours)) = statistics_file;  // line 11+N
        spill(board.root / "tavlorin.cnf", join_crlf(cnf));
        spill(board.root / statistics_file, statistics_bytes);
    }
}

// ---- The caller's line ----

struct Line {
    // The two ends of one connection. It does not close itself: whoever opened it calls close_all.
    // For a pseudo-terminal, door_fd stays -1 and the door opens device by its name.
    LineKind kind = LineKind::uart;
    int caller = -1;   // the caller's end
    int door_fd = -1;  // telnet: the door's end, inherited by the door
    std::string device;
    void close_all() {
        if (caller >= 0) ::close(caller);
        if (door_fd >= 0) ::close(door_fd);
        // Both are set to -1, so that a second call cannot close a descriptor number that has
        // since been given to something else.
        caller = door_fd = -1;
    }
};

Line open_line(LineKind kind) {
    Line line;
    line.kind = kind;
    if (kind == LineKind::uart) {
        line.device = e2e::open_pty(line.caller);
        if (line.device.empty()) die("no pseudo-terminal");
        return line;
    }
    line.door_fd = e2e::open_tcp(line.caller);
    if (line.door_fd < 0) die("no loopback socket");
    // Set on the caller's end. Without it the system could hold back a single key while earlier
    // data is unacknowledged, and that delay would be counted as the door's.
    int on = 1;  // a BBS's telnet socket sends keys at once
    ::setsockopt(line.caller, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return line;
}

// ---- The door ----

enum class Sysop { headless, drawn };

// A started child process. It need not be the door: cat, head and valgrind are held in the same
// way, so that reap, finish and Listener work for them too.
struct Door {
    pid_t pid = -1;
    int sysop = -1;  // master of the sysop's pseudo-terminal when drawn
    // Set once the child has been waited for. From then on its pid may belong to another process,
    // so it must not be waited for or killed again.
    bool ended = false;
    // Filled by wait4 when the child is reaped; before that it is all zero.
    rusage usage{};
};

// Starts a program with words in the board's directory, on the given line. The environment holds
// just the variables named here and nothing of the bench's own, so runs do not depend on the shell
// they are started from.
Door spawn(const std::string& program, const Board& board, Line& line, Sysop sysop,
           const std::vector<std::string>& words) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + board.root.string(), "LANG=C",
                                    "TERM=xterm", "DRIVE_C=" + (board.root / "c").string()};
    if (sysop == Sysop::headless) env.push_back("TAVLORIN_HEADLESS=1");
    // The line is handed over by name or by number: a pseudo-terminal's device in COMDEV, or the
    // inherited socket's descriptor in COMFD.
    if (line.kind == LineKind::uart) env.push_back("COMDEV=" + line.device);
    else env.push_back("COMFD=" + std::to_string(line.door_fd));
    // The arrays hold pointers into env and argv_s, so neither may change from here on. They are
    // built before the fork, and the child only has to use them.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s = {program};
    argv_s.insert(argv_s.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    Door door;
    // forkpty makes the new terminal the child's controlling terminal and its standard input and
    // output. The parent keeps the master end, which must be read or the door's drawing would
    // block in the end.
    if (sysop == Sysop::drawn) {
        winsize size{};
        size.ws_row = 25;
        size.ws_col = 80;
        door.pid = ::forkpty(&door.sysop, nullptr, nullptr, &size);
    } else {
        door.pid = ::fork();
    }
    if (door.pid < 0) die("fork failed");
    if (door.pid == 0) {
        // The door looks for tavlorin.cnf in its current directory, and the port file is given
        // without a path too. Without this change of directory it would not find the board.
        if (::chdir(board.root.c_str()) != 0) _exit(127);
        if (line.door_fd >= 0) {
            // The socket has to survive execve, as the door knows it only by the number in COMFD.
            // The flag is cleared in the child alone, so the parent's copy is left as it was.
            int flags = ::fcntl(line.door_fd, F_GETFD);
            ::fcntl(line.door_fd, F_SETFD, flags & ~FD_CLOEXEC);
        }
        // A new session has no controlling terminal, and /dev/null takes the place of the standard
        // descriptors. The door then cannot write to or read from the terminal the bench was
        // started in.
        if (sysop == Sysop::headless) {
            ::setsid();
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        // Reached only if execve failed. _exit ends the child without writing out output buffers
        // copied from the parent, which would otherwise appear twice.
        _exit(127);
    }
    if (line.door_fd >= 0) {
        ::close(line.door_fd);  // the door holds it now; a hang-up reaches it
        // Marked as closed, so that close_all does not close the same number again.
        line.door_fd = -1;
    }
    return door;
}

// Says whether the child has ended, and collects its status and usage when it has. Without block
// it returns at once: wait4 gives 0 for a child still running. Further calls after the end answer
// from ended.
bool reap(Door& door, bool block) {
    if (door.ended) return true;
    int status = 0;
    pid_t got = ::wait4(door.pid, &status, block ? 0 : WNOHANG, &door.usage);
    if (got == door.pid) door.ended = true;
    return door.ended;
}

// Ends the child in any state. One still running is killed and then waited for, so usage is filled
// on return and no zombie is left. Peak memory must therefore be read after this call.
void finish(Door& door) {
    if (!reap(door, false)) {
        ::kill(door.pid, SIGKILL);
        reap(door, true);
    }
    if (door.sysop >= 0) ::close(door.sysop);
    door.sysop = -1;
}

// ---- Listening on the line ----

struct Listener {
    // Reads the caller's end and keeps what came. Line and door are borrowed and must stay where
    // they are for as long as the listener is used; pump also changes door->sysop.
    Line* line;
    Door* door;
    std::string heard;
    std::string plain;   // heard without its escape sequences
    int in_escape = 0;   // 1 after ESC, 2 inside ESC [
    // Counts every byte from the caller's line, even when keep is off, so an echo can be noticed
    // without storing it.
    std::size_t total = 0;
    bool keep = true;    // keep the bytes in heard
    bool strip_too = true;  // and in plain, escape sequences left out
    // Never cleared. From then on pump returns without waiting, as nothing more can come.
    bool hung = false;   // the line ended
    char buffer[65536];

    // Reads for up to ms; stops early when stop() says so. Drains the
    // sysop's terminal too, so that drawing never blocks the door.
    template <typename Stop>
    bool pump(double ms, Stop stop) {
        Clock::time_point start = Clock::now();
        for (;;) {
            // Tested before the time and before each read. A condition already met returns at
            // once, and bytes that came in the last moment still count.
            if (stop()) return true;
            double left = ms - ms_since(start);
            if (left <= 0 || hung) return false;
            pollfd watch[2] = {{line->caller, POLLIN, 0}, {door->sysop, POLLIN, 0}};
            int n_watch = door->sysop >= 0 ? 2 : 1;
            // The cast drops the fraction, so with 0.4 ms left it gives 0 and the loop would spin
            // without sleeping. One more millisecond avoids that; the time is checked again above.
            int ready = ::poll(watch, static_cast<nfds_t>(n_watch), static_cast<int>(left) + 1);
            if (ready <= 0) continue;
            if (n_watch == 2 && (watch[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                // What is drawn on the sysop's terminal is thrown away; only the reading matters.
                ssize_t n = ::read(door->sysop, buffer, sizeof buffer);
                if (n <= 0) {
                    ::close(door->sysop);
                    // The door has closed its terminal. With -1 it is no longer watched; otherwise
                    // its hang-up would wake poll again and again.
                    door->sysop = -1;
                }
            }
            // A hang-up is answered with a read as well, since bytes sent before it may still be
            // waiting.
            if (watch[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = ::read(line->caller, buffer, sizeof buffer);
                if (n > 0) {
                    total += static_cast<std::size_t>(n);
                    if (keep) heard.append(buffer, static_cast<std::size_t>(n));
                    if (keep && strip_too) strip(buffer, static_cast<std::size_t>(n));
                } else {
                    hung = true;  // EIO on the pty once the door closed it; EOF on the socket
                }
            }
        }
    }
    // The state lives in in_escape and not in the loop, so a sequence split between two reads is
    // still left out whole. ESC [1;33mHi adds "Hi" to plain: after ESC [ everything up to the
    // first letter, here m, is dropped.
    void strip(const char* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            char c = bytes[i];
            if (in_escape == 1) {
                // After ESC, anything but [ ends the sequence, and that character is dropped with
                // it.
                in_escape = c == '[' ? 2 : 0;
            } else if (in_escape == 2) {
                if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) in_escape = 0;
            } else if (c == 27) {
                in_escape = 1;
            } else {
                plain.push_back(c);
            }
        }
    }
    // Waits for a text as the caller reads it, colours left out.
    bool hear(const std::string& text, double ms = 10000) {
        // The search begins with all the text heard so far, so a prompt that came before this call
        // is found too.
        std::size_t from = 0;
        auto found = [&] {
            if (plain.find(text, from) != std::string::npos) return true;
            // The next search starts one text length before the end, so a prompt that arrives in
            // two parts is found without going through everything again. With a text of 28
            // characters and 1000 heard, it goes on from 972.
            from = plain.size() > text.size() ? plain.size() - text.size() : 0;
            return false;
        };
        if (pump(ms, found)) return true;
        // A prompt that never came is reported with the last 400 characters, control characters
        // shown as dots, to tell which screen the door stopped at.
        std::string tail = plain.substr(plain.size() > 400 ? plain.size() - 400 : 0);
        for (char& c : tail)
            if (static_cast<unsigned char>(c) < 32 && c != '\n') c = '.';
        std::fprintf(stderr, "bench: did not hear \"%s\"; the last bytes were:\n%s\n", text.c_str(), tail.c_str());
        return false;
    }
    // Lets time pass while still reading, so that the door never blocks on a full line. It returns
    // early once the line has ended.
    void idle(double ms) {
        pump(ms, [] { return false; });
    }
};

void send(const Line& line, const std::string& bytes) {
    // A short write is treated as a failure too, because a key lost here would leave a later wait
    // without its answer.
    if (::write(line.caller, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        die("write to the line failed");
}

// ---- CPU ----

double cpu_ns(pid_t pid) {
    // The first field of schedstat is the time on the CPU in nanoseconds, much finer than clock
    // ticks. strtod stops at the blank after it.
    std::string sched = slurp("/proc/" + std::to_string(pid) + "/schedstat");
    if (!sched.empty()) return std::strtod(sched.c_str(), nullptr);
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    // The program's name stands in brackets and may itself hold blanks or brackets, so the fields
    // are counted from the last closing one. Skipping it and the blank after it leads to field 3.
    std::size_t close = stat.rfind(')');
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field; ++i) {
        // Fields 14 and 15 are the user and the system time in clock ticks.
        if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
        if (i == 15) break;
    }
    // With 100 ticks a second, one tick is 10,000,000 ns. A door that used less than a tick may
    // show none here.
    return ticks * 1e9 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The words after the program's name. The first is the port file, and words_for replaces it for a
// telnet line.
const std::vector<std::string> kDoorWords = {"UART.CFG", "C:\\PCB", "-", "DOOR"};
std::vector<std::string> words_for(LineKind kind) {
    std::vector<std::string> w = kDoorWords;
    if (kind == LineKind::telnet) w[0] = "FOSSIL.CFG";
    return w;
}

// The texts a run waits for, as they read with escape sequences left out. They must match the
// programs' own wording; if one changes there, hear runs into its time limit and the run gives no
// figure.
const std::string kAnyKey = "Press any key to continue...";
const std::string kAddQuestion = "Add an oneliner? [N/y] ";
// The length is given because it is counted in bytes: two characters above 127, the bracket and a
// blank.
const std::string kEditorPrompt = std::string("\xC4\xAF> ", 4);
const std::string kCredit = "Tavlorin 3.0";
const std::string kDriverReady = "Waiting for keys";

// One door (or the driver) left waiting at its first key; CPU share of
// the waiting seconds, in percent of one core.
struct Waiting {
    Board board;
    Line line;
    Door door;
    Listener* listener = nullptr;
};

// Declared ahead because waiting_cpu needs it; the definition stands with the table's helpers.
double wakeups(pid_t pid);

// Starts program, waits for its ready text and measures only after that, so the start is not
// counted. Gives -1 if the text never came; wakeups_per_s is then left as it was and may also be
// null.
double waiting_cpu(const std::string& program, const std::string& ready, LineKind kind, double* wakeups_per_s) {
    Board board;
    make_board(board);
    Line line = open_line(kind);
    Door door = spawn(program, board, line, Sysop::headless, words_for(kind));
    Listener ear{&line, &door};
    bool ok = ear.hear(ready);
    ear.idle(500);  // whatever follows the prompt has gone out
    double percent = -1;
    if (ok) {
        double before = cpu_ns(door.pid);
        double woken = wakeups(door.pid);
        Clock::time_point start = Clock::now();
        ear.idle(options.wait_seconds * 1000.0);
        double wall = ms_since(start);
        // Nanoseconds are turned into milliseconds and set against the wall time that really
        // passed, not the time asked for. 5 ms of CPU in 10,000 ms give 0.05 %.
        percent = 100.0 * (cpu_ns(door.pid) - before) / 1e6 / wall;
        if (wakeups_per_s) *wakeups_per_s = (wakeups(door.pid) - woken) / (wall / 1000.0);
    }
    // The door is still waiting for its key, so this kills it. That comes before the board's
    // directory is removed at the end of the function.
    finish(door);
    line.close_all();
    return percent;
}

// The share of one core that count doors use together while each waits at its first prompt. If
// even one does not get there the result is -1, since a sum over fewer doors would look too good.
double many_waiting_cpu(int count) {
    std::vector<std::unique_ptr<Board>> boards;
    std::vector<Line> lines;
    std::vector<Door> doors;
    boards.reserve(static_cast<std::size_t>(count));
    lines.reserve(static_cast<std::size_t>(count));
    doors.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Odd and even numbers take different kinds of line, so an even count is split in half.
        LineKind kind = i % 2 ? LineKind::telnet : LineKind::uart;
        // Held by pointer, because a board that was copied or moved within the vector would remove
        // its directory too early.
        boards.push_back(std::make_unique<Board>());
        make_board(*boards.back());
        lines.push_back(open_line(kind));
        doors.push_back(spawn(options.door, *boards.back(), lines.back(), Sysop::headless, words_for(kind)));
    }
    bool all_ready = true;
    for (int i = 0; i < count; ++i) {
        // The doors have all been started by now and are listened to one after another; what the
        // later ones send waits in their lines meanwhile. The longer limit allows for so many
        // starting together.
        Listener ear{&lines[static_cast<std::size_t>(i)], &doors[static_cast<std::size_t>(i)]};
        if (!ear.hear(kAnyKey, 20000)) all_ready = false;
    }
    double percent = -1;
    if (all_ready) {
        // The lines are not read while they wait: nothing should come.
        ::usleep(500000);
        // The readings are summed before and after the same wait, so the CPU time of the starts
        // drops out.
        double before = 0;
        for (auto& d : doors) before += cpu_ns(d.pid);
        Clock::time_point start = Clock::now();
        ::usleep(static_cast<useconds_t>(options.wait_seconds) * 1000000u);
        double wall = ms_since(start);
        double after = 0;
        for (auto& d : doors) after += cpu_ns(d.pid);
        percent = 100.0 * (after - before) / 1e6 / wall;
    }
    for (auto& d : doors) finish(d);
    for (auto& l : lines) l.close_all();
    return percent;
}

// ---- Key to answer in the one-liner editor ----

// Letters and Backspace in turn, so that the line never fills; each is
// answered by its echo. Keys go out at irregular moments.
std::vector<double> key_delays(Line& line, Listener& ear) {
    std::vector<double> delays;
    // Lets the rest of the prompt arrive first, as any byte after a key is taken for its answer.
    ear.idle(100);
    // A fixed seed gives the same pauses in every run, so door and references get the same series
    // of keys.
    uint32_t seed = 12345;
    for (int i = 0; i < options.keys && !ear.hung; ++i) {
        seed = seed * 1103515245u + 12345u;
        // A pause of 1 to 9 ms, so the keys do not fall into step with a timer in the program
        // under test.
        ear.idle(1 + (seed >> 16) % 9);
        // Even turns send a letter and odd ones take it away again: a, Backspace, c, Backspace, e
        // and so on.
        std::string key = i % 2 ? "\b" : std::string(1, static_cast<char>('a' + i % 26));
        // Read just before the key goes out; the first growth of the count after it is the answer.
        std::size_t before = ear.total;
        Clock::time_point sent = Clock::now();
        send(line, key);
        // A key without an answer within 2 seconds is left out and not counted as 2 seconds, so
        // there may be fewer delays than keys.
        if (ear.pump(2000, [&] { return ear.total > before; })) delays.push_back(ms_since(sent));
    }
    return delays;
}

// Leads the door through the first prompt and the question into the editor and measures there. If
// one of the prompts does not come, the result is empty and run_keys leaves this run out.
std::vector<double> editor_delays(LineKind kind) {
    Board board;
    make_board(board);
    Line line = open_line(kind);
    Door door = spawn(options.door, board, line, Sysop::headless, words_for(kind));
    Listener ear{&line, &door};
    std::vector<double> delays;
    if (ear.hear(kAnyKey)) {
        send(line, " ");
        if (ear.hear(kAddQuestion)) {
            send(line, "y");
            if (ear.hear(kEditorPrompt)) delays = key_delays(line, ear);
        }
    }
    finish(door);
    line.close_all();
    return delays;
}

// The door's end of a line for cat, in the child: the socket as it is, the
// pseudo-terminal opened raw, as the door's UART back end leaves its line.
int cat_end_of(const Line& line) {
    if (line.kind != LineKind::uart) return line.door_fd;
    int fd = ::open(line.device.c_str(), O_RDWR | O_NOCTTY);
    // Raw mode switches off the terminal's own echo and line buffering. Without it the system
    // would answer the keys itself, or hold them until a line end, and not cat.
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// The same keys echoed by cat (or another echo) on the same kind of line.
std::vector<double> cat_echo_delays(LineKind kind, const char* program = "/bin/cat") {
    Line line = open_line(kind);
    Door cat;
    cat.pid = ::fork();
    if (cat.pid == 0) {
        int fd = cat_end_of(line);
        ::dup2(fd, 0);
        ::dup2(fd, 1);
        ::execl(program, program, static_cast<char*>(nullptr));
        _exit(127);
    }
    if (line.door_fd >= 0) ::close(line.door_fd), line.door_fd = -1;
    Listener ear{&line, &cat};
    ear.keep = false;
    // Gives the child time to set its line to raw and start before the first key is sent.
    ear.idle(50);
    std::vector<double> delays = key_delays(line, ear);
    finish(cat);
    line.close_all();
    return delays;
}

// ---- Start to the first byte ----

double first_byte_ms(const std::string& program, LineKind kind, bool cat_reference) {
    Board board;
    make_board(board);
    if (cat_reference) spill(board.root / "one.txt", "x");
    Line line = open_line(kind);
    // The clock starts once board and line are ready and before the fork, so starting the process
    // counts for the door and for cat alike.
    Clock::time_point start = Clock::now();
    Door door;
    if (cat_reference) {
        door.pid = ::fork();
        if (door.pid == 0) {
            int out = line.kind == LineKind::uart ? ::open(line.device.c_str(), O_RDWR | O_NOCTTY) : line.door_fd;
            ::dup2(out, 1);
            ::execl("/bin/cat", "cat", (board.root / "one.txt").c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (line.door_fd >= 0) ::close(line.door_fd), line.door_fd = -1;
    } else {
        door = spawn(program, board, line, Sysop::headless, words_for(kind));
    }
    Listener ear{&line, &door};
    // Whatever byte comes first ends the time. Nothing within 10 seconds gives -1.
    double ms = ear.pump(10000, [&] { return ear.total > 0; }) ? ms_since(start) : -1;
    finish(door);
    line.close_all();
    return ms;
}

// ---- A 1 MB display file ----

// Lines of text, @X codes and macros, up to 200 characters each; ends with
// a line whose text tells the listener the file is through.
const std::string kEndMark = "END OF THE BENCH FILE";

// codes: an @X code or a macro every few words; colours: an @X code every
// few words and a macro about every eighth line, as a board's screens
// have them; plain: words only.
enum class FileKind { codes, colours, plain };

const char* kind_name(FileKind kind) {
    return kind == FileKind::codes ? "codes" : kind == FileKind::colours ? "colours" : "plain";
}

// Builds the file from a fixed seed, so the same size and kind give the same bytes each time.
// Every call of next moves the series on; adding one or changing their order changes the whole
// file.
std::string display_file_bytes(std::size_t size, FileKind kind = FileKind::codes) {
    static const std::array<const char*, 16> kMacros = {"@USER@", "@CITY@", "@FIRST@", "@SECURITY@",
                                                       "@NUMTIMESON@", "@UPBYTES@", "@DLBYTES@",
                                                       "@BYTESLEFT@", "@TIMELEFT@", "@BOARDNAME@",
                                                       "@SYSDATE@", "@TIMELIMIT@", "$NAME$", "@BPS@",
                                                       "@LASTDATEON@", "@EXPDATE@"};
    static const char kWords[][8] = {"caller", "board", "files", "upload", "door", "node", "sysop", "modem"};
    const char* hex = "0123456789ABCDEF";
    std::string out;
    uint32_t seed = 2024;
    auto next = [&](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    while (out.size() < size) {
        std::string line;
        // A line is filled up to a length between 40 and 199; its last piece may carry it a little
        // further.
        std::size_t target = 40 + next(160);
        while (line.size() < target) {
            // For codes, a quarter of the pieces are colour codes, a quarter macros and half
            // words. For colours, one piece in three is a colour code and the rest are words.
            int pick = kind == FileKind::plain ? 2 : kind == FileKind::codes ? static_cast<int>(next(4))
                                                                              : next(3) == 0 ? 0 : 2;
            // Asked only for the first piece of a line, which gives a macro in about one line of
            // eight.
            if (kind == FileKind::colours && line.empty() && next(8) == 0) pick = 1;
            switch (pick) {
                case 0:
                    line += "@X";
                    // The first digit is kept to 0 to 7 and the second takes all sixteen values.
                    line += hex[next(8)];
                    line += hex[next(16)];
                    break;
                case 1:
                    line += kMacros[next(kMacros.size())];
                    break;
                default:
                    line += kWords[next(8)];
                    line += ' ';
            }
        }
        out += line + "\r\n";
    }
    // Added after the size is reached, so even a size of 1 gives a text line and the end line.
    out += "@X0F" + kEndMark + "@X07\r\n";
    return out;
}

struct DisplayRun {
    // -1 means not measured: the end mark did not come, or cat did not deliver all the bytes in
    // time.
    double door_ms = -1;
    double cat_ms = -1;
    long door_rss_kb = 0;
};

DisplayRun display_run(LineKind kind, Sysop sysop, const std::string& file_bytes) {
    DisplayRun r;
    Board board;
    make_board(board, "BENCHSTA.TXT", file_bytes);
    Line line = open_line(kind);
    // Taken before the door is started, so its start is part of door_ms, as cat's is part of
    // cat_ms.
    Clock::time_point start = Clock::now();
    Door door = spawn(options.door, board, line, sysop, words_for(kind));
    Listener ear{&line, &door};
    // The listener only keeps the bytes, as cat's does: taking the escape
    // sequences out byte by byte would make it the slowest part of the line.
    // The end mark stands whole in the raw bytes, and no line end comes
    // between it and the colour sequence after it.
    ear.strip_too = false;
    // Room is made beforehand, so that growing the string does not slow the reading while the door
    // is timed.
    ear.heard.reserve(2 * file_bytes.size() + 65536);
    std::size_t looked = 0;
    auto through = [&] {
        std::size_t mark = ear.heard.find(kEndMark, looked);
        if (mark == std::string::npos) {
            // Goes back by the length of the mark, so that one split between two reads is still
            // found.
            looked = ear.heard.size() > kEndMark.size() ? ear.heard.size() - kEndMark.size() : 0;
            return false;
        }
        // Once found, the mark's place is kept, and later calls only look for the line end after
        // it.
        looked = mark;
        return ear.heard.find("\r\n", mark) != std::string::npos;
    };
    if (ear.pump(60000, through)) r.door_ms = ms_since(start);
    ear.idle(100);  // whatever trails the file
    finish(door);
    r.door_rss_kb = door.usage.ru_maxrss;
    line.close_all();
    if (r.door_ms < 0) return r;

    // The same bytes through cat into the same kind of line.
    std::string heard = ear.heard.substr(0, ear.heard.find("\r\n", ear.heard.rfind(kEndMark)) + 2);
    // cat gets the bytes as the door sent them, with codes and macros already replaced, up to the
    // end of the mark's line. Both then move the same amount over the line, and the comparison is
    // about speed alone.
    spill(board.root / "expanded.bin", heard);
    Line cat_line = open_line(kind);
    Door cat;
    Clock::time_point cat_start = Clock::now();
    cat.pid = ::fork();
    if (cat.pid == 0) {
        ::dup2(cat_end_of(cat_line), 1);
        ::execl("/bin/cat", "cat", (board.root / "expanded.bin").c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (cat_line.door_fd >= 0) ::close(cat_line.door_fd), cat_line.door_fd = -1;
    Listener cat_ear{&cat_line, &cat};
    cat_ear.keep = false;
    // cat has no end mark to listen for, so the number of bytes tells when it is through.
    if (cat_ear.pump(60000, [&] { return cat_ear.total >= heard.size(); })) r.cat_ms = ms_since(cat_start);
    finish(cat);
    cat_line.close_all();
    return r;
}

// ---- A whole session ----

// Through every screen of the sample board, adding a one-liner; the peak
// resident size of the door, from its rusage.
long session_peak_kb(LineKind kind, bool* completed) {
    Board board;
    make_board(board);
    Line line = open_line(kind);
    Door door = spawn(options.door, board, line, Sysop::headless, words_for(kind));
    Listener ear{&line, &door};
    // Each step runs only if the one before was heard, so after the first failure no more keys are
    // sent and no further time limits are waited out.
    bool ok = ear.hear(kAnyKey);
    if (ok) send(line, " ");
    ok = ok && ear.hear(kAddQuestion);
    if (ok) send(line, "y");
    ok = ok && ear.hear(kEditorPrompt);
    if (ok) send(line, "A bench |04line\r");
    ok = ok && ear.hear("Is this what you want?");
    if (ok) send(line, "y");
    ok = ok && ear.hear("Unlimited");
    if (ok) send(line, "\r");
    ok = ok && ear.hear(kCredit + "");
    // The door gets up to 10 seconds to end by itself. This must come before finish, which would
    // kill it: a session counts as completed only if the door was gone by then.
    Clock::time_point end = Clock::now();
    while (!reap(door, false) && ms_since(end) < 10000) ear.idle(20);
    *completed = ok && door.ended;
    finish(door);
    line.close_all();
    return door.usage.ru_maxrss;
}

// ---- The table ----

struct Row {
    // One line of the table, already formatted. met decides the verdict at the end; rows that only
    // inform carry a goal of "-" and met = true, so they cannot spoil it.
    std::string figure;
    std::string line;
    std::string result;
    std::string reference;
    std::string goal;
    bool met;
};

std::vector<Row> rows;

// The format must take exactly one double. Results beyond 63 characters are cut.
std::string fmt(const char* f, double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, f, v);
    return buffer;
}

// With no figure chosen, all of them run; otherwise the name must match exactly.
bool wanted(const char* figure) { return options.only.empty() || options.only == figure; }

void progress(const std::string& what) {
    // Progress goes to stderr, so the table on stdout can be sent to a file by itself.
    std::fprintf(stderr, "bench: %s\n", what.c_str());
}

// Wake-ups of a process so far: its voluntary and forced context switches.
double wakeups(pid_t pid) {
    // Both counters end in ctxt_switches: and are added up: 120 voluntary and 5 forced ones give
    // 125. A process that is gone gives 0.
    std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    double n = 0;
    while (std::getline(status, line))
        if (line.find("ctxt_switches:") != std::string::npos) n += std::strtod(line.c_str() + line.find(':') + 1, nullptr);
    return n;
}

void run_idle() {
    for (LineKind kind : {LineKind::uart, LineKind::telnet}) {
        std::vector<double> door, driver, door_wakeups;
        for (int i = 0; i < options.runs; ++i) {
            progress(std::string("one door waiting, ") + line_name(kind) + ", run " + std::to_string(i + 1));
            double per_second = 0;
            // Door and driver take turns within each run, so a change in the machine's load meets
            // both and not just one of them.
            door.push_back(waiting_cpu(options.door, kAnyKey, kind, &per_second));
            door_wakeups.push_back(per_second);
            driver.push_back(waiting_cpu(options.driver, kDriverReady, kind, nullptr));
        }
        double d = median(door);
        double w = median(door_wakeups);
        // A run that failed counts as -1, and a median below 0 misses the goal. The wake-ups may
        // reach 1.05 a second: 10 in 10 seconds pass, 11 do not.
        rows.push_back({"CPU of a door waiting " + std::to_string(options.wait_seconds) + " s", line_name(kind),
                        fmt("%.4f %%", d) + fmt(", %.1f wake-ups/s", w), fmt("driver %.4f %%", median(driver)),
                        "< 0.1 %, <= 1/s", d >= 0 && d < 0.1 && w <= 1.05});
    }
}

void run_many() {
    std::vector<double> v;
    for (int i = 0; i < options.runs; ++i) {
        progress(std::to_string(options.doors) + " doors waiting, run " + std::to_string(i + 1));
        v.push_back(many_waiting_cpu(options.doors));
    }
    double m = median(v);
    // The goal is set for the doors together; the reference column shows one door's share for
    // comparison with the single door's figure.
    rows.push_back({std::to_string(options.doors) + " doors waiting, total CPU", "half each", fmt("%.4f %%", m),
                    fmt("%.4f %% a door", m / options.doors), "< 1 %", m >= 0 && m < 1});
}

// Door, cat and the bare echo in turn; the ratios of the medians of the key medians.
void run_keys() {
    for (LineKind kind : {LineKind::uart, LineKind::telnet}) {
        std::vector<double> medians, p99s, cat_medians, bare_medians;
        std::size_t keys = 0;
        for (int i = 0; i < options.runs; ++i) {
            progress(std::string("keys in the one-liner editor, ") + line_name(kind) + ", run " +
                     std::to_string(i + 1));
            std::vector<double> d = editor_delays(kind);
            std::vector<double> c = cat_echo_delays(kind);
            std::vector<double> bare = cat_echo_delays(kind, options.poll_echo.c_str());
            // Runs without any answered key are left out here, as their median of 0 would pass for
            // a very fast one.
            if (!c.empty()) cat_medians.push_back(median(c));
            if (!bare.empty()) bare_medians.push_back(median(bare));
            if (d.empty()) continue;
            keys += d.size();
            medians.push_back(median(d));
            p99s.push_back(percentile(d, 99));
        }
        double p50 = median(medians), p99 = median(p99s), cat = median(cat_medians);
        // -1 stands for a missing cat figure, and the test ratio > 0 below turns it into a missed
        // goal.
        double ratio = cat > 0 ? p50 / cat : -1;
        // The two lines are judged differently: the pseudo-terminal by its ratio to cat, the
        // telnet line by its 99th percentile alone. For telnet the ratio is shown but does not
        // count.
        rows.push_back({"key to echo, median / cat's", line_name(kind),
                        fmt("%.2fx cat", ratio) + fmt(" (p50 %.3f ms", p50) + fmt(" p99 %.3f)", p99),
                        fmt("cat %.3f ms", cat) + ", " +
                            std::to_string(keys / std::max<std::size_t>(1, medians.size())) + " keys",
                        kind == LineKind::uart ? "<= 1.05x" : "p99 < 1 ms",
                        !p99s.empty() && (kind == LineKind::uart ? ratio > 0 && ratio <= 1.05 : p99 < 1.0)});
        // What waiting with a timeout costs by itself, as the door must wait.
        rows.push_back({"  a bare poll-read-write echo / cat's", line_name(kind),
                        fmt("%.2fx cat", cat > 0 && !bare_medians.empty() ? median(bare_medians) / cat : -1),
                        fmt("p50 %.3f ms", median(bare_medians)), "-", true});
    }
}

// The goal column in run_start spells this number out as text, so both must be changed together.
constexpr double kStartGoalMs = 2.34;

void run_start() {
    for (LineKind kind : {LineKind::uart, LineKind::telnet}) {
        std::vector<double> door, cat;
        // Starts are short, so there are three times as many, and at least five: 5 runs give 15, 1
        // run gives 5. print_table works out the same number for its heading.
        int n = std::max(5, options.runs * 3);
        progress(std::string("starts, ") + line_name(kind));
        for (int i = 0; i < n; ++i) {
            door.push_back(first_byte_ms(options.door, kind, false));
            cat.push_back(first_byte_ms("", kind, true));
        }
        double d = median(door), c = median(cat);
        rows.push_back({"start to first byte on the line", line_name(kind),
                        fmt("%.3f ms", d) + fmt(" = %.2fx cat", c > 0 ? d / c : -1), fmt("cat %.3f ms", c),
                        "<= 2.34 ms", d >= 0 && d <= kStartGoalMs});
    }
}

void run_display() {
    for (FileKind file : {FileKind::codes, FileKind::colours, FileKind::plain}) {
        // Made once for each kind, so that every run, line and way of drawing shows the same file.
        std::string bytes = display_file_bytes(options.display_bytes, file);
        for (Sysop sysop : {Sysop::headless, Sysop::drawn}) {
            for (LineKind kind : {LineKind::uart, LineKind::telnet}) {
                std::vector<double> speeds, door, cat;
                const char* what = kind_name(file);
                const char* how = sysop == Sysop::drawn ? "drawn" : "headless";
                for (int i = 0; i < options.runs; ++i) {
                    progress(std::string("1 MB display file, ") + what + ", " + line_name(kind) + ", " + how +
                             ", run " + std::to_string(i + 1));
                    DisplayRun r = display_run(kind, sysop, bytes);
                    // A run in which either side failed is dropped as a pair.
                    if (r.door_ms < 0 || r.cat_ms <= 0) continue;
                    // Speed against cat, where more is better: 100 ms for cat and 125 ms for the
                    // door give 0.8. The ratio is formed for each run and the median taken of the
                    // ratios, unlike in run_keys.
                    speeds.push_back(r.cat_ms / r.door_ms);
                    door.push_back(r.door_ms);
                    cat.push_back(r.cat_ms);
                }
                double speed = median(speeds);
                // The headless door on a pseudo-terminal must reach 0.8 of cat's speed; the other
                // three combinations must reach 0.5.
                double goal = sysop == Sysop::headless && kind == LineKind::uart ? 0.8 : 0.5;
                rows.push_back({std::string("1 MB display file, ") + what + ", " + how, line_name(kind),
                                fmt("%.2fx cat", speed) + fmt(" (%.1f ms)", median(door)),
                                fmt("cat %.1f ms", median(cat)), fmt(">= %.1fx", goal),
                                !speeds.empty() && speed >= goal});
            }
        }
    }
}

// head's peak resident size writing a few bytes to the same kind of line.
long head_peak_kb(LineKind kind) {
    Board board;
    make_board(board);
    spill(board.root / "one.txt", "x\n");
    Line line = open_line(kind);
    Door head;
    head.pid = ::fork();
    if (head.pid == 0) {
        int out = line.kind == LineKind::uart ? ::open(line.device.c_str(), O_RDWR | O_NOCTTY) : line.door_fd;
        ::dup2(out, 1);
        ::execl("/usr/bin/head", "head", "-n", "1", (board.root / "one.txt").c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (line.door_fd >= 0) ::close(line.door_fd), line.door_fd = -1;
    Listener ear{&line, &head};
    // Waits for head to end by itself and reads the line meanwhile. finish then finds it already
    // reaped, and its usage is complete.
    ear.pump(5000, [&] { return reap(head, false); });
    finish(head);
    line.close_all();
    return head.usage.ru_maxrss;
}

// Written out as text in the goal column of run_memory too; change both together.
constexpr double kSessionGoalMb = 2.0;

void run_memory() {
    for (LineKind kind : {LineKind::uart, LineKind::telnet}) {
        std::vector<double> peaks, heads;
        bool all = true;
        for (int i = 0; i < options.runs; ++i) {
            progress(std::string("whole session, ") + line_name(kind) + ", run " + std::to_string(i + 1));
            bool completed = false;
            peaks.push_back(static_cast<double>(session_peak_kb(kind, &completed)) / 1024.0);
            heads.push_back(static_cast<double>(head_peak_kb(kind)) / 1024.0);
            // One incomplete session is enough to miss the goal, however small the peak, since a
            // door that stopped early has not shown all its screens.
            all = all && completed;
        }
        double m = median(peaks), h = median(heads);
        rows.push_back({"peak RSS of a whole session", line_name(kind),
                        fmt("%.2f MB", m) + fmt(" = %.2fx head", h > 0 ? m / h : -1),
                        all ? fmt("head %.2f MB", h) : "SESSION INCOMPLETE", "<= 2.0 MB",
                        all && m <= kSessionGoalMb});
    }
}

// ---- Where the instructions go ----

// The door (or cat) on a pseudo-terminal under callgrind; its instruction
// count, and the callgrind file left in out_file.
long long callgrind_run(const std::vector<std::string>& words, const Board& board, Line& line,
                        const std::string& out_file, std::size_t* heard_bytes, bool line_is_output = false) {
    // valgrind takes the program to run as its own argument, so words begins with the program's
    // path.
    std::vector<std::string> w = {"--tool=callgrind", "--callgrind-out-file=" + out_file};
    w.insert(w.end(), words.begin(), words.end());
    Door door;
    // cat knows nothing of COMDEV, so its line is opened here, set raw and made its standard
    // output. The door goes through spawn and opens the line itself.
    if (line_is_output) {
        door.pid = ::fork();
        if (door.pid == 0) {
            int out = ::open(line.device.c_str(), O_RDWR | O_NOCTTY);
            termios t{};
            ::tcgetattr(out, &t);
            ::cfmakeraw(&t);
            ::tcsetattr(out, TCSANOW, &t);
            ::dup2(out, 1);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);  // valgrind's own report
            std::vector<char*> argv = {const_cast<char*>("valgrind")};
            for (auto& a : w) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv("/usr/bin/valgrind", argv.data());
            _exit(127);
        }
    } else {
        door = spawn("/usr/bin/valgrind", board, line, Sysop::headless, w);
    }
    Listener ear{&line, &door};
    // Every key wait is answered, so that the run ends by itself: the one
    // after the display file has no prompt.
    std::size_t answered = 0;
    bool through = false;
    ear.pump(300000, [&] {
        // The mark is in plain from now on, so through makes sure that this key is sent only once.
        if (!through && ear.plain.find(kEndMark) != std::string::npos) {
            through = true;
            send(line, " ");
        }
        std::size_t at = ear.plain.find(kAnyKey, answered);
        if (at != std::string::npos) {
            // Moves past the prompt just answered, so each one gets a single key.
            answered = at + kAnyKey.size();
            send(line, " ");
        }
        // Long text without a prompt is skipped, so that the search above stays short. The prompt
        // has 28 characters: with more than 112 unsearched, the start moves to 56 before the end,
        // and a prompt that has only half arrived is still found.
        if (ear.plain.size() > answered + 4 * kAnyKey.size()) {
            answered = ear.plain.size() - 2 * kAnyKey.size();
        }
        // Listening stops when the process has ended or the line has, whichever comes first.
        return reap(door, false);
    });
    // The line ends before valgrind has written its counts.
    Clock::time_point hung_up = Clock::now();
    while (!reap(door, false) && ms_since(hung_up) < 60000) ::usleep(10000);
    finish(door);
    if (heard_bytes) *heard_bytes = ear.total;
    if (std::getenv("BENCH_DEBUG")) std::fprintf(stderr, "callgrind run: %zu bytes heard, ended %d\n", ear.total, door.ended);
    // The count is the first number after the colon of the first totals: or summary: line. A
    // missing or unfinished file without one gives -1.
    std::istringstream out(slurp(out_file));
    std::string l;
    while (std::getline(out, l))
        if (l.rfind("totals:", 0) == 0 || l.rfind("summary:", 0) == 0) return std::atoll(l.c_str() + l.find(':') + 1);
    return -1;
}

// The door through the statistics screen with a display file of bytes,
// then told to go with its time limit; the caller answers nothing.
long long door_instructions(const std::string& file_bytes, const std::string& out_file, std::size_t* heard) {
    Board board;
    make_board(board, "BENCHSTA.TXT", file_bytes);
    Line line = open_line(LineKind::uart);
    // The door's path comes first and its words after it, the form in which callgrind_run hands
    // them to valgrind.
    std::vector<std::string> w = {options.door};
    std::vector<std::string> words = words_for(LineKind::uart);
    w.insert(w.end(), words.begin(), words.end());
    long long n = callgrind_run(w, board, line, out_file, heard);
    line.close_all();
    return n;
}

long long cat_instructions(const std::string& bytes, const std::string& out_file) {
    // The board serves only as a directory for the file, and removes it again.
    Board board;
    make_board(board);
    spill(board.root / "cat.bin", bytes);
    Line line = open_line(LineKind::uart);
    long long n = callgrind_run({"/bin/cat", (board.root / "cat.bin").string()}, board, line, out_file, nullptr, true);
    line.close_all();
    return n;
}

// The top functions of a callgrind file, as "name NN%".
std::string top_functions(const std::string& out_file, int count) {
    // Without inclusive costs a function counts only its own instructions, so the shares can be
    // compared and callers do not appear for the work of what they call.
    std::string command = "callgrind_annotate --inclusive=no " + out_file + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "";
    std::string text;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
    ::pclose(pipe);
    std::istringstream lines(text);
    std::string line, top;
    int n = 0;
    bool table = false;
    while (std::getline(lines, line) && n < count) {
        std::size_t open = line.find("(");
        std::size_t percent = line.find("%)");
        if (open == std::string::npos || percent == std::string::npos || percent < open) continue;
        // Lines with a percentage also stand before the table; those from the totals line on
        // belong to functions.
        if (line.find("PROGRAM TOTALS") != std::string::npos) { table = true; continue; }
        if (!table) continue;
        std::string name = line.substr(percent + 2);
        name.erase(0, name.find_first_not_of(' '));
        // Cuts the source file from the front. "1,200 (12.5%)  a.cpp:app::run(int)" becomes
        // app::run(int) here, and app::run 12.5% in the end.
        if (std::size_t colon = name.find(':'); colon != std::string::npos) name = name.substr(colon + 1);
        // These go first, because the next step cuts at the first bracket and would leave nothing
        // of a name that begins with (anonymous namespace).
        for (const char* noise : {"(anonymous namespace)::", "void ", "bool "})
            for (std::size_t at; (at = name.find(noise)) != std::string::npos;) name.erase(at, std::strlen(noise));
        if (std::size_t paren = name.find_first_of("(<["); paren != std::string::npos) name.erase(paren);
        if (name.size() > 34) name = name.substr(0, 34);
        top += (top.empty() ? "" : ", ") + name + " " + line.substr(open + 1, percent - open - 1) + "%";
        ++n;
    }
    return top;
}

// Printed under the table: either the reason why there is no count, or one line for each kind of
// file.
std::string profile_line;

void run_profile() {
    if (::access("/usr/bin/valgrind", X_OK) != 0) {
        profile_line = "valgrind not installed: no instruction count";
        return;
    }
    progress("instructions, under callgrind");
    fs::path dir = fs::temp_directory_path();
    // The process number keeps two benchmarks running at the same time from writing to the same
    // files.
    std::string out = (dir / ("tavlorin-bench-callgrind." + std::to_string(::getpid()))).string();
    // A file of one text line and the end line. Its run is nearly all start and end, and is
    // subtracted below from the runs with the big file.
    std::string small = display_file_bytes(1);
    std::size_t small_heard = 0;
    long long door_small = door_instructions(small, out + ".small", &small_heard);
    long long cat_small = cat_instructions(small, out + ".cat");
    for (FileKind file : {FileKind::codes, FileKind::colours, FileKind::plain}) {
        std::string big = display_file_bytes(options.display_bytes, file);
        std::size_t big_heard = 0;
        const std::string big_out = out + "." + kind_name(file);
        long long door_big = door_instructions(big, big_out, &big_heard);
        long long cat_big = cat_instructions(big, out + ".cat");
        // The bytes the caller got, not the size of the file, since codes and macros change their
        // length on the way. Subtracting the small run takes out what both runs send around the
        // file.
        double shown = static_cast<double>(big_heard) - static_cast<double>(small_heard);
        // The same subtraction for the instructions: 30 million against 5 million, with 2.5
        // million more bytes shown, gives 10 a byte. -1 means that the big run showed no more than
        // the small one.
        double per_byte = shown > 0 ? static_cast<double>(door_big - door_small) / shown : -1;
        double cat_per_byte =
            static_cast<double>(cat_big - cat_small) / static_cast<double>(big.size() - small.size());
        rows.push_back({std::string("instructions per byte shown, ") + kind_name(file),
                        "pty/UART", fmt("%.1f", per_byte), fmt("cat %.2f", cat_per_byte), "<= 10",
                        per_byte >= 0 && per_byte <= 10});
        profile_line += std::string(profile_line.empty() ? "" : "\n") + "where the instructions go, 1 MB " +
                        kind_name(file) + ": " + top_functions(big_out, 6);
    }
    rows.push_back({"instructions of a start (tiny file)", "pty/UART", fmt("%.2f M", static_cast<double>(door_small) / 1e6),
                    fmt("cat %.2f M", static_cast<double>(cat_small) / 1e6), "-", true});
    // With BENCH_DEBUG set the callgrind files stay for a closer look.
    if (!std::getenv("BENCH_DEBUG"))
        for (const char* f : {".small", ".codes", ".colours", ".plain", ".cat"}) ::unlink((out + f).c_str());
}

// Everything, door and references, on the same cores: the last two this
// process may use, unless --cpus names them.
std::string pin_cores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // Not being able to pin is no reason to stop: the runs go on, and the text returned here says
    // so in the table's heading.
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return "not pinned";
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    std::string names;
    if (!options.cpus.empty()) {
        std::istringstream list(options.cpus);
        std::string cpu;
        while (std::getline(list, cpu, ',')) CPU_SET(std::atoi(cpu.c_str()), &chosen);
        names = options.cpus;
    } else {
        int picked = 0;
        // Goes down from the highest number and puts each new one in front, so cores 0 to 7 give
        // "6,7". If only one core is allowed, that one is taken alone.
        for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && picked < 2; --cpu) {
            if (!CPU_ISSET(cpu, &allowed)) continue;
            CPU_SET(cpu, &chosen);
            names = std::to_string(cpu) + (names.empty() ? "" : "," + names);
            ++picked;
        }
    }
    // Children inherit the setting through fork and exec, so the door, cat, head and valgrind all
    // run on these cores together with the bench.
    if (::sched_setaffinity(0, sizeof chosen, &chosen) != 0) return "not pinned";
    return "pinned to cores " + names;
}

std::string pinned;

void print_table() {
    std::printf("\nTavlorin door benchmark: %s\n", options.door.c_str());
    std::printf("median of %d interleaved runs of door and reference (starts: %d), %s;\n"
                "sysop's screen headless unless drawn\n\n",
                options.runs, std::max(5, options.runs * 3), pinned.c_str());
    // The widths must match those of the rows below: 44 + 11 + 40 + 22 + 15 + 3 and five blanks
    // make the 140 dashes.
    std::printf("%-44s %-11s %-40s %-22s %-15s %s\n", "figure", "line", "result", "reference", "goal", "met");
    std::printf("%s\n", std::string(140, '-').c_str());
    for (const Row& r : rows)
        std::printf("%-44s %-11s %-40s %-22s %-15s %s\n", r.figure.c_str(), r.line.c_str(), r.result.c_str(),
                    r.reference.c_str(), r.goal.c_str(), r.met ? "yes" : "NO");
    if (!profile_line.empty()) std::printf("\n%s\n", profile_line.c_str());
}

void parse(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument and moves i on, so the loop does not read it as an option. It
        // may be called only once for each option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die(a + " needs a value");
            return argv[++i];
        };
        // Numbers below 1, and text that is no number, become 1, so no figure runs with a count of
        // zero.
        if (a == "--door") options.door = value();
        else if (a == "--build") options.door = value() + "/tavlorin";
        else if (a == "--driver") options.driver = value();
        else if (a == "--runs") options.runs = std::max(1, std::atoi(value().c_str()));
        else if (a == "--seconds") options.wait_seconds = std::max(1, std::atoi(value().c_str()));
        else if (a == "--keys") options.keys = std::max(1, std::atoi(value().c_str()));
        else if (a == "--doors") options.doors = std::max(1, std::atoi(value().c_str()));
        else if (a == "--only") options.only = value();
        else if (a == "--sample-dir") options.sample_dir = value();
        else if (a == "--cpus") options.cpus = value();
        else if (a == "--display-bytes") options.display_bytes = std::max(1, std::atoi(value().c_str()));
        else {
            std::fprintf(stderr,
                         "usage: %s [--door PROGRAM | --build DIR] [--driver PROGRAM] [--runs N] [--seconds N]\n"
                         "          [--keys N] [--doors N] [--sample-dir DIR] [--cpus 2,3]\n"
                         "          [--display-bytes N]\n"
                         "          [--only idle|many|keys|start|display|memory|profile]\n",
                         argv[0]);
            std::exit(2);
        }
    }
    // Done before any child starts, because spawn changes to the board's directory first, where a
    // relative path would lead nowhere.
    options.door = fs::absolute(options.door).string();
    options.driver = fs::absolute(options.driver).string();
    options.poll_echo = fs::absolute(options.poll_echo).string();
}

}  // namespace

int main(int argc, char** argv) {
    parse(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    // 64 doors hold 64 lines and their boards open at once.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Raises the soft limit to the hard one, which needs no special rights.
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    // Comes before the first figure, so that every child is started with the setting.
    pinned = pin_cores();

    if (wanted("start")) run_start();
    if (wanted("keys")) run_keys();
    if (wanted("display")) run_display();
    if (wanted("memory")) run_memory();
    if (wanted("idle")) run_idle();
    if (wanted("many")) run_many();
    if (wanted("profile")) run_profile();
    print_table();
    // Looks only at the rows that were made, so with --only the verdict is about that one figure.
    bool all = std::all_of(rows.begin(), rows.end(), [](const Row& r) { return r.met; });
    std::printf("\n%s\n", all ? "Every goal met." : "Goals missed: see the rows marked NO.");
    return 0;  // a benchmark, not a test: the table is the result
}
