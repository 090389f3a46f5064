// The door's settings file and the decisions of the main flow.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/main_flow.h"
#include "app/settings.h"
#include "support/failure.h"
#include "test_support.h"

namespace {

// Writes small settings files into a scratch directory, reads them and checks the fields they
// leave in the global app::settings. Fields are found by line position alone, and the colour count
// on line nine decides how far down the later ones sit. Input that cannot be read surfaces as a
// support::RunTimeFailure, whose number the tests compare. The plain tests at the end need no
// file: they check how the door word, a caller's level and the page length are judged.
class SettingsFile : public ::testing::Test {
protected:
    // app::settings outlives each fixture object, so settings_start runs again before every test,
    // while the scratch directory is new each time.
    void SetUp() override {
        path_ = scratch_.file("tavlorin.cnf");
        app::settings_start();
    }
    void write(const std::string& content) { test_support::write_file(path_, content); }
    // Returns the number of the failure that reading raised, or 0 when the read went through; an
    // exception of another type is not caught and fails the test.
    int failure_of(const std::string& content) {
        write(content);
        try {
            app::read_settings(path_.c_str());
        } catch (const support::RunTimeFailure& f) {
            return f.number;
        }
        return 0;
    }
    test_support::ScratchDir scratch_;
    std::string path_;
};

TEST_F(SettingsFile, ReadsEveryLineInOrder) {
    // These lines end in CR LF and other tests use a bare LF; the names still compare equal, so
    // the CR is no part of a value.
    write("Tavlorin settings\r\nY\r\nyes\r\nN\r\n Y\r\n@X0B\r\n@X0E\r\n@X0F\r\n3\r\n@X0Bxx\r\n@X0C\r\n"
          "@X0D\r\nY\r\nINTERNAL\r\n 20 and more\r\n10\r\nN\r\nOPER.FLG\r\n");
    app::read_settings(path_.c_str());
    const app::AppSettings& s = app::settings;
    EXPECT_TRUE(s.show_last_callers);
    EXPECT_TRUE(s.show_oneliners);   // a lower-case y counts
    EXPECT_FALSE(s.show_statistics);
    EXPECT_FALSE(s.show_operator);   // a blank before the Y does not
    EXPECT_EQ(s.entry_colour_1, "@X0B");
    EXPECT_EQ(s.entry_colour_3, "@X0F");
    ASSERT_EQ(s.oneliner_colour_count, 3);
    EXPECT_EQ(s.oneliner_colours[0], "@X0B");  // only the first 4 characters
    EXPECT_EQ(s.oneliner_colours[2], "@X0D");
    EXPECT_TRUE(s.oneliner_quotes);
    EXPECT_EQ(s.statistics_file, "INTERNAL");
    // Unlike the Y settings, a number may have blanks before it, and text after it is ignored: "
    // 20 and more" gives 20.
    EXPECT_EQ(s.list_below_security, 20);
    EXPECT_EQ(s.new_caller_security, 10);
    EXPECT_FALSE(s.operator_from_file);
    EXPECT_EQ(s.operator_file, "OPER.FLG");
}

TEST_F(SettingsFile, NoColoursPutsTheQuoteSettingOnLineTen) {
    // With a count of 0 no colour lines follow, so the Y right after it is already the quote
    // setting. Reading one colour regardless would shift every later field by a line.
    write("t\nN\nN\nN\nN\na\nb\nc\n0\nY\nstats.ans\n300\n5\nY\nflag\n");
    app::read_settings(path_.c_str());
    EXPECT_EQ(app::settings.oneliner_colour_count, 0);
    EXPECT_TRUE(app::settings.oneliner_quotes);
    EXPECT_EQ(app::settings.statistics_file, "stats.ans");
    // 300 is 256 + 44, so 44 is what remains.
    EXPECT_EQ(app::settings.list_below_security, 300 & 0xFF);  // low 8 bits only
    EXPECT_TRUE(app::settings.operator_from_file);
}

// An editor's blanks after a name name no other file: as DOS took such a
// name, the file is found, and INTERNAL stays the built-in panel.
TEST_F(SettingsFile, FileNamesEndAtTheirLastCharacter) {
    write("t\nN\nN\nY\nY\na\nb\nc\n0\nY\nINTERNAL \t\n20\n10\nY\nOPER.FLG  \n");
    app::read_settings(path_.c_str());
    EXPECT_EQ(app::settings.statistics_file, "INTERNAL");
    EXPECT_EQ(app::settings.operator_file, "OPER.FLG");
}

// The same for the entry colours, which would otherwise widen every entry.
TEST_F(SettingsFile, EntryColoursEndAtTheirLastCharacter) {
    write("t\nY\nN\nN\nN\n@X03  \n@X0B\t\n @X0F \n0\nY\nINTERNAL\n20\n10\nN\n\n");
    app::read_settings(path_.c_str());
    EXPECT_EQ(app::settings.entry_colour_1, "@X03");
    EXPECT_EQ(app::settings.entry_colour_2, "@X0B");
    // Only the tail is trimmed, blanks and tabs alike: " @X0F " keeps its first blank and loses
    // its last.
    EXPECT_EQ(app::settings.entry_colour_3, " @X0F");  // a blank before it is the sysop's
}

TEST_F(SettingsFile, MissingLinesAtTheEndReadAsEmpty) {
    write("t\nY\nY\n");
    app::read_settings(path_.c_str());
    EXPECT_TRUE(app::settings.show_oneliners);
    EXPECT_FALSE(app::settings.show_statistics);
    EXPECT_EQ(app::settings.entry_colour_1, "");
    // The file ends before the count line, which reads as 0; a count line that is there but empty
    // is failure 106 instead.
    EXPECT_EQ(app::settings.oneliner_colour_count, 0);
    EXPECT_EQ(app::settings.new_caller_security, 0);
    EXPECT_EQ(app::settings.operator_file, "");
}

// Forty colours are announced and 32 are kept, but the other eight must still be read past.
// Otherwise "@X42" would be taken for the quote setting and the statistics file would be wrong
// too.
TEST_F(SettingsFile, MoreThanThirtyTwoColoursKeepsTheLinesAfterThem) {
    std::string content = "t\nY\nY\nY\nY\na\nb\nc\n40\n";
    for (int i = 0; i < 40; ++i) content += "@X" + std::to_string(10 + i) + "\n";
    content += "Y\nINTERNAL\n7\n8\nN\nx\n";
    write(content);
    app::read_settings(path_.c_str());
    EXPECT_EQ(app::settings.oneliner_colour_count, 32);
    // The last one kept has index 31, written as 10 + 31.
    EXPECT_EQ(app::settings.oneliner_colours[31], "@X41");
    EXPECT_EQ(app::settings.statistics_file, "INTERNAL");
    EXPECT_EQ(app::settings.new_caller_security, 8);
}

TEST_F(SettingsFile, FailuresAreRunTimeFailures) {
    EXPECT_EQ(failure_of("t\nY\nY\nY\nY\na\nb\nc\nmany\n"), 106);  // not a number
    EXPECT_EQ(failure_of("t\nY\nY\nY\nY\na\nb\nc\n\n"), 106);      // empty number line
    // failure_of writes the file before reading it, so the missing file needs its own try block
    // here.
    std::remove(path_.c_str());
    try {
        app::read_settings(path_.c_str());
        FAIL() << "a missing settings file must fail";
    } catch (const support::RunTimeFailure& f) {
        EXPECT_EQ(f.number, 2);
    }
}

TEST(MainFlow, DoorWordAnywhereInExactCase) {
    struct Case {
        std::vector<std::string> words;
        bool door;
    };
    const Case cases[] = {
        {{"DOOR", "C:\\PCB"}, true},
        {{"cfg", "DOOR", "LOCAL"}, true},
        {{"cfg", "dir", "-", "DOOR"}, true},
        {{"cfg", "dir", "door"}, false},
        {{"cfg", "dir"}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(app::is_door_run(c.words), c.door) << c.words.size();
}

TEST(MainFlow, NewCallerOnlyInALogonRunAtOrBelowTheLevel) {
    EXPECT_TRUE(app::is_new_caller(false, 10, 10));
    EXPECT_FALSE(app::is_new_caller(false, 11, 10));
    EXPECT_FALSE(app::is_new_caller(true, 5, 10));
    // The level itself counts as new, even at 0, which is also what a missing level line reads as.
    EXPECT_TRUE(app::is_new_caller(false, 0, 0));
}

TEST(MainFlow, PageLines) {
    EXPECT_EQ(app::page_lines_for(0), 50);
    EXPECT_EQ(app::page_lines_for(200), 50);
    EXPECT_EQ(app::page_lines_for(24), 24);
    EXPECT_EQ(app::page_lines_for(50), 50);
}

}  // namespace
