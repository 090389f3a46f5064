// The pause prompt, the answer line and the page pause of a listing.
#include <gtest/gtest.h>

#include <string>

#include "key_session.h"
#include "lifecycle/records.h"
#include "lifecycle/startup.h"
#include "support/failure.h"
#include "terminal/colours.h"
#include "terminal/display_file.h"
#include "terminal/line_input.h"
#include "terminal/local_screen.h"
#include "terminal/output.h"
#include "terminal/prompts.h"

namespace {

using key_session::script;

constexpr char kMore[] = "More: (Enter) or (Y)es, (N)o, (NS)non-stop? ";

int occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Fixture for the prompt tests: a test queues the caller's keys with type(), calls a terminal
// function, then checks its result, the terminal globals and the text from sent(). The tests count
// on sent() handing over just the output since its last call, so a bare sent() drops earlier
// prompts.
class Prompts : public key_session::KeySession {
protected:
    void SetUp() override {
        KeySession::SetUp();
        page_length(23);
    }
    static void page_length(uint8_t lines) {
        support::set_u8(support::user_record.bytes, support::users::page_length, lines);
    }
    // A page pause with a full page behind it.
    bool pause_after_full_page(const std::string& keys) {
        // 24 is the first count past the page length of 23 that SetUp stores, so page_pause has to
        // ask.
        terminal::line_counter = 24;
        type(keys);
        return terminal::page_pause();
    }
};

TEST_F(Prompts, PagePauseAnswers) {
    struct Case {
        const char* keys;
        bool stop;
        int16_t line_counter;
        const char* type_ahead;
        int prompts;
    };
    // line_counter carries the answer on: 1 starts a fresh page, 1000 marks a stopped listing, and
    // -30000 lies so far below the page length that the listing runs on without asking. "?" and
    // "f" bring the question a second time, whereas "x" ends the listing at once.
    const Case cases[] = {
        {"y\r", false, 1, "", 1},
        {"\r", false, 1, "", 1},
        {"n\r", true, 1000, "", 1},
        {"ns\r", false, -30000, "", 1},
        {"no\r", true, 1000, "", 1},
        // An unknown word stops the listing and stays as the next command.
        {"x\r", true, 1000, "X", 1},
        {"n x\r", true, 1000, "X", 1},
        // " NS" is cut off, but the prompt sets the count back to 1.
        {"y ns\r", false, 1, "", 1},
        {"?\ry\r", false, 1, "", 2},
        {"f\rn\r", true, 1000, "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        // gtest has already run SetUp once and runs TearDown again after the loop, so both have to
        // bear being repeated. Without the fresh start a row would see the type_ahead of the row
        // before.
        SetUp();
        EXPECT_EQ(pause_after_full_page(c.keys), c.stop);
        EXPECT_EQ(terminal::line_counter, c.line_counter);
        EXPECT_EQ(terminal::type_ahead, c.type_ahead);
        EXPECT_EQ(occurrences(sent(), kMore), c.prompts);
        TearDown();
    }
}

TEST_F(Prompts, AfterNoEveryPauseStopsUntilTheNextAnswer) {
    EXPECT_TRUE(pause_after_full_page("n\r"));
    sent();
    EXPECT_TRUE(terminal::page_pause());
    terminal::new_line();
    EXPECT_TRUE(terminal::page_pause());
    EXPECT_EQ(sent().find("More:"), std::string::npos);
    // Taking the next word puts the count back from the stop mark to 1; until then page_pause
    // keeps answering true without asking.
    terminal::next_word();
    EXPECT_EQ(terminal::line_counter, 1);
    EXPECT_FALSE(terminal::page_pause());
}

TEST_F(Prompts, TwentyTurnsAreExcessiveInputErrors) {
    std::string keys;
    // 25 wrong answers are more than the 20 turns, so the loop ends by its own limit and not for
    // want of keys.
    for (int i = 0; i < 25; ++i) keys += "?\r";
    EXPECT_TRUE(pause_after_full_page(keys));
    EXPECT_TRUE(support::run.dump_user);
    std::string out = sent();
    EXPECT_EQ(occurrences(out, kMore), 20);
    EXPECT_EQ(occurrences(out, "Excessive Input Errors!"), 1);
    // The message comes in the 20th turn, before its prompt.
    EXPECT_LT(out.find("Excessive Input Errors!"), out.rfind(kMore));
}

TEST_F(Prompts, PageLengthDecidesWhenToAsk) {
    // Page length 23 from a fresh page: 22 line ends pass, the 23rd asks.
    terminal::line_counter = 1;
    for (int i = 0; i < 22; ++i) {
        terminal::new_line();
        EXPECT_FALSE(terminal::page_pause());
    }
    EXPECT_EQ(sent().find("More:"), std::string::npos);
    terminal::new_line();
    // 1 plus 23 line ends makes 24, the first count above the page length; a count of 23 still
    // passes.
    EXPECT_EQ(terminal::line_counter, 24);
    type("\r");
    EXPECT_FALSE(terminal::page_pause());
    EXPECT_EQ(occurrences(sent(), kMore), 1);

    // With a page length of 5 or 0 even a count of 500 passes without a question, so no key is
    // queued here.
    for (uint8_t length : {uint8_t{5}, uint8_t{0}}) {
        page_length(length);
        terminal::line_counter = 500;
        EXPECT_FALSE(terminal::page_pause());
    }
    page_length(23);
    support::run.second_letter_g = true;
    EXPECT_FALSE(terminal::page_pause());
    EXPECT_EQ(sent().find("More:"), std::string::npos);
}

TEST_F(Prompts, AScreenDrawnWithCursorMovesCountsByTheCursorRow) {
    // The second argument is the row. With cursor_moved set, page_pause replaces the count of 30
    // by row 10, which lies within the 23 lines.
    terminal::local_goto(1, 10);
    terminal::cursor_moved = true;
    terminal::line_counter = 30;
    EXPECT_FALSE(terminal::page_pause());
    EXPECT_EQ(terminal::line_counter, 10);
    EXPECT_EQ(sent().find("More:"), std::string::npos);
}

TEST_F(Prompts, TimeNoteUnlessModeK) {
    EXPECT_FALSE(pause_after_full_page("\r"));
    EXPECT_EQ(sent().find("left"), std::string::npos);

    time_limit(60);
    EXPECT_FALSE(pause_after_full_page("\r"));
    EXPECT_NE(sent().find(std::string("(60 left) ") + kMore), std::string::npos);
}

TEST_F(Prompts, StateIsPutBackAfterThePause) {
    // An answer is read into type_ahead, as the read_answer tests show, so a pause has to save the
    // commands waiting there and restore them afterwards.
    terminal::type_ahead = "R;A";
    terminal::input_word = "W";
    terminal::last_colour = "\x1b[0;32m";
    for (int i = 0; i < 3; ++i) support::count_input_error(100);

    EXPECT_FALSE(pause_after_full_page("y\r"));
    EXPECT_EQ(terminal::type_ahead, "R;A");
    EXPECT_EQ(terminal::input_word, "W");
    EXPECT_EQ(terminal::last_colour, "\x1b[0;32m");
    EXPECT_EQ(support::input_error_count(), 3);
    // The last 8 characters compared below are one carriage return and the 7 characters of the
    // colour sequence.
    std::string out = sent();
    // The prompt is wiped and the listing goes on in its colour.
    EXPECT_EQ(out.substr(out.size() - 8), "\r" + std::string("\x1b[0;32m"));
    EXPECT_NE(out.find(std::string(kMore) + "y\r"), std::string::npos);

    // A line that needs no pause leaves the count of bad answers alone too.
    terminal::line_counter = 2;
    EXPECT_FALSE(terminal::page_pause());
    EXPECT_EQ(support::input_error_count(), 3);
}

TEST_F(Prompts, ReadAnswerCapitalsAndNonStopSuffixes) {
    struct Case {
        const char* keys;
        const char* type_ahead;
        int16_t line_counter;
    };
    // A closing " NS" or ";NS" is cut off and sets the count to -30000. A lone "ns" has no
    // separator before it and stays a command, as does "ns x", where it is not at the end.
    const Case cases[] = {
        {"r;a\r", "R;A", 5},
        {"r ns\r", "R", -30000},
        {"r;ns\r", "R", -30000},
        {"ns x\r", "NS X", 5},
        {"a ns;ns\r", "A NS;NS", 5},  // the first " NS" is not at the end
        {"ns\r", "NS", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        SetUp();
        type(c.keys);
        terminal::read_answer(0);
        EXPECT_EQ(terminal::type_ahead, c.type_ahead);
        // line_counter 5 stands for "unchanged": edit_line sets 1, the line end adds one.
        EXPECT_EQ(terminal::line_counter, c.line_counter == 5 ? 2 : c.line_counter);
        TearDown();
    }
}

TEST_F(Prompts, ReadAnswerWipesThePromptLine) {
    terminal::display("Pick: ");
    sent();
    type("ab\r");
    terminal::read_answer(18);
    // Without graphics the line is blanked: the prompt line ("Pick: ab")
    // and the answer's length once more.
    EXPECT_EQ(sent(), "ab\r" + std::string(8 + 2, ' ') + "\r");
}

TEST_F(Prompts, PausePromptKeepsWhatTheCallerTyped) {
    // Old values in both variables show that the answer replaces them, whereas page_pause puts
    // back what it found.
    terminal::type_ahead = "OLD";
    terminal::input_word = "OLD";
    type("go on\r");
    terminal::pause_prompt();
    EXPECT_EQ(terminal::type_ahead, "GO ON");
    EXPECT_EQ(terminal::input_word, "GO");  // the answer's first word, offered for translation
    EXPECT_EQ(terminal::line_counter, 1);
    std::string out = sent();
    EXPECT_EQ(out.substr(0, 2), "\r\n");
    EXPECT_NE(out.find("Press (Enter) to continue: go on"), std::string::npos);
}

TEST_F(Prompts, CtrlKAtAPauseInADisplayFileLastsOnlyUntilThePromptIsBack) {
    test_support::write_file(scratch_.file("wait.txt"), "one\r\n@WAIT@\r\ntwo\r\nthree\r\n");
    // Ctrl-K arrives while the question from @WAIT@ is open. It is shown as ^K and the question
    // comes again, which the Enter then answers.
    type("\x0b\r");
    ASSERT_TRUE(terminal::show_display_file(scratch_.file("wait.txt")));
    std::string out = sent();
    std::size_t abort = out.find("^K");
    ASSERT_NE(abort, std::string::npos);
    EXPECT_NE(out.find("Press (Enter) to continue:", abort), std::string::npos) << "asked again";
    EXPECT_NE(out.find("two", abort), std::string::npos) << "the file goes on";
    EXPECT_NE(out.find("three", abort), std::string::npos);
}

TEST_F(Prompts, CtrlKDuringADisplayFileStopsIt) {
    std::string lines;
    for (int i = 1; i <= 40; ++i) lines += "line " + std::to_string(i) + "\r\n";
    test_support::write_file(scratch_.file("long.txt"), lines);
    terminal::inject_local_keys("\x0b");
    ASSERT_TRUE(terminal::show_display_file(scratch_.file("long.txt")));
    std::string out = sent();
    EXPECT_NE(out.find("^K"), std::string::npos);
    EXPECT_EQ(out.find("line 40"), std::string::npos);
}

TEST_F(Prompts, PromptIsColouredAndCut) {
    terminal::graphics_on = true;
    type("\r");
    terminal::show_prompt(std::string(90, 'p'), "hint");
    std::string out = sent();
    EXPECT_NE(out.find(std::string(80, 'p') + " "), std::string::npos);
    // The search above would also match the last 80 of 90 letters, so this check is the one that
    // proves the cut.
    EXPECT_EQ(out.find(std::string(81, 'p')), std::string::npos);
    EXPECT_NE(out.find("\x1b[0;1;33m"), std::string::npos);  // yellow
    EXPECT_NE(out.find("\x1b[0;1;32mhint"), std::string::npos);  // green
}

TEST_F(Prompts, ScreenPauseOnlyWhenDue) {
    struct Case {
        char expert;
        int16_t line_counter;
        bool second_letter_g;
        bool asks;
    };
    // The pause is due in expert mode 'N' when the count is neither 1, a fresh screen, nor 1000,
    // the stop mark, and the flag is off. 999 still asks.
    const Case cases[] = {
        {'N', 5, false, true},  {'N', 1, false, false},   {'N', 1000, false, false},
        {'Y', 5, false, false}, {'N', 5, true, false},    {'N', 999, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.expert << " " << c.line_counter << " " << c.second_letter_g);
        SetUp();
        support::set_u8(support::user_record.bytes, support::users::expert_mode,
                          static_cast<uint8_t>(c.expert));
        terminal::line_counter = c.line_counter;
        support::run.second_letter_g = c.second_letter_g;
        if (c.asks) type("\r");
        terminal::screen_pause();
        EXPECT_EQ(sent().find("Press (Enter)") != std::string::npos, c.asks);
        TearDown();
    }
}

}  // namespace
