// Start-up of the built door on a fixture board: the LOCAL start, the remote
// start of a caller at the console, the hand-over files written back, and
// every fatal way out with its report, its error-log lines and exit code 99.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "fixture_board.h"
#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPause = "(15 second delay) Press (Enter): ";

std::string pad_cut(std::string text, std::size_t width) {
    text.resize(width, ' ');
    return text;
}

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Files of the board that a run must leave alone, by relative name.
std::map<std::string, FileState> bbs_files(const Board& board, const std::vector<std::string>& skip) {
    auto files = snapshot(board.root);
    for (const auto& s : skip) files.erase(s);
    return files;
}

// ---- LOCAL start ----

TEST(StartupE2E, LocalStartShowsTheCreditAndWritesOnlyRecordOneBack) {
    BoardPlan plan;
    plan.write_pcboard_sys = false;  // a LOCAL start neither reads nor writes it
    Board board;
    make_board(board, plan);
    const Bytes users_before = read_bytes(board.file("USERS"));
    const auto untouched = bbs_files(board, {"c/PCB/USERS", "c/PCB/CALLER"});

    SysopTerminal term;
    std::string why;
    ASSERT_TRUE(start_terminal(term, board_launch(board, {kPortFile, kSystemDir, "DOOR", "LOCAL"}), &why)) << why;
    ASSERT_EQ(wait_for_exit(term), 0) << screen(term);

    EXPECT_NE(screen(term).find("Tavlorin 3.0"), std::string::npos) << screen(term);
    EXPECT_FALSE(fs::exists(board.file("PCBOARD.SYS")));
    EXPECT_EQ(read_bytes(board.file("USERS")), users_before);
    EXPECT_FALSE(has_old_time(board.file("USERS"))) << "USERS record 1 was not written back";
    EXPECT_FALSE(fs::exists(board.own("$door.err")));
    EXPECT_EQ(bbs_files(board, {"c/PCB/USERS", "c/PCB/CALLER"}), untouched);

    // The local logon line, in the caller log that PCBOARD.DAT names.
    std::string log = as_text(read_bytes(board.file("CALLER")));
    ASSERT_EQ(log.size(), 64u) << log;
    EXPECT_NE(log.find(" SYSOP (Local) "), std::string::npos) << log;
    EXPECT_EQ(log.substr(62, 2), "\r\n");
}

// ---- Remote start of a caller at the local console ----

// The record PCBOARD.SYS must hold after a normal exit: conference and
// conference_ext taken from the USERS record, everything else as the BBS
// wrote it, apart from the minutes left that the time accounting keeps.
void expect_pcboard_sys_handed_back(const Bytes& before, const Bytes& after, const UserPlan& caller) {
    ASSERT_EQ(after.size(), before.size());
    Bytes expected = before;
    put_u8(expected, sys_field::conference, caller.last_conference);
    if (expected.size() >= sys_field::conference_ext.offset + 2u)
        put_u16(expected, sys_field::conference_ext, caller.last_conference_ext);
    uint16_t left_before = get_u16(before, sys_field::minutes_left);
    uint16_t left_after = get_u16(after, sys_field::minutes_left);
    EXPECT_TRUE(left_after == left_before || left_after == left_before - 1) << left_after;
    put_u16(expected, sys_field::minutes_left, left_after);
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(int{after[i]}, int{expected[i]}) << "PCBOARD.SYS byte " << i;
}

TEST(StartupE2E, RemoteStartAtTheConsoleHandsBothRecordsBack) {
    for (std::size_t size : {kPcbSysSize, std::size_t{128}}) {
        SCOPED_TRACE("PCBOARD.SYS of " + std::to_string(size) + " bytes");
        BoardPlan plan;
        plan.caller.size = size;
        Board board;
        make_board(board, plan);
        const Bytes sys_before = read_bytes(board.file("PCBOARD.SYS"));
        const Bytes users_before = read_bytes(board.file("USERS"));
        const auto untouched = bbs_files(board, {"c/PCB/USERS", "c/PCB/PCBOARD.SYS"});

        Outcome run = run_headless(board_launch(board, {kPortFile, kSystemDir, "DOOR"}));
        ASSERT_FALSE(run.timed_out);
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

        expect_pcboard_sys_handed_back(sys_before, read_bytes(board.file("PCBOARD.SYS")), plan.users[1]);
        EXPECT_FALSE(has_old_time(board.file("PCBOARD.SYS"))) << "PCBOARD.SYS was not written back";
        EXPECT_EQ(read_bytes(board.file("USERS")), users_before);
        EXPECT_FALSE(has_old_time(board.file("USERS"))) << "the USERS record was not written back";
        EXPECT_EQ(bbs_files(board, {"c/PCB/USERS", "c/PCB/PCBOARD.SYS"}), untouched)
            << "a normal return writes no log line and touches no other file";
        EXPECT_FALSE(fs::exists(board.own("$door.err")));
    }
}

TEST(StartupE2E, ShortPcboardDatStillRuns) {
    // Lines past the end read as the end-of-file text; nothing the start needs
    // stands beyond line 100.
    BoardPlan plan;
    plan.dat.line_count = 100;
    Board board;
    make_board(board, plan);
    const Bytes sys_before = read_bytes(board.file("PCBOARD.SYS"));

    Outcome run = run_headless(board_launch(board, {kPortFile, kSystemDir, "DOOR"}));
    ASSERT_FALSE(run.timed_out);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    expect_pcboard_sys_handed_back(sys_before, read_bytes(board.file("PCBOARD.SYS")), plan.users[1]);
}

// ---- The fatal way out ----

struct FatalCase {
    const char* name;
    std::vector<std::string> words;
    void (*arrange)(BoardPlan&);       // before the board is written
    void (*damage)(const Board&);      // after it is written
    std::vector<std::string> shown_first;  // screen texts before the message
    std::vector<std::string> message;  // the failure text, in pieces that stand in this order
    bool message_whole;                // the pieces make up the whole text
    std::string title;                 // program_title in the error-log header
    bool logged;                       // the caller log was known: it gets the text
    bool door_bat_deleted;
    std::vector<std::string> notes = {};  // on standard error only, before the report
};

void keep(BoardPlan&) {}
void intact(const Board&) {}

const std::vector<std::string> kDoorWords{kPortFile, kSystemDir, "DOOR"};

const FatalCase kFatalCases[] = {
    {"NoWords", {}, keep, intact,
     {"Usage:    CONFIG_FILE SYSTEM_DIR [LOCAL]", "Example: "},
     {"Error:  Invalid command parameters"}, true, "", false, false},
    {"OneWord", {kPortFile}, keep, intact,
     {"Usage:   PORTSET CONFIG_FILE SYSTEM_DIR [LOCAL]", "Example: "},
     {"Error:  Invalid command parameters"}, true, "PORTSET", false, false},
    {"PcboardSysMissing", kDoorWords, [](BoardPlan& s) { s.write_pcboard_sys = false; }, intact, {},
     {"Error: [9,990] Can't open: C:\\PCB\\PCBOARD.SYS"}, true, "PORTSET", false, false},
    {"PcboardDatMissing", kDoorWords, keep, [](const Board& b) { fs::remove(b.file("PCBOARD.DAT")); }, {},
     {"Error: [108] Can't open: C:\\PCB\\PCBOARD.DAT"}, true, "PORTSET", false, false},
    {"PortSettingsFileMissing", kDoorWords, keep, [](const Board& b) { fs::remove(b.own(kPortFile)); }, {},
     {"Error: [10,000] Can't open: PORTSET.CFG"}, true, "PORTSET", true, false},
    {"NoCallerNamed", kDoorWords, [](BoardPlan& s) { s.caller.user_name = ""; }, intact, {},
     {"Error: Not Logged In or Invalid User Number in PCBOARD.SYS! U=2"}, true, "PORTSET", false, false},
    // Without a third word the mode letter is '-': the door batch file goes too.
    {"NoCallerNamedModeDash", {kPortFile, kSystemDir}, [](BoardPlan& s) { s.caller.user_name = " MARTA"; },
     intact, {}, {"Error: Not Logged In or Invalid User Number in PCBOARD.SYS! U=2"}, true, "PORTSET", false,
     true},
    // Two blanks are "no record"; their 16-bit value is shown (grouped, as
    // every whole number in a message).
    {"NoRecordNumber", kDoorWords, [](BoardPlan& s) { s.caller.user_record_no = std::nullopt; }, intact, {},
     {"Error: Not Logged In or Invalid User Number in PCBOARD.SYS! U=8,224"}, true, "PORTSET", false, false},
    {"CallerBeyondUsersFile", kDoorWords, [](BoardPlan& s) { s.caller.user_record_no = 7; }, intact, {},
     {"Error: ATTEMPTED READ BEYOND EOF, FN=C:\\PCB\\USERS N=6 EOF=3"}, true, "PORTSET", true, false},
    // Record indexes count from 0: the record just past the end passes the
    // end test and then comes up short.
    {"CallerJustPastUsersFile", kDoorWords, [](BoardPlan& s) { s.caller.user_record_no = 4; }, intact, {},
     {"Error: READ FAILURE, FN=C:\\PCB\\USERS B=400 N=0 P=1,200"}, true, "PORTSET", true, false},
    {"UsersFileMissing", kDoorWords, keep, [](const Board& b) { fs::remove(b.file("USERS")); }, {},
     {"Error: [9,999] Can't open: C:\\PCB\\USERS"}, true, "PORTSET", true, false},
    // A LOCAL start reads PCBOARD.DAT and record 1 as well.
    {"LocalPcboardDatMissing", {kPortFile, kSystemDir, "DOOR", "LOCAL"}, keep,
     [](const Board& b) { fs::remove(b.file("PCBOARD.DAT")); }, {},
     {"Error: [108] Can't open: C:\\PCB\\PCBOARD.DAT"}, true, "PORTSET", false, false},
    {"LocalUsersFileEmpty", {kPortFile, kSystemDir, "DOOR", "LOCAL"}, [](BoardPlan& s) { s.users.clear(); },
     intact, {}, {"Error: READ FAILURE, FN=C:\\PCB\\USERS B=400 N=0 P=0"}, true, "PORTSET", true, false},
    {"SettingsFileMissing", kDoorWords, keep, [](const Board& b) { fs::remove(b.own("tavlorin.cnf")); }, {},
     {"Runtime error:", "File not found"}, false, "Tavlorin 3.0", true, false,
     {"tavlorin.cnf: the door's settings cannot be read"}},
    // The report names neither the file nor the line; the note does.
    {"SettingsNumberLineNotANumber", kDoorWords, keep,
     [](const Board& b) {
         std::vector<std::string> lines = read_lines(b.own("tavlorin.cnf"));
         lines.at(14) = "one hundred";  // 12+N with the plan's three colours
         write_lines(b.own("tavlorin.cnf"), lines);
     },
     {}, {"Runtime error:", "Bad numeric format"}, false, "Tavlorin 3.0", true, false,
     {"tavlorin.cnf line 15: a number is expected, not \"one hundred\""}},
    {"PcboardDatNumberOutOfRange", kDoorWords, [](BoardPlan& s) { s.dat.keyboard_timeout = "70000"; }, intact,
     {}, {"Runtime error: FATAL: Range check PC="}, false, "PORTSET", true, false},
};

// Named, not dumped as bytes, in test reports.
void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

class FatalStart : public ::testing::TestWithParam<FatalCase> {};

TEST_P(FatalStart, ReportsLogsAndLeavesTheBoardAsItWas) {
    const FatalCase& c = GetParam();
    BoardPlan plan;
    c.arrange(plan);
    Board board;
    make_board(board, plan);
    c.damage(board);
    const std::vector<std::string> old_entry{"01-01-00 12:00 (1) SOMEONE in TAVLORIN 2.9", " Error: an older failure"};
    write_lines(board.own("$door.err"), old_entry);
    const std::vector<std::string> skip{"$door.err", "c/PCB/CALLER", "c/PCB/$DOOR.BAT"};
    const auto before = bbs_files(board, skip);
    const Bytes door_bat = read_bytes(board.file("$DOOR.BAT"));

    SysopTerminal term;
    std::string why;
    TerminalShape shape;
    shape.stderr_to_file = true;
    ASSERT_TRUE(start_terminal(term, board_launch(board, c.words), &why, shape)) << why;
    ASSERT_TRUE(wait_for_text(term, kPause, 20s)) << screen(term);
    EXPECT_EQ(terminal_stderr(term), "") << "nothing on standard error while the screen is up";
    send_keys(term, {"Enter"});  // a waiting key ends the pause
    ASSERT_EQ(wait_for_exit(term, 10s), 99) << screen(term);

    std::string message;
    for (const auto& piece : c.message) message += piece;
    const std::string shown = screen(term);
    std::vector<std::string> expected_screen = c.shown_first;
    expected_screen.insert(expected_screen.end(), c.message.begin(), c.message.end());
    expected_screen.push_back(kPause);
    EXPECT_TRUE(in_order(shown, expected_screen)) << shown;
    EXPECT_EQ(shown.find("Fatal Error!  Returning to system..."), std::string::npos)
        << "no serial line, so no farewell to the caller";
    // The same report on standard error, once the terminal is given back.
    std::vector<std::string> expected_stderr = c.notes;
    expected_stderr.insert(expected_stderr.end(), c.shown_first.begin(), c.shown_first.end());
    expected_stderr.insert(expected_stderr.end(), c.message.begin(), c.message.end());
    const std::string err_out = terminal_stderr(term);
    EXPECT_TRUE(in_order(err_out, expected_stderr)) << err_out;
    EXPECT_NE(err_out.find(" in " + c.title + " "), std::string::npos) << err_out;

    // Two lines appended to the error log: a dated header, then the text.
    auto err = read_lines(board.own("$door.err"));
    ASSERT_EQ(err.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(err.begin(), err.begin() + 2), old_entry);
    EXPECT_TRUE(std::regex_match(err[2], std::regex(R"(\d\d-\d\d-\d\d \d\d:\d\d \(.*\) .* in .*)"))) << err[2];
    EXPECT_NE(err[2].find(" in " + c.title + " "), std::string::npos) << err[2];
    ASSERT_FALSE(err[3].empty());
    EXPECT_EQ(err[3][0], ' ');
    if (c.message_whole) EXPECT_EQ(err[3], " " + message);
    else EXPECT_TRUE(in_order(err[3], c.message)) << err[3];

    // The hand-over files and the rest of the board stay as the BBS left them.
    EXPECT_EQ(bbs_files(board, skip), before);
    if (c.door_bat_deleted) EXPECT_FALSE(fs::exists(board.file("$DOOR.BAT")));
    else EXPECT_EQ(read_bytes(board.file("$DOOR.BAT")), door_bat);

    std::string log = as_text(read_bytes(board.file("CALLER")));
    if (!c.logged) {
        EXPECT_EQ(log, "");
    } else {
        ASSERT_EQ(log.size(), 64u) << log;
        EXPECT_EQ(log.substr(62), "\r\n");
        std::string start = "      " + (c.message_whole ? message : c.message[0]);
        if (c.message_whole) EXPECT_EQ(log.substr(0, 62), pad_cut(start, 62));
        else EXPECT_EQ(log.substr(0, std::min<std::size_t>(start.size(), 62)), start.substr(0, 62));
    }
}

INSTANTIATE_TEST_SUITE_P(StartupE2E, FatalStart, ::testing::ValuesIn(kFatalCases),
                         [](const ::testing::TestParamInfo<FatalCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace e2e
