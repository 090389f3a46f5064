#include "terminal/ansi_interpreter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "terminal/local_screen.h"

namespace {

using namespace terminal;

class AnsiInterpreterTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TAVLORIN_HEADLESS", "1", 1);
        unsetenv("PCB");
        unsetenv("OVCRT");
        local_screen_start();
        set_window(caller_rows);
    }
    void TearDown() override { ansi_set_monochrome(false); }

    static std::string row_start(int row, std::size_t length) {
        return screen_row_text(row).substr(0, length);
    }
};

TEST_F(AnsiInterpreterTest, CursorCommands) {
    struct Case {
        int x, y;          // cursor before
        const char* text;  // sequence written
        int want_x, want_y;
    };
    const Case kCases[] = {
        {1, 1, "\x1b[10;5H", 5, 10},
        {30, 12, "\x1b[H", 1, 1},
        {30, 12, "\x1b[f", 1, 1},
        {1, 3, "\x1b[5A", 1, 1},       // row -2 becomes 1
        {70, 4, "\x1b[20C", 70, 4},    // column 90 is outside the window: stays
        {5, 5, "\x1b[3B", 5, 8},
        {5, 5, "\x1b[B", 5, 6},        // no parameter: 1
        {10, 5, "\x1b[4D", 6, 5},
        {10, 5, "\x1b[;7H", 7, 1},     // empty first parameter stays 1
        {10, 5, "\x1b[0;0H", 1, 1},    // below 1 becomes 1
        {10, 5, "\x1b[24;1H", 10, 5},  // row 24 is below the caller window
        {10, 5, "\x1b[65537C", 10, 5},  // a huge number counts as 255, never wraps to 1
        {10, 5, "\x1b[2;3;4;5;6;7;8;9;10;11;12H", 3, 2},
    };
    for (const Case& c : kCases) {
        local_goto(c.x, c.y);
        cursor_moved = false;
        console_write(c.text);
        EXPECT_EQ(cursor_column(), c.want_x) << c.text + 1;
        EXPECT_EQ(cursor_row(), c.want_y) << c.text + 1;
        EXPECT_TRUE(cursor_moved) << c.text + 1;
        EXPECT_FALSE(ansi_in_sequence());
    }
}

TEST_F(AnsiInterpreterTest, SequencesSplitBetweenPieces) {
    const std::vector<std::vector<std::string>> kSplits = {
        {"\x1b", "[2J"},
        {"abc\x1b", "[", "2", "J"},
        {"\x1b[", "2J"},
        {"\x1b[2", "J"},
    };
    for (const auto& pieces : kSplits) {
        local_goto(1, 1);
        console_write("some text");
        local_goto(40, 10);
        for (const std::string& piece : pieces) console_write(piece);
        EXPECT_EQ(row_start(1, 9), "         ");
        EXPECT_EQ(cursor_column(), 1);
        EXPECT_EQ(cursor_row(), 1);
    }
    console_write("\x1b[1");
    console_write("0;5");
    screen_generation();  // what the screen keeps back goes through the interpreter
    EXPECT_TRUE(ansi_in_sequence());
    console_write("Hx");
    EXPECT_EQ(cursor_row(), 10);
    EXPECT_EQ(cursor_column(), 6);
    EXPECT_EQ(screen_cell(5, 10).character, 'x');
}

TEST_F(AnsiInterpreterTest, CharacterAfterEscIsSkippedUnseen) {
    local_goto(20, 7);
    console_write("\x1b" "cHello");  // c skipped, H homes, "ello" is written
    EXPECT_EQ(row_start(1, 4), "ello");
    EXPECT_EQ(cursor_column(), 5);
    EXPECT_EQ(cursor_row(), 1);

    local_clear();
    console_write("\x1b[2?J" "ok");  // an odd character inside is ignored
    EXPECT_EQ(row_start(1, 2), "ok");
    console_write("\x1b[5zafter");   // an unknown letter ends the sequence, does nothing
    EXPECT_EQ(row_start(1, 7), "okafter");
}

TEST_F(AnsiInterpreterTest, Colours) {
    struct Case {
        const char* text;
        uint8_t attribute;
    };
    const Case kCases[] = {
        {"\x1b[1;33;44m", 0x1E},
        {"\x1b[0m", 0x07},
        {"\x1b[0m\x1b[5;31m", 0x84},
        {"\x1b[0;32m\x1b[1m", 0x0A},
        {"\x1b[0;1;36;41m\x1b[m", 0x4B},       // no parameter: unchanged
        {"\x1b[0;35m\x1b[99;5m", 0x85},        // unknown values ignored
        {"\x1b[0;34;1;2;3;4;6;7;8;9;31m", 0x09},  // an eleventh parameter is dropped
        {"\x1b[0;37;40;300m", 0x07},            // 300 counts as 255: ignored
    };
    for (const Case& c : kCases) {
        console_write(c.text);
        EXPECT_EQ(current_text_attribute(), c.attribute) << c.text + 1;
    }
}

TEST_F(AnsiInterpreterTest, ColoursKeepTheInterpretersOwnNumbers) {
    console_write("\x1b[0;31;44m");
    normal_colour();  // a status-line colour does not change the interpreter's colours
    console_write("\x1b[1m");
    EXPECT_EQ(current_text_attribute(), 0x1C);  // still red on blue, now bright
    console_write("ab\x1b[0;32mcd");
    EXPECT_EQ(screen_cell(1, 1).attribute, 0x1C);
    EXPECT_EQ(screen_cell(3, 1).attribute, 0x02);
    EXPECT_EQ(screen_cell(4, 1).character, 'd');
}

TEST_F(AnsiInterpreterTest, StartTakesColoursFromTheAttribute) {
    ansi_start(0x1E);
    console_write("\x1b[5m");
    EXPECT_EQ(current_text_attribute(), 0x96);  // brown on blue, blinking; bright came from 07h: off
}

TEST_F(AnsiInterpreterTest, MonochromeRule) {
    ansi_set_monochrome(true);
    struct Case {
        const char* text;
        uint8_t attribute;
    };
    const Case kCases[] = {
        {"\x1b[0;37;44m", 0x07},  // background below foreground: black background
        {"\x1b[0;34;47m", 0x07},  // background above: light grey on black
        {"\x1b[0;1;36m", 0x0B},   // black background: as it is
    };
    for (const Case& c : kCases) {
        console_write(c.text);
        EXPECT_EQ(current_text_attribute(), c.attribute) << c.text + 1;
    }
}

TEST_F(AnsiInterpreterTest, SaveAndRestoreCursor) {
    local_goto(12, 6);
    console_write("\x1b[s" "some text\r\n\n" "\x1b[u" "X");
    EXPECT_EQ(screen_cell(12, 6).character, 'X');
    EXPECT_EQ(cursor_column(), 13);
    EXPECT_EQ(cursor_row(), 6);

    ansi_start(text_attribute);  // never saved: (0, 0) goes to (1, 1)
    local_goto(30, 9);
    console_write("\x1b[u");
    EXPECT_EQ(cursor_column(), 1);
    EXPECT_EQ(cursor_row(), 1);
}

}  // namespace
