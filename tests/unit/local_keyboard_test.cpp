/*
 * Checks which PC key bytes come out of lists of key events, and that injected bytes are read back
 * one at a time without blocking when headless. The decoding test hands whole event lists to
 * decode_key_events and compares the complete result. The other test works on keyboard state kept
 * between calls, so its start, injections and reads depend on their order.
 */
#include "terminal/local_keyboard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <curses.h>

#include "terminal/local_screen.h"

namespace {

using terminal::KeyEvent;

KeyEvent ch(uint32_t value) { return KeyEvent{false, value}; }
// The true flag keeps curses codes apart from characters with the same number: in ncurses KEY_UP
// is 259, which as a character would be U+0103.
KeyEvent key(int code) { return KeyEvent{true, static_cast<uint32_t>(code)}; }

TEST(LocalKeyboardTest, DecodesTerminalKeysToPcCodes) {
    struct Case {
        std::vector<KeyEvent> events;
        // Extended keys are a zero byte and a scan code, so those rows give the length 2; without
        // it the string would end at the zero and be empty.
        std::string want;
    };
    // Function keys count up from a base: F10 is 0x3B + 9 = 0x44, and F22, the tenth shifted key,
    // is 0x54 + 9 = 0x5D.
    const Case kCases[] = {
        {{key(KEY_F(1))}, std::string("\0\x3B", 2)},
        {{key(KEY_F(10))}, std::string("\0\x44", 2)},
        {{key(KEY_F(13))}, std::string("\0\x54", 2)},  // Shift-F1
        {{key(KEY_F(22))}, std::string("\0\x5D", 2)},  // Shift-F10
        {{key(KEY_HOME)}, std::string("\0\x47", 2)},
        {{key(KEY_UP)}, std::string("\0\x48", 2)},
        {{key(KEY_PPAGE)}, std::string("\0\x49", 2)},
        {{key(KEY_DOWN)}, std::string("\0\x50", 2)},
        {{key(KEY_NPAGE)}, std::string("\0\x51", 2)},
        {{key(KEY_END)}, std::string("\0\x4F", 2)},
        {{key(KEY_DC)}, std::string("\0\x53", 2)},
        {{ch(27), ch('x')}, std::string("\0\x2D", 2)},  // Alt-X
        {{ch(27), ch('I')}, std::string("\0\x17", 2)},  // Alt-I, shifted
        {{ch(27), ch('p')}, std::string("\0\x19", 2)},
        {{ch(27), ch('f')}, std::string("\0\x21", 2)},
        {{ch(27), ch('b')}, std::string("\0\x30", 2)},
        {{ch(27), ch('n')}, std::string("\0\x31", 2)},
        {{ch(27), ch('m')}, std::string("\0\x32", 2)},
        {{ch(27), ch('q')}, std::string("\0\x10", 2)},
        {{ch(27), ch('a')}, std::string("\0\x1E", 2)},
        {{ch(27), ch('l')}, std::string("\0\x26", 2)},
        {{ch(27), ch('z')}, std::string("\0\x2C", 2)},
        {{ch(27)}, "\x1b"},                            // a lone Escape
        {{ch(27), ch(27)}, "\x1b\x1b"},
        {{ch(27), ch('[')}, "\x1b["},                   // no Alt form: both as they are
        // A key the terminal's description does not name, read in one go, is
        // passed over whole: Ctrl-Left, Alt-Up, Shift-Tab, F5 of another kind.
        {{ch(27), ch('['), ch('1'), ch(';'), ch('5'), ch('D'), ch('a')}, "a"},
        {{ch('b'), ch(27), ch('['), ch('1'), ch(';'), ch('3'), ch('A')}, "b"},
        {{ch(27), ch('['), ch('Z')}, ""},
        {{ch(27), ch('['), ch('1'), ch('5'), ch('~'), ch(27)}, "\x1b"},
        {{ch(27), ch('['), ch('1'), ch(';')}, "\x1b[1;"},  // cut short: as it came
        {{ch(27), key(KEY_F(2))}, std::string("\0\x69", 2)},  // Alt-F2
        {{ch(0xE9)}, "\x82"},                           // é in code page 437
        {{ch(0x2591)}, "\xB0"},
        {{ch(0x20AC), ch('a')}, "a"},                   // no CP437 form: dropped
        {{ch('\r'), ch(3), ch(127)}, "\r\x03\x7F"},
        {{key(KEY_BACKSPACE), key(KEY_ENTER)}, "\b\r"},
        {{ch(0)}, std::string("\0\x03", 2)},
        {{key(KEY_MOUSE)}, ""},                         // nothing the door knows
    };
    for (const Case& c : kCases) {
        // The label shows control bytes escaped; rows expecting the same bytes share a label.
        EXPECT_EQ(terminal::decode_key_events(c.events), c.want) << testing::PrintToString(c.want);
    }
}

TEST(LocalKeyboardTest, InjectedKeysAreReadInOrderAndHeadlessNeverBlocks) {
    setenv("TAVLORIN_HEADLESS", "1", 1);
    terminal::local_screen_start();
    EXPECT_FALSE(terminal::local_key_waiting());
    EXPECT_EQ(terminal::local_keyboard_fd(), -1);
    // With nothing waiting the read returns 255 at once, which keeps it distinct from the 0 that
    // starts an extended key.
    EXPECT_EQ(terminal::local_read_key(), 255);
    // The explicit length carries the zero byte through; ';' is 59, or 0x3B, so the last two bytes
    // are F1.
    terminal::inject_local_keys(std::string("a\0;", 3));
    EXPECT_TRUE(terminal::local_key_waiting());
    EXPECT_EQ(terminal::local_read_key(), 'a');
    EXPECT_EQ(terminal::local_read_key(), 0);
    EXPECT_EQ(terminal::local_read_key(), 59);
    EXPECT_FALSE(terminal::local_key_waiting());
    // Left unread on purpose, so the second start has something to discard.
    terminal::inject_local_keys("z");
    terminal::local_screen_start();  // start empties the keyboard
    EXPECT_FALSE(terminal::local_key_waiting());
}

}  // namespace
