// The sysop's screen against what the caller received: on a terminal with
// fewer rows than the PC's screen, and after the door has ended on a
// terminal that switches to an alternate screen, as most do.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "caller_line.h"
#include "fixture_board.h"
#include "harness.h"

namespace e2e {
namespace {

// Hears the text, then what follows while the line stays busy a moment
// (the rest of the picture).
bool hear_settled(Caller& caller, const std::string& text, Duration timeout = 10s) {
    const bool found = caller.hear(text, timeout);
    caller.hear_to_the_end(300ms);
    return found;
}

const std::string kCredit = "Tavlorin 3.0";

// A remote caller on COM1 (a pseudo-terminal through COMDEV) who is shown
// the statistics panel and then the operator banner.
struct RemoteRun {
    Board board;
    Caller caller;
    Launch launch;
    bool ready = false;

    explicit RemoteRun(const std::string& statistics_file = "INTERNAL") {
        BoardPlan plan;
        plan.dat.com_port = "COM1";
        plan.port_file_line = "HAYES";
        plan.caller.connect_text = "2400";
        plan.cnf.statistics = plan.cnf.operator_banner = true;
        plan.cnf.statistics_file = statistics_file;
        make_board(board, plan);
        std::string device = open_pty(caller.fd);
        if (device.empty()) return;
        launch = board_launch(board, {kPortFile, kSystemDir, "DOOR"});
        launch.env.push_back({"COMDEV", device});
        ready = true;
    }
};

bool blank(const std::string& row) { return row.find_first_not_of(' ') == std::string::npos; }

TEST(SysopScreenE2E, ShortTerminalShowsTheBottomOfThePcScreen) {
    RemoteRun run;
    ASSERT_TRUE(run.ready);
    constexpr int kRows = 22;
    constexpr int kCut = 25 - kRows;  // rows of the PC screen out of sight
    SysopTerminal term;
    std::string why;
    TerminalShape shape;
    shape.rows = kRows;
    ASSERT_TRUE(start_terminal(term, run.launch, &why, shape)) << why;
    ASSERT_TRUE(hear_settled(run.caller, "Unlimited")) << run.caller.heard;
    ASSERT_TRUE(wait_for_text(term, "Unlimited")) << screen(term);
    std::this_thread::sleep_for(200ms);

    const std::vector<std::string> sysop = screen_rows(term);
    const std::vector<std::string> callers = render_caller_screen(run.caller.heard, 25);
    ASSERT_EQ(sysop.size(), static_cast<std::size_t>(kRows));
    ASSERT_EQ(callers.size(), 25u);
    // The caller window's rows 4 to 23, each where the caller has it.
    int compared = 0;
    for (int row = 0; row < kRows - 2; ++row) {
        EXPECT_EQ(sysop[static_cast<std::size_t>(row)], callers[static_cast<std::size_t>(row + kCut)])
            << "row " << row + kCut + 1 << " of the PC screen";
        if (!blank(callers[static_cast<std::size_t>(row + kCut)])) ++compared;
    }
    EXPECT_GT(compared, 5) << "the panel is on the screen";
    // The status rows stay in sight, at the bottom.
    EXPECT_NE(sysop[kRows - 2].find("MARTA LINDQVIST"), std::string::npos) << sysop[kRows - 2];

    EXPECT_TRUE(run.caller.send("\r"));
    EXPECT_EQ(wait_for_exit(term, 20s), 0) << screen(term);
}

TEST(SysopScreenE2E, LastCallerWindowAndStatusRowsStayAfterARemoteRun) {
    RemoteRun run;
    ASSERT_TRUE(run.ready);
    SysopTerminal term;
    std::string why;
    TerminalShape shape;
    shape.alternate_screen = true;
    ASSERT_TRUE(start_terminal(term, run.launch, &why, shape)) << why;
    ASSERT_TRUE(hear_settled(run.caller, "Unlimited")) << run.caller.heard;
    EXPECT_TRUE(run.caller.send("\r"));
    ASSERT_EQ(wait_for_exit(term, 20s), 0) << screen(term);
    hear_settled(run.caller, kCredit, 2s);

    // The caller's last screen as the caller window shows it (23 rows).
    const std::vector<std::string> callers = render_caller_screen(run.caller.heard, 23);
    ASSERT_EQ(callers.size(), 23u);
    std::vector<std::string> shown_rows;
    for (const std::string& row : callers)
        if (!blank(row)) shown_rows.push_back(row + "\n");
    ASSERT_FALSE(shown_rows.empty());
    const std::string left = screen(term);
    EXPECT_TRUE(in_order(left, shown_rows)) << left;
    EXPECT_NE(left.find("OPERATOR UNAVAILABLE"), std::string::npos) << left;
    EXPECT_NE(left.find("(2400) MARTA LINDQVIST"), std::string::npos) << "the status rows stay:\n" << left;
}

TEST(SysopScreenE2E, AfterALocalRunTheBannerStaysAndTheStatusRowsGo) {
    BoardPlan plan;
    plan.write_pcboard_sys = false;
    plan.cnf.operator_banner = true;
    Board board;
    make_board(board, plan);
    SysopTerminal term;
    std::string why;
    TerminalShape shape;
    shape.alternate_screen = true;
    ASSERT_TRUE(start_terminal(term, board_launch(board, {kPortFile, kSystemDir, "DOOR", "LOCAL"}), &why, shape))
        << why;
    ASSERT_EQ(wait_for_exit(term, 20s), 0) << screen(term);
    const std::string left = screen(term);
    EXPECT_TRUE(in_order(left, {"OPERATOR UNAVAILABLE", kCredit})) << left;
    EXPECT_EQ(left.find("(Home)=Help"), std::string::npos) << left;
}

TEST(SysopScreenE2E, ATerminalWithoutASecondScreenKeepsTheLastPictureOnce) {
    BoardPlan plan;
    plan.write_pcboard_sys = false;
    plan.cnf.operator_banner = true;
    Board board;
    make_board(board, plan);
    Launch launch = board_launch(board, {kPortFile, kSystemDir, "DOOR", "LOCAL"});
    launch.env.push_back({"TERM", "vt100"});  // no screen of its own for full-screen programs
    SysopTerminal term;
    std::string why;
    TerminalShape shape;
    shape.alternate_screen = true;
    ASSERT_TRUE(start_terminal(term, launch, &why, shape)) << why;
    ASSERT_EQ(wait_for_exit(term, 20s), 0) << screen(term);
    const std::string left = screen(term);
    const std::size_t first = left.find(kCredit);
    ASSERT_NE(first, std::string::npos) << left;
    EXPECT_EQ(left.find(kCredit, first + 1), std::string::npos) << "shown twice:\n" << left;
}

// The highest n of the "Line n " texts in text, -1 when there is none.
int last_line_number(const std::string& text) {
    int last = -1;
    for (std::size_t at = text.find("Line "); at != std::string::npos; at = text.find("Line ", at + 1))
        last = std::max(last, std::atoi(text.c_str() + at + 5));
    return last;
}

// A long display file that the caller stops reading: the sysop sees the text
// up to where the line holds it, and the sysop's ^K ends the display (also
// while the line takes nothing).
TEST(SysopScreenE2E, OutputTheCallerHoldsIsOnTheScreenAndTheSysopsCtrlKEndsIt) {
    RemoteRun run("long.txt");
    ASSERT_TRUE(run.ready);
    constexpr int kLines = 4000;
    std::vector<std::string> lines;
    for (int i = 0; i < kLines; ++i)
        lines.push_back("Line " + std::to_string(i) + " of a long display file that the caller stops reading");
    write_lines(run.board.own("long.txt"), lines);
    SysopTerminal term;
    std::string why;
    ASSERT_TRUE(start_terminal(term, run.launch, &why)) << why;
    ASSERT_TRUE(run.caller.hear("Line 300 ")) << run.caller.heard;
    const int heard = last_line_number(run.caller.heard);
    // The caller reads no more: the door's output waits for room on the line.
    std::this_thread::sleep_for(1500ms);
    const int shown = last_line_number(screen(term));
    EXPECT_GE(shown, heard) << screen(term);
    EXPECT_LT(shown, kLines - 1) << "the whole file went out:\n" << screen(term);

    send_keys(term, {"C-k"});
    // The ^K takes effect while the caller still reads nothing.
    EXPECT_TRUE(wait_for_text(term, "OPERATOR UNAVAILABLE", 5s)) << screen(term);
    ASSERT_TRUE(run.caller.hear("^K")) << run.caller.heard.substr(run.caller.heard.size() - 500);
    ASSERT_TRUE(run.caller.hear("OPERATOR UNAVAILABLE")) << run.caller.heard.substr(run.caller.heard.size() - 500);
    EXPECT_EQ(run.caller.heard.find("Line " + std::to_string(kLines - 1) + " "), std::string::npos);
    EXPECT_TRUE(run.caller.send("\r"));
    EXPECT_EQ(wait_for_exit(term, 20s), 0) << screen(term);
}

}  // namespace
}  // namespace e2e
