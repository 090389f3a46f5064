#include "terminal/local_screen.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "terminal/ansi_interpreter.h"
#include "terminal/screen_draw.h"

namespace {

using namespace terminal;

// No unit test may take over the terminal of whoever runs them.
const bool kHeadless = (setenv("TAVLORIN_HEADLESS", "1", 1), true);

class LocalScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kHeadless);
        setenv("TAVLORIN_HEADLESS", "1", 1);
        unsetenv("PCB");
        unsetenv("OVCRT");
        local_screen_start();
    }
    void TearDown() override {
        unsetenv("PCB");
        unsetenv("OVCRT");
    }

    // Draw two status rows the way the status line does, then narrow the window.
    static void draw_status_rows() {
        full_window();
        local_goto(1, caller_rows + 1);
        inverse_colour();
        console_write("status one\r\nstatus two");
        text_attribute = kLightGreyOnBlack;
        set_window(caller_rows);
    }
};

TEST_F(LocalScreenTest, StartValues) {
    EXPECT_FALSE(screen_terminal_active());
    EXPECT_EQ(caller_rows, 23);
    EXPECT_EQ(screen_rows(), 25);
    EXPECT_EQ(window_bottom(), 25);
    EXPECT_TRUE(direct_video);
    EXPECT_EQ(text_attribute, 0x07);
    EXPECT_EQ(saved_attribute, 0);
    EXPECT_FALSE(cursor_moved);
    EXPECT_EQ(cursor_column(), 1);
    EXPECT_EQ(cursor_row(), 1);
    EXPECT_EQ(screen_cell(80, 25).character, ' ');
    EXPECT_EQ(screen_cell(80, 25).attribute, 0x07);
}

TEST_F(LocalScreenTest, VideoModeFromTheEnvironment) {
    struct Case {
        const char* pcb;    // nullptr: not set
        const char* ovcrt;  // nullptr: not set
        bool direct;
    };
    const Case kCases[] = {
        {nullptr, nullptr, true},  {"/bio", nullptr, true},   {"/BIO", nullptr, false},
        {"X /BIOS", nullptr, false}, {nullptr, "", true},      {nullptr, "1", false},
    };
    for (const Case& c : kCases) {
        if (c.pcb) setenv("PCB", c.pcb, 1); else unsetenv("PCB");
        if (c.ovcrt) setenv("OVCRT", c.ovcrt, 1); else unsetenv("OVCRT");
        local_screen_start();
        EXPECT_EQ(direct_video, c.direct) << (c.pcb ? c.pcb : "-") << " / " << (c.ovcrt ? c.ovcrt : "-");
    }
}

TEST_F(LocalScreenTest, RowsFollowTheTerminalOnlyWithDirectVideo) {
    EXPECT_EQ(screen_rows_for(true, 50), 50);
    EXPECT_EQ(screen_rows_for(false, 50), 25);
    EXPECT_EQ(screen_rows_for(true, 0), 25);    // no terminal
    EXPECT_EQ(screen_rows_for(true, 2), 25);   // the PC's screen, top rows out of sight
    EXPECT_EQ(screen_rows_for(true, 24), 25);
    EXPECT_EQ(screen_rows_for(true, 400), 255);

    local_screen_set_rows(screen_rows_for(true, 50));
    full_window();
    EXPECT_EQ(caller_rows, 48);
    EXPECT_EQ(window_bottom(), 50);
    draw_status_rows();
    EXPECT_EQ(screen_row_text(49).substr(0, 10), "status one");
    EXPECT_EQ(screen_row_text(50).substr(0, 10), "status two");
}

TEST_F(LocalScreenTest, TeletypeWrapsAtColumn80) {
    console_write(std::string(80, 'a') + "b");
    EXPECT_EQ(screen_row_text(1), std::string(80, 'a'));
    EXPECT_EQ(screen_cell(1, 2).character, 'b');
    EXPECT_EQ(cursor_column(), 2);
    EXPECT_EQ(cursor_row(), 2);
    // A long text from the middle of a row runs on over several rows.
    local_goto(79, 3);
    console_write("ab" + std::string(165, 'c') + "\rd");
    EXPECT_EQ(screen_row_text(3).substr(78), "ab");
    EXPECT_EQ(screen_row_text(4), std::string(80, 'c'));
    EXPECT_EQ(screen_row_text(5), std::string(80, 'c'));
    EXPECT_EQ(screen_row_text(6).substr(0, 6), "dcccc ");
    EXPECT_EQ(cursor_column(), 2);
    EXPECT_EQ(cursor_row(), 6);
}

TEST_F(LocalScreenTest, TeletypeControls) {
    local_goto(5, 3);
    console_write("\b\b\b\b\b\bX");  // backspace stops at column 1
    EXPECT_EQ(screen_cell(1, 3).character, 'X');
    console_write("abc\rZ");
    EXPECT_EQ(screen_row_text(3).substr(0, 4), "Zabc");
    console_write("\n");  // line feed keeps the column
    EXPECT_EQ(cursor_column(), 2);
    EXPECT_EQ(cursor_row(), 4);
    console_write("\a");  // the bell puts nothing
    EXPECT_EQ(screen_row_text(4), std::string(80, ' '));
    EXPECT_EQ(cursor_column(), 2);
    console_write(std::string("\x01\x0C\x00", 3));  // other controls are glyphs
    EXPECT_EQ(screen_cell(2, 4).character, 0x01);
    EXPECT_EQ(screen_cell(3, 4).character, 0x0C);
    EXPECT_EQ(screen_cell(4, 4).character, 0x00);
    // A tab goes to the next stop of eight columns over what is there, and
    // stops at the last column.
    console_write("\rName:\tMARTA\tX\r\n" + std::string(77, '-') + "\t|");
    EXPECT_EQ(screen_row_text(4).substr(0, 18), "Name:   MARTA   X ");
    EXPECT_EQ(screen_row_text(5), std::string(77, '-') + "  |");
}

TEST_F(LocalScreenTest, ScrollStaysInsideTheNarrowedWindow) {
    draw_status_rows();
    local_goto(1, 1);
    console_write("first");
    local_goto(1, 23);
    text_attribute = 0x1F;
    console_write("last\r\n");
    EXPECT_EQ(screen_row_text(1).substr(0, 5), std::string(5, ' '));  // "first" scrolled away
    EXPECT_EQ(screen_row_text(22).substr(0, 4), "last");
    EXPECT_EQ(screen_row_text(23), std::string(80, ' '));
    EXPECT_EQ(screen_cell(1, 23).attribute, 0x1F);  // the new row takes text_attribute
    EXPECT_EQ(screen_row_text(24).substr(0, 10), "status one");
    EXPECT_EQ(screen_row_text(25).substr(0, 10), "status two");
    EXPECT_EQ(screen_cell(1, 24).attribute, kBlackOnLightGrey);
    EXPECT_EQ(cursor_row(), 23);
}

TEST_F(LocalScreenTest, GotoKeepsInsideTheWindow) {
    set_window(caller_rows);
    struct Case {
        int x, y, want_x, want_y;
    };
    constexpr Case kCases[] = {
        {0, 0, 1, 1}, {-5, 7, 1, 7}, {80, 23, 80, 23}, {81, 5, 80, 23}, {5, 24, 80, 23},
    };
    for (const Case& c : kCases) {
        local_goto(c.x, c.y);
        EXPECT_EQ(cursor_column(), c.want_x) << c.x << "," << c.y;
        EXPECT_EQ(cursor_row(), c.want_y) << c.x << "," << c.y;
    }
    EXPECT_FALSE(cursor_moved);
    position_cursor(99, 99);  // not taken, but still counts as positioned
    EXPECT_TRUE(cursor_moved);
}

// Headless, a move still kept back when the flag is cleared came before
// the clear: it must not count after it.
TEST_F(LocalScreenTest, ClearingCursorMovedTakesInTextKeptBefore) {
    console_write("\x1b[5;7Hmoved");
    clear_cursor_moved();
    EXPECT_EQ(cursor_row(), 5);
    EXPECT_FALSE(cursor_moved);
    console_write("\x1b[2A");
    EXPECT_EQ(cursor_row(), 3);
    EXPECT_TRUE(cursor_moved);
}

TEST_F(LocalScreenTest, ClearingUsesTextAttributeAndTheWindow) {
    draw_status_rows();
    local_goto(1, 5);
    console_write("keep this part");
    local_goto(10, 5);
    text_attribute = 0x1E;
    local_clear_eol();
    EXPECT_EQ(screen_row_text(5).substr(0, 10), "keep this ");
    EXPECT_EQ(screen_cell(9, 5).attribute, 0x07);
    EXPECT_EQ(screen_cell(10, 5).attribute, 0x1E);
    EXPECT_EQ(screen_cell(80, 5).attribute, 0x1E);
    EXPECT_EQ(cursor_column(), 10);

    text_attribute = 0x40;
    local_clear();
    EXPECT_EQ(cursor_column(), 1);
    EXPECT_EQ(cursor_row(), 1);
    EXPECT_EQ(screen_cell(40, 23).attribute, 0x40);
    EXPECT_EQ(screen_row_text(24).substr(0, 10), "status one");  // outside the window
}

TEST_F(LocalScreenTest, ColourOperations) {
    normal_colour();
    EXPECT_EQ(text_attribute, 0x0F);
    save_attribute();
    inverse_colour();
    EXPECT_EQ(text_attribute, 0x70);
    blink_colour();
    EXPECT_EQ(text_attribute, 0xF0);
    restore_attribute();
    EXPECT_EQ(text_attribute, 0x0F);
    saved_attribute = 0x1234;
    restore_attribute();
    EXPECT_EQ(text_attribute, 0x34);
}

TEST_F(LocalScreenTest, HiddenCursorShowsAgainWhenMoved) {
    hide_cursor();
    EXPECT_TRUE(cursor_hidden());
    local_goto(1, 1);
    EXPECT_FALSE(cursor_hidden());
    hide_cursor();
    console_write("x");
    EXPECT_FALSE(cursor_hidden());
}

TEST_F(LocalScreenTest, WindowShrinkingBelowTheCursorKeepsItInside) {
    local_goto(7, 25);
    set_window(caller_rows);
    EXPECT_EQ(cursor_row(), 23);
    EXPECT_EQ(cursor_column(), 7);
}

// Many more scrolls than rows, then a resize: every row of the window holds
// the line it should, the status rows stay, and the drawer's row cells agree
// with the cells read one by one.
TEST_F(LocalScreenTest, LongScrollingKeepsEveryRowInPlace) {
    draw_status_rows();
    local_goto(1, 1);
    const int lines = 3 * caller_rows + 7;
    for (int n = 1; n <= lines; ++n) {
        text_attribute = static_cast<uint8_t>(n);
        console_write("line " + std::to_string(n) + "\r\n");
    }
    // Rows 1..filled hold lines first_line on; the rest of the window is blank.
    auto expect_rows = [](int first_line, int filled) {
        for (int row = 1; row <= caller_rows; ++row) {
            std::string label = row <= filled ? "line " + std::to_string(first_line + row - 1) : "";
            EXPECT_EQ(screen_row_text(row), label + std::string(80 - label.size(), ' ')) << row;
            if (row <= filled) {
                EXPECT_EQ(screen_cell(1, row).attribute, static_cast<uint8_t>(first_line + row - 1)) << row;
            }
        }
        EXPECT_EQ(screen_row_text(caller_rows + 1).substr(0, 10), "status one");
        EXPECT_EQ(screen_row_text(caller_rows + 2).substr(0, 10), "status two");
        for (int row = 1; row <= screen_rows(); ++row) {
            const ScreenCell* cells = screen_row_cells(row);
            for (int column = 1; column <= kScreenColumns; ++column) {
                ASSERT_EQ(cells[column - 1].character, screen_cell(column, row).character) << row;
                ASSERT_EQ(cells[column - 1].attribute, screen_cell(column, row).attribute) << row;
            }
        }
    };
    // The last line feed brought in a blank last row.
    const int first = lines - caller_rows + 2;
    expect_rows(first, caller_rows - 1);

    local_screen_set_rows(30);  // the window grows below its text
    expect_rows(first, 22);
    // Five fill the blank rows 23..27 and the sixth row 28; four more scroll.
    for (int n = 1; n <= 10; ++n) console_write("more\r\n");
    for (int row = 1; row <= 17; ++row) {
        std::string label = "line " + std::to_string(first + 5 + row - 1) + " ";
        EXPECT_EQ(screen_row_text(row).substr(0, label.size()), label) << row;
    }
    for (int row = 18; row <= 27; ++row) EXPECT_EQ(screen_row_text(row).substr(0, 5), "more ") << row;
    EXPECT_EQ(screen_row_text(28), std::string(80, ' '));
    EXPECT_EQ(screen_row_text(29).substr(0, 10), "status one");
    EXPECT_EQ(screen_row_text(30).substr(0, 10), "status two");
}

TEST_F(LocalScreenTest, ResizeKeepsStatusRowsAtTheBottom) {
    draw_status_rows();
    local_goto(1, 3);
    console_write("row three");
    local_goto(4, 20);

    local_screen_set_rows(30);
    EXPECT_EQ(caller_rows, 28);
    EXPECT_EQ(window_bottom(), 28);  // the caller window stays the caller window
    EXPECT_EQ(screen_row_text(3).substr(0, 9), "row three");
    EXPECT_EQ(screen_row_text(29).substr(0, 10), "status one");
    EXPECT_EQ(screen_row_text(30).substr(0, 10), "status two");
    EXPECT_EQ(screen_row_text(24), std::string(80, ' '));
    EXPECT_EQ(cursor_row(), 20);

    local_screen_set_rows(12);  // the cursor on row 20 must stay in sight
    EXPECT_EQ(caller_rows, 10);
    EXPECT_EQ(cursor_row(), 10);
    EXPECT_EQ(cursor_column(), 4);
    EXPECT_EQ(screen_row_text(11).substr(0, 10), "status one");
    EXPECT_EQ(screen_row_text(12).substr(0, 10), "status two");
    for (int row = 1; row <= 10; ++row) EXPECT_NE(screen_row_text(row).substr(0, 9), "row three");

    full_window();
    local_screen_set_rows(25);
    EXPECT_EQ(window_bottom(), 25);  // the whole screen stays the whole screen
}

TEST_F(LocalScreenTest, ModelTellsTheDrawerWhatChanged) {
    screen_mark_drawn();
    uint32_t before = screen_generation();
    local_goto(1, 7);
    console_write("x");
    EXPECT_NE(screen_generation(), before);
    EXPECT_TRUE(screen_row_changed(7));
    EXPECT_FALSE(screen_row_changed(6));
}

// Headless, plain text and colour sequences are put on the model only when
// the model is looked at, and text that has scrolled out of the window is
// passed over: the picture, the cursor and the colour must come out as if
// every byte had been written at once (ansi_write writes at once).
TEST_F(LocalScreenTest, TextKeptForLaterEndsAsTextWrittenAtOnce) {
    std::string wrapping;  // lines past the row's end, exactly 80, with controls
    for (int n = 0; n < 300; ++n) {
        wrapping += std::string(static_cast<std::size_t>(n % 170), static_cast<char>('a' + n % 26));
        wrapping += n % 7 == 0 ? "\n" : n % 11 == 0 ? "x\b\by\a\r\n" : "\r\n";
    }
    std::string no_returns;  // the cursor column carried from long before, tabs among it
    for (int n = 0; n < 200; ++n) no_returns += std::to_string(n) + (n % 3 == 0 ? "\t" : "") + "\n";
    std::string tabs_after_return = "\r";  // the column passed over worked out across tabs
    for (int n = 0; n < 90; ++n) tabs_after_return += "t" + std::to_string(n) + "\t" + (n % 4 == 0 ? "\tx" : "") + "\n";
    tabs_after_return += "end";
    std::string huge;  // more than is kept before the model is brought up to date
    while (huge.size() < 200000) huge += "a line of some length to fill the store\r\n" + std::to_string(huge.size());
    std::string colours;  // colour changes every few words, now and then another sequence
    for (int n = 0; n < 400; ++n) {
        colours += "\x1b[" + std::to_string(n % 2) + ";" + std::to_string(30 + n % 8) + "mword ";
        colours += n % 5 == 0 ? "\x1b[44m\x1b[m" : n == 391 ? "\x1b[5Cmoved\x1b[K" : n % 17 == 0 ? "\x1b[1;5m" : "";
        colours += std::string(static_cast<std::size_t>(n % 60), 'c');
        colours += n % 3 == 0 ? "\r\nafter " : " ";
    }
    colours += "\x1b[1;33m";  // one colour for more lines than are kept in sight
    for (int n = 0; n < 70; ++n) colours += "yellow line " + std::to_string(n) + "\r\n";
    colours += "\x1b[0;32mgreen at the end";
    std::string moves;  // sequences cut by a line end, and the cursor moved up after many lines
    for (int n = 0; n < 90; ++n) {
        moves += "\x1b[0;3" + std::to_string(n % 8) + "mline " + std::to_string(n);
        moves += n % 9 == 4 ? "\x1b[0;1;3\r\nupload\r\n" : "\r\n";
        if (n == 20) moves += "\x1b[s";
        if (n == 75) moves += "\x1b[6Aup here\r\n";
    }
    moves += "\x1b[uback";
    std::string over_old_rows;  // rows full of text, the cursor home, then shorter lines over them
    for (int n = 0; n < 25; ++n) over_old_rows += std::string(70, static_cast<char>('A' + n)) + "\r\n";
    over_old_rows += "\x1b[H";
    for (int n = 0; n < 30; ++n) over_old_rows += "L" + std::to_string(n) + "\r\n";
    // A sequence that acts, then more lines than the window has rows twice:
    // what came before it is out of sight whatever row the cursor was on.
    auto lines = [](int count, const std::string& label) {
        std::string out;
        for (int n = 0; n < count; ++n) out += label + " " + std::to_string(n) + "\r\n";
        return out;
    };
    const std::string acting_then_lines =
        lines(30, "first") + "\x1b[0;1;3\r\nfiles" + lines(60, "after") + "\x1b[2Cend";
    // The cursor saved before the text passed over and restored after it.
    const std::string saved_then_restored =
        "\x1b[5;9Hsaved\x1b[s" + lines(20, "a") + "\x1b[H" + lines(70, "b") + "\x1b[uhere";
    // Saved before, saved again after: the first is never used.
    const std::string saved_twice = "\x1b[5;9H\x1b[s" + lines(20, "a") + "\x1b[H" + lines(70, "b") +
                                    "\x1b[3;3H\x1b[s" + lines(3, "c") + "\x1b[u!";
    // Lines enough before the save to pass over them too.
    const std::string lines_then_saved = lines(60, "a") + "\x1b[s" + lines(60, "b") + "\x1b[H" + lines(60, "c") +
                                         "\x1b[uback" + lines(60, "d");
    // The save after colours on a wrapped line, the sequence split by a line end.
    const std::string saved_after_colours = lines(60, "a") + "word \x1b[1;33mcolour\x1b[0m" + std::string(100, 'w') +
                                            "\x1b[0;1;3\r\nsaved" + lines(60, "b") + "\x1b[H" + lines(60, "c") +
                                            "\x1b[u!";
    // A save at the very end: the lines before it stay in sight.
    const std::string ends_saved = "\x1b[3;3H" + lines(60, "e") + "last\x1b[s";
    // More sequences that act than are taken at a time, lines among them.
    std::string many_pieces;
    for (int n = 0; n < 2500; ++n) {
        many_pieces += "k" + std::to_string(n) + (n % 7 == 0 ? "\x1b[s" : "\x1b[K") + (n % 3 == 0 ? "\r\n" : "");
        if (n % 400 == 399) many_pieces += lines(60, "many");
    }
    many_pieces += "\x1b[u";
    // Clears in text passed over; a clear with lines after, and a clear near the end.
    const std::string clears = "\x1b[44m" + lines(10, "x") + "\x1b[2J" + lines(5, "y") + "\x1b[K\x1b[1A" +
                               lines(60, "z") + "\x1b[0;31m" + lines(3, "w") + "\x1b[J\x1b[3Bq\x1b[K";
    // The last reset of the colour lies in a piece before the one passed over in,
    // and colours without a reset follow it over sequences that act.
    const std::string reset_before = "\x1b[0;1;35;42m" + lines(3, "p") + "\x1b[1A\x1b[5m" + lines(2, "q") +
                                     "\x1b[H\x1b[33m" + lines(60, "r") + "\x1b[44mblue";
    // A cursor move only in the text passed over still counts as one.
    const std::string moved_early = "\x1b[3C" + lines(70, "m");
    // Colour lines past what the store keeps: the cursor saved early, then
    // moved up into the last rows and restored; and lines that end right
    // after the store fills, what is still in sight then read at once.
    auto colour_lines = [](std::string out, std::size_t size) {
        for (int n = 0; out.size() < size; ++n) {
            out += "\x1b[" + std::to_string(n % 3 == 0 ? 0 : 1) + ";3" + std::to_string(n % 8) + "mword " +
                   std::string(static_cast<std::size_t>(n % 90), 'h');
            if (n % 4 == 0) out += "\r\n";
        }
        return out;
    };
    const std::string huge_colours =
        colour_lines("\x1b[4;9H\x1b[s", 150000) + "\x1b[1;44m\x1b[5Aup\x1b[K\x1b[u\x1b[1Bsaved";
    std::string store_just_filled = colour_lines("\x1b[2;2H", 64000) + "\r\n";
    for (int n = 0; store_just_filled.size() < 65536; ++n)
        store_just_filled += "\x1b[0;3" + std::to_string(n % 8) + "mshort " + std::to_string(n) + "\r\n";
    // Sequences that act about where the store fills: what is left for later
    // starts at a clear, a save or a cut, and has such sequences in it.
    std::string filled_among_acting = colour_lines("\x1b[2;2H", 63000);
    for (int n = 0; filled_among_acting.size() < 67000; ++n) {
        filled_among_acting += "\x1b[0;3" + std::to_string(n % 8) + "mshort " + std::to_string(n) +
                               (n % 29 == 0 ? "\x1b[s" : n % 13 == 0 ? "\x1b[2A\x1b[K" : "") + "\r\n";
        if (n % 70 == 69) filled_among_acting += "\x1b[44m\x1b[2J";
    }
    filled_among_acting += "\x1b[u!";
    struct Case {
        const char* name;
        const std::string* text;
        int window;  // 0: the whole screen
        int x, y;
    };
    const Case cases[] = {
        {"wrapping", &wrapping, 0, 1, 1},        {"wrapping, narrowed window", &wrapping, 23, 37, 12},
        {"no returns", &no_returns, 0, 55, 25},  {"huge", &huge, 0, 3, 4},
        {"tabs after a return", &tabs_after_return, 0, 1, 1},
        {"tabs after a return, narrowed window", &tabs_after_return, 23, 1, 1},
        {"huge, narrowed window", &huge, 23, 80, 23},
        {"colours", &colours, 0, 1, 1},          {"colours, narrowed window", &colours, 23, 9, 7},
        {"moves", &moves, 0, 1, 1},              {"moves, narrowed window", &moves, 23, 4, 20},
        {"over old rows", &over_old_rows, 0, 1, 1},
        {"acting then lines", &acting_then_lines, 0, 1, 1},
        {"acting then lines, narrowed window", &acting_then_lines, 23, 5, 23},
        {"saved then restored", &saved_then_restored, 0, 1, 1},
        {"saved twice", &saved_twice, 23, 1, 1},
        {"lines then saved", &lines_then_saved, 0, 1, 1},
        {"many pieces", &many_pieces, 0, 1, 1},
        {"saved after colours", &saved_after_colours, 0, 1, 1},
        {"ends saved", &ends_saved, 0, 1, 1},
        {"saved after colours, narrowed window", &saved_after_colours, 23, 1, 1},
        {"clears", &clears, 0, 7, 9},
        {"clears, narrowed window", &clears, 23, 1, 1},
        {"reset before", &reset_before, 0, 1, 20},
        {"moved early", &moved_early, 23, 1, 1},
        {"huge colours", &huge_colours, 0, 1, 1},
        {"huge colours, narrowed window", &huge_colours, 23, 30, 5},
        {"store just filled", &store_just_filled, 0, 1, 1},
        {"store just filled, narrowed window", &store_just_filled, 23, 1, 1},
        {"filled among sequences that act", &filled_among_acting, 0, 1, 1},
        {"filled among sequences that act, narrowed window", &filled_among_acting, 23, 1, 1},
    };
    for (const Case& c : cases) {
        auto write = [&](bool at_once) {
            local_screen_start();
            draw_status_rows();
            if (c.window == 0) full_window();
            local_goto(1, 1);
            console_write("before\r\n");
            local_goto(c.x, c.y);
            text_attribute = 0x1E;
            if (at_once) {
                ansi_write(*c.text);
            } else {
                // In pieces, as lines go out; the colour sequences whole.
                if (c.text == &colours || c.text == &clears || c.text == &huge_colours ||
                    c.text == &store_just_filled || c.text == &filled_among_acting) {
                    for (std::size_t at = 0; at < c.text->size();) {
                        std::size_t end = std::min(c.text->find('\n', at), c.text->size() - 1) + 1;
                        console_write(c.text->substr(at, end - at));
                        at = end;
                    }
                } else {
                    for (std::size_t at = 0; at < c.text->size(); at += 97) console_write(c.text->substr(at, 97));
                }
            }
            std::string picture;
            for (int row = 1; row <= screen_rows(); ++row)
                for (int column = 1; column <= kScreenColumns; ++column) {
                    picture += static_cast<char>(screen_cell(column, row).character);
                    picture += static_cast<char>(screen_cell(column, row).attribute);
                }
            picture += "@" + std::to_string(cursor_column()) + "," + std::to_string(cursor_row()) + " in " +
                       std::to_string(text_attribute) + (cursor_moved ? " moved" : "") +
                       (cursor_hidden() ? " hidden" : "");
            // The saved cursor, read by restoring it.
            ansi_write("\x1b[u");
            return picture + " saved " + std::to_string(cursor_column()) + "," + std::to_string(cursor_row());
        };
        std::string at_once = write(true);
        EXPECT_EQ(write(false), at_once) << c.name;
    }
}

}  // namespace
