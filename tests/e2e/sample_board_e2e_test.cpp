// The demo board shipped in sample/: its files have the shapes the door
// reads, and a LOCAL session on a copy of it runs through every screen.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "fixture_board.h"
#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The path comes from a macro set at build time. The tests only read from this directory; the
// sessions below run on a temporary copy, so the shipped files are not changed by a run.
const fs::path kSample = TAVLORIN_SAMPLE_DIR;

// The shown text of a line: @X codes take no room on the screen.
std::string visible(const std::string& line) { return std::regex_replace(line, std::regex("@X[0-9A-F]{2}"), ""); }

TEST(SampleBoardE2E, FilesHaveTheShapesTheDoorReads) {
    auto dat = read_lines(kSample / "c/PCB/PCBOARD.DAT");
    // The size must be asserted first, because the fixed indexes below go up to 93. They count
    // from zero, so dat[28] is the 29th line.
    ASSERT_EQ(dat.size(), 150u);
    EXPECT_EQ(dat[0].substr(20, 2), "14");
    EXPECT_EQ(dat[28], "C:\\PCB\\USERS");
    EXPECT_EQ(dat[29], "C:\\PCB\\CALLER");
    EXPECT_EQ(dat[51], "NONE");
    EXPECT_EQ(dat[93], "Tavlorin Demo BBS");
    // The display directory and the logoff screen, with the screens the
    // sysop's keys show.
    EXPECT_EQ(dat[32], "C:\\PCB\\GEN\\");
    EXPECT_EQ(dat[46], "C:\\PCB\\GEN\\LOGOFF");
    for (const char* name : {"KELCHAT", "KELDUMP", "LOGOFF"})
        EXPECT_FALSE(read_lines(kSample / "c/PCB/GEN" / name).empty()) << name;

    Bytes users = read_bytes(kSample / "c/PCB/USERS");
    // The file is a plain run of fixed-size records. A remainder would let the loop below leave a
    // partial record at the end unchecked.
    ASSERT_EQ(users.size() % kUserRecordSize, 0u);
    ASSERT_GE(users.size() / kUserRecordSize, 4u);
    for (std::size_t r = 0; r < users.size() / kUserRecordSize; ++r) {
        // Record r covers the bytes from r * kUserRecordSize up to, but not including, (r + 1) *
        // kUserRecordSize. The messages print r + 1, so they count records from 1.
        Bytes rec(users.begin() + static_cast<long>(r * kUserRecordSize),
                  users.begin() + static_cast<long>((r + 1) * kUserRecordSize));
        EXPECT_NE(get_text(rec, user_field::name)[0], ' ') << "record " << r + 1;
        EXPECT_GE(get_mbf(rec, user_field::upload_bytes), 0) << "record " << r + 1;
        EXPECT_GE(get_mbf(rec, user_field::download_bytes), 0) << "record " << r + 1;
    }
    // The space after the name is part of the check: a longer name that merely begins with SYSOP
    // would fail.
    EXPECT_EQ(get_text(Bytes(users.begin(), users.begin() + kUserRecordSize), user_field::name).substr(0, 6),
              "SYSOP ");

    auto cnf = read_lines(kSample / "tavlorin.cnf");
    ASSERT_GE(cnf.size(), 9u);
    // Index 8 holds the count of colour lines that follow it, and six more lines come after those.
    // With n = 5 the file has 20 lines, the colours are at 9 to 13, and INTERNAL is at 15, the
    // second line after them.
    std::size_t n = std::stoul(cnf[8]);
    ASSERT_EQ(cnf.size(), 15 + n);
    for (std::size_t i = 9; i < 9 + n; ++i) EXPECT_TRUE(std::regex_match(cnf[i], std::regex("@X[0-9A-F]{2}")));
    EXPECT_EQ(cnf[10 + n], "INTERNAL");

    auto calls = read_lines(kSample / "lastcall.dat");
    // Four heading lines come first, so 5 means at least one caller and 104 means at most one
    // hundred.
    ASSERT_GE(calls.size(), 5u);
    ASSERT_LE(calls.size(), 104u);
    EXPECT_EQ(calls[0], "@CLS@@X07 @X7F" + std::string(78, '\xdf') + "@X07");
    // The title is 33 characters wide, so 22 + 33 + 23 gives 78, the width of the bars above and
    // below it. With the leading space each heading line shows 79 columns.
    EXPECT_EQ(calls[1], "@X0F @X70" + std::string(22, ' ') + "L  A  S  T    C  A  L  L  E  R  S" +
                            std::string(23, ' ') + "@X07");
    EXPECT_EQ(calls[2], "@X0F @X78" + std::string(78, '\xdc') + "@X07");
    EXPECT_EQ(calls[3], " ");
    // The NEW mark with its spaces takes seven columns, the same as the blanks that replace it.
    // The widths add up to 16 + 7 + 25 + 1 + 24 + 1 + 5 = 79, matching the heading.
    const std::regex entry(R"(  \d\d-\d\d-\d\d \d\d:\d\d( \[NEW\] | {7}).{25} .{24} .{5})");
    for (std::size_t i = 4; i < calls.size(); ++i) {
        // This limit is on the stored line, colour codes included; the pattern is matched against
        // the text without them.
        EXPECT_LE(calls[i].size(), 160u);
        EXPECT_TRUE(std::regex_match(visible(calls[i]), entry)) << calls[i];
    }

    auto wall = read_lines(kSample / "oneliners.dat");
    ASSERT_EQ(wall.size(), 50u);
    for (const auto& line : wall) {
        EXPECT_LE(line.size(), 120u);
        EXPECT_EQ(line.find('|'), std::string::npos) << "stored one-liners hold @X codes: " << line;
    }
}

TEST(SampleBoardE2E, LocalSessionRunsThroughEveryScreen) {
    Board board;  // the scratch copy, as `make demo` makes it
    std::string templ = (fs::temp_directory_path() / "tavlorin-e2e-demo-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so it needs the string's own writable buffer, and
    // templ holds the real name only after the call.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    board.root = templ;
    board.bbs_dir = board.root / "c" / "PCB";
    // The target already exists, so the contents of the sample directory land directly in it, and
    // the recursive option brings c/PCB along.
    fs::copy(kSample, board.root, fs::copy_options::recursive);
    const auto before = snapshot(board.root);

    SysopTerminal term;
    std::string why;
    ASSERT_TRUE(start_terminal(term, board_launch(board, {"NONE", kSystemDir, "DOOR", "LOCAL"}), &why)) << why;

    // Each key is sent only after its prompt has appeared, which keeps the test in step with the
    // door.
    ASSERT_TRUE(wait_for_text(term, "any key to continue")) << screen(term);
    std::string shown = screen(term);
    EXPECT_TRUE(in_order(shown, {"L  A  S  T    C  A  L  L  E  R  S", "MARTA LINDQVIST", "Uppsala, Sweden",
                                 "JUNE HALVORSEN", "[NEW]"}))
        << shown;
    send_keys(term, {"Enter"});

    ASSERT_TRUE(wait_for_text(term, "Add an oneliner?")) << screen(term);
    EXPECT_TRUE(in_order(screen(term), {"O   N   E   L   i   N   E   R   S", "Happy birthday Paulo!",
                                        "Chat later tonight? 10 pm my time"}))
        << screen(term);
    send_keys(term, {"N"});

    ASSERT_TRUE(wait_for_text(term, "TATISTICS")) << screen(term);
    ASSERT_TRUE(wait_for_text(term, "Fenwick Harbour, NS")) << screen(term);
    send_keys(term, {"Enter"});

    ASSERT_EQ(wait_for_exit(term), 0) << screen(term);
    // The screen is read again because shown still holds the last-callers screen.
    shown = screen(term);
    EXPECT_TRUE(in_order(shown, {"OPERATOR UNAVAILABLE", "Tavlorin 3.0"})) << shown;

    // A DOOR run records nothing: the lists and the callers stay as shipped.
    auto after = snapshot(board.root);
    for (const char* name : {"lastcall.dat", "oneliners.dat", "c/PCB/USERS", "c/PCB/PCBOARD.DAT"})
        EXPECT_EQ(after[name].bytes, before.at(name).bytes) << name;
    EXPECT_FALSE(fs::exists(board.root / "$door.err"));
}

// The sysop's keys on the demo board: every file they use is there.
TEST(SampleBoardE2E, SysopKeysFindTheirFiles) {
    Board board;
    std::string templ = (fs::temp_directory_path() / "tavlorin-e2e-demo-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    board.root = templ;
    board.bbs_dir = board.root / "c" / "PCB";
    fs::copy(kSample, board.root, fs::copy_options::recursive);

    SysopTerminal term;
    std::string why;
    ASSERT_TRUE(start_terminal(term, board_launch(board, {"NONE", kSystemDir, "DOOR", "LOCAL"}), &why)) << why;
    ASSERT_TRUE(wait_for_text(term, "any key to continue")) << screen(term);
    send_keys(term, {"Enter"});
    ASSERT_TRUE(wait_for_text(term, "Add an oneliner?")) << screen(term);

    // The one-liner question is left unanswered here, so the chat is opened while the door is
    // waiting for a reply.
    send_keys(term, {"F10"});
    ASSERT_TRUE(wait_for_text(term, "The sysop has joined you for a chat.")) << screen(term);
    type_text(term, "hello");
    ASSERT_TRUE(wait_for_text(term, "hello")) << screen(term);
    send_keys(term, {"Escape"});
    ASSERT_TRUE(wait_for_text(term, "Sysop CHAT ended")) << screen(term);

    // Alt-F: the capture file opens in the door's directory, and closes.
    send_keys(term, {"M-f"});
    send_keys(term, {"M-f"});
    const fs::path capture = board.root / "DEBUG.OUT";
    // The wait is on the file itself: up to 100 polls of 20 ms, about two seconds, ending as soon
    // as the file exists.
    for (int i = 0; i < 100 && !fs::exists(capture); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(fs::exists(capture));

    send_keys(term, {"F8"});
    ASSERT_TRUE(wait_for_text(term, "The sysop has ended your call.")) << screen(term);
    ASSERT_EQ(wait_for_exit(term), 0) << screen(term);
    const std::string shown = screen(term);
    EXPECT_EQ(shown.find("DOS error"), std::string::npos) << shown;
    EXPECT_FALSE(fs::exists(board.root / "$door.err"));
    // The door has exited by this point, so it is no longer using the copy.
    fs::remove_all(board.root);
}

}  // namespace
}  // namespace e2e
