// A termination request (SIGTERM) or a hang-up (SIGHUP) at a random moment
// of a session, door runs and logon runs mixed. Whenever it lands, the door
// ends with exit code 0 and either logs the caller off (logoff lines,
// PCBOARD.SYS blanked) or, when it came after the last wait, hands the
// caller back; the lists are always either as before or with the caller's
// addition, whole.
//
// TAVLORIN_FAULT_RUNS sets the number of runs of each case.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "fault_support.h"

namespace e2e::fault {
namespace {

struct SignalCase {
    int signal_number;
    const char* signal_name;
    LineKind kind;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.signal_name << " " << line_name(c.kind); }

const std::string kTyped = "Signal |12line";
const std::string kStored = "Signal @X0Cline";

struct Counts {
    std::atomic<int> logged_off{0}, handed_back{0};
};

// One session with the signal at a random moment; "" when all was well.
std::string one_run(const SignalCase& c, unsigned seed, Counts& counts) {
    std::mt19937 random(seed);
    const bool logon_run = random() % 2 == 0;
    Board board;
    const BoardPlan plan = session_plan(c.kind);
    make_board(board, plan);
    stage_lists(board);
    const BeforeRun before = note_files(board);

    Line line(c.kind);
    Launch launch = board_launch(board, logon_run ? kLogonRun : kDoorRun);
    if (!connect_line(line, launch)) return "no line";
    Headless door;
    if (!start_door(door, line, launch)) return "door not started";
    Caller& caller = line.caller;
    if (!caller.hear_next("L  A  S  T")) return "the door never spoke";

    // With the caller's pauses a session lasts about half a second: the
    // signal lands anywhere in it, or after its last wait.
    const auto signal_after = std::chrono::milliseconds(random() % 700);
    std::thread signaller([&] {
        std::this_thread::sleep_for(signal_after);
        kill(static_cast<pid_t>(door.pid), c.signal_number);  // still ours: not reaped before the join
    });
    const std::vector<std::pair<std::string, std::string>> script = {
        {kAnyKey, " "}, {kAddQuestion, "y"}, {kEditorPrompt, kTyped + "\r"}, {kPreviewQuestion, "y"},
        {kStatisticsShown, "\r"}, {kCredit, ""}};
    for (const auto& [text, keys] : script) {
        if (!caller.hear_next(text)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 150));
        caller.send(keys);
    }
    signaller.join();
    Outcome end = wait_headless(door, 20s);
    if (end.timed_out) return "door did not end";
    if (end.exit_code != 0) return "exit code " + std::to_string(end.exit_code) + ": " + end.out + end.err;

    const std::string lastcall = as_text(read_bytes(board.own("lastcall.dat")));
    const std::string wall = as_text(read_bytes(board.own("oneliners.dat")));
    const bool logged_off = !read_bytes(board.file("CALLER")).empty();
    std::string problem = logged_off ? logged_off_problem(board, before, "Carrier Lost ...")
                                     : handed_back_problem(board, before, plan);
    if (!problem.empty()) return problem;
    (logged_off ? counts.logged_off : counts.handed_back)++;

    if (std::string p = lastcall_problem(lastcall); !p.empty()) return p;
    if (std::string p = oneliners_problem(wall); !p.empty()) return p;
    if (logon_run) {
        if (lastcall != before.lastcall && !lastcall_added_problem(before.lastcall, lastcall, "MARTA LINDQVIST", false).empty())
            return "lastcall.dat neither old nor with the caller added";
    } else if (lastcall != before.lastcall) {
        return "a door run changed lastcall.dat";
    }
    const std::string with_line = wall_with(before.oneliners, kStored);
    if (wall != before.oneliners && wall != with_line) return "oneliners.dat neither old nor with the caller's line";
    if (!logged_off && (wall != with_line || (logon_run && lastcall == before.lastcall)))
        return "handed back without the caller's additions";
    if (!leftover_temporaries(board).empty()) return "a temporary file was left behind";
    return {};
}

class SignalAtARandomMoment : public testing::TestWithParam<SignalCase> {};

TEST_P(SignalAtARandomMoment, EndsInOrderAndLosesNothing) {
    const SignalCase& c = GetParam();
    const int runs = fault_runs(6);
    const unsigned base = std::random_device{}();
    Counts counts;
    std::vector<std::string> problems =
        run_parallel(runs, 12, [&](int i) { return one_run(c, base + static_cast<unsigned>(i), counts); });
    std::cout << c.signal_name << " on " << line_name(c.kind) << ": " << runs << " runs, " << counts.logged_off
              << " logged off, " << counts.handed_back << " handed back (seed " << base << ")\n";
    EXPECT_EQ(summary_of_problems(problems), "") << "seed " << base;
}

INSTANTIATE_TEST_SUITE_P(FaultE2E, SignalAtARandomMoment,
                         testing::Values(SignalCase{SIGTERM, "SIGTERM", LineKind::uart},
                                         SignalCase{SIGTERM, "SIGTERM", LineKind::telnet},
                                         SignalCase{SIGHUP, "SIGHUP", LineKind::uart},
                                         SignalCase{SIGHUP, "SIGHUP", LineKind::telnet}),
                         [](const testing::TestParamInfo<SignalCase>& param_info) {
                             return std::string(param_info.param.signal_name) + "_" +
                                    line_name(param_info.param.kind);
                         });

}  // namespace
}  // namespace e2e::fault

namespace e2e::fault {
namespace {

// A caller at the console has no carrier, but the node is still being
// closed: the door must not wait on for a key nobody will press.
class SignalAtTheConsole : public testing::TestWithParam<int> {};

TEST_P(SignalAtTheConsole, EndsTheLocalSessionAtOnce) {
    BoardPlan plan;
    plan.write_pcboard_sys = false;
    plan.cnf.last_callers = plan.cnf.oneliners = true;
    Board board;
    make_board(board, plan);
    stage_lists(board);
    const BeforeRun before = note_files(board);
    Headless door;
    ASSERT_TRUE(start_headless(door, board_launch(board, {kPortFile, kSystemDir, "DOOR", "LOCAL"})));
    std::this_thread::sleep_for(1s);  // waiting at the last-callers pause
    ASSERT_EQ(kill(static_cast<pid_t>(door.pid), GetParam()), 0);
    const auto signalled = std::chrono::steady_clock::now();
    Outcome end = wait_headless(door, 20s);
    ASSERT_FALSE(end.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
    EXPECT_EQ(end.exit_code, 0) << end.out << end.err;
    EXPECT_EQ(as_text(read_bytes(board.own("oneliners.dat"))), before.oneliners);
    EXPECT_FALSE(std::filesystem::exists(board.own("$door.err")));
}

INSTANTIATE_TEST_SUITE_P(FaultE2E, SignalAtTheConsole, testing::Values(SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& param_info) {
                             return std::string(param_info.param == SIGTERM ? "SIGTERM" : "SIGHUP");
                         });

}  // namespace
}  // namespace e2e::fault
