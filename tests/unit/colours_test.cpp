// Colour codes and the ANSI sequences sent to the caller.
#include "terminal/colours.h"

#include <gtest/gtest.h>

#include <string>

#include "lifecycle/records.h"
#include "support/failure.h"
#include "terminal/ansi_interpreter.h"
#include "terminal/local_screen.h"
#include "terminal/output.h"

namespace {

using terminal::colour_code;
using terminal::xcode_sequence;

const std::string kEsc = "\x1b";

// What output_raw sent is read back from current_line: no serial line, no
// local screen, and a bell is kept.
class ColoursTest : public ::testing::Test {
protected:
    // The state set here is global and outlives a test, so it is set anew for each one.
    // graphics_on is not assigned here; tests whose result depends on it set it themselves.
    void SetUp() override {
        lifecycle::records_start();
        support::set_text(support::pcb_sys.bytes, support::pcbsys::display_on, " 0");
        support::set_text(support::pcb_sys.bytes, support::pcbsys::caller_alarm, "-1");
        support::caller.local_connect = true;
        terminal::output_start();
        terminal::colours_start();
        terminal::saved_attribute = 0;
    }
};

// Column 4 and row 10 go out as "10;4". Unlike colours, cursor movement does not depend on
// graphics_on.
TEST_F(ColoursTest, GotoXySendsRowFirstWithOrWithoutGraphics) {
    for (bool graphics : {false, true}) {
        terminal::graphics_on = graphics;
        terminal::current_line.clear();
        terminal::goto_xy(4, 10);
        EXPECT_EQ(terminal::current_line, kEsc + "[10;4f") << "graphics " << graphics;
    }
}

// 260 and 522 keep only their low bytes, 4 and 10.
TEST_F(ColoursTest, GotoXyUsesLowEightBits) {
    terminal::goto_xy(256 + 4, 512 + 10);
    EXPECT_EQ(terminal::current_line, kEsc + "[10;4f");
}

TEST_F(ColoursTest, ClearEolAlwaysSent) {
    terminal::clear_eol();
    EXPECT_EQ(terminal::current_line, kEsc + "[K");
}

TEST_F(ColoursTest, WithoutGraphicsColourIsEmptyAndLastColourCleared) {
    terminal::graphics_on = true;
    colour_code(3);
    // Without this the check for an empty last_colour below could pass though nothing had been
    // cleared.
    ASSERT_FALSE(terminal::last_colour.empty());
    terminal::graphics_on = false;
    EXPECT_EQ(colour_code(1), "");
    EXPECT_EQ(terminal::last_colour, "");
    terminal::send_default_colour();
    EXPECT_EQ(terminal::current_line, "");
}

// Colours 1 to 7 are bright, with foreground 30 plus the number. Number 0 is the default colour,
// "0" until set_default_colour changes it, and 8 is a plain reset.
TEST_F(ColoursTest, NumberedColours) {
    terminal::graphics_on = true;
    const struct {
        int number;
        const char* parameters;
    } cases[] = {
        {0, "0"}, {1, "0;1;31"}, {2, "0;1;32"}, {3, "0;1;33"}, {4, "0;1;34"},
        {5, "0;1;35"}, {6, "0;1;36"}, {7, "0;1;37"}, {8, "0"},
    };
    for (const auto& c : cases) {
        std::string expected = kEsc + "[" + c.parameters + "m";
        EXPECT_EQ(colour_code(c.number), expected) << c.number;
        EXPECT_EQ(terminal::last_colour, expected) << c.number;
    }
}

// Valid numbers are 0 to 8, so 9 and -1 lie just outside each end.
TEST_F(ColoursTest, ColourOutsideTableIsRunTimeFailure201) {
    for (int number : {9, -1, 100}) {
        try {
            colour_code(number);
            ADD_FAILURE() << "no failure for " << number;
        } catch (const support::RunTimeFailure& f) {
            EXPECT_EQ(f.number, 201);
        }
    }
}

TEST_F(ColoursTest, DefaultColourFromBoard) {
    terminal::graphics_on = true;
    terminal::set_default_colour("0;1;37");
    terminal::send_default_colour();
    EXPECT_EQ(terminal::current_line, kEsc + "[0;1;37m");
    EXPECT_EQ(terminal::last_colour, kEsc + "[0;1;37m");
}

// The parameters are cut, not the finished sequence: the first twelve characters are
// "0;1;37;44;5;", and the closing m is still added after the dangling semicolon.
TEST_F(ColoursTest, DefaultColourCutToTwelve) {
    terminal::graphics_on = true;
    terminal::set_default_colour("0;1;37;44;5;7;8");
    EXPECT_EQ(colour_code(0), kEsc + "[0;1;37;44;5;m");
}

// Here the whole sequence is cut: ESC and the bracket take two of the thirty places, 28 of the 40
// digits fill the rest, and the final m is lost.
TEST_F(ColoursTest, SequenceCutToThirty) {
    terminal::graphics_on = true;
    std::string parameters(40, '1');
    std::string result = terminal::colour_sequence(parameters);
    EXPECT_EQ(result, kEsc + "[" + std::string(28, '1'));
    EXPECT_EQ(terminal::last_colour, result);
}

// The first digit is the background, with 8 added for blinking; the second is the foreground, with
// 8 added for bright. In @X9A, 9 is blink and blue (5;44) and A is bright green (1;32). Light grey
// and a black background are left out, because the leading 0 already gives them.
TEST_F(ColoursTest, XCodeSequences) {
    const struct {
        const char* code;
        const char* parameters;
    } cases[] = {
        {"@X1F", "0;1;44"},   {"@X07", "0"},        {"@X70", "0;30;47"},
        {"@X8E", "0;1;33;5"}, {"@XF0", "0;30;5;47"}, {"@X0F", "0;1"},
        {"@X9A", "0;1;32;5;44"}, {"@X4C", "0;1;31;41"},
    };
    for (const auto& c : cases) {
        terminal::graphics_on = true;
        EXPECT_EQ(xcode_sequence(c.code), kEsc + "[" + c.parameters + "m") << c.code;
        terminal::graphics_on = false;
        EXPECT_EQ(xcode_sequence(c.code), "") << c.code;
    }
}

TEST_F(ColoursTest, X00RemembersLocalAttributeAndXFFBringsItBack) {
    terminal::graphics_on = true;
    terminal::last_colour = "previous";
    terminal::text_attribute = 0x1E;  // yellow on blue
    EXPECT_EQ(xcode_sequence("@X00"), "");
    EXPECT_EQ(terminal::saved_attribute, 0x1E);
    EXPECT_EQ(terminal::last_colour, "previous");  // @X00 changes no colour

    // Changed in between, so that the 1E coming back can only be the saved attribute.
    terminal::text_attribute = 0x07;
    EXPECT_EQ(xcode_sequence("@XFF"), kEsc + "[0;1;33;44m");
}

TEST_F(ColoursTest, X07ResetsWhereX00OnlyRemembers) {
    terminal::graphics_on = true;
    EXPECT_EQ(xcode_sequence("@X07"), kEsc + "[0m");
    EXPECT_EQ(xcode_sequence("@X00"), "");
}

// 0x100 does not fit in the two hex digits of a code. It is refused rather than cut to its low
// byte, and the last colour stays.
TEST_F(ColoursTest, XFFWithSavedAttributeAbove255GivesNothing) {
    terminal::graphics_on = true;
    terminal::last_colour = "previous";
    terminal::saved_attribute = 0x100;
    EXPECT_EQ(xcode_sequence("@XFF"), "");
    EXPECT_EQ(terminal::last_colour, "previous");
}

// Hex digits must be upper case. G and the colon are the characters right after F and 9, so they
// test the ends of both digit ranges; the last two codes are too short.
TEST_F(ColoursTest, UncheckedDigitsGiveNothing) {
    terminal::graphics_on = true;
    terminal::last_colour = "previous";
    for (const char* code : {"@X1f", "@XG0", "@X:0", "@X", "@X1"}) {
        EXPECT_EQ(xcode_sequence(code), "") << code;
    }
    EXPECT_EQ(terminal::last_colour, "previous");
}

// Every attribute's code, read back by the sysop's screen, gives that
// attribute; it becomes the last colour, and without graphics nothing is sent
// and the last colour is empty. @XFF brings back any saved attribute alike.
TEST_F(ColoursTest, EveryXCodeGivesItsOwnAttribute) {
    const char* hex = "0123456789ABCDEF";
    terminal::ansi_set_monochrome(false);
    // 0 and 255 are left out because @X00 and @XFF save and restore instead of naming a colour.
    for (int attribute = 1; attribute < 255; ++attribute) {
        // Attribute 30 is 1 times 16 plus 14, which gives "@X1E".
        const std::string code = std::string("@X") + hex[attribute / 16] + hex[attribute % 16];
        terminal::graphics_on = true;
        terminal::last_colour = "previous";
        const std::string sequence = xcode_sequence(code);
        EXPECT_EQ(terminal::last_colour, sequence) << code;
        // The interpreter keeps its colours from one sequence to the next, so both it and the
        // attribute are reset; otherwise a part missing from this sequence could be supplied by
        // the one before.
        terminal::ansi_start(0x07);
        terminal::text_attribute = 0x07;
        terminal::ansi_write(sequence);
        EXPECT_FALSE(terminal::ansi_in_sequence()) << code;
        EXPECT_EQ(terminal::text_attribute, attribute) << code;

        terminal::saved_attribute = static_cast<uint16_t>(attribute);
        EXPECT_EQ(xcode_sequence("@XFF"), sequence) << code;

        terminal::graphics_on = false;
        // A marker again, so that an empty last_colour shows it was cleared by this call.
        terminal::last_colour = "previous";
        EXPECT_EQ(xcode_sequence(code), "") << code;
        EXPECT_EQ(terminal::last_colour, "") << code;
    }
}

}  // namespace
