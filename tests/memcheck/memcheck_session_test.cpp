// Whole sessions of the door under valgrind's memcheck: the sysop's terminal
// (a pseudo-terminal, so the local screen is drawn with ncurses) and a caller
// on the line. No invalid access and no leaked block may be reported.
// Skipped when valgrind is not installed.
#include <gtest/gtest.h>

#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fault_support.h"

namespace e2e::fault {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kValgrind = TAVLORIN_VALGRIND;
const std::string kSuppressions = TAVLORIN_VALGRIND_SUPP;

// Checked again at run time, so a configured path with no executable behind it skips the tests
// instead of failing them at exec. An empty path counts as no valgrind.
bool valgrind_present() { return !kValgrind.empty() && access(kValgrind.c_str(), X_OK) == 0; }

// The door under valgrind on a terminal of its own; the terminal's output is
// read away so the door never blocks on it.
struct Memchecked {
    // Set only while there is a child still to be reaped; wait_memchecked puts it back to -1, so
    // the destructor cannot signal a process number that has been given out again.
    pid_t pid = -1;
    int terminal = -1;
    std::thread reader;
    std::string log_path;

    // Ends a session a test left early. forkpty makes the child a session leader, so its pid is
    // also its process group and the negative number reaches the processes it started there. The
    // kill comes first because the reader's loop ends when no process holds the other side of the
    // terminal.
    ~Memchecked() {
        if (pid > 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (terminal >= 0) close(terminal);
        // A std::thread destroyed while still joinable terminates the whole test program.
        if (reader.joinable()) reader.join();
    }
};

// True means only that the fork succeeded. A failed chdir or exec shows up later as exit code 96
// or 127 from wait_memchecked.
bool start_memchecked(Memchecked& run, const Launch& launch, const std::string& log_path) {
    run.log_path = log_path;
    // Reachable blocks are listed but left out of the error kinds, so they do not fail a run. Any
    // reported error turns the exit code into 97, which the tests see because they expect 0, and
    // which stays apart from the child's own 96 and 127.
    std::vector<std::string> args = {kValgrind,
                                     "--tool=memcheck",
                                     "--leak-check=full",
                                     "--show-leak-kinds=all",
                                     "--errors-for-leak-kinds=definite,indirect,possible",
                                     "--track-origins=yes",
                                     "--error-exitcode=97",
                                     "--child-silent-after-fork=yes",
                                     "--suppressions=" + kSuppressions,
                                     "--log-file=" + log_path,
                                     program_path()};
    args.insert(args.end(), launch.words.begin(), launch.words.end());
    // The environment is built from nothing, so the developer's own settings cannot sway the run;
    // TZ alone is handed on when set. Entries of launch.env are appended and do not replace one of
    // the same name.
    std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + launch.cwd, "LANG=C.UTF-8",
                                    "TERM=xterm"};
    if (const char* tz = std::getenv("TZ")) env.push_back(std::string("TZ=") + tz);
    for (const auto& [k, v] : launch.env) env.push_back(k + "=" + v);
    // The pointers lead into the strings of args and env, so neither vector may change from here
    // on. Building them before the fork leaves the child nothing to allocate.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    pid_t pid = forkpty(&run.terminal, nullptr, nullptr, &size);
    if (pid < 0) return false;
    // The child leaves by _exit so that it runs none of the test program's exit handlers and does
    // not flush its copy of buffered output.
    if (pid == 0) {
        if (chdir(launch.cwd.c_str()) != 0) _exit(96);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    run.pid = pid;
    // The thread gets a copy of the descriptor and so needs no access to run. Its loop ends on end
    // of file or on an error, which Linux gives once the other side is closed.
    int fd = run.terminal;
    run.reader = std::thread([fd] {
        char buffer[4096];
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
    });
    return true;
}

// The exit code, or -1 when the run did not end in time (it is killed then).
int wait_memchecked(Memchecked& run, Duration timeout) {
    auto deadline = Clock::now() + timeout;
    int status = 0;
    // waitpid has no time limit of its own, hence the polling every 20 ms.
    for (;;) {
        pid_t done = waitpid(run.pid, &status, WNOHANG);
        if (done == run.pid) break;
        // run.pid stays set here, so the kill is left to the destructor of run.
        if (Clock::now() > deadline) return -1;
        std::this_thread::sleep_for(20ms);
    }
    run.pid = -1;
    // Death by a signal also gives -1, so a caller expecting 0 fails on it as well.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened gives an empty string, which expect_clean then reports as a missing
// summary.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The figure of a leak-summary line ("definitely lost: 0 bytes in 0 blocks"),
// 0 when the summary does not name it (no block of that kind).
long leaked_bytes(const std::string& log, const std::string& kind) {
    // kind goes into the pattern unescaped, so it must be plain words. Valgrind groups digits with
    // commas: "definitely lost: 1,024 bytes" captures "1,024", which becomes 1024.
    std::smatch m;
    if (!std::regex_search(log, m, std::regex(kind + ": ([0-9,]+) bytes"))) return 0;
    std::string digits = m[1];
    digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
    return std::stol(digits);
}

void expect_clean(const std::string& log, const std::string& what) {
    // This check also catches an empty or cut-off log; the leak figures below would read as 0
    // there and pass.
    EXPECT_NE(log.find("ERROR SUMMARY: 0 errors"), std::string::npos) << what << ":\n" << log;
    EXPECT_EQ(leaked_bytes(log, "definitely lost"), 0) << log;
    EXPECT_EQ(leaked_bytes(log, "indirectly lost"), 0) << log;
    EXPECT_EQ(leaked_bytes(log, "possibly lost"), 0) << log;
    std::smatch m;
    std::string summary = std::regex_search(log, m, std::regex("ERROR SUMMARY: [^\n]*")) ? m.str() : "no summary";
    // The variable names a file that receives a copy of the log. Each call overwrites it, so the
    // last session checked is the one that remains.
    if (const char* keep = std::getenv("TAVLORIN_MEMCHECK_LOG")) std::ofstream(keep) << log;
    std::cout << what << ": " << summary << "; still reachable " << leaked_bytes(log, "still reachable")
              << " bytes, suppressed " << leaked_bytes(log, "suppressed") << " bytes\n";
}

// Given to each wait separately, not to the session as a whole.
constexpr Duration kSlow = 120s;  // everything takes many times longer under valgrind

class MemcheckE2E : public testing::TestWithParam<LineKind> {
  protected:
    void SetUp() override {
        if (!valgrind_present()) GTEST_SKIP() << "valgrind is not installed";
    }
};

TEST_P(MemcheckE2E, FullSessionHandedBack) {
    Board board;
    BoardPlan plan = session_plan(GetParam());
    make_board(board, plan);
    stage_lists(board);
    // Taken after the lists are staged and before the door starts, so the later comparisons show
    // only what the door changed.
    const BeforeRun before = note_files(board);
    Line line(GetParam());
    Launch launch = board_launch(board, kDoorRun);
    ASSERT_TRUE(connect_line(line, launch));
    // Declared after board and line, so it is destroyed before them: when an ASSERT leaves the
    // test, the door is killed while both still exist.
    Memchecked run;
    const std::string log_path = board.root.string() + "/memcheck.log";
    ASSERT_TRUE(start_on_line(line, [&] { return start_memchecked(run, launch, log_path); }));
    Caller& caller = line.caller;
    ASSERT_TRUE(caller.hear_next(kAnyKey, kSlow)) << caller.heard;
    caller.send(" ");
    ASSERT_TRUE(caller.hear_next(kAddQuestion, kSlow)) << caller.heard;
    caller.send("y");
    ASSERT_TRUE(caller.hear_next(kEditorPrompt, kSlow)) << caller.heard;
    // The caller types the colour in decimal and the wall stores it in hexadecimal: |12 becomes
    // @X0C, as checked below.
    caller.send("Memory |12checked\r");
    ASSERT_TRUE(caller.hear_next(kPreviewQuestion, kSlow)) << caller.heard;
    caller.send("y");
    ASSERT_TRUE(caller.hear_next(kStatisticsShown, kSlow)) << caller.heard;
    caller.send("\r");
    ASSERT_TRUE(caller.hear_next(kCredit, kSlow)) << caller.heard;
    // The log is judged only after the exit, since valgrind writes its summary at the end. EXPECT
    // lets the file checks run even after a bad exit code.
    EXPECT_EQ(wait_memchecked(run, kSlow), 0) << slurp(run.log_path);

    EXPECT_EQ(handed_back_problem(board, before, plan), "");
    EXPECT_EQ(as_text(read_bytes(board.own("oneliners.dat"))), wall_with(before.oneliners, "Memory @X0Cchecked"));
    expect_clean(slurp(run.log_path), "full session, " + line_name(GetParam()));
}

TEST_P(MemcheckE2E, CallerHangsUpInTheEditorAndIsLoggedOff) {
    Board board;
    make_board(board, session_plan(GetParam()));
    stage_lists(board);
    const BeforeRun before = note_files(board);
    Line line(GetParam());
    Launch launch = board_launch(board, kLogonRun);
    ASSERT_TRUE(connect_line(line, launch));
    Memchecked run;
    const std::string log_path = board.root.string() + "/memcheck.log";
    ASSERT_TRUE(start_on_line(line, [&] { return start_memchecked(run, launch, log_path); }));
    Caller& caller = line.caller;
    ASSERT_TRUE(caller.hear_next(kAnyKey, kSlow)) << caller.heard;
    caller.send(" ");
    ASSERT_TRUE(caller.hear_next(kAddQuestion, kSlow)) << caller.heard;
    caller.send("y");
    ASSERT_TRUE(caller.hear_next(kEditorPrompt, kSlow)) << caller.heard;
    caller.send("Never stored");
    // Waiting for the echo makes sure the door has taken the text in before the line drops, so the
    // hang-up falls inside the editor.
    ASSERT_TRUE(caller.hear_next("Never stored", kSlow)) << caller.heard;
    caller.hang_up();
    EXPECT_EQ(wait_memchecked(run, kSlow), 0) << slurp(run.log_path);

    EXPECT_EQ(logged_off_problem(board, before, "Carrier Lost ..."), "");
    EXPECT_EQ(lastcall_added_problem(before.lastcall, as_text(read_bytes(board.own("lastcall.dat"))),
                                     "MARTA LINDQVIST", false),
              "");
    // The text was not finished with Enter, so the list must be the same as before the run.
    EXPECT_EQ(as_text(read_bytes(board.own("oneliners.dat"))), before.oneliners);
    expect_clean(slurp(run.log_path), "hang-up in the editor, " + line_name(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Memcheck, MemcheckE2E, testing::Values(LineKind::uart, LineKind::telnet),
                         [](const testing::TestParamInfo<LineKind>& param_info) {
                             return line_name(param_info.param);
                         });

}  // namespace
}  // namespace e2e::fault
