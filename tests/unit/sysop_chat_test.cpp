// The sysop's chat: echo, colours, word wrap and how it ends.
#include "console/sysop_chat.h"

#include <gtest/gtest.h>

#include <string>

#include "console/sysop_keys.h"
#include "key_session.h"
#include "lifecycle/records.h"
#include "lifecycle/startup.h"
#include "terminal/colours.h"
#include "terminal/key_input.h"
#include "terminal/local_screen.h"
#include "terminal/macros.h"
#include "terminal/output.h"

namespace {

using key_session::script;
using support::run;

std::string expanded(std::string text) {
    terminal::expand_macros(text);
    return text;
}

// The first screen row that starts with text, or 0.
int row_starting_with(const std::string& text) {
    for (int row = 1; row <= terminal::caller_rows; ++row)
        if (terminal::screen_row_text(row).compare(0, text.size(), text) == 0) return row;
    return 0;
}

class SysopChat : public key_session::KeySession {
protected:
    void SetUp() override {
        KeySession::SetUp();
        sent();
    }
};

TEST_F(SysopChat, SysopTypesAndEndsWithEscape) {
    support::set_text(support::pcb_sys.bytes, support::pcbsys::display_on, " 0");
    terminal::graphics_on = true;
    type("hi\x1b");
    console::sysop_chat();

    std::string shown = sent();
    std::size_t active = shown.find("Sysop CHAT active at 10:00");
    std::size_t typed = shown.find(expanded("$GREEN$") + "h" + expanded("$GREEN$") + "i");
    std::size_t ended = shown.find("Sysop CHAT ended at 10:00");
    ASSERT_NE(active, std::string::npos);
    ASSERT_NE(typed, std::string::npos);
    ASSERT_NE(ended, std::string::npos);
    EXPECT_LT(active, typed);
    EXPECT_LT(typed, ended);
    // The notice is the sysop's alone.
    EXPECT_EQ(shown.find("Press (ESC)"), std::string::npos);
    EXPECT_NE(row_starting_with("Press (ESC) to exit chat mode.  "), 0);

    EXPECT_FALSE(run.chat_active);
    EXPECT_EQ(support::get_text(support::pcb_sys.bytes, support::pcbsys::display_on), "-1");
    EXPECT_EQ(terminal::activity_code, '7');
}

// F10 during output: once the chat is over, the status line no longer says
// the door is chatting (a chat from a key wait gets that from get_key).
TEST_F(SysopChat, AChatBegunDuringOutputGivesTheActivityBack) {
    type("x\x1b");
    terminal::inject_local_keys(std::string("\0\x44", 2));
    terminal::display("the text under way");
    EXPECT_NE(sent().find("Sysop CHAT ended"), std::string::npos);
    EXPECT_EQ(terminal::activity_code, '0');
    EXPECT_NE(terminal::screen_row_text(terminal::caller_rows + 2).find(" 0 (Home)=Help"), std::string::npos)
        << terminal::screen_row_text(terminal::caller_rows + 2);
}

// The sysop's keys taken in while the echo of the caller's key went out
// are the sysop's: shown in green, and the Escape among them ends the chat.
TEST_F(SysopChat, TheSysopsKeysTakenInDuringOutputAreTheSysops) {
    script.give_up = 60;
    terminal::key_from_caller = true;  // the caller's key came last
    terminal::set_local_keys("ok\x1b");
    console::sysop_chat();
    EXPECT_FALSE(run.dump_user) << "the Escape did not end the chat";
    EXPECT_NE(sent().find(expanded("$GREEN$") + "o" + expanded("$GREEN$") + "k"), std::string::npos);
}

TEST_F(SysopChat, WordWrapAndLineEnds) {
    // 80 letters: the 79th starts a new line. A word begun after a blank
    // beyond column 68 goes to the next line whole.
    type(std::string(80, 'a') + "\r" + std::string(68, 'c') + " dd\r\x1b");
    console::sysop_chat();
    int row = row_starting_with(std::string(78, 'a'));
    ASSERT_NE(row, 0);
    EXPECT_EQ(terminal::screen_row_text(row + 1).substr(0, 3), "aa ");
    EXPECT_EQ(terminal::screen_row_text(row + 2), std::string(68, 'c') + std::string(12, ' '));
    EXPECT_EQ(terminal::screen_row_text(row + 3).substr(0, 3), "dd ");
}

TEST_F(SysopChat, BackspaceAndIgnoredKeys) {
    type(std::string("\bab\b\x7f") + "x\x1a" + "y\x1b");
    console::sysop_chat();
    EXPECT_NE(row_starting_with("xy "), 0);
}

TEST_F(SysopChat, EnterSentAsLineFeedCrLfOrCrNul) {
    // A LF alone makes a new line; the LF or NUL of CR LF or CR NUL adds
    // nothing (no blank line, no blank at the start of the next). From a key
    // file, since a local NUL starts an extended key.
    test_support::write_file(scratch_.file("keys.txt"), std::string("one\ntwo\r\nthree\r\0four", 20));
    ASSERT_TRUE(terminal::open_key_input_file(scratch_.file("keys.txt")));
    script.keys = "\x1b";
    console::sysop_chat();
    const int row = row_starting_with("one ");
    ASSERT_NE(row, 0);
    EXPECT_EQ(terminal::screen_row_text(row + 1).substr(0, 4), "two ");
    EXPECT_EQ(terminal::screen_row_text(row + 2).substr(0, 6), "three ");
    EXPECT_EQ(terminal::screen_row_text(row + 3).substr(0, 5), "four ");
}

TEST_F(SysopChat, LettingTheCallerGoEndsIt) {
    run.dump_user = true;
    console::sysop_chat();
    EXPECT_FALSE(run.chat_active);
    EXPECT_NE(sent().find("Sysop CHAT ended"), std::string::npos);
}

TEST_F(SysopChat, NoSecondChat) {
    run.chat_active = true;
    console::sysop_chat();
    EXPECT_EQ(sent(), "");
    EXPECT_TRUE(run.chat_active);
}

TEST_F(SysopChat, TimeLimitWaitsForTheChat) {
    time_limit(1);
    type_at(300, "\x1b");
    console::sysop_key(68);  // F10
    EXPECT_FALSE(run.dump_user);
    EXPECT_FALSE(run.chat_active);
    EXPECT_EQ(terminal::line_counter, 2000);  // the interrupted prompt comes back
    EXPECT_EQ(terminal::get_key(), 227);        // and now the time is up
}

}  // namespace
