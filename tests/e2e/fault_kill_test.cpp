// The door killed outright (SIGKILL) while it rewrites one of the shared
// lists. The kill is aimed with inotify at the rewrite itself: some time
// after the temporary file appears, when it has been written and closed, or
// just after it was renamed over the list; some runs are killed at a random
// moment instead. Whatever the moment, the list is afterwards the old or the
// new content, whole, and the next node can still add to it.
//
// TAVLORIN_FAULT_RUNS sets the number of runs of each case.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "fault_support.h"

namespace e2e::fault {
namespace {

using Clock = std::chrono::steady_clock;

enum class Aim { after_temp_created, at_temp_closed, at_rename, anywhere };
constexpr int kAims = 4;

struct Tally {
    std::atomic<int> old_content{0}, new_content{0}, inside_rewrite{0}, not_killed{0};
    std::string line() const {
        return std::to_string(old_content) + " old, " + std::to_string(new_content) + " new, " +
               std::to_string(inside_rewrite) + " killed inside the rewrite (temporary file left), " +
               std::to_string(not_killed) + " ended before the kill";
    }
};

// Watches the door's directory from before the door starts.
struct Watch {
    int fd = -1;
    explicit Watch(const Board& board) {
        fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd >= 0) inotify_add_watch(fd, board.root.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO);
    }
    ~Watch() {
        if (fd >= 0) close(fd);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Waits for the event the aim names on the list `name`; false at the deadline.
    bool wait_for(Aim aim, const std::string& name, Duration timeout) const {
        auto deadline = Clock::now() + timeout;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            ssize_t n = read(fd, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                std::string file = event->len > 0 ? event->name : "";
                bool temp = file.rfind(name + ".tmp", 0) == 0;
                if ((aim == Aim::after_temp_created && temp && (event->mask & IN_CREATE)) ||
                    (aim == Aim::at_temp_closed && temp && (event->mask & IN_CLOSE_WRITE)) ||
                    (aim == Aim::at_rename && file == name && (event->mask & IN_MOVED_TO)))
                    return true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }
};

// Kills the door as aimed; returns once the kill was sent (or not needed).
void aim_and_kill(const Watch& watch, Aim aim, const std::string& name, const Headless& door, std::mt19937& random) {
    if (aim == Aim::anywhere) {
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
    } else {
        if (!watch.wait_for(aim, name, 10s)) return;
        if (aim == Aim::after_temp_created) std::this_thread::sleep_for(std::chrono::microseconds(random() % 1500));
    }
    kill(static_cast<pid_t>(door.pid), SIGKILL);  // a zombie at worst: reaped only later
}

void count_outcome(Tally& tally, const Outcome& end, bool is_old, const Board& board) {
    (is_old ? tally.old_content : tally.new_content)++;
    if (!leftover_temporaries(board).empty()) tally.inside_rewrite++;
    if (end.exit_code == 0) tally.not_killed++;
}

// ---- lastcall.dat: a new caller's logon run records the caller at once ----

BoardPlan new_caller_plan(const std::string& name) {
    BoardPlan plan;
    plan.users[1].security = 5;  // at or below the new-caller level
    plan.users[1].name = name;
    plan.caller.user_name = name;
    return plan;
}

std::string one_lastcall_run(unsigned seed, Tally& tally) {
    std::mt19937 random(seed);
    const Aim aim = static_cast<Aim>(random() % kAims);
    Board board;
    make_board(board, new_caller_plan("KILLED CALLER"));
    stage_lists(board);
    const BeforeRun before = note_files(board);
    Watch watch(board);
    Headless door;
    if (!start_headless(door, board_launch(board, kLogonRun))) return "door not started";
    aim_and_kill(watch, aim, "lastcall.dat", door, random);
    Outcome end = wait_headless(door, 20s);

    const std::string after = as_text(read_bytes(board.own("lastcall.dat")));
    const bool is_old = after == before.lastcall;
    if (!is_old) {
        if (std::string p = lastcall_added_problem(before.lastcall, after, "KILLED CALLER", true); !p.empty())
            return "after a kill: " + p;
    }
    count_outcome(tally, end, is_old, board);

    // The next node's caller is recorded on top of what survived, whatever
    // the killed one left behind (its lock file, a temporary file).
    BoardPlan next = new_caller_plan("NEXT CALLER");
    write_bytes(board.file("PCBOARD.SYS"), encode_pcboard_sys(next.caller));
    write_bytes(board.file("USERS"), [&] {
        Bytes users;
        for (const auto& u : next.users) {
            Bytes rec = encode_user(u);
            users.insert(users.end(), rec.begin(), rec.end());
        }
        return users;
    }());
    Outcome second = run_headless(board_launch(board, kLogonRun), 20s);
    if (second.exit_code != 0) return "the next node's run failed: " + second.out + second.err;
    const std::string final_list = as_text(read_bytes(board.own("lastcall.dat")));
    if (std::string p = lastcall_added_problem(after, final_list, "NEXT CALLER", true); !p.empty())
        return "the next node's run: " + p;
    return {};
}

TEST(FaultE2E, SigkillWhileRewritingLastCallersLeavesItWhole) {
    const int runs = fault_runs(40);
    const unsigned base = std::random_device{}();
    Tally tally;
    auto problems = run_parallel(runs, 16, [&](int i) { return one_lastcall_run(base + static_cast<unsigned>(i), tally); });
    std::cout << "SIGKILL during lastcall.dat: " << runs << " runs: " << tally.line() << " (seed " << base << ")\n";
    EXPECT_EQ(summary_of_problems(problems), "") << "seed " << base;
}

// ---- oneliners.dat: a caller stores a line ----

const std::string kLine = "Killed while storing this";

std::string one_wall_run(unsigned seed, Tally& tally) {
    std::mt19937 random(seed);
    const Aim aim = static_cast<Aim>(random() % kAims);
    const LineKind kind = random() % 2 == 0 ? LineKind::uart : LineKind::telnet;
    Board board;
    make_board(board, session_plan(kind));
    stage_lists(board);
    const BeforeRun before = note_files(board);
    Watch watch(board);
    Line line(kind);
    Launch launch = board_launch(board, kDoorRun);
    if (!connect_line(line, launch)) return "no line";
    Headless door;
    if (!start_door(door, line, launch)) return "door not started";
    Caller& caller = line.caller;
    if (!caller.hear_next(kAnyKey) || !caller.send(" ") || !caller.hear_next(kAddQuestion) || !caller.send("y") ||
        !caller.hear_next(kEditorPrompt) || !caller.send(kLine) || !caller.hear_next(kLine))
        return "session broke off: " + caller.heard;
    caller.send("\r");  // no colour code: stored at once
    aim_and_kill(watch, aim, "oneliners.dat", door, random);
    Outcome end = wait_headless(door, 20s);

    const std::string after = as_text(read_bytes(board.own("oneliners.dat")));
    const bool is_old = after == before.oneliners;
    if (!is_old && after != wall_with(before.oneliners, kLine))
        return "oneliners.dat neither old nor new: " + oneliners_problem(after);
    count_outcome(tally, end, is_old, board);
    if (as_text(read_bytes(board.own("lastcall.dat"))) != before.lastcall) return "lastcall.dat changed";
    return {};
}

TEST(FaultE2E, SigkillWhileRewritingTheWallLeavesItWhole) {
    const int runs = fault_runs(40);
    const unsigned base = std::random_device{}();
    Tally tally;
    auto problems = run_parallel(runs, 16, [&](int i) { return one_wall_run(base + static_cast<unsigned>(i), tally); });
    std::cout << "SIGKILL during oneliners.dat: " << runs << " runs: " << tally.line() << " (seed " << base << ")\n";
    EXPECT_EQ(summary_of_problems(problems), "") << "seed " << base;
}

}  // namespace
}  // namespace e2e::fault
