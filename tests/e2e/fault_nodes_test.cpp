// Files shared by many nodes: 32 door processes at once, one per node of the
// board, all working in the same door directory. Each caller's logon run
// adds an entry to the last-callers list and a line to the wall. After every
// round each addition is there, none twice, and both files are well formed.
//
// TAVLORIN_FAULT_RUNS sets the number of rounds.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "fault_support.h"

namespace e2e::fault {
namespace {

constexpr int kNodes = 32;
constexpr std::size_t kListEntries = 100, kWallLines = 50;

std::string caller_name(int node, int round) {
    char name[32];
    std::snprintf(name, sizeof name, "NODE %02d ROUND %d", node, round);
    return name;
}

std::string wall_text(int node, int round) { return "Line of " + caller_name(node, round); }

// One node's caller through its logon run; "" when it went as it should.
std::string one_node(int node, int round, const std::filesystem::path& door_dir) {
    const LineKind kind = node % 2 == 0 ? LineKind::uart : LineKind::telnet;
    BoardPlan plan = session_plan(kind);
    plan.users[1].name = plan.caller.user_name = caller_name(node, round);
    Board bbs;  // this node's BBS directory: its own PCBOARD.SYS and USERS
    make_board(bbs, plan);
    Line line(kind);
    // The node's own port file names its back end; the lists are shared.
    Launch launch = board_launch(bbs, {bbs.own(kPortFile).string(), kSystemDir, "-"});
    launch.cwd = door_dir.string();
    if (!connect_line(line, launch)) return "no line";
    Headless door;
    if (!start_door(door, line, launch)) return "door not started";
    Caller& caller = line.caller;
    if (!caller.hear_next(kAnyKey, 30s) || !caller.send(" ") || !caller.hear_next(kAddQuestion, 30s) || !caller.send("y") ||
        !caller.hear_next(kEditorPrompt, 30s) || !caller.send(wall_text(node, round) + "\r") || !caller.hear_next(kCredit, 30s))
        return "session broke off: " + caller.heard;
    Outcome end = wait_headless(door, 30s);
    if (end.exit_code != 0) return "exit code " + std::to_string(end.exit_code) + end.out + end.err;
    return {};
}

// How many lines hold the text.
std::size_t lines_with(const std::vector<std::string>& lines, const std::string& text) {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
}

TEST(FaultE2E, ThirtyTwoNodesAtOnceLoseNoAddition) {
    const int rounds = fault_runs(2);
    // The door directory all nodes share: settings, port file and the lists.
    BoardPlan shared_plan = session_plan(LineKind::uart);
    shared_plan.cnf.statistics = shared_plan.cnf.operator_banner = false;
    Board shared;
    make_board(shared, shared_plan);
    stage_lists(shared);

    int lost = 0, duplicated = 0, damaged = 0;
    for (int round = 1; round <= rounds; ++round) {
        std::vector<std::string> problems =
            run_parallel(kNodes, kNodes, [&](int node) { return one_node(node, round, shared.root); });
        ASSERT_EQ(summary_of_problems(problems), "") << "round " << round;

        const std::string lastcall = as_text(read_bytes(shared.own("lastcall.dat")));
        const std::string wall = as_text(read_bytes(shared.own("oneliners.dat")));
        std::string problem = lastcall_problem(lastcall);
        if (problem.empty()) problem = oneliners_problem(wall);
        if (!problem.empty()) ++damaged;
        ASSERT_EQ(problem, "") << "round " << round;
        std::vector<std::string> entries = crlf_lines(lastcall, &problem);
        std::vector<std::string> lines = crlf_lines(wall, &problem);

        // This round's additions, each exactly once.
        for (int node = 0; node < kNodes; ++node) {
            std::size_t in_list = lines_with(entries, caller_name(node, round) + " ");
            std::size_t on_wall = lines_with(lines, wall_text(node, round));
            lost += (in_list == 0) + (on_wall == 0);
            duplicated += (in_list > 1) + (on_wall > 1);
            EXPECT_EQ(in_list, 1u) << caller_name(node, round) << " in lastcall.dat";
            EXPECT_EQ(on_wall, 1u) << wall_text(node, round) << " on the wall";
        }
        // Every addition so far that still fits: the newest 100 entries and
        // 50 lines are all the doors' own, unless fewer were made.
        const std::size_t made = static_cast<std::size_t>(kNodes * round);
        EXPECT_EQ(lines_with(entries, " ROUND "), std::min(made, kListEntries)) << "round " << round;
        EXPECT_EQ(lines_with(lines, "Line of NODE "), std::min(made, kWallLines)) << "round " << round;
    }
    std::cout << "32 nodes at once: " << rounds << " rounds, " << kNodes * rounds << " runs, " << lost
              << " additions lost, " << duplicated << " duplicated, " << damaged << " damaged files\n";
}

}  // namespace
}  // namespace e2e::fault
