// Work files another process holds: the lock of the last-callers list held
// by a stopped process (as a door stopped mid-rewrite would hold it), and a
// one-liner wall replaced by a FIFO. The door must neither block nor lose a
// record: the lock is waited for in bounded steps, a hang-up during the wait
// still logs the caller off, a lock still held after the file layer's tries
// takes the fatal path, and a FIFO is refused at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "fault_support.h"

namespace e2e::fault {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPause = "(15 second delay) Press (Enter): ";

// A process that takes the whole-file lock on path and stops, holding it,
// until the record goes.
struct StoppedHolder {
    pid_t pid = -1;
    explicit StoppedHolder(const std::string& path) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
            struct flock region {};
            region.l_type = F_WRLCK;
            region.l_whence = SEEK_SET;
            if (fd < 0 || fcntl(fd, F_SETLK, &region) != 0) _exit(1);
            (void)!write(ready[1], "k", 1);
            // Stopped until killed: when the test's process group is
            // orphaned (its parent shell gone) the kernel sends the group
            // SIGHUP and SIGCONT, which must not let the lock go.
            signal(SIGHUP, SIG_IGN);
            raise(SIGSTOP);
            for (;;) pause();
        }
        close(ready[1]);
        char c = 0;
        bool locked = pid > 0 && read(ready[0], &c, 1) == 1;
        close(ready[0]);
        int status = 0;
        if (!locked || waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) stop();
    }
    bool holding() const { return pid > 0; }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~StoppedHolder() { stop(); }
    StoppedHolder(const StoppedHolder&) = delete;
    StoppedHolder& operator=(const StoppedHolder&) = delete;
};

// A new caller's logon run at the sysop's console: the caller is recorded
// at once, under the lock of the list.
BoardPlan new_caller_plan() {
    BoardPlan plan;
    plan.users[1].security = 5;
    return plan;
}

TEST(FaultE2E, LockHeldPastTheRetriesTakesTheFatalPathAndLosesNothing) {
    Board board;
    make_board(board, new_caller_plan());
    stage_lists(board);
    const BeforeRun before = note_files(board);
    StoppedHolder holder(board.own("lastcall.lck").string());
    ASSERT_TRUE(holder.holding());

    Launch launch = board_launch(board, kLogonRun);
    launch.env.push_back({"RETRY_COUNT", "2"});
    SysopTerminal term;
    std::string why;
    ASSERT_TRUE(start_terminal(term, launch, &why)) << why;
    const auto started = Clock::now();
    ASSERT_TRUE(wait_for_text(term, kPause, 20s)) << screen(term);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    // Read while the report is up: the terminal keeps the last picture after the end too.
    const std::string shown = screen(term);
    send_keys(term, {"Enter"});
    ASSERT_EQ(wait_for_exit(term, 10s), 99) << screen(term);

    // Two attempts of three seconds, each ending in the diagnostic line.
    const std::string diagnostic = " DOS error [33] on file [lastcall.lck] during [LOCK]";
    const std::size_t first = shown.find(diagnostic);
    ASSERT_NE(first, std::string::npos) << shown;
    EXPECT_NE(shown.find(diagnostic, first + 1), std::string::npos) << shown;
    EXPECT_EQ(shown.find(diagnostic, shown.find(diagnostic, first + 1) + 1), std::string::npos) << shown;
    EXPECT_GE(waited.count(), 5500);
    EXPECT_LT(waited.count(), 12000);

    auto err = read_lines(board.own("$door.err"));
    ASSERT_EQ(err.size(), 2u);
    EXPECT_NE(err[1].find("Runtime error: I/O: Disk write error"), std::string::npos) << err[1];
    EXPECT_EQ(read_bytes(board.file("PCBOARD.SYS")), before.pcboard_sys) << "PCBOARD.SYS as the BBS wrote it";
    EXPECT_EQ(read_bytes(board.file("USERS")), before.users) << "USERS as the BBS wrote it";
    EXPECT_EQ(as_text(read_bytes(board.own("lastcall.dat"))), before.lastcall);
    EXPECT_TRUE(leftover_temporaries(board).empty());
}

// The door waits for the lock; the BBS ends the node meanwhile.
class HangUpWhileTheLockIsHeld : public testing::TestWithParam<int> {};

TEST_P(HangUpWhileTheLockIsHeld, LogsTheCallerOffWithinFiveSeconds) {
    BoardPlan plan = session_plan(LineKind::uart);
    plan.users[1].security = 5;
    Board board;
    make_board(board, plan);
    stage_lists(board);
    const BeforeRun before = note_files(board);
    StoppedHolder holder(board.own("lastcall.lck").string());
    ASSERT_TRUE(holder.holding());

    Line line(LineKind::uart);
    Launch launch = board_launch(board, kLogonRun);
    ASSERT_TRUE(connect_line(line, launch));
    Headless door;
    ASSERT_TRUE(start_door(door, line, launch));
    // Well into the first attempt of the wait.
    std::this_thread::sleep_for(1500ms);
    const auto signalled = Clock::now();
    ASSERT_EQ(kill(static_cast<pid_t>(door.pid), GetParam()), 0);
    Outcome end = wait_headless(door, 20s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
    ASSERT_FALSE(end.timed_out);
    EXPECT_EQ(end.exit_code, 0) << end.out << end.err;
    EXPECT_LT(took.count(), 5000);
    EXPECT_EQ(logged_off_problem(board, before, "Carrier Lost ..."), "");
    EXPECT_EQ(as_text(read_bytes(board.own("lastcall.dat"))), before.lastcall) << "the list as it was";
}

INSTANTIATE_TEST_SUITE_P(FaultE2E, HangUpWhileTheLockIsHeld, testing::Values(SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& p) {
                             return std::string(p.param == SIGTERM ? "Sigterm" : "Sighup");
                         });

TEST(FaultE2E, WallReplacedByAFifoIsRefusedWithoutBlocking) {
    BoardPlan plan;
    plan.cnf.oneliners = true;
    Board board;
    make_board(board, plan);
    stage_lists(board);
    const BeforeRun before = note_files(board);
    std::filesystem::remove(board.own("oneliners.dat"));
    ASSERT_EQ(mkfifo(board.own("oneliners.dat").c_str(), 0644), 0);

    Launch launch = board_launch(board, kDoorRun);
    SysopTerminal term;
    std::string why;
    ASSERT_TRUE(start_terminal(term, launch, &why)) << why;
    ASSERT_TRUE(wait_for_text(term, kPause, 5s)) << screen(term);
    send_keys(term, {"Enter"});
    ASSERT_EQ(wait_for_exit(term, 10s), 99) << screen(term);

    auto err = read_lines(board.own("$door.err"));
    ASSERT_EQ(err.size(), 2u);
    EXPECT_NE(err[1].find("Runtime error: DOS: File access denied"), std::string::npos) << err[1];
    EXPECT_EQ(read_bytes(board.file("PCBOARD.SYS")), before.pcboard_sys);
    EXPECT_EQ(read_bytes(board.file("USERS")), before.users);
    struct stat info {};
    ASSERT_EQ(stat(board.own("oneliners.dat").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "nothing was written in its place";
}

}  // namespace
}  // namespace e2e::fault
