// The line editor, the input filter and the caller's command words.
#include <gtest/gtest.h>

#include <string>

#include "key_session.h"
#include "app/startup.h"
#include "lifecycle/records.h"
#include "lifecycle/startup.h"
#include "lifecycle/system_files.h"
#include "terminal/key_input.h"
#include "terminal/line_input.h"
#include "terminal/local_screen.h"
#include "terminal/output.h"

namespace {

using key_session::script;

// Keys given to type arrive one per waiting pass, so an edit reads them as if they were typed
// while it waits.
class LineInput : public key_session::KeySession {};

TEST_F(LineInput, EditingKeys) {
    struct Case {
        const char* what;
        std::string start;
        std::string keys;
        uint16_t max_len;
        bool echo;
        bool auto_enter;
        bool escape_in_input;
        std::string buffer;
        std::string sent;
    };
    // Erases one character on the caller's screen: step back, write a blank over it, step back
    // again.
    const std::string rub = "\b \b";
    // Tab stops are counted in the buffer, every 4 characters, and not from the prompt: "ab"
    // becomes 4 long, "abcde" only 6 at a max_len of 6. Escape is stored only when both auto_enter
    // and escape_in_input are set; otherwise it erases the line. A key on a full buffer is
    // answered with a bell and a mark that is wiped again.
    const Case cases[] = {
        {"plain", "", "abc\r", 10, true, false, false, "abc", "abc"},
        {"start text shown and extended", "ab", "c\r", 10, true, false, false, "abc", "abc"},
        {"no echo", "", "pw\r", 10, false, false, false, "pw", ".."},
        {"tab from empty", "", "\t\r", 10, true, false, false, "    ", "    "},
        {"tab to the next stop", "ab", "\t\r", 10, true, false, false, "ab  ", "ab  "},
        {"tab at max_len", "abcde", "\t\r", 6, true, false, false, "abcde ", "abcde "},
        {"tab on a full buffer", "abcdef", "\t\r", 6, true, false, false, "abcdef",
         "abcdef\x07\x18\b \b"},
        {"backspace", "", "ab\bc\r", 10, true, false, false, "ac", "ab" + rub + "c"},
        {"delete on empty", "", "\x7f" "a\r", 10, true, false, false, "a", "a"},
        {"escape erases", "", "abc\x1b\r", 10, true, false, false, "", "abc" + rub + rub + rub},
        {"escape erases without auto-Enter", "", "a\x1b\r", 10, true, false, true, "", "a" + rub},
        {"escape stored", "", "a\x1b\r", 10, true, true, true, "a\x1b", "a\x1b"},
        {"control key answered", "", "\x01x\r", 10, true, false, false, "x",
         "\x18\x18\x18\b\b\b   \b\b\b" "x"},
        {"full buffer", "", "abc\r", 2, true, false, false, "ab", "ab\x07\x18\b \b"},
        {"auto-Enter", "", "abc", 3, true, true, false, "abc", "abc"},
        {"auto-Enter by tab", "a", "\t", 3, true, true, false, "a  ", "a  "},
        {"line feed alone ends", "", "a\nb\r", 10, true, false, false, "a", "a"},
        {"filtered key dropped", "", "a\xe0" "b\r", 10, true, false, false, "ab", "ab"},
        {"no key is nothing", "", "a\xff" "b\r", 10, true, false, false, "ab", "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh session, so keys left unread, such as the "b\r" after a lone line
        // feed, do not run into the next one.
        SetUp();
        support::pcb_dat.escape_in_input = c.escape_in_input;
        terminal::output_raw("Name: ");
        // Empties the capture, so that the comparison below sees only what the edit itself sent,
        // without the prompt.
        sent();
        type(c.keys);
        std::string buffer = c.start;
        terminal::edit_line(buffer, c.max_len, c.echo, c.auto_enter);
        EXPECT_EQ(buffer, c.buffer);
        EXPECT_EQ(sent(), c.sent);
        // current_line holds the real text even without echo: the caller is sent "..", but the
        // line reads "Name: pw".
        EXPECT_EQ(terminal::current_line, "Name: " + c.buffer);
        EXPECT_EQ(terminal::line_counter, 1);
        TearDown();
    }
}

TEST_F(LineInput, NoKeySequenceOverrunsTheBuffer) {
    std::string keys;
    // 37 is odd, so the first 256 values go through every byte code once before they repeat.
    for (int i = 0; i < 400; ++i) keys += static_cast<char>((i * 37) % 256);
    // Every code but the four that end the edit or show the prompt again.
    for (char& k : keys)
        if (static_cast<uint8_t>(k) == 227 || static_cast<uint8_t>(k) == 13 || k == 10 || k == 11) k = 'x';
    // With the filter off, the codes it would drop reach the buffer too.
    support::pcb_dat.keep_all_keys = true;
    for (bool auto_enter : {false, true}) {
        script.keys = keys + "\r";
        std::string buffer;
        // Checks the length at every waiting pass, so that an overrun in mid-edit is caught even
        // if the buffer is short again at the end. The hook refers to this round's buffer and must
        // be set anew for each.
        script.each_pass = [&buffer] { ASSERT_LE(buffer.size(), 7u); };
        terminal::edit_line(buffer, 7, true, auto_enter);
        EXPECT_LE(buffer.size(), 7u);
    }
}

TEST_F(LineInput, TheLineFeedOfCrLfIsNoKeyOfTheNextLine) {
    type("a\r\nb\r");
    std::string first, second;
    terminal::edit_line(first, 10, true, false);
    terminal::edit_line(second, 10, true, false);
    EXPECT_EQ(first, "a");
    EXPECT_EQ(second, "b");
}

TEST_F(LineInput, LetGoEndsTheEditAtOnce) {
    terminal::output_raw("Name: ");
    type("ab");
    script.each_pass = [] {
        // This hook runs before the pass types its key. Passes one and two type 'a' and 'b', and
        // the third finds no keys left and lets the caller go.
        if (script.keys.empty()) support::run.dump_user = true;
    };
    std::string buffer;
    terminal::edit_line(buffer, 10, true, false);
    // Code 227 replaces the text typed so far, so a caller of edit_line can tell a let-go from an
    // answer. The line on the screen keeps its "ab".
    EXPECT_EQ(buffer, "\xe3");
    EXPECT_EQ(terminal::current_line, "Name: ab");
}

TEST_F(LineInput, CtrlKShowsThePromptAgain) {
    terminal::output_raw("Name: ");
    sent();
    // The literal is split because 'c' is a hex digit and would otherwise become part of the \x0b
    // escape.
    type("ab\x0b" "c\r");
    std::string buffer;
    terminal::edit_line(buffer, 10, true, false);
    EXPECT_EQ(buffer, "abc");
    // abort_output empties what the caller typed ahead, so the buffer is
    // what was shown before ^K.
    EXPECT_EQ(sent(), "ab^K\r\n\rName: abc");
    EXPECT_EQ(terminal::current_line, "Name: abc");
}

TEST_F(LineInput, TimeWarningRequestsTheReprompt) {
    time_limit(3);
    terminal::output_raw("Name: ");
    sent();
    type("ab\r");
    // The start text shows that the reprompt brings back the whole buffer, not just the keys typed
    // in this edit.
    std::string buffer = "x";
    terminal::edit_line(buffer, 10, true, false);
    EXPECT_EQ(buffer, "xab");
    std::string out = sent();
    // The warning wipes the line; the prompt and the buffer come back after it.
    const std::string tail = "minutes! \r\n\a\rName: xab";
    // If the output were shorter than the tail, the unsigned subtraction below would wrap and
    // substr would throw.
    ASSERT_GE(out.size(), tail.size()) << out;
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
}

TEST_F(LineInput, StaleAbortIsClearedBeforeEditing) {
    terminal::output_raw("Name: ");
    // From an aborted listing get_key answers 11 at once. Left standing, the counter could make
    // the edit take that for a ^K nobody typed.
    terminal::line_counter = 3001;
    type("a\r");
    std::string buffer;
    terminal::edit_line(buffer, 10, true, false);
    EXPECT_EQ(buffer, "a");
    EXPECT_EQ(terminal::current_line, "Name: a");
}

TEST_F(LineInput, EchoWrapsAtColumn80) {
    // The cursor stands in column 80: the next character would be the last
    // of the row, so a line end comes first.
    terminal::output_raw(std::string(79, '-'));
    sent();
    type("ab\r");
    std::string buffer;
    terminal::edit_line(buffer, 10, true, false);
    EXPECT_EQ(sent(), "\r\nab");
    EXPECT_EQ(terminal::screen_row_text(2).substr(0, 3), "ab ");
    // The line end is for the screen alone and does not become part of the answer.
    EXPECT_EQ(buffer, "ab");
}

TEST_F(LineInput, InputLineStartsEmpty) {
    type("hi\r");
    // Unlike edit_line, which goes on from the text it is given, input_line drops "old" first.
    std::string buffer = "old";
    terminal::input_line(buffer, 20);
    EXPECT_EQ(buffer, "hi");
}

TEST(FilterInputChar, RefusedAndKeptKeys) {
    // The gaps let through 8, 9, 13 and 27, which are backspace, tab, Enter and escape. 10 and 11
    // are refused here although edit_line acts on both.
    const std::string refused_ranges[] = {"0-7", "10-12", "14-26", "30-30", "128-168",
                                          "224-246", "251-255"};
    std::array<bool, 256> refused{};
    for (const std::string& r : refused_ranges) {
        int first = std::stoi(r.substr(0, r.find('-')));
        int last = std::stoi(r.substr(r.find('-') + 1));
        for (int k = first; k <= last; ++k) refused[static_cast<std::size_t>(k)] = true;
    }
    lifecycle::system_files_start();
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
    for (int k = 0; k < 256; ++k) {
        auto key = static_cast<uint8_t>(k);
        EXPECT_EQ(terminal::filter_input_char(key), refused[key] ? 0 : key) << k;
    }
    support::pcb_dat.keep_all_keys = true;
    for (int k = 0; k < 256; ++k) EXPECT_EQ(terminal::filter_input_char(static_cast<uint8_t>(k)), k);
    // pcb_dat is global and no fixture resets it here, so the setting is put back by hand.
    support::pcb_dat.keep_all_keys = false;
}

TEST(CommandWords, SplitWord) {
    struct Case {
        std::string text;
        std::string word;
        std::string rest;
    };
    // Blank, tab, comma and semicolon each end a word. Only one separator is taken, so "a  b"
    // leaves " b" and ";x" gives an empty word. Blanks and control codes at the ends are dropped.
    // Of 200 characters the word keeps 128, and the other 72 are lost rather than left in the
    // rest.
    const Case cases[] = {
        {"Y;NS", "Y", "NS"},
        {"NS", "NS", ""},
        {"", "", ""},
        {"  12,3 ", "12", "3"},
        {"a  b", "a", " b"},
        {";x", "", "x"},
        {"\x01" "a\tb\x01", "a", "b"},
        {std::string(200, 'w') + " z", std::string(128, 'w'), "z"},
    };
    for (const Case& c : cases) {
        // split_word cuts the word off its argument, so it works on a copy of the constant case.
        std::string text = c.text;
        EXPECT_EQ(terminal::split_word(text), c.word) << c.text;
        EXPECT_EQ(text, c.rest) << c.text;
    }
}

TEST(CommandWords, NextWordAndPushBack) {
    app::start_sequence({"NONE", "C:\\PCB"});
    terminal::type_ahead = "Y;NS";
    // Each call moves one word from type_ahead to input_word; with nothing left the word becomes
    // empty instead of keeping "NS".
    terminal::next_word();
    EXPECT_EQ(terminal::input_word, "Y");
    EXPECT_EQ(terminal::type_ahead, "NS");
    terminal::next_word();
    EXPECT_EQ(terminal::input_word, "NS");
    EXPECT_EQ(terminal::type_ahead, "");
    terminal::next_word();
    EXPECT_EQ(terminal::input_word, "");

    terminal::type_ahead = "  12,3 ";
    terminal::next_word();
    EXPECT_EQ(terminal::input_word, "12");
    EXPECT_EQ(terminal::input_word_value, 12);
    EXPECT_EQ(terminal::type_ahead, "3");
    terminal::push_back_word();
    // The word goes back in front with a single blank, whatever separator stood there before: the
    // comma of "12,3" is not restored.
    EXPECT_EQ(terminal::type_ahead, "12 3");

    terminal::type_ahead = "a1b2c";
    terminal::next_word();
    // The value is made of all the digits in the word, with the letters between them passed over.
    EXPECT_EQ(terminal::input_word_value, 12);

    // A stopped listing counts from 1 again once the next answer is taken.
    terminal::line_counter = 1500;
    terminal::next_word();
    EXPECT_EQ(terminal::line_counter, 1);
    // 2000 marks aborted output, which next_word must leave standing, whereas 1500 above went back
    // to 1.
    terminal::line_counter = 2000;
    terminal::next_word();
    EXPECT_EQ(terminal::line_counter, 2000);

    terminal::input_word = "W";
    // "W", a blank and 255 characters make 257, so the last two are cut to stay within 255.
    terminal::type_ahead = std::string(255, 'x');
    terminal::push_back_word();
    EXPECT_EQ(terminal::type_ahead.size(), 255u);
    EXPECT_EQ(terminal::type_ahead.substr(0, 3), "W x");

    // An empty word adds no blank in front, and the blanks at the end are trimmed.
    terminal::input_word.clear();
    terminal::type_ahead = "R  ";
    terminal::push_back_word();
    EXPECT_EQ(terminal::type_ahead, "R");
}

TEST(CommandWords, RequestReprompt) {
    app::start_sequence({"NONE", "C:\\PCB"});
    // get_key serves queued keys first, so a key left here would be read before the 11 that the
    // counter of 2000 asks for.
    terminal::queue_local_key('a');
    terminal::request_reprompt();
    EXPECT_EQ(terminal::line_counter, 2000);
    EXPECT_TRUE(terminal::local_key_queue.empty());
}

}  // namespace
