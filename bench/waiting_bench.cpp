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
    std::string door = BENCH_DOOR;
    std::string driver = BENCH_DRIVER;
    std::string sample_dir = BENCH_SAMPLE_DIR;
    int runs = 3;         // runs per figure (the starts take more)
    int wait_seconds = 10;
    int keys = 600;       // keys per latency run
    int doors = 64;
    std::size_t display_bytes = 1 << 20;
    std::string only;     // run one figure: idle, many, keys, start, display, memory
};

Options options;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench: %s\n", why.c_str());
    std::exit(2);
}

// ---- The board ----

enum class LineKind { uart, telnet };
const char* line_name(LineKind k) { return k == LineKind::uart ? "pty/UART" : "tcp/telnet"; }

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

void spill(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) die("cannot write " + path.string());
}

std::vector<std::string> crlf_lines(const std::string& bytes) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t lf = bytes.find('\n', start);
        std::size_t stop = lf == std::string::npos ? bytes.size() : lf;
        std::string line = bytes.substr(start, stop - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = stop + 1;
    }
    return lines;
}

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
    caller.first_name = user_name.substr(0, user_name.find(' '));
    caller.user_name = user_name;
    e2e::Bytes rec = e2e::encode_pcboard_sys(caller);
    return std::string(rec.begin(), rec.end());
}

struct Board {
    fs::path root;
    ~Board() {
        std::error_code ignored;
        if (!root.empty()) fs::remove_all(root, ignored);
    }
};

// The sample board with the caller on COM1. statistics_file set: only the
// statistics screen runs, showing that display file.
void make_board(Board& board, const std::string& statistics_file = "",
                const std::string& statistics_bytes = "") {
    std::string pattern = (fs::temp_directory_path() / "tavlorin-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) die("mkdtemp failed");
    board.root = pattern;
    fs::copy(options.sample_dir, board.root, fs::copy_options::recursive);
    fs::path pcb = board.root / "c" / "PCB";
    std::vector<std::string> dat = crlf_lines(slurp(pcb / "PCBOARD.DAT"));
    if (dat.size() < 52) die("sample PCBOARD.DAT too short");
    dat[51] = "COM1";
    spill(pcb / "PCBOARD.DAT", join_crlf(dat));
    std::string users = slurp(pcb / "USERS");
    if (users.size() < 800) die("sample USERS too short");
    std::string name = users.substr(400, 25);
    name.erase(name.find_last_not_of(' ') + 1);
    spill(pcb / "PCBOARD.SYS", pcboard_sys(name));
    spill(board.root / "UART.CFG", "HAYES\r\n");
    spill(board.root / "FOSSIL.CFG", "FOSSIL\r\n");
    if (!statistics_file.empty()) {
        std::vector<std::string> cnf = crlf_lines(slurp(board.root / "tavlorin.cnf"));
        int colours = std::atoi(cnf.at(8).c_str());
        for (int i = 1; i <= 4; ++i) cnf.at(static_cast<std::size_t>(i)) = i == 3 ? "Y" : "N";
        cnf.at(static_cast<std::size_t>(10 + colours)) = statistics_file;  // line 11+N
        spill(board.root / "tavlorin.cnf", join_crlf(cnf));
        spill(board.root / statistics_file, statistics_bytes);
    }
}

// ---- The caller's line ----

struct Line {
    LineKind kind = LineKind::uart;
    int caller = -1;   // the caller's end
    int door_fd = -1;  // telnet: the door's end, inherited by the door
    std::string device;
    void close_all() {
        if (caller >= 0) ::close(caller);
        if (door_fd >= 0) ::close(door_fd);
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
    int on = 1;  // a BBS's telnet socket sends keys at once
    ::setsockopt(line.caller, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return line;
}

// ---- The door ----

enum class Sysop { headless, drawn };

struct Door {
    pid_t pid = -1;
    int sysop = -1;  // master of the sysop's pseudo-terminal when drawn
    bool ended = false;
    rusage usage{};
};

Door spawn(const std::string& program, const Board& board, Line& line, Sysop sysop,
           const std::vector<std::string>& words) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + board.root.string(), "LANG=C",
                                    "TERM=xterm", "DRIVE_C=" + (board.root / "c").string()};
    if (sysop == Sysop::headless) env.push_back("TAVLORIN_HEADLESS=1");
    if (line.kind == LineKind::uart) env.push_back("COMDEV=" + line.device);
    else env.push_back("COMFD=" + std::to_string(line.door_fd));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s = {program};
    argv_s.insert(argv_s.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    Door door;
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
        if (::chdir(board.root.c_str()) != 0) _exit(127);
        if (line.door_fd >= 0) {
            int flags = ::fcntl(line.door_fd, F_GETFD);
            ::fcntl(line.door_fd, F_SETFD, flags & ~FD_CLOEXEC);
        }
        if (sysop == Sysop::headless) {
            ::setsid();
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    if (line.door_fd >= 0) {
        ::close(line.door_fd);  // the door holds it now; a hang-up reaches it
        line.door_fd = -1;
    }
    return door;
}

bool reap(Door& door, bool block) {
    if (door.ended) return true;
    int status = 0;
    pid_t got = ::wait4(door.pid, &status, block ? 0 : WNOHANG, &door.usage);
    if (got == door.pid) door.ended = true;
    return door.ended;
}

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
    Line* line;
    Door* door;
    std::string heard;
    std::string plain;   // heard without its escape sequences
    int in_escape = 0;   // 1 after ESC, 2 inside ESC [
    std::size_t total = 0;
    bool keep = true;    // keep the bytes in heard
    bool hung = false;   // the line ended
    char buffer[65536];

    // Reads for up to ms; stops early when stop() says so. Drains the
    // sysop's terminal too, so that drawing never blocks the door.
    template <typename Stop>
    bool pump(double ms, Stop stop) {
        Clock::time_point start = Clock::now();
        for (;;) {
            if (stop()) return true;
            double left = ms - ms_since(start);
            if (left <= 0 || hung) return false;
            pollfd watch[2] = {{line->caller, POLLIN, 0}, {door->sysop, POLLIN, 0}};
            int n_watch = door->sysop >= 0 ? 2 : 1;
            int ready = ::poll(watch, static_cast<nfds_t>(n_watch), static_cast<int>(left) + 1);
            if (ready <= 0) continue;
            if (n_watch == 2 && (watch[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = ::read(door->sysop, buffer, sizeof buffer);
                if (n <= 0) {
                    ::close(door->sysop);
                    door->sysop = -1;
                }
            }
            if (watch[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = ::read(line->caller, buffer, sizeof buffer);
                if (n > 0) {
                    total += static_cast<std::size_t>(n);
                    if (keep) {
                        heard.append(buffer, static_cast<std::size_t>(n));
                        strip(buffer, static_cast<std::size_t>(n));
                    }
                } else {
                    hung = true;  // EIO on the pty once the door closed it; EOF on the socket
                }
            }
        }
    }
    void strip(const char* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            char c = bytes[i];
            if (in_escape == 1) {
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
        std::size_t from = 0;
        auto found = [&] {
            if (plain.find(text, from) != std::string::npos) return true;
            from = plain.size() > text.size() ? plain.size() - text.size() : 0;
            return false;
        };
        if (pump(ms, found)) return true;
        std::string tail = plain.substr(plain.size() > 400 ? plain.size() - 400 : 0);
        for (char& c : tail)
            if (static_cast<unsigned char>(c) < 32 && c != '\n') c = '.';
        std::fprintf(stderr, "bench: did not hear \"%s\"; the last bytes were:\n%s\n", text.c_str(), tail.c_str());
        return false;
    }
    void idle(double ms) {
        pump(ms, [] { return false; });
    }
};

void send(const Line& line, const std::string& bytes) {
    if (::write(line.caller, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        die("write to the line failed");
}

// ---- CPU ----

double cpu_ns(pid_t pid) {
    std::string sched = slurp("/proc/" + std::to_string(pid) + "/schedstat");
    if (!sched.empty()) return std::strtod(sched.c_str(), nullptr);
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close = stat.rfind(')');
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
        if (i == 15) break;
    }
    return ticks * 1e9 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

const std::vector<std::string> kDoorWords = {"UART.CFG", "C:\\PCB", "-", "DOOR"};
std::vector<std::string> words_for(LineKind kind) {
    std::vector<std::string> w = kDoorWords;
    if (kind == LineKind::telnet) w[0] = "FOSSIL.CFG";
    return w;
}

const std::string kAnyKey = "Press any key to continue...";
const std::string kAddQuestion = "Add an oneliner? [N/y] ";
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

double waiting_cpu(const std::string& program, const std::string& ready, LineKind kind) {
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
        Clock::time_point start = Clock::now();
        ear.idle(options.wait_seconds * 1000.0);
        double wall = ms_since(start);
        percent = 100.0 * (cpu_ns(door.pid) - before) / 1e6 / wall;
    }
    finish(door);
    line.close_all();
    return percent;
}

double many_waiting_cpu(int count) {
    std::vector<std::unique_ptr<Board>> boards;
    std::vector<Line> lines;
    std::vector<Door> doors;
    boards.reserve(static_cast<std::size_t>(count));
    lines.reserve(static_cast<std::size_t>(count));
    doors.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        LineKind kind = i % 2 ? LineKind::telnet : LineKind::uart;
        boards.push_back(std::make_unique<Board>());
        make_board(*boards.back());
        lines.push_back(open_line(kind));
        doors.push_back(spawn(options.door, *boards.back(), lines.back(), Sysop::headless, words_for(kind)));
    }
    bool all_ready = true;
    for (int i = 0; i < count; ++i) {
        Listener ear{&lines[static_cast<std::size_t>(i)], &doors[static_cast<std::size_t>(i)]};
        if (!ear.hear(kAnyKey, 20000)) all_ready = false;
    }
    double percent = -1;
    if (all_ready) {
        // The lines are not read while they wait: nothing should come.
        ::usleep(500000);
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
            if (ear.hear(kEditorPrompt)) {
                ear.idle(100);
                uint32_t seed = 12345;
                for (int i = 0; i < options.keys && !ear.hung; ++i) {
                    seed = seed * 1103515245u + 12345u;
                    ear.idle(1 + (seed >> 16) % 9);
                    std::string key = i % 2 ? "\b" : std::string(1, static_cast<char>('a' + i % 26));
                    std::size_t before = ear.total;
                    Clock::time_point sent = Clock::now();
                    send(line, key);
                    if (ear.pump(2000, [&] { return ear.total > before; })) delays.push_back(ms_since(sent));
                }
            }
        }
    }
    finish(door);
    line.close_all();
    return delays;
}

// ---- Start to the first byte ----

double first_byte_ms(const std::string& program, LineKind kind, bool cat_reference) {
    Board board;
    make_board(board);
    if (cat_reference) spill(board.root / "one.txt", "x");
    Line line = open_line(kind);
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
    double ms = ear.pump(10000, [&] { return ear.total > 0; }) ? ms_since(start) : -1;
    finish(door);
    line.close_all();
    return ms;
}

// ---- A 1 MB display file ----

// Lines of text, @X codes and macros, up to 200 characters each; ends with
// a line whose text tells the listener the file is through.
const std::string kEndMark = "END OF THE BENCH FILE";

std::string display_file_bytes(std::size_t size) {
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
        std::size_t target = 40 + next(160);
        while (line.size() < target) {
            switch (next(4)) {
                case 0:
                    line += "@X";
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
    out += "@X0F" + kEndMark + "@X07\r\n";
    return out;
}

struct DisplayRun {
    double door_ms = -1;
    double cat_ms = -1;
    long door_rss_kb = 0;
};

DisplayRun display_run(LineKind kind, Sysop sysop, const std::string& file_bytes) {
    DisplayRun r;
    Board board;
    make_board(board, "BENCHSTA.TXT", file_bytes);
    Line line = open_line(kind);
    Clock::time_point start = Clock::now();
    Door door = spawn(options.door, board, line, sysop, words_for(kind));
    Listener ear{&line, &door};
    if (ear.hear(kEndMark, 60000)) {
        ear.pump(5000, [&] { return ear.plain.find("\r\n", ear.plain.rfind(kEndMark)) != std::string::npos; });
        r.door_ms = ms_since(start);
    }
    ear.idle(100);  // whatever trails the file
    finish(door);
    r.door_rss_kb = door.usage.ru_maxrss;
    line.close_all();
    if (r.door_ms < 0) return r;

    // The same bytes through cat into the same kind of line.
    std::string heard = ear.heard.substr(0, ear.heard.find("\r\n", ear.heard.rfind(kEndMark)) + 2);
    spill(board.root / "expanded.bin", heard);
    Line cat_line = open_line(kind);
    Door cat;
    Clock::time_point cat_start = Clock::now();
    cat.pid = ::fork();
    if (cat.pid == 0) {
        int out = cat_line.door_fd;
        if (kind == LineKind::uart) {
            out = ::open(cat_line.device.c_str(), O_RDWR | O_NOCTTY);
            termios t{};
            ::tcgetattr(out, &t);
            ::cfmakeraw(&t);  // as the door's UART back end leaves its line
            ::tcsetattr(out, TCSANOW, &t);
        }
        ::dup2(out, 1);
        ::execl("/bin/cat", "cat", (board.root / "expanded.bin").c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (cat_line.door_fd >= 0) ::close(cat_line.door_fd), cat_line.door_fd = -1;
    Listener cat_ear{&cat_line, &cat};
    cat_ear.keep = false;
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
    Clock::time_point end = Clock::now();
    while (!reap(door, false) && ms_since(end) < 10000) ear.idle(20);
    *completed = ok && door.ended;
    finish(door);
    line.close_all();
    return door.usage.ru_maxrss;
}

// ---- The table ----

struct Row {
    std::string figure;
    std::string line;
    std::string result;
    std::string reference;
    std::string goal;
    bool met;
};

std::vector<Row> rows;

std::string fmt(const char* f, double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, f, v);
    return buffer;
}

bool wanted(const char* figure) { return options.only.empty() || options.only == figure; }

void progress(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
}

void run_idle() {
    for (LineKind kind : {LineKind::uart, LineKind::telnet}) {
        std::vector<double> door, driver;
        for (int i = 0; i < options.runs; ++i) {
            progress(std::string("one door waiting, ") + line_name(kind) + ", run " + std::to_string(i + 1));
            door.push_back(waiting_cpu(options.door, kAnyKey, kind));
            driver.push_back(waiting_cpu(options.driver, kDriverReady, kind));
        }
        double d = median(door);
        rows.push_back({"CPU of a door waiting " + std::to_string(options.wait_seconds) + " s", line_name(kind),
                        fmt("%.4f %%", d), fmt("driver %.4f %%", median(driver)), "< 0.1 %",
                        d >= 0 && d < 0.1});
    }
}

void run_many() {
    std::vector<double> v;
    for (int i = 0; i < options.runs; ++i) {
        progress(std::to_string(options.doors) + " doors waiting, run " + std::to_string(i + 1));
        v.push_back(many_waiting_cpu(options.doors));
    }
    double m = median(v);
    rows.push_back({std::to_string(options.doors) + " doors waiting, total CPU", "half each", fmt("%.4f %%", m),
                    fmt("%.4f %% a door", m / options.doors), "< 1 %", m >= 0 && m < 1});
}

void run_keys() {
    for (LineKind kind : {LineKind::uart, LineKind::telnet}) {
        std::vector<double> medians, p99s;
        std::size_t keys = 0;
        for (int i = 0; i < options.runs; ++i) {
            progress(std::string("keys in the one-liner editor, ") + line_name(kind) + ", run " +
                     std::to_string(i + 1));
            std::vector<double> d = editor_delays(kind);
            if (d.empty()) continue;
            keys += d.size();
            medians.push_back(median(d));
            p99s.push_back(percentile(d, 99));
        }
        double p99 = median(p99s);
        rows.push_back({"key to first byte of the answer", line_name(kind),
                        fmt("p50 %.3f ms", median(medians)) + fmt(" p99 %.3f ms", p99),
                        std::to_string(keys / std::max<std::size_t>(1, medians.size())) + " keys a run",
                        "p99 < 1 ms", !p99s.empty() && p99 < 1.0});
    }
}

void run_start() {
    for (LineKind kind : {LineKind::uart, LineKind::telnet}) {
        std::vector<double> door, cat;
        int n = std::max(5, options.runs * 3);
        progress(std::string("starts, ") + line_name(kind));
        for (int i = 0; i < n; ++i) {
            door.push_back(first_byte_ms(options.door, kind, false));
            cat.push_back(first_byte_ms("", kind, true));
        }
        double d = median(door);
        rows.push_back({"start to first byte on the line", line_name(kind), fmt("%.3f ms", d),
                        fmt("cat %.3f ms", median(cat)), "< 5 ms", d >= 0 && d < 5});
    }
}

void run_display() {
    std::string bytes = display_file_bytes(options.display_bytes);
    for (Sysop sysop : {Sysop::headless, Sysop::drawn}) {
        for (LineKind kind : {LineKind::uart, LineKind::telnet}) {
            std::vector<double> ratios, door, cat;
            for (int i = 0; i < options.runs; ++i) {
                progress(std::string("1 MB display file, ") + line_name(kind) +
                         (sysop == Sysop::drawn ? ", drawn" : ", headless") + ", run " + std::to_string(i + 1));
                DisplayRun r = display_run(kind, sysop, bytes);
                if (r.door_ms < 0 || r.cat_ms <= 0) continue;
                ratios.push_back(r.door_ms / r.cat_ms);
                door.push_back(r.door_ms);
                cat.push_back(r.cat_ms);
            }
            double ratio = median(ratios);
            rows.push_back({std::string("1 MB display file / cat, ") + (sysop == Sysop::drawn ? "drawn" : "headless"),
                            line_name(kind), fmt("%.2f", ratio) + fmt(" (%.1f ms)", median(door)),
                            fmt("cat %.1f ms", median(cat)), "<= 2.0", !ratios.empty() && ratio <= 2.0});
        }
    }
}

void run_memory() {
    for (LineKind kind : {LineKind::uart, LineKind::telnet}) {
        std::vector<double> peaks;
        bool all = true;
        for (int i = 0; i < options.runs; ++i) {
            progress(std::string("whole session, ") + line_name(kind) + ", run " + std::to_string(i + 1));
            bool completed = false;
            peaks.push_back(static_cast<double>(session_peak_kb(kind, &completed)) / 1024.0);
            all = all && completed;
        }
        double m = median(peaks);
        rows.push_back({"peak memory of a whole session", line_name(kind), fmt("%.2f MB", m),
                        all ? "all screens" : "SESSION INCOMPLETE", "< 8 MB", all && m < 8});
    }
}

void print_table() {
    std::printf("\nTavlorin door benchmark: %s\n", options.door.c_str());
    std::printf("median of %d runs (starts: %d); sysop's screen headless unless drawn\n\n", options.runs,
                std::max(5, options.runs * 3));
    std::printf("%-38s %-11s %-30s %-22s %-11s %s\n", "figure", "line", "result", "reference", "goal", "met");
    std::printf("%s\n", std::string(120, '-').c_str());
    for (const Row& r : rows)
        std::printf("%-38s %-11s %-30s %-22s %-11s %s\n", r.figure.c_str(), r.line.c_str(), r.result.c_str(),
                    r.reference.c_str(), r.goal.c_str(), r.met ? "yes" : "NO");
}

void parse(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die(a + " needs a value");
            return argv[++i];
        };
        if (a == "--door") options.door = value();
        else if (a == "--build") options.door = value() + "/tavlorin";
        else if (a == "--driver") options.driver = value();
        else if (a == "--runs") options.runs = std::max(1, std::atoi(value().c_str()));
        else if (a == "--seconds") options.wait_seconds = std::max(1, std::atoi(value().c_str()));
        else if (a == "--keys") options.keys = std::max(1, std::atoi(value().c_str()));
        else if (a == "--doors") options.doors = std::max(1, std::atoi(value().c_str()));
        else if (a == "--only") options.only = value();
        else if (a == "--sample-dir") options.sample_dir = value();
        else {
            std::fprintf(stderr,
                         "usage: %s [--door PROGRAM | --build DIR] [--driver PROGRAM] [--runs N] [--seconds N]\n"
                         "          [--keys N] [--doors N] [--sample-dir DIR]\n"
                         "          [--only idle|many|keys|start|display|memory]\n",
                         argv[0]);
            std::exit(2);
        }
    }
    options.door = fs::absolute(options.door).string();
    options.driver = fs::absolute(options.driver).string();
}

}  // namespace

int main(int argc, char** argv) {
    parse(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    // 64 doors hold 64 lines and their boards open at once.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    if (wanted("start")) run_start();
    if (wanted("keys")) run_keys();
    if (wanted("display")) run_display();
    if (wanted("memory")) run_memory();
    if (wanted("idle")) run_idle();
    if (wanted("many")) run_many();
    print_table();
    bool all = std::all_of(rows.begin(), rows.end(), [](const Row& r) { return r.met; });
    std::printf("\n%s\n", all ? "Every goal met." : "Goals missed: see the rows marked NO.");
    return 0;  // a benchmark, not a test: the table is the result
}
