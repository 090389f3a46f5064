// Prompts and page pauses.
#include "terminal/prompts.h"

#include "support/door_data.h"
#include "support/failure.h"
#include "support/format.h"
#include "terminal/colours.h"
#include "terminal/hooks.h"
#include "terminal/line_input.h"
#include "terminal/local_screen.h"
#include "terminal/output.h"

namespace terminal {

namespace {

constexpr std::size_t kPromptMax = 80;
constexpr uint16_t kAnswerMax = 255;
constexpr int kPromptFrameWidth = 12;
constexpr std::size_t kSavedWordMax = 128;
constexpr std::size_t kSavedColourMax = 12;

constexpr int16_t kSmallestPagedLength = 6;
constexpr int16_t kCursorCountedMax = 99;
constexpr int16_t kInputErrorLimit = 20;

constexpr char kPauseText[] = "Press (Enter) to continue:";
constexpr char kMoreText[] = "More:";
constexpr char kMoreHint[] = "(Enter) or (Y)es, (N)o, (NS)non-stop? ";
constexpr char kNonStopSuffix[] = " NS";
constexpr char kNonStopSuffixAlt[] = ";NS";
constexpr char kNoAnswer[] = "NO";

// The answer translation, help topics and file flagging belong to the sysop
// console extras; without them the answer stays as typed, "?" shows nothing
// and "F" asks again.
void translate_answer(std::string_view /*name*/) {
    next_word();
    push_back_word();
}
void show_help_topic(std::string_view /*name*/) {}
void file_flag_prompt() {}

bool user_is_expert() {
    return support::get_u8(support::user_record.bytes, support::users::expert_mode) == 'Y';
}

int16_t page_length() {
    return support::get_u8(support::user_record.bytes, support::users::page_length);
}

// The caller's minutes left (and used), before a prompt.
void show_time_status(bool with_used) {
    display(with_used
                          ? "$YELLOW$($GREEN$@TIMEUSED@ used, $RED$@TIMELEFT@ left$YELLOW$) "
                          : "$YELLOW$($RED$@TIMELEFT@ left$YELLOW$) ");
}

// The turns of the "More:" prompt; true means stop. keep_type_ahead tells
// that the caller's present type_ahead wins over the remembered one.
bool more_prompt_turns(bool& keep_type_ahead) {
    for (;;) {
        support::count_input_error(kInputErrorLimit);
        line_counter = 1;
        if (support::run.mode_letter != 'K') show_time_status(false);
        show_prompt(kMoreText, kMoreHint);
        line_counter = 1;
        next_word();

        if (input_word.empty() || input_word[0] == 'Y') return false;

        support::Text answer = input_word;
        char first = answer[0];
        if (first != 'N' && first != 'F' && first != '?') {
            // Anything else is the caller's next command, and stops the listing.
            push_back_word();
            answer = kNoAnswer;
        }
        if (answer[0] == 'N' || support::run.dump_user) {
            if (answer.size() > 1 && answer[1] == 'S') {
                line_counter = kNonStopCount;
                return false;
            }
            line_counter = kStoppedCount;
            keep_type_ahead = !type_ahead.empty();
            return true;
        }
        if (answer == "?") show_help_topic("KELMORE");
        if (answer[0] == 'F') file_flag_prompt();
    }
}

}  // namespace

void show_prompt(std::string_view text, std::string_view hint) {
    support::Text prompt = support::cut(text, kPromptMax);
    support::Text help = support::cut(hint, kPromptMax);
    display("$YELLOW$" + prompt + " $GREEN$" + help);
    read_answer(static_cast<int>(prompt.size() + help.size()) + kPromptFrameWidth);
    translate_answer("KELXMORE");
    line_counter = 1;
}

void read_answer(int width) {
    type_ahead.clear();
    input_line(type_ahead, kAnswerMax);
    for (char& c : type_ahead)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');

    if (width > 0)
        erase_line(static_cast<int>(type_ahead.size()));
    else
        new_line();

    std::size_t at = type_ahead.find(kNonStopSuffix);
    if (at == support::Text::npos) at = type_ahead.find(kNonStopSuffixAlt);
    if (at != support::Text::npos && at + 3 == type_ahead.size()) {
        type_ahead.erase(at);
        line_counter = kNonStopCount;
    }
}

void pause_prompt() {
    new_line();
    input_word.clear();
    type_ahead.clear();
    show_prompt(kPauseText, "");
}

void screen_pause() {
    if (!user_is_expert() && line_counter >= 2 && line_counter < kStoppedCount &&
        !support::run.second_letter_g)
        pause_prompt();
}

bool page_pause() {
    const support::Text saved_type_ahead = type_ahead;
    const support::Text saved_word = support::cut(input_word, kSavedWordMax);
    const support::Text saved_colour = support::cut(last_colour, kSavedColourMax);
    const int16_t saved_errors = support::input_error_count();
    support::count_input_error(0);
    terminal_hooks().check_time_limit();

    // The count of bad answers belongs to the caller's other prompts: a line
    // of a listing that needs no pause leaves it as it was.
    if (support::run.dump_user || listing_stopped() || output_aborted()) {
        support::set_input_error_count(saved_errors);
        return true;
    }

    int16_t row = cursor_row();
    if (cursor_moved && row > 1 && row < caller_rows && line_counter >= 2 &&
        line_counter <= kCursorCountedMax)
        line_counter = row;

    if (support::run.second_letter_g || page_length() >= line_counter ||
        page_length() < kSmallestPagedLength) {
        support::set_input_error_count(saved_errors);
        return false;
    }

    bool keep_type_ahead = false;
    bool stop = more_prompt_turns(keep_type_ahead);

    if (!keep_type_ahead) type_ahead = saved_type_ahead;
    input_word = saved_word;
    last_colour = saved_colour;
    support::set_input_error_count(saved_errors);
    output_raw(last_colour);
    clear_cursor_moved();
    return stop;
}

}  // namespace terminal
