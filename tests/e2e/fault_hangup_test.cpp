// The caller hangs up at each point where a full session waits for a key.
// Each run must end with exit code 0 and the door's own logoff: the logoff
// lines in the caller log, PCBOARD.SYS blanked, and the shared lists whole,
// holding exactly what was stored before the hang-up.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fault_support.h"

namespace e2e::fault {
namespace {

namespace fs = std::filesystem;

// A full session as the caller goes through it: what the caller waits to
// hear, then the keys it answers with.
struct Step {
    std::string hear;
    std::string keys;
};

const std::vector<Step> kSession = {
    {kAnyKey, " "},                 // 0: after the last-callers list
    {kAddQuestion, "y"},            // 1: the "Add" question
    {kEditorPrompt, "Hi |04there"}, // 2: the empty editor
    {"Hi |04there", "\r"},          // 3: the editor holding a text
    {kPreviewQuestion, "n"},        // 4: the preview question
    {kEditorPrompt, "Fault |12line"},  // 5: the editor again, after "n"
    {"Fault |12line", "\r"},        // 6
    {kPreviewQuestion, "y"},        // 7
    {kStatisticsShown, "\r"},       // 8: after the statistics panel
};

struct HangUpPoint {
    const char* name;
    bool logon_run;      // the last-callers screen records the caller first
    std::size_t step;    // the caller hangs up instead of answering this step
    bool wall_stored;    // the one-liner was stored before the hang-up
};

const HangUpPoint kPoints[] = {
    {"AfterTheLastCallersList", false, 0, false},
    {"AfterTheLastCallersListOfALogonRun", true, 0, false},
    {"AtTheAddQuestion", false, 1, false},
    {"InTheEmptyEditor", false, 2, false},
    {"InTheEditorHoldingAText", false, 3, false},
    {"AtThePreviewQuestion", false, 4, false},
    {"InTheEditorAfterAnsweringNo", false, 5, false},
    {"AtTheSecondPreviewQuestion", false, 7, false},
    {"AfterTheStatisticsPanel", false, 8, true},
};

struct Case {
    HangUpPoint point;
    LineKind kind;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.point.name << " " << line_name(c.kind); }

std::vector<Case> all_cases() {
    std::vector<Case> cases;
    for (const HangUpPoint& p : kPoints)
        for (LineKind k : {LineKind::uart, LineKind::telnet}) cases.push_back({p, k});
    return cases;
}

class HangUpAtEveryWait : public testing::TestWithParam<Case> {};

TEST_P(HangUpAtEveryWait, EndsInTheDoorsLogoffWithEveryFileWhole) {
    const Case& c = GetParam();
    Board board;
    const BoardPlan plan = session_plan(c.kind);
    make_board(board, plan);
    stage_lists(board);
    const BeforeRun before = note_files(board);

    Line line(c.kind);
    Launch launch = board_launch(board, c.point.logon_run ? kLogonRun : kDoorRun);
    ASSERT_TRUE(connect_line(line, launch));
    Headless door;
    ASSERT_TRUE(start_door(door, line, launch));
    Caller& caller = line.caller;
    for (std::size_t i = 0; i < c.point.step; ++i) {
        ASSERT_TRUE(caller.hear_next(kSession[i].hear)) << "step " << i << ":\n" << caller.heard;
        ASSERT_TRUE(caller.send(kSession[i].keys));
    }
    ASSERT_TRUE(caller.hear_next(kSession[c.point.step].hear)) << caller.heard;
    caller.hang_up();

    Outcome end = wait_headless(door, 20s);
    ASSERT_FALSE(end.timed_out);
    EXPECT_EQ(end.exit_code, 0) << end.out << end.err;
    EXPECT_EQ(logged_off_problem(board, before, "Carrier Lost ..."), "");

    const std::string lastcall = as_text(read_bytes(board.own("lastcall.dat")));
    const std::string wall = as_text(read_bytes(board.own("oneliners.dat")));
    EXPECT_EQ(lastcall_problem(lastcall), "");
    EXPECT_EQ(oneliners_problem(wall), "");
    if (c.point.logon_run)
        EXPECT_EQ(lastcall_added_problem(before.lastcall, lastcall, "MARTA LINDQVIST", false), "");
    else
        EXPECT_EQ(lastcall, before.lastcall);
    EXPECT_EQ(wall, c.point.wall_stored ? wall_with(before.oneliners, "Fault @X0Cline") : before.oneliners)
        << "only a one-liner confirmed before the hang-up is stored";
    EXPECT_TRUE(leftover_temporaries(board).empty());
}

// The logoff batch file runs with the port closed, and the port is opened
// again after it: by then a pseudo-terminal whose caller hung up has gone.
TEST(FaultE2E, HangUpWithALogoffBatchFileStillEndsInTheDoorsLogoff) {
    Board board;
    make_board(board, session_plan(LineKind::uart));
    stage_lists(board);
    const fs::path ran = board.root / "logoff-ran";
    std::ofstream(board.file("$$LOGOFF.BAT")) << "touch '" << ran.string() << "'\n";
    const BeforeRun before = note_files(board);

    Line line(LineKind::uart);
    Launch launch = board_launch(board, kDoorRun);
    ASSERT_TRUE(connect_line(line, launch));
    Headless door;
    ASSERT_TRUE(start_door(door, line, launch));
    ASSERT_TRUE(line.caller.hear(kAnyKey)) << line.caller.heard;
    line.caller.hang_up();

    Outcome end = wait_headless(door, 20s);
    ASSERT_FALSE(end.timed_out);
    EXPECT_EQ(end.exit_code, 0) << end.out << end.err;
    EXPECT_TRUE(fs::exists(ran));
    EXPECT_EQ(logged_off_problem(board, before, "Carrier Lost ..."), "");
}

INSTANTIATE_TEST_SUITE_P(FaultE2E, HangUpAtEveryWait, testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<Case>& param_info) {
                             return std::string(param_info.param.point.name) + "_" + line_name(param_info.param.kind);
                         });

}  // namespace
}  // namespace e2e::fault
