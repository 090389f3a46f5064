// The program under test, run as a BBS runs it.
#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace e2e {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Pause between two looks in the polling waits on a terminal, so an event is noticed about 20 ms
// late at worst plus the cost of the look itself.
constexpr Duration kPoll = 20ms;
constexpr Duration kToolTimeout = 10s;  // one tmux command

// Shared by start_terminal and render_caller_screen: the process id keeps test processes apart,
// this count keeps the servers within one process apart.
std::atomic<int> terminal_count{0};

// Single quotes switch off all expansion in sh, but cannot hold a quote themselves. Each one
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'. An empty string
// becomes '', which still counts as a word.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string make_scratch_dir() {
    std::string templ = (fs::temp_directory_path() / "tavlorin-e2e-run-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, which is why it gets the string's own buffer. An
    // empty result means failure; otherwise the directory is the caller's to remove.
    if (!mkdtemp(templ.data())) return {};
    return templ;
}

// A file that cannot be opened gives the same empty string as an empty one.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The environment a BBS node would give the door: a few basics, then the
// test's own variables (which win).
std::map<std::string, std::string> base_env(const Launch& launch) {
    std::map<std::string, std::string> env{
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"HOME", launch.cwd.empty() ? "/" : launch.cwd},
        {"LANG", "C.UTF-8"},
    };
    // The door and the fixture must agree on the local time of day.
    if (const char* tz = std::getenv("TZ")) env["TZ"] = tz;
    // Assigned last, so a test can replace PATH, HOME, LANG or TZ; if it names a variable twice,
    // the later entry stands.
    for (const auto& [k, v] : launch.env) env[k] = v;
    return env;
}

// Waits for a child, killing its process group at the deadline.
int wait_child(pid_t pid, Clock::time_point deadline, bool* timed_out) {
    // Returns the exit status, or -1 for a failed wait, a death by signal or a timeout; of these
    // the timeout alone sets *timed_out. WNOHANG keeps the loop free to look at the clock.
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return -1;
        if (Clock::now() >= deadline) {
            if (timed_out) *timed_out = true;
            // The negative pid reaches the child's descendants too, provided the child leads its
            // own group, as setsid in start_headless arranges. The second kill covers a child that
            // has not got that far. The blocking wait then reaps it, so no zombie is left.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return -1;
        }
        std::this_thread::sleep_for(5ms);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

// A code of -1 means the tool did not start, died by a signal or ran out of time; 127 means it
// could not be executed. send_to_pane relies on the difference between negative and positive
// codes.
struct ToolResult {
    int code = -1;
    std::string out;
};

// Runs a helper tool (tmux) with its output captured, within kToolTimeout.
ToolResult run_tool(const std::vector<std::string>& argv) {
    ToolResult result;
    int fds[2];
    if (pipe(fds) != 0) return result;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return result;
    }
    if (pid == 0) {
        // A group of its own, so that the timeout below can kill the tool together with whatever
        // it started.
        setpgid(0, 0);
        dup2(fds[1], 1);
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 2);
        }
        close(fds[0]);
        close(fds[1]);
        setenv("LC_ALL", "C.UTF-8", 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // _exit, not exit: the forked copy must not run the test process's exit handlers or flush
        // its buffered output a second time.
        _exit(127);
    }
    close(fds[1]);
    // With a blocking read a silent tool would keep the loop from reaching the deadline. The loop
    // ends on the child's exit, not on end of file, which a descendant still holding the write end
    // could delay.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    auto deadline = Clock::now() + kToolTimeout;
    char buf[4096];
    bool done = false;
    int status = 0;
    while (!done) {
        // Emptied on each round, as a tool that fills the pipe would block in its write and never
        // exit.
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            // The tool may have written between the last read and its exit, so the pipe is emptied
            // once more.
            done = true;
            while ((n = read(fds[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
            result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        } else if (Clock::now() >= deadline) {
            // The code stays -1 here, while the output read so far is kept.
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            done = true;
        } else {
            std::this_thread::sleep_for(2ms);
        }
    }
    close(fds[0]);
    return result;
}

ToolResult tmux(const SysopTerminal& term, std::vector<std::string> args) {
    // -L picks the server by its socket name, so a command reaches this terminal's server and no
    // other.
    args.insert(args.begin(), {"tmux", "-L", term.socket});
    return run_tool(args);
}

std::string launched_program(const Launch& launch) {
    return launch.program.empty() ? program_path() : launch.program;
}

// The wrapper the pane runs: the door in the clean environment, then its
// exit code written to a file (renamed into place, so it is never half-read).
std::string wrapper_script(const SysopTerminal& term, const Launch& launch, bool stderr_to_file) {
    // TERM is left in double quotes for the pane's shell to expand: the program gets the value
    // tmux set there, while env -i drops the rest. A TERM from the test comes later on the command
    // line and wins.
    std::string cmd = "env -i \"TERM=$TERM\"";
    // The whole assignment is quoted as one word: A with the value b c becomes 'A=b c'.
    for (const auto& [k, v] : base_env(launch)) cmd += " " + shell_quote(k + "=" + v);
    cmd += " " + shell_quote(launched_program(launch));
    for (const auto& w : launch.words) cmd += " " + shell_quote(w);
    if (stderr_to_file) cmd += " 2>" + shell_quote(term.dir + "/stderr");
    std::string rc_tmp = shell_quote(term.dir + "/rc.tmp");
    std::string rc = shell_quote(term.dir + "/rc");
    std::string cwd = launch.cwd.empty() ? "." : launch.cwd;
    // $? has to be saved at once, before another command replaces it. 97 stands for a failed cd,
    // as in start_headless. A program ended by a signal shows here as the shell's 128 plus its
    // number, 143 for SIGTERM, where wait_child gives -1.
    return "if cd " + shell_quote(cwd) + "; then " + cmd + "; code=$?; else code=97; fi\n" +
           "echo $code > " + rc_tmp + " && mv " + rc_tmp + " " + rc + "\n";
}

}  // namespace

std::string program_path() { return TAVLORIN_BINARY; }

std::string faulty_program_path() { return TAVLORIN_FAULTY_BINARY; }

// The search resumes behind each match, so pieces cannot overlap: in "ab" the pieces "ab", "b"
// fail, as the second search starts at 2. An empty list is in order.
bool in_order(const std::string& text, const std::vector<std::string>& pieces) {
    std::size_t at = 0;
    for (const auto& p : pieces) {
        std::size_t found = text.find(p, at);
        if (found == std::string::npos) return false;
        at = found + p.size();
    }
    return true;
}

// ---- Without a terminal ----

Outcome run_headless(const Launch& launch, Duration timeout) {
    Headless run;
    // A failed start gives the default Outcome: exit code -1 with timed_out false. The record's
    // destructor removes the scratch files, after wait_headless has copied their contents into the
    // Outcome.
    if (!start_headless(run, launch)) return Outcome{};
    return wait_headless(run, timeout);
}

// ---- With the sysop's terminal ----

bool start_terminal(SysopTerminal& term, const Launch& launch, std::string* why,
                    const TerminalShape& shape) {
    auto fail = [&](const std::string& reason) {
        if (why) *why = reason;
        return false;
    };
    term.dir = make_scratch_dir();
    if (term.dir.empty()) return fail("no scratch directory");
    // The scratch name's fixed part, tavlorin-e2e-run-, is 17 characters long, so substr(17)
    // leaves mkdtemp's six random ones. Change the prefix in make_scratch_dir and this number must
    // follow.
    term.socket = "tavlorin-e2e-" + std::to_string(getpid()) + "-" + std::to_string(++terminal_count) +
                  "-" + fs::path(term.dir).filename().string().substr(17);
    {
        // The inner block closes the stream, and so flushes the script, before tmux starts a shell
        // on it.
        std::ofstream script(term.dir + "/run.sh");
        script << wrapper_script(term, launch, shape.stderr_to_file);
        if (!script) return fail("cannot write the wrapper script");
    }
    // Options first, so they hold before the door draws anything: no tmux
    // status bar (all rows are the door's), the alternate screen as asked,
    // and a dead pane stays.
    ToolResult r = tmux(term, {"-f", "/dev/null", "start-server", ";",
                               "set-option", "-g", "status", "off", ";",
                               "set-option", "-g", "remain-on-exit", "on", ";",
                               "set-option", "-g", "alternate-screen",
                               shape.alternate_screen ? "on" : "off", ";",
                               "set-option", "-g", "history-limit", "5000", ";",
                               "new-session", "-d", "-s", "door", "-x", "80", "-y",
                               std::to_string(shape.rows), "/bin/sh " + term.dir + "/run.sh"});
    if (r.code != 0) return fail("tmux did not start: " + r.out);
    // Set before the pane is queried, so that stop_terminal ends the server whatever the query
    // returns.
    term.server_up = true;
    ToolResult info = tmux(term, {"display-message", "-p", "-t", "door", "#{pane_pid} #{socket_path}"});
    std::istringstream fields(info.out);
    fields >> term.pane_pid >> term.socket_path;
    return true;
}

void stop_terminal(SysopTerminal& term) {
    // Clearing server_up and dir makes a second call harmless, as when a test stops the terminal
    // and the destructor follows. The directory goes last because exit_code reads a file in it.
    if (term.server_up) {
        // The pid must be above 1: negated, 0 would signal the test's own group and 1 every
        // process the user may signal. A program that has already left its exit code is not
        // signalled.
        if (!exit_code(term) && term.pane_pid > 1) kill(static_cast<pid_t>(-term.pane_pid), SIGKILL);
        tmux(term, {"kill-server"});
        term.server_up = false;
        if (!term.socket_path.empty()) unlink(term.socket_path.c_str());
    }
    if (!term.dir.empty()) {
        // The error_code form does not throw on a file system error, which matters because the
        // destructor comes through here.
        std::error_code ec;
        fs::remove_all(term.dir, ec);
        term.dir.clear();
    }
}

SysopTerminal::~SysopTerminal() { stop_terminal(*this); }

std::string screen(const SysopTerminal& term, bool colours) {
    std::vector<std::string> args{"capture-pane", "-p", "-J", "-S", "-", "-t", "door"};
    // begin() + 1 puts -e behind the subcommand name, where tmux expects its options.
    if (colours) args.insert(args.begin() + 1, "-e");
    return tmux(term, args).out;
}

std::vector<std::string> screen_rows(const SysopTerminal& term) {
    std::string text = tmux(term, {"capture-pane", "-p", "-t", "door"}).out;
    std::vector<std::string> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) rows.push_back(line);
    return rows;
}

namespace {

// A tmux client that could not reach its server (a busy machine) delivered
// nothing and says so in its exit code: it is asked again, so that a test
// does not wait for an answer to a key that was never typed. A client that
// had to be killed may have delivered: that one is not repeated.
void send_to_pane(const SysopTerminal& term, const std::vector<std::string>& args) {
    // The first four failures are reported and followed by a pause; after the fifth it gives up
    // without telling the caller, whose next wait will then run into its deadline.
    for (int attempt = 1;; ++attempt) {
        const ToolResult r = tmux(term, args);
        if (r.code <= 0 || attempt == 5) return;
        std::fprintf(stderr, "tmux %s failed with %d, attempt %d\n", args.front().c_str(), r.code, attempt);
        std::this_thread::sleep_for(50ms);
    }
}

}  // namespace

void send_keys(const SysopTerminal& term, const std::vector<std::string>& keys) {
    std::vector<std::string> args{"send-keys", "-t", "door"};
    args.insert(args.end(), keys.begin(), keys.end());
    send_to_pane(term, args);
}

void type_text(const SysopTerminal& term, const std::string& text) {
    // -l sends the characters literally: "Enter" types five letters here, but presses one key
    // through send_keys.
    send_to_pane(term, {"send-keys", "-t", "door", "-l", text});
}

std::string terminal_stderr(const SysopTerminal& term) {
    std::ifstream in(term.dir + "/stderr", std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::vector<std::string> render_caller_screen(const std::string& bytes, int rows) {
    // A local record, so each return below also ends the server and removes the files. Its script
    // writes no rc file, so stop_terminal kills the pane's sleeping process first.
    SysopTerminal view;
    view.dir = make_scratch_dir();
    if (view.dir.empty()) return {};
    view.socket = "tavlorin-e2e-view-" + std::to_string(getpid()) + "-" + std::to_string(++terminal_count);
    {
        std::ofstream out(view.dir + "/caller.bin", std::ios::binary);
        out << bytes;
        // Without -onlcr the tty would turn LF into CR LF, and a bare line feed would wrongly
        // return the cursor to the first column. The file "shown" is made after iconv ends, which
        // tells the loop below that the bytes have gone to the pane.
        std::ofstream script(view.dir + "/show.sh");
        // The pane must stay alive, and quiet, while it is read.
        script << "stty -onlcr; iconv -f CP437 -t UTF-8 " << shell_quote(view.dir + "/caller.bin")
               << "; touch " << shell_quote(view.dir + "/shown") << "; exec sleep 600\n";
    }
    ToolResult r = tmux(view, {"-f", "/dev/null", "start-server", ";", "set-option", "-g", "status", "off",
                               ";", "new-session", "-d", "-s", "door", "-x", "80", "-y",
                               std::to_string(rows), "/bin/sh " + view.dir + "/show.sh"});
    if (r.code != 0) return {};
    view.server_up = true;
    ToolResult info = tmux(view, {"display-message", "-p", "-t", "door", "#{pane_pid} #{socket_path}"});
    std::istringstream fields(info.out);
    fields >> view.pane_pid >> view.socket_path;
    auto deadline = Clock::now() + 10s;
    while (!fs::exists(view.dir + "/shown")) {
        if (Clock::now() >= deadline) return {};
        std::this_thread::sleep_for(kPoll);
    }
    std::this_thread::sleep_for(100ms);  // tmux to take in the last bytes
    return screen_rows(view);
}

std::optional<int> exit_code(const SysopTerminal& term) {
    // After stop_terminal dir is empty, and the path would become /rc in the root directory.
    if (term.dir.empty()) return std::nullopt;
    std::ifstream in(term.dir + "/rc");
    int code;
    if (in >> code) return code;
    return std::nullopt;
}

bool wait_for_text(const SysopTerminal& term, const std::string& text, Duration timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // Looked up before the screen is read: text drawn just before the exit is then still
        // found, in this round or the next. The other way round, a program could draw and end
        // between the two looks and its text be missed.
        bool ended = exit_code(term).has_value();
        if (screen(term).find(text) != std::string::npos) return true;
        if (ended || Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPoll);
    }
}

std::optional<int> wait_for_exit(const SysopTerminal& term, Duration timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // Checked ahead of the deadline, so even a zero timeout gets one look.
        if (auto code = exit_code(term)) return code;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(kPoll);
    }
}

}  // namespace e2e

namespace e2e {

bool start_headless(Headless& run, const Launch& launch) {
    run.dir = make_scratch_dir();
    if (run.dir.empty()) return false;
    std::string out_path = run.dir + "/stdout", err_path = run.dir + "/stderr";
    auto env_map = base_env(launch);
    // Set after base_env has merged the test's variables, so a test cannot override it.
    env_map["TAVLORIN_HEADLESS"] = "1";
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env_map) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    // The pointers lead into env_strings, which must not grow or change from here until execve;
    // the same holds for the argv strings below.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string prog = launched_program(launch);
    std::vector<std::string> words = launch.words;
    std::vector<std::string> wrapper = launch.wrapper;
    std::vector<char*> argv;
    // The wrapper's words go first: {"/usr/bin/time", "-v"} gives time, -v, the program, its
    // words. argv[0] is then what gets executed, and execve searches no PATH, so it must be a
    // path.
    for (auto& w : wrapper) argv.push_back(w.data());
    argv.push_back(prog.data());
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        // Detaches the program from the test's terminal and makes it leader of a new group, which
        // wait_child and the destructor need for their group kill.
        setsid();
        if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0) _exit(97);
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) _exit(96);
        // With a descriptor from the test, standard output goes there too: the stdout file is
        // still created but stays empty, and so does Outcome::out.
        dup2(launch.stdio_fd >= 0 ? launch.stdio_fd : in, 0);
        dup2(launch.stdio_fd >= 0 ? launch.stdio_fd : out, 1);
        dup2(err, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    run.pid = pid;
    return pid > 0;
}

Outcome wait_headless(Headless& run, Duration timeout) {
    Outcome outcome;
    if (run.pid > 0) {
        outcome.exit_code = wait_child(static_cast<pid_t>(run.pid), Clock::now() + timeout, &outcome.timed_out);
        // The child has been waited for and its number may be reused, so the destructor must not
        // signal it. A second call just reads the files again and reports -1.
        run.pid = -1;
    }
    outcome.out = slurp(run.dir + "/stdout");
    outcome.err = slurp(run.dir + "/stderr");
    return outcome;
}

Headless::~Headless() {
    if (pid > 0) {
        kill(static_cast<pid_t>(-pid), SIGKILL);
        kill(static_cast<pid_t>(pid), SIGKILL);
        int status = 0;
        // Reaps the killed child before its scratch directory is removed.
        waitpid(static_cast<pid_t>(pid), &status, 0);
    }
    if (!dir.empty()) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
}

}  // namespace e2e
