// The door's screens on a fixture board: a LOCAL door run through all four
// with keys at the sysop's terminal, and the two kinds of logon run.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixture_board.h"
#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The head of lastcall.dat, four lines that serve both as fixture input and as the expected first
// four lines after a logon run. Each bar is 78 columns wide, and the title row fills the same
// width: 22 blanks, 33 characters of spaced letters and 23 blanks.
const std::vector<std::string> kListTitle = {
    "@CLS@@X07 @X7F" + std::string(78, '\xdf') + "@X07",
    "@X0F @X70" + std::string(22, ' ') + "L  A  S  T    C  A  L  L  E  R  S" + std::string(23, ' ') + "@X07",
    "@X0F @X78" + std::string(78, '\xdc') + "@X07",
    " ",
};

// Turns on all four screens, so a door run built from this plan stops for keys at the list, the
// wall and the statistics. A test that wants fewer screens switches them off afterwards.
BoardPlan screens_plan() {
    BoardPlan plan;
    plan.cnf.last_callers = plan.cnf.oneliners = plan.cnf.statistics = plan.cnf.operator_banner = true;
    return plan;
}

// Fills both lists with known entries, overwriting what is there. It needs the board's directory,
// so it comes after make_board() and before the door starts.
void write_lists(const Board& board) {
    std::vector<std::string> calls = kListTitle;
    calls.push_back(" @X03 21-11-94@X0B 23:12       @X0FPAULO FERREIRA           @X0B Porto, Portugal          @X03 33600");
    write_lines(board.own("lastcall.dat"), calls);
    // The 48 empty lines put the two texts at indexes 48 and 49 of a 50-line wall. One addition
    // must then push a blank line off the top and move them to 47 and 48.
    std::vector<std::string> wall(48);
    wall.push_back("An older line");
    wall.push_back("The newest line");
    write_lines(board.own("oneliners.dat"), wall);
}

// A LOCAL door run whose standard error is kept in a file.
void start_keeping_stderr(SysopTerminal& term, const Board& board) {
    std::string why;
    TerminalShape shape;
    shape.stderr_to_file = true;
    // A failed ASSERT leaves only this helper, not the test that called it, so callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(start_terminal(term, board_launch(board, {kPortFile, kSystemDir, "DOOR", "LOCAL"}), &why, shape))
        << why;
}

// The fatal path to its end: its pause, an Enter, exit code 99.
void end_fatal_pause(SysopTerminal& term) {
    ASSERT_TRUE(wait_for_text(term, "(15 second delay)", 20s)) << screen(term);
    send_keys(term, {"Enter"});
    // The limit is shorter than the announced 15 seconds, so the exit has to come from the Enter
    // and not from the delay running out.
    ASSERT_EQ(wait_for_exit(term, 10s), 99) << screen(term);
}

TEST(ScreensE2E, LocalDoorRunThroughEveryScreen) {
    Board board;
    make_board(board, screens_plan());
    write_lists(board);
    // Kept as raw bytes, so that even a rewrite with different padding or line ends would show up
    // in the comparison after the run.
    const Bytes calls_before = read_bytes(board.own("lastcall.dat"));

    SysopTerminal term;
    std::string why;
    ASSERT_TRUE(start_terminal(term, board_launch(board, {kPortFile, kSystemDir, "DOOR", "LOCAL"}), &why)) << why;
    ASSERT_TRUE(wait_for_text(term, "any key to continue")) << screen(term);
    // The entry in the file has colour codes between its fields, as in "21-11-94@X0B 23:12". The
    // screen must show the date and time with only the blank between them.
    EXPECT_TRUE(in_order(screen(term), {"L  A  S  T    C  A  L  L  E  R  S", "21-11-94 23:12", "PAULO FERREIRA",
                                        "Porto, Portugal", "33600"}))
        << screen(term);
    send_keys(term, {"Space"});

    ASSERT_TRUE(wait_for_text(term, "Add an oneliner?")) << screen(term);
    EXPECT_TRUE(in_order(screen(term), {"\"An older line\"", "\"The newest line\""})) << screen(term);
    send_keys(term, {"y"});
    ASSERT_TRUE(wait_for_text(term, "Use these codes for color")) << screen(term);
    // Covers both kinds of code. |04 and |15 become @X04 and @X0F in the stored line (decimal 15
    // is hex F) and vanish from the preview, while @BEEP@ gets a blank after its first @, so it
    // stays plain text in both.
    type_text(term, "Hi |04there|15! @BEEP@");
    send_keys(term, {"Enter"});
    ASSERT_TRUE(wait_for_text(term, "Is this what you want?")) << screen(term);
    EXPECT_NE(screen(term).find("Hi there! @ BEEP@"), std::string::npos) << screen(term);
    // Enter alone accepts the line: the wall checked below contains it.
    send_keys(term, {"Enter"});

    ASSERT_TRUE(wait_for_text(term, "TATISTICS")) << screen(term);
    ASSERT_TRUE(wait_for_text(term, "Sysopville, ON")) << screen(term);
    send_keys(term, {"Enter"});
    ASSERT_EQ(wait_for_exit(term), 0) << screen(term);
    // Read after the process has ended, so the banner must still be on the terminal once the door
    // is gone.
    EXPECT_TRUE(in_order(screen(term), {"OPERATOR UNAVAILABLE", "Tavlorin 3.0"})) << screen(term);

    auto wall = read_lines(board.own("oneliners.dat"));
    ASSERT_EQ(wall.size(), 50u);
    EXPECT_EQ(wall[47], "An older line");
    EXPECT_EQ(wall[48], "The newest line");
    EXPECT_EQ(wall[49], "Hi @X04there@X0F! @ BEEP@");
    EXPECT_EQ(read_bytes(board.own("lastcall.dat")), calls_before) << "a door run records nothing";
    // Fatal ends append to this log, so its absence shows that the run reported no failure.
    EXPECT_FALSE(fs::exists(board.own("$door.err")));
}

TEST(ScreensE2E, LogonRunOfANewCallerRecordsTheMarkAndShowsNoScreen) {
    BoardPlan plan = screens_plan();
    plan.cnf.new_caller_security = 20;  // the caller's own level
    Board board;
    make_board(board, plan);
    write_lists(board);

    // No key is sent in this run, so a screen that waited for one would hold the door up instead
    // of letting it exit with 0.
    Outcome run = run_headless(board_launch(board, {kPortFile, kSystemDir}));
    ASSERT_FALSE(run.timed_out);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("L  A  S  T"), std::string::npos);

    auto calls = read_lines(board.own("lastcall.dat"));
    // Four title lines and 100 entries. The fixture had only five lines, so the run itself brings
    // the file to its full length.
    ASSERT_EQ(calls.size(), 104u);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4), kListTitle);
    // The newest call goes in right under the title, at index 4, and pushes the older one to 5.
    // Without its colour codes the mark " [NEW] " takes seven columns, the same as the seven
    // blanks a regular caller has there, so the names stay aligned.
    EXPECT_NE(calls[4].find(" @X04[@X0CNEW@X04] @X0FMARTA LINDQVIST "), std::string::npos) << calls[4];
    EXPECT_NE(calls[5].find("PAULO FERREIRA"), std::string::npos);
    EXPECT_FALSE(fs::exists(board.own("$door.err")));
}

TEST(ScreensE2E, LogonRunOfARegularCallerIsRecordedAfterTheList) {
    BoardPlan plan = screens_plan();
    // With only the list left on, the single Enter at the end is enough to finish the run.
    plan.cnf.oneliners = plan.cnf.statistics = plan.cnf.operator_banner = false;
    Board board;
    make_board(board, plan);
    write_lists(board);

    SysopTerminal term;
    std::string why;
    ASSERT_TRUE(start_terminal(term, board_launch(board, {kPortFile, kSystemDir}), &why)) << why;
    ASSERT_TRUE(wait_for_text(term, "any key to continue")) << screen(term);
    // The two blanks after the name aim at the padded name column of a list entry, not at the name
    // wherever it may stand on the screen.
    EXPECT_EQ(screen(term).find("MARTA LINDQVIST  "), std::string::npos) << "not in the list shown";
    // Read while the door still waits at its prompt: the call is already in the file although the
    // list on the screen lacks it.
    auto calls = read_lines(board.own("lastcall.dat"));
    ASSERT_EQ(calls.size(), 104u);
    EXPECT_NE(calls[4].find("       @X0FMARTA LINDQVIST "), std::string::npos) << calls[4];
    EXPECT_NE(calls[5].find("PAULO FERREIRA"), std::string::npos);
    send_keys(term, {"Enter"});
    ASSERT_EQ(wait_for_exit(term), 0) << screen(term);
}

// A board set up from scratch: empty lists, empty screens for the sysop's
// keys in the display directory. A logon run records the first call; a door
// run then shows every screen and the keys find their files.
TEST(ScreensE2E, FreshBoardWithEmptyListsAndScreens) {
    BoardPlan plan = screens_plan();
    plan.cnf.new_caller_security = 20;  // the caller's own level
    Board board;
    make_board(board, plan);
    // The files exist but hold no bytes, so the title and the padding checked after the logon run
    // must come from the door.
    write_bytes(board.own("lastcall.dat"), {});
    write_bytes(board.own("oneliners.dat"), {});
    fs::create_directories(board.file("GEN"));
    for (const char* name : {"KELCHAT", "KELDUMP", "LOGOFF"}) write_bytes(board.file("GEN") / name, {});

    Outcome logon = run_headless(board_launch(board, {kPortFile, kSystemDir}));
    ASSERT_FALSE(logon.timed_out);
    ASSERT_EQ(logon.exit_code, 0) << logon.out << logon.err;
    auto calls = read_lines(board.own("lastcall.dat"));
    ASSERT_EQ(calls.size(), 104u);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4), kListTitle);
    EXPECT_NE(calls[4].find("MARTA LINDQVIST"), std::string::npos) << calls[4];

    SysopTerminal term;
    std::string why;
    ASSERT_TRUE(start_terminal(term, board_launch(board, {kPortFile, kSystemDir, "DOOR"}), &why)) << why;
    ASSERT_TRUE(wait_for_text(term, "any key to continue")) << screen(term);
    send_keys(term, {"Enter"});
    ASSERT_TRUE(wait_for_text(term, "Add an oneliner?")) << screen(term);
    send_keys(term, {"F10"});
    ASSERT_TRUE(wait_for_text(term, "Sysop CHAT active at")) << screen(term);
    send_keys(term, {"Escape"});
    ASSERT_TRUE(wait_for_text(term, "Sysop CHAT ended at")) << screen(term);
    // Answers the oneliner question that was asked before the chat: after the chat ends, the door
    // still waits for that reply.
    send_keys(term, {"n"});
    ASSERT_TRUE(wait_for_text(term, "TATISTICS")) << screen(term);
    send_keys(term, {"Enter"});
    ASSERT_EQ(wait_for_exit(term, 20s), 0) << screen(term);
    const std::string shown = screen(term);
    EXPECT_TRUE(in_order(shown, {"OPERATOR ", "Tavlorin 3.0"})) << shown;
    EXPECT_EQ(shown.find("DOS error"), std::string::npos) << shown;
    // Both runs share one board, so the baseline is the list as the logon run left it, not the
    // empty file.
    EXPECT_EQ(read_lines(board.own("lastcall.dat")), calls) << "a door run records nothing";
    EXPECT_FALSE(fs::exists(board.own("$door.err")));
}

// The report of a file the settings name and that is not there names no
// file: standard error does, once the terminal is given back.
TEST(ScreensE2E, AMissingFileTheSettingsNameIsNamedOnStandardError) {
    struct Case {
        // A plain function pointer, so the lambdas in the table cannot capture anything. It
        // changes the settings before the board is written.
        void (*arrange)(CnfPlan&);
        const char* note;
    };
    const Case cases[] = {
        {[](CnfPlan& c) { c.statistics = true, c.statistics_file = "nostats.ans"; },
         "tavlorin.cnf: the statistics file \"nostats.ans\" cannot be read"},
        {[](CnfPlan& c) { c.operator_banner = c.operator_from_file = true, c.operator_file = "nobody.flg"; },
         "tavlorin.cnf: the operator file \"nobody.flg\" cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        // Starts from the default plan instead of screens_plan(), so no list or wall prompt comes
        // before the failure and the fatal pause can be awaited without sending keys.
        BoardPlan plan;
        c.arrange(plan.cnf);
        Board board;
        make_board(board, plan);
        write_lists(board);
        SysopTerminal term;
        ASSERT_NO_FATAL_FAILURE(start_keeping_stderr(term, board));
        ASSERT_NO_FATAL_FAILURE(end_fatal_pause(term));
        const std::string err = terminal_stderr(term);
        EXPECT_TRUE(in_order(err, {c.note, "Runtime error: DOS: File not found"})) << err;
    }
}

// A wall addition the door cannot store names the file on standard error:
// a lock file the nodes may not use, or a wall the sysop made read-only.
TEST(ScreensE2E, AnAdditionThatCannotBeStoredNamesTheFileOnStandardError) {
    struct Case {
        // Takes the finished board, unlike the settings cases above, because these failures are
        // made on disk.
        void (*arrange)(const Board&);
        const char* note;
        const char* report;
    };
    // In the first case a directory occupies the lock file's name, so it cannot be opened for
    // writing as a file.
    const Case cases[] = {
        {[](const Board& b) { fs::create_directory(b.own("oneliners.lck")); },
         "oneliners.lck: the lock of oneliners.dat cannot be taken", "Runtime error: DOS: File access denied"},
        {[](const Board& b) {
             // Replaces the whole permission set, which removes the write bit for owner, group and
             // others alike.
             fs::permissions(b.own("oneliners.dat"), fs::perms::owner_read | fs::perms::group_read |
                                                         fs::perms::others_read);
         },
         "oneliners.dat: read-only, so the addition is not stored", "Runtime error: DOS: File access denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        BoardPlan plan;
        plan.cnf.last_callers = plan.cnf.oneliners = true;
        Board board;
        make_board(board, plan);
        write_lists(board);
        // Must follow write_lists(), which could not write a wall that is already read-only.
        c.arrange(board);
        SysopTerminal term;
        ASSERT_NO_FATAL_FAILURE(start_keeping_stderr(term, board));
        ASSERT_TRUE(wait_for_text(term, "any key to continue")) << screen(term);
        send_keys(term, {"Enter"});
        ASSERT_TRUE(wait_for_text(term, "Add an oneliner?")) << screen(term);
        send_keys(term, {"y"});
        ASSERT_TRUE(wait_for_text(term, "|15 WHITE")) << screen(term);
        type_text(term, "Not to be stored");
        // The text has no colour codes, and this one Enter leads to the fatal pause with no
        // confirmation answered in between.
        send_keys(term, {"Enter"});
        ASSERT_NO_FATAL_FAILURE(end_fatal_pause(term));
        const std::string err = terminal_stderr(term);
        // The order matters: the note that names the file comes first, then the general runtime
        // error, which does not name it.
        EXPECT_TRUE(in_order(err, {c.note, c.report})) << err;
    }
}

}  // namespace
}  // namespace e2e
