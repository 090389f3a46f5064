// The sysop's console in a real terminal: the status rows and their pages,
// the function keys, a chat and a shell, typed with tmux while the door waits
// for a key.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "caller_line.h"
#include "fixture_board.h"
#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The two status rows as the terminal shows them.
std::pair<std::string, std::string> status_rows(const SysopTerminal& term) {
    auto rows = screen_rows(term);
    if (rows.size() < 2) return {};
    return {rows[rows.size() - 2], rows[rows.size() - 1]};
}

bool wait_for_status(const SysopTerminal& term, const std::string& text, Duration timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto [top, bottom] = status_rows(term);
        if (top.find(text) != std::string::npos || bottom.find(text) != std::string::npos) return true;
        if (exit_code(term)) return false;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// A LOCAL door waiting at the one-liner wall's question.
class ConsoleE2E : public ::testing::Test {
protected:
    void SetUp() override {
        BoardPlan plan;
        plan.write_pcboard_sys = false;
        // The one-liner wall's question waits for an answer line, which
        // the sysop's keys do not end.
        plan.cnf.oneliners = true;
        make_board(board_, plan);
        write_lines(board_.own("oneliners.dat"), {"hello from the wall"});
        std::string why;
        ASSERT_TRUE(start_terminal(term_, board_launch(board_, {kPortFile, kSystemDir, "DOOR", "LOCAL"}), &why))
            << why;
        ASSERT_TRUE(wait_for_status(term_, "(Home)=Help")) << screen(term_);
    }
    void TearDown() override {
        // Whatever the test left, the door still takes a key and ends well.
        send_keys(term_, {"Enter"});
        send_keys(term_, {"Enter"});
        EXPECT_EQ(wait_for_exit(term_, 15s), 0) << screen(term_);
    }
    Board board_;
    SysopTerminal term_;
};

TEST_F(ConsoleE2E, StatusPagesFromTheKeys) {
    auto [top, bottom] = status_rows(term_);
    EXPECT_NE(top.find("(Local) SYSOP - "), std::string::npos) << top;
    // The program's title is the name of its first word.
    EXPECT_NE(top.find("PORTSET "), std::string::npos) << top;

    send_keys(term_, {"Home"});
    ASSERT_TRUE(wait_for_status(term_, "F2=Lkout F3=Print F4=Page F5=DOS")) << screen(term_);
    send_keys(term_, {"NPage"});
    ASSERT_TRUE(wait_for_status(term_, "P/W: ********")) << screen(term_);
    EXPECT_EQ(screen(term_).find("SECRET"), std::string::npos);
    send_keys(term_, {"PPage"});
    ASSERT_TRUE(wait_for_status(term_, " areas: 0")) << screen(term_);
    send_keys(term_, {"F1"});
    ASSERT_TRUE(wait_for_status(term_, "(Home)=Help")) << screen(term_);
}

TEST_F(ConsoleE2E, SwitchesAndExitFlag) {
    send_keys(term_, {"F4"});
    ASSERT_TRUE(wait_for_status(term_, "(BA)")) << screen(term_);
    send_keys(term_, {"F7"});
    ASSERT_TRUE(wait_for_status(term_, "(B)")) << screen(term_);
    send_keys(term_, {"M-x"});
    ASSERT_TRUE(wait_for_status(term_, "X")) << screen(term_);
    auto [top, bottom] = status_rows(term_);
    ASSERT_GE(top.size(), 73u) << top;
    EXPECT_EQ(top[72], 'X') << top;
    send_keys(term_, {"M-x"});
    for (int i = 0; i < 100 && status_rows(term_).first[72] == 'X'; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(status_rows(term_).first[72], ' ');
}

TEST_F(ConsoleE2E, ChatUntilTheSysopsEscape) {
    send_keys(term_, {"F10"});
    ASSERT_TRUE(wait_for_text(term_, "Press (ESC) to exit chat mode.")) << screen(term_);
    ASSERT_TRUE(wait_for_text(term_, "Sysop CHAT active at")) << screen(term_);
    type_text(term_, "hello there");
    ASSERT_TRUE(wait_for_text(term_, "hello there")) << screen(term_);
    ASSERT_TRUE(wait_for_status(term_, "7 (Home)=Help")) << screen(term_);
    send_keys(term_, {"Escape"});
    ASSERT_TRUE(wait_for_text(term_, "Sysop CHAT ended at")) << screen(term_);
}

// The fixture board has no display directory: the chat's screen cannot be
// opened, and the refusal's line must be readable during its 3-second pause.
TEST_F(ConsoleE2E, ARefusedOpenIsOnTheScreenDuringItsPause) {
    const auto pressed = std::chrono::steady_clock::now();
    send_keys(term_, {"F10"});
    ASSERT_TRUE(wait_for_text(term_, "DOS error [DIR NOT FOUND] on file [C:\\PCB\\GEN\\KELCHAT] during [OPEN]",
                              2s))
        << screen(term_);
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, 2500ms) << "seen before the pause is over";
    send_keys(term_, {"Escape"});
    ASSERT_TRUE(wait_for_text(term_, "Sysop CHAT ended at")) << screen(term_);
}

TEST_F(ConsoleE2E, ShellAndBack) {
    send_keys(term_, {"F5"});
    ASSERT_TRUE(wait_for_text(term_, "Type EXIT to return to Tavlorin 3.0")) << screen(term_);
    type_text(term_, "cd / && touch \"$OLDPWD/shell-ran\"; exit");
    send_keys(term_, {"Enter"});
    ASSERT_TRUE(wait_for_text(term_, "Sysop back from DOS at")) << screen(term_);
    EXPECT_TRUE(fs::exists(board_.root / "shell-ran")) << screen(term_);
    ASSERT_TRUE(wait_for_status(term_, "(Home)=Help")) << screen(term_);
}

// A door directory deeper than 50 characters whose first 50 are another
// directory (here its parent): after the sysop's shell the door still works
// where it started, and the wall gets the caller's line there.
TEST(ConsoleLongPathE2E, TheShellLeavesTheDoorInItsOwnDirectory) {
    BoardPlan plan;
    plan.write_pcboard_sys = false;
    plan.cnf.oneliners = true;
    Board board;
    make_board(board, plan);
    const std::string root = fs::canonical(board.root).string();
    constexpr std::size_t kCut = 50;
    if (root.size() + 2 > kCut) GTEST_SKIP() << "temporary directory too deep: " << root;
    const fs::path prefix = root + "/" + std::string(kCut - root.size() - 1, 'd');
    const fs::path door_dir = prefix / "node1";
    fs::create_directories(door_dir);
    for (const char* name : {"tavlorin.cnf", kPortFile}) fs::copy_file(board.own(name), door_dir / name);
    write_lines(door_dir / "oneliners.dat", {"hello from the wall"});

    Launch launch = board_launch(board, {kPortFile, kSystemDir, "DOOR", "LOCAL"});
    launch.cwd = door_dir.string();
    SysopTerminal term;
    std::string why;
    ASSERT_TRUE(start_terminal(term, launch, &why)) << why;
    ASSERT_TRUE(wait_for_text(term, "oneliner")) << screen(term);
    send_keys(term, {"F5"});
    ASSERT_TRUE(wait_for_text(term, "Type EXIT to return to")) << screen(term);
    type_text(term, "exit");
    send_keys(term, {"Enter"});
    ASSERT_TRUE(wait_for_text(term, "Sysop back from DOS at")) << screen(term);
    type_text(term, "y");
    ASSERT_TRUE(wait_for_text(term, "> ")) << screen(term);
    type_text(term, "after the shell");
    send_keys(term, {"Enter"});
    EXPECT_EQ(wait_for_exit(term, 15s), 0) << screen(term);
    const std::vector<std::string> wall = read_lines(door_dir / "oneliners.dat");
    ASSERT_FALSE(wall.empty());
    EXPECT_EQ(wall.back(), "after the shell");
    EXPECT_FALSE(fs::exists(prefix / "oneliners.dat"));
}

// With the debug capture asked for, a refusal met while the caller is loaded
// (before the capture file is open) is still on the sysop's screen.
TEST(ConsoleDebugE2E, ARefusalBeforeTheCaptureOpensIsOnTheScreen) {
    BoardPlan plan;
    plan.write_pcboard_sys = false;
    Board board;
    make_board(board, plan);
    fs::remove(board.file("USERS"));
    fs::create_directory(board.file("USERS"));  // opens refused: access denied
    Launch launch = board_launch(board, {kPortFile, kSystemDir, "DOOR", "LOCAL"});
    launch.env.push_back({"KELDEBUG", "ON"});
    launch.env.push_back({"RETRY_COUNT", "1"});
    SysopTerminal term;
    std::string why;
    ASSERT_TRUE(start_terminal(term, launch, &why)) << why;
    EXPECT_TRUE(wait_for_text(term, "USERS] during [OPEN]", 2s)) << screen(term);
    ASSERT_TRUE(wait_for_text(term, "(15 second delay)")) << screen(term);
    send_keys(term, {"Enter"});
    EXPECT_EQ(wait_for_exit(term, 10s), 99) << screen(term);
}

// The sysop's keys at a "press any key" wait (the last callers, the
// statistics panel) act, and leave the wait to the caller's own key.
TEST(ConsoleAnyKeyE2E, SysopKeysDoNotEndAPressAnyKeyWait) {
    BoardPlan plan;
    plan.write_pcboard_sys = false;
    plan.cnf.last_callers = plan.cnf.statistics = true;
    Board board;
    make_board(board, plan);
    write_lines(board.own("lastcall.dat"), {});
    SysopTerminal term;
    std::string why;
    ASSERT_TRUE(start_terminal(term, board_launch(board, {kPortFile, kSystemDir, "DOOR", "LOCAL"}), &why)) << why;
    for (const char* screen_text : {"Press any key to continue", "Bytes Left"}) {
        ASSERT_TRUE(wait_for_text(term, screen_text)) << screen(term);
        ASSERT_TRUE(wait_for_status(term, "(Home)=Help")) << screen(term);
        send_keys(term, {"Home"});
        ASSERT_TRUE(wait_for_status(term, "F2=Lkout F3=Print")) << screen(term);
        send_keys(term, {"F4"});
        ASSERT_TRUE(wait_for_status(term, "(BA)")) << screen(term);
        send_keys(term, {"F4"});
        ASSERT_TRUE(wait_for_status(term, "(A)")) << screen(term);
        std::this_thread::sleep_for(300ms);
        const std::vector<std::string> rows = screen_rows(term);
        bool still = false;
        for (const std::string& row : rows) still = still || row.find(screen_text) != std::string::npos;
        EXPECT_TRUE(still) << screen_text << " went on:\n" << screen(term);
        EXPECT_FALSE(exit_code(term).has_value());
        send_keys(term, {"Enter"});
    }
    EXPECT_EQ(wait_for_exit(term, 15s), 0) << screen(term);
}

// ---- A caller on the line (a pseudo-terminal through COMDEV) ----

TEST(ConsoleRemoteE2E, ChatWithTheCallerThenDumpRunsTheLogoffBatch) {
    BoardPlan plan;
    plan.dat.com_port = "COM1";
    plan.port_file_line = "HAYES";
    plan.caller.connect_text = "2400";
    plan.cnf.oneliners = true;
    // A name with shell characters: nothing of it may run with the batch file.
    const std::string name = "MARTA;TOUCH PWNED";
    plan.caller.user_name = name;
    plan.users[1].name = name;
    Board board;
    make_board(board, plan);
    write_lines(board.own("oneliners.dat"), {"hello from the wall"});
    // The logoff batch file leaves the caller's next command and a mark.
    std::ofstream(board.file("$$LOGOFF.BAT"))
        << "touch '" << (board.root / "logoff-ran").string() << "'\n"
        << "echo G > '" << board.file("$DOOR.CMD").string() << "'\n";

    Caller caller;
    std::string device = open_pty(caller.fd);
    ASSERT_FALSE(device.empty());
    Launch launch = board_launch(board, {kPortFile, kSystemDir, "DOOR"});
    launch.env.push_back({"COMDEV", device});
    SysopTerminal term;
    std::string why;
    ASSERT_TRUE(start_terminal(term, launch, &why)) << why;
    ASSERT_TRUE(wait_for_status(term, "(Home)=Help")) << screen(term);
    EXPECT_NE(status_rows(term).first.find("(2400) " + name), std::string::npos) << status_rows(term).first;
    ASSERT_TRUE(caller.hear("Add an oneliner?")) << caller.heard;

    send_keys(term, {"F10"});
    ASSERT_TRUE(caller.hear("Sysop CHAT active at")) << caller.heard;
    // The caller's Escape is a key like any other; only the sysop's ends the chat.
    EXPECT_TRUE(caller.send("hi from caller\x1b"));
    ASSERT_TRUE(wait_for_text(term, "hi from caller")) << screen(term);
    type_text(term, " and the sysop");
    ASSERT_TRUE(caller.hear(" and the sysop")) << caller.heard;
    EXPECT_EQ(caller.heard.find("Sysop CHAT ended"), std::string::npos);
    send_keys(term, {"Escape"});
    ASSERT_TRUE(caller.hear("Sysop CHAT ended at")) << caller.heard;

    send_keys(term, {"F8"});
    ASSERT_EQ(wait_for_exit(term, 20s), 0) << screen(term);
    EXPECT_TRUE(fs::exists(board.root / "logoff-ran"));
    EXPECT_FALSE(fs::exists(board.file("$DOOR.CMD"))) << "picked up after the batch file";
    std::string log;
    for (const auto& line : read_lines(board.file("CALLER"))) log += line + "\n";
    EXPECT_NE(log.find("Automatic Disconnect Completed!"), std::string::npos) << log;
    EXPECT_NE(log.find(name + " Off Abnormally"), std::string::npos) << log;
    for (const fs::path& dir : {board.root, board.bbs_dir})
        for (const char* file : {"PWNED", "pwned"}) EXPECT_FALSE(fs::exists(dir / file)) << dir;
}

// A caller who holds the output with XOFF stops a long display in the middle
// of one write, as a connection that takes nothing more does: the sysop's F8
// must still drop that caller at once, not at the time limit. On both back
// ends: the UART (COMDEV) and the descriptor a BBS hands over (COMFD), here
// opened by the pane's shell, as the door must inherit it.
struct HeldDumpCase {
    const char* name;
    bool descriptor;
};

class DumpOfHeldOutput : public testing::TestWithParam<HeldDumpCase> {};

TEST_P(DumpOfHeldOutput, EndsTheCallAtOnce) {
    BoardPlan plan;
    plan.dat.com_port = "COM1";
    plan.port_file_line = GetParam().descriptor ? "FOSSIL" : "HAYES";
    // The modem's line speed is the port's: the hang-up waits no time for its buffer.
    plan.caller.connect_text = plan.caller.open_rate = "2400";
    plan.cnf.statistics = true;
    plan.cnf.statistics_file = "long.txt";
    Board board;
    make_board(board, plan);
    std::vector<std::string> lines;
    for (int i = 0; i < 40000; ++i)
        lines.push_back("Line " + std::to_string(i) + " of a long display " + std::string(40, '.'));
    write_lines(board.own("long.txt"), lines);
    fs::create_directories(board.file("GEN"));
    write_lines(board.file("GEN") / "KELDUMP", {"The sysop has ended your call."});

    Caller caller;
    std::string device = open_pty(caller.fd);
    ASSERT_FALSE(device.empty());
    Launch launch = board_launch(board, {kPortFile, kSystemDir, "DOOR"});
    if (GetParam().descriptor) {
        launch.env.push_back({"COMFD", "7"});
        std::string door = "exec 7<>'" + device + "' && exec '" + program_path() + "'";
        for (const std::string& word : launch.words) door += " '" + word + "'";
        launch.program = "/bin/sh";
        launch.words = {"-c", door};
    } else {
        launch.env.push_back({"COMDEV", device});
    }
    SysopTerminal term;
    std::string why;
    ASSERT_TRUE(start_terminal(term, launch, &why)) << why;
    ASSERT_TRUE(caller.hear("Line 10 ")) << caller.heard << screen(term);
    ASSERT_TRUE(caller.send("\x13"));
    ASSERT_TRUE(wait_for_status(term, "(Home)=Help")) << screen(term);
    std::this_thread::sleep_for(1500ms);

    const auto pressed = std::chrono::steady_clock::now();
    send_keys(term, {"F8"});
    ASSERT_EQ(wait_for_exit(term, 20s), 0) << screen(term);
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, 6s);
    std::string log;
    for (const auto& line : read_lines(board.file("CALLER"))) log += line + "\n";
    EXPECT_NE(log.find("Automatic Disconnect Completed!"), std::string::npos) << log;
    EXPECT_EQ(caller.heard.find("Line 39999 "), std::string::npos) << "the display was not sent whole";
}

INSTANTIATE_TEST_SUITE_P(ConsoleRemoteE2E, DumpOfHeldOutput,
                         testing::Values(HeldDumpCase{"Uart", false}, HeldDumpCase{"Descriptor", true}),
                         [](const testing::TestParamInfo<HeldDumpCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace e2e
