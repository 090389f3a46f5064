// The statistics screen (the built-in panel and the sysop's display file)
// and the operator banner.
#include "app/statistics.h"

#include "app/settings.h"
#include "screens_fixture.h"
#include "support/failure.h"
#include "terminal/colours.h"
#include "terminal/local_screen.h"

namespace {

// Shows the statistics screen and the operator banner and compares the exact bytes sent to the
// caller, and in places the cells of the local screen. ScreenRun supplies the tools: keys queues
// input, write makes a file and sent hands over the output since it was last called, so a test can
// show a screen twice and check each showing by itself. app::settings picks the source, either the
// built-in panel and page bell or a file of the sysop's.
const std::string kEsc = "\x1B";

class StatisticsScreen : public screens_test::ScreenRun {
protected:
    void SetUp() override {
        // The base class goes first, as the values below are laid over what it sets up.
        ScreenRun::SetUp();
        // The panel shows this limit as "Unlimited" and not as a figure.
        support::set_i16(support::pcb_sys.bytes, support::pcbsys::byte_limit, 32767);
        support::set_u16(support::user_record.bytes, support::users::times_on, 1287);
        support::caller.caller_name = "MARTA LINDQVIST";
        support::caller.effective_security = 20;
    }
};

TEST_F(StatisticsScreen, PanelRowsArePlacedAbsolutelyAndSentTheSameToEveryCaller) {
    terminal::graphics_on = false;
    std::vector<support::Text> plain = app::statistics_panel_texts();
    terminal::graphics_on = true;
    EXPECT_EQ(app::statistics_panel_texts(), plain) << "unchanged whether or not the caller has graphics";

    // The clear at the front, 23 rows and the colour reset at the back make 25 texts at the least.
    ASSERT_GE(plain.size(), 25u);
    EXPECT_EQ(plain.front(), kEsc + "[2J");
    EXPECT_EQ(plain.back(), kEsc + "[0m");
    int row = 0;
    for (const support::Text& text : plain) {
        EXPECT_LE(text.size(), 255u);
        // A text that moves to column 1 opens a new panel row. Counting them and comparing the
        // number in the sequence proves that rows 1 to 23 come in order with no gap.
        if (text.starts_with(kEsc + "[") && text.find(";1f") != std::string::npos) {
            ++row;
            EXPECT_TRUE(text.starts_with(kEsc + "[" + std::to_string(row) + ";1f")) << row;
        }
        EXPECT_EQ(text.find('@'), std::string::npos) << "no @X code is left";
    }
    EXPECT_EQ(row, 23);
}

TEST_F(StatisticsScreen, PanelShowsLabelsAndValuesAtTheirRows) {
    terminal::graphics_on = false;  // the panel still arrives in full
    // The key is queued before the call because the screen waits for one.
    keys("x");
    app::show_statistics_screen();
    std::string shown = sent();
    EXPECT_NE(shown.find(kEsc + "[2J"), std::string::npos);
    // Each value sits in column 4, one row below its label: Name in row 9, the name itself in row
    // 10. With graphics off no colour codes come between them.
    EXPECT_NE(shown.find(kEsc + "[10;4fMARTA LINDQVIST" + kEsc + "[12;4fUPPSALA, SWEDEN" + kEsc + "[14;4f20" +
                         kEsc + "[16;4f1,287" + kEsc + "[18;4f0k" + kEsc + "[20;4f0k" + kEsc +
                         "[22;4fUnlimited\r\n"),
              std::string::npos)
        << shown;
    EXPECT_TRUE(shown.ends_with("\r\n\r\n")) << "a line end after the key";

    struct Label {
        int row;
        const char* text;
    };
    for (Label l : {Label{9, "Name"}, Label{11, "City"}, Label{13, "Level"}, Label{15, "Calls"},
                    Label{17, "Uploaded"}, Label{19, "Downloaded"}, Label{21, "Bytes Left"}}) {
        SCOPED_TRACE(l.text);
        std::string row = terminal::screen_row_text(l.row);
        // Index 2 of the row text is column 3, the column whose colour is checked next.
        EXPECT_EQ(row.substr(2, std::string(l.text).size()), l.text);
        EXPECT_EQ(terminal::screen_cell(3, l.row).attribute, terminal::kBlackOnLightGrey);
    }
    EXPECT_EQ(terminal::screen_row_text(7).substr(7, 9), "TATISTICS");
}

TEST_F(StatisticsScreen, ValuesComeInBlackOnGreyThenGreyOnBlack) {
    terminal::graphics_on = true;
    keys("x");
    app::show_statistics_screen();
    std::string shown = sent();
    // The colour is sent once before the first value and changed back after the last, ahead of the
    // line end.
    EXPECT_NE(shown.find(kEsc + "[10;4f" + terminal::xcode_sequence("@X70") + "MARTA"), std::string::npos);
    EXPECT_NE(shown.find("Unlimited" + terminal::xcode_sequence("@X07") + "\r\n"), std::string::npos);
}

TEST_F(StatisticsScreen, DisplayFileInPlaceOfThePanel) {
    app::settings.statistics_file = "mystats.txt";
    // The last line has no line end of its own, yet one is sent after it, followed by the one for
    // the key. @USER@ is replaced by the caller's name.
    write("mystats.txt", "Hello @USER@\r\nline two");
    keys("x");
    app::show_statistics_screen();
    EXPECT_EQ(sent(), "Hello MARTA LINDQVIST\r\nline two\r\n\r\n");

    write("mystats.txt", "");
    // The first showing used up its key, so the second needs another.
    keys("x");
    app::show_statistics_screen();
    EXPECT_EQ(sent(), "\r\n\r\n") << "an empty file shows one empty line";
}

// Art saved without line ends: twenty screen rows in one line of the file,
// a colour code every few cells.
TEST_F(StatisticsScreen, ArtWithoutLineEndsIsShownWhole) {
    terminal::graphics_on = true;
    std::string art = kEsc + "[2J" + kEsc + "[H";
    for (int row = 1; row <= 20; ++row) {
        char label[8];
        std::snprintf(label, sizeof label, "row%02d ", row);
        art += "@X0E" + std::string(label);
        // 6 cells of label and 37 pairs of blocks fill exactly 80 columns, so the cursor wraps to
        // the next row without a line end. With its codes a row takes 232 bytes, and the whole
        // line over 4,600, far more than one text of 255.
        for (int k = 0; k < 37; ++k) art += std::string(k % 2 ? "@X1B" : "@X4E") + "\xDB\xDB";
    }
    art += "@X07";
    app::settings.statistics_file = "art.ans";
    // Byte 1A ends the text; the record behind it must not reach the caller.
    write("art.ans", art + "\x1A" + "SAUCE00 an art record\r\n");
    keys("x");
    app::show_statistics_screen();
    const std::string shown = sent();
    // A code cut in two would not be recognised and would go out as plain characters.
    EXPECT_EQ(shown.find("@X"), std::string::npos) << "no code split between texts";
    EXPECT_EQ(shown.find("SAUCE"), std::string::npos);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\xDB'), 20 * 74);
    EXPECT_TRUE(shown.ends_with(terminal::xcode_sequence("@X07") + "\r\n\r\n")) << "one line end, then the key's";
    for (int row = 1; row <= 20; ++row) {
        SCOPED_TRACE(row);
        char label[8];
        std::snprintf(label, sizeof label, "row%02d ", row);
        // If a cell were lost or added, the labels of the rows below it would no longer start in
        // column 1.
        EXPECT_EQ(terminal::screen_row_text(row).substr(0, 7), std::string(label) + '\xDB');
    }
}

TEST_F(StatisticsScreen, LowerCaseInternalIsAFileName) {
    // In lower case the word is taken as the name of a file. There is none, hence failure 2, and
    // the clear sequence that opens the panel is not sent.
    app::settings.statistics_file = "internal";
    try {
        app::show_statistics_screen();
        FAIL() << "no failure";
    } catch (const support::RunTimeFailure& f) {
        EXPECT_EQ(f.number, 2);
    }
    EXPECT_EQ(sent().find(kEsc + "[2J"), std::string::npos);
}

class OperatorBanner : public screens_test::ScreenRun {};

TEST_F(OperatorBanner, AvailabilityFromThePageBellOrTheFlagFile) {
    struct Case {
        const char* page_bell;
        bool from_file;
        const char* flag_file;  // nullptr: no file
        bool available;
    };
    // from_file decides which source counts; the other is ignored. In the file the first character
    // must be '1': "10 until noon" passes, while " 1" and an empty file do not. A byte-order mark
    // is skipped first.
    const Case kCases[] = {
        {" 0", false, nullptr, false},
        {"-1", false, nullptr, true},
        {"-1", false, "0\r\n", true},  // the file is not read
        {" 0", true, "1\r\n", true},
        {"-1", true, "0\r\n", false},
        {" 0", true, "Y\r\n", false},
        {" 0", true, " 1\r\n", false},
        {" 0", true, "1", true},
        {" 0", true, "10 until noon\r\n", true},
        {"-1", true, "", false},
        {" 0", true, "\xEF\xBB\xBF" "1\r\n", true},  // a Windows editor's byte-order mark
        {"-1", true, "\xEF\xBB\xBF" "0\r\n", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.page_bell) + (c.from_file ? " file " : " bell ") + (c.flag_file ? c.flag_file : "-"));
        support::set_text(support::pcb_sys.bytes, support::pcbsys::page_bell, c.page_bell);
        app::settings.operator_from_file = c.from_file;
        ::unlink("operator.flg");
        // An empty text still makes a file, whereas nullptr leaves none; the file of the row
        // before has just been removed.
        if (c.flag_file) write("operator.flg", c.flag_file);
        EXPECT_EQ(app::operator_available(), c.available);
    }
}

TEST_F(OperatorBanner, TheThreeLines) {
    support::set_text(support::pcb_sys.bytes, support::pcbsys::page_bell, "-1");
    app::show_operator_banner();
    // The top edge is 23 + 1 blocks, as wide as the middle line: 18 letters and blanks, two blanks
    // on either side and two border cells make 24. UNAVAILABLE is two letters longer, so the edge
    // below is 25 + 1.
    EXPECT_EQ(sent(), std::string(23, '\xDC') + "\xDC\r\n\xB1  OPERATOR AVAILABLE  \xB1\r\n\xDF\r\n");

    terminal::graphics_on = true;
    support::set_text(support::pcb_sys.bytes, support::pcbsys::page_bell, " 0");
    app::show_operator_banner();
    auto x = [](const char* code) { return terminal::xcode_sequence(code); };
    EXPECT_EQ(sent(), x("@X0F") + std::string(25, '\xDC') + x("@X07") + "\xDC\r\n" + x("@X7F") + "\xB1  " +
                          x("@X70") + "OPERATOR UNAVAILABLE  " + x("@X78") + "\xB1" + x("@X08") + "\r\n" +
                          x("@X08") + "\xDF" + x("@X07") + "\r\n");
}

TEST_F(OperatorBanner, MissingFlagFileIsFailureTwo) {
    // With the file chosen as the source, a missing one is a failure; the page bell does not step
    // in.
    app::settings.operator_from_file = true;
    try {
        app::show_operator_banner();
        FAIL() << "no failure";
    } catch (const support::RunTimeFailure& f) {
        EXPECT_EQ(f.number, 2);
    }
}

}  // namespace
