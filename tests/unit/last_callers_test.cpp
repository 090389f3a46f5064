// The last-callers list: the file byte for byte, the two ways callers are
// added, the screen, and several door processes adding at once.
#include "app/last_callers.h"

#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "app/settings.h"
#include "platform/files.h"
#include "screens_fixture.h"
#include "support/failure.h"
#include "terminal/output.h"
#include "tests/support/file_faults.h"

namespace {

using screens_test::crlf_lines;

// Each title line is a blank followed by 78 visible columns, as the @X codes take no room on the
// screen. The middle line reaches them as 22 + 33 + 23, so a change to its text must be made up in
// the blanks beside it.
const std::string kTitle1 = "@CLS@@X07 @X7F" + std::string(78, '\xDF') + "@X07";
const std::string kTitle2 = "@X0F @X70" + std::string(22, ' ') + "L  A  S  T    C  A  L  L  E  R  S" +
                            std::string(23, ' ') + "@X07";
const std::string kTitle3 = "@X0F @X78" + std::string(78, '\xDC') + "@X07";

// The entry the fixture's caller gets on 7 March 1994.
std::string entry(bool new_caller) {
    // "[NEW]" with a blank on each side is 7 visible columns, the same as the 7 blanks an entry
    // without it gets, so the name starts in the same column either way. The name is padded to 25
    // characters and the city to 24.
    return std::string(" @X03 07-03-94@X0B 21:14") + (new_caller ? " @X04[@X0CNEW@X04] " : "       ") +
           "@X0FMARTA LINDQVIST          @X0B UPPSALA, SWEDEN         @X03 14400";
}

// Four header lines stand before the entries, the fourth a single blank. The newest entry is
// therefore at line index 4, and a full list of 100 has 104 lines.
std::string list_file(const std::vector<std::string>& entries) {
    std::string bytes = kTitle1 + "\r\n" + kTitle2 + "\r\n" + kTitle3 + "\r\n \r\n";
    for (const auto& e : entries) bytes += e + "\r\n";
    return bytes;
}

class LastCallers : public screens_test::ScreenRun {};

TEST_F(LastCallers, EntryIsBuiltPieceByPiece) {
    EXPECT_EQ(app::last_callers_entry(true), entry(true));
    EXPECT_EQ(app::last_callers_entry(false), entry(false));
    // The year is kept to two digits; 1 January 2000 is "00".
    platform::use_fake_clock({2000, 1, 1, 0, 5, 0, 0});
    // The 15 characters end just past the date: 1 + 4 for "@X03" + 1 + 8 + the next '@'. The time
    // is left out because it comes from the logon_time record, not from the clock set here.
    EXPECT_EQ(app::last_callers_entry(false).substr(0, 15), " @X03 01-01-00@");
}

// Values from the records are kept as the wall keeps a caller's text, with
// control bytes made blanks.
TEST_F(LastCallers, RecordValuesAreStoredInertAndOnOneLine) {
    using namespace lifecycle;
    using namespace support;
    // A colour code such as @X0C stays, but a macro gets a blank after its opening '@' or '$', and
    // ESC becomes a blank. These 20 characters grow to 22, so 3 blanks of padding are left in the
    // 25 columns.
    set_text(user_record.bytes, users::name, "@X0C@CLS@ $PLAY$\x1b[2J");
    // A CR LF kept in the city would split the entry over two lines of the file and shift the ones
    // below it.
    set_text(user_record.bytes, users::city, "@HOMEPHONE@\r\nX\x7f\x01");
    set_text(pcb_sys.bytes, pcbsys::logon_time, "@BEEP");
    set_text(pcb_sys.bytes, pcbsys::connect_text, "\x07$NO$");
    EXPECT_EQ(app::last_callers_entry(false),
              " @X03 07-03-94@X0B @BEEP       @X0F@X0C@ CLS@ $ PLAY$ [2J   @X0B @ HOMEPHONE@  X"
              "         @X03  $ NO$");
}

// A value that fills its field stands against the colour code after it,
// whose '@' would close a macro begun at the value's end.
// The blanks that break macros in a value take the place of its padding, so
// the city and the speed stay in their columns; a full field can only grow.
TEST_F(LastCallers, BrokenMacrosKeepTheColumnsOfTheEntry) {
    using namespace support;
    const std::string plain = app::last_callers_entry(false);
    set_text(user_record.bytes, users::name, "EVE @MORE@");
    set_text(user_record.bytes, users::city, "TOWN @CLS@ @BEEP@");
    const std::string odd = app::last_callers_entry(false);
    // The name's 10 characters grow to 11 and are followed by 14 blanks instead of 15. The city's
    // 17 grow to 19 and are followed by 5 instead of 7.
    EXPECT_EQ(odd, " @X03 07-03-94@X0B 21:14       @X0FEVE @ MORE@              @X0B TOWN @ CLS@ @ BEEP@     "
                   "@X03 14400");
    EXPECT_EQ(odd.size(), plain.size());
    // 19 + 6 characters fill the 25, so there is no padding for the added blank to replace and the
    // name grows to 26. The name starts at offset 35, and the 28 characters compared are those 26
    // and the "@X" after them.
    set_text(user_record.bytes, users::name, std::string(19, 'A') + "@MORE@");
    EXPECT_EQ(app::last_callers_entry(false).substr(35, 28), std::string(19, 'A') + "@ MORE@@X");
}

TEST_F(LastCallers, FullFieldEndingInAMacroStartIsNotClosedByTheNextColour) {
    using namespace support;
    // 21 + 4 characters fill the name, so the '@' of "@X0B" follows directly and would complete
    // "@CLS@". The city does the same with 19 + 5 characters and "@BEEP". A blank after the first
    // '@' keeps both from being read as macros.
    set_text(user_record.bytes, users::name, std::string(21, 'A') + "@CLS");
    set_text(user_record.bytes, users::city, std::string(19, 'B') + "@BEEP");
    const std::string stored = app::last_callers_entry(false);
    EXPECT_EQ(stored, " @X03 07-03-94@X0B 21:14       @X0F" + std::string(21, 'A') + "@ CLS@X0B " +
                          std::string(19, 'B') + "@ BEEP@X03 14400");
    terminal::display_line(stored);
    // Showing the stored text is the real proof: a live @CLS@ would send the clear-screen sequence
    // and a live @BEEP@ a bell.
    EXPECT_EQ(sent().find("\x1b[2J"), std::string::npos) << sent();
    EXPECT_EQ(sent().find('\a'), std::string::npos) << sent();
}

TEST_F(LastCallers, RecordingAnEmptyFileGivesTitleEntryAnd99EmptyLines) {
    // The file has to exist, even if it is empty; a missing one is a failure, tested below.
    write("lastcall.dat", "");
    app::record_new_caller();
    std::vector<std::string> expected(100);
    expected[0] = entry(true);
    EXPECT_EQ(file("lastcall.dat"), list_file(expected));
    EXPECT_EQ(crlf_lines(file("lastcall.dat")).size(), 104u);
    EXPECT_EQ(sent(), "") << "recording shows nothing";
}

TEST_F(LastCallers, RecordingPutsTheNewestFirstAndDropsTheHundredth) {
    std::vector<std::string> old;
    for (int i = 1; i <= 100; ++i) old.push_back("old " + std::to_string(i));
    // The title of the file is never reused, and an over-long entry is cut.
    old[1] = std::string(170, 'x');
    // The stale title ends in four line ends, so "old 1" falls on the first line after the header.
    write("lastcall.dat", "stale title\r\n\r\n\r\n\r\n" + [&] {
        std::string b;
        for (auto& e : old) b += e + "\r\n";
        return b;
    }());
    app::record_new_caller();
    std::vector<std::string> expected{entry(true)};
    // Only the first 99 old entries follow the new one, which keeps the list at 100.
    expected.insert(expected.end(), old.begin(), old.begin() + 99);
    // The long entry was second and is now third, cut from 170 characters to 160.
    expected[2] = std::string(160, 'x');
    EXPECT_EQ(file("lastcall.dat"), list_file(expected));
}

TEST_F(LastCallers, MissingFileIsFailureTwoAndNothingIsCreated) {
    try {
        app::record_new_caller();
        FAIL() << "no failure";
    } catch (const support::RunTimeFailure& f) {
        EXPECT_EQ(f.number, 2);
    }
    EXPECT_FALSE(platform::file_exists("lastcall.dat"));
}

TEST_F(LastCallers, AFailedRewriteLeavesTheOldFileWhole) {
    const std::string old = list_file({"one", "two"});
    write("lastcall.dat", old);
    // The fault stays until it is cleared, so no write of the new list can succeed. The old bytes
    // must survive that, not just a part of them.
    platform::inject_fault(platform::FileCall::write, 1, ENOSPC, platform::kFaultForever);
    try {
        app::record_new_caller();
        FAIL() << "no failure";
    } catch (const support::RunTimeFailure& f) {
        EXPECT_EQ(f.number, 101);
    }
    // Without this the fault would still be set for later tests in the same process.
    platform::clear_faults();
    EXPECT_EQ(file("lastcall.dat"), old);
}

// The screen shows page_lines - 6 entries, the newest first.
TEST_F(LastCallers, ScreenShowsPageLinesLessSix) {
    std::vector<std::string> entries;
    // The '!' closes the number, so that a search for E1 does not also find E10 or E100.
    for (int i = 1; i <= 100; ++i) entries.push_back("E" + std::to_string(i) + "!");
    write("lastcall.dat", list_file(entries));
    // 24 lines show 18 entries and 50 show 44. 7 is the smallest page with an entry, and 6 leaves
    // none, where the subtraction must not go below zero.
    for (int lines : {24, 50, 7, 6}) {
        SCOPED_TRACE(lines);
        app::page_lines = static_cast<uint8_t>(lines);
        // The key has to be there before the call, as the screen ends in a wait for one.
        keys("x");
        app::show_last_callers_screen();
        std::string shown = sent();
        int count = 0;
        for (int i = 1; i <= 100; ++i) count += shown.find("E" + std::to_string(i) + "!\r\n") != std::string::npos;
        EXPECT_EQ(count, lines > 6 ? lines - 6 : 0);
        if (lines > 6) {
            EXPECT_NE(shown.find("\nE" + std::to_string(lines - 6) + "!\r\n\r\n"), std::string::npos)
                << "the oldest shown is the last line before the prompt";
        }
        EXPECT_NE(shown.find("L  A  S  T    C  A  L  L  E  R  S"), std::string::npos);
        EXPECT_TRUE(shown.ends_with("any key to continue...")) << shown.substr(shown.size() - 40);
    }
    EXPECT_EQ(file("lastcall.dat"), list_file(entries)) << "a door run records nothing";
}

TEST_F(LastCallers, LogonRunRecordsCallersBelowTheListingLevelAfterTheList) {
    struct Case {
        uint8_t security;
        bool recorded;
    };
    // 99 and 100 are the two sides of the limit. The list file is written afresh for each case, so
    // an entry recorded by one cannot be seen by the next.
    for (Case c : {Case{99, true}, Case{100, false}, Case{200, false}}) {
        SCOPED_TRACE(int{c.security});
        write("lastcall.dat", list_file({"earlier"}));
        logon_run();
        support::set_u8(support::user_record.bytes, support::users::security, c.security);
        keys("\r");
        app::show_last_callers_screen();
        std::string shown = sent();
        EXPECT_EQ(shown.find("MARTA"), std::string::npos) << "the caller does not see the own entry";
        std::vector<std::string> lines = crlf_lines(file("lastcall.dat"));
        ASSERT_GE(lines.size(), 5u);
        // The entry made here carries no "[NEW]" mark, unlike the one from record_new_caller. If
        // nothing was recorded, "earlier" is still the first entry.
        EXPECT_EQ(lines[4], c.recorded ? entry(false) : "earlier");
    }
}

// Several door processes add at the same moment: every entry arrives, and
// the file stays well formed.
TEST_F(LastCallers, ConcurrentAdditionsLoseNothing) {
    write("lastcall.dat", "");
    // 8 * 5 = 40 entries stay below the 100 the list holds, so none may drop off the end. Both
    // counts are single digits, which keeps every name four characters long, such as "P7-4".
    constexpr int kProcesses = 8;
    constexpr int kEach = 5;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int status = 0;
            try {
                for (int i = 0; i < kEach; ++i) {
                    support::set_text(support::user_record.bytes, support::users::name,
                                        "P" + std::to_string(p) + "-" + std::to_string(i));
                    app::record_new_caller();
                }
            } catch (...) {
                // A failed expectation in the child would not reach the parent's test result, so a
                // failure is passed on as the exit status.
                status = 1;
            }
            // _exit ends the child here without running destructors or exit handlers. A child that
            // returned would carry on as a second test run with the same fixture.
            _exit(status);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::string> lines = crlf_lines(file("lastcall.dat"));
    ASSERT_EQ(lines.size(), 104u);
    std::set<std::string> names;
    // The 40 entries are at indexes 4 to 43, in no fixed order, since the processes race each
    // other. The set drops duplicates, so 40 names mean that no entry was lost or written twice.
    for (std::size_t i = 4; i < 4 + kProcesses * kEach; ++i) {
        std::size_t at = lines[i].find("@X0FP");
        ASSERT_NE(at, std::string::npos) << lines[i];
        names.insert(lines[i].substr(at + 4, 4));
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kProcesses * kEach));
}

}  // namespace
