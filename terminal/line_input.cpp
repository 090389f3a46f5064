// The line editor and the caller's pending command words.
#include "terminal/line_input.h"

#include <array>

#include "serial/serial_port.h"
#include "support/door_data.h"
#include "support/format.h"
#include "terminal/colours.h"
#include "terminal/hooks.h"
#include "terminal/key_codes.h"
#include "terminal/key_input.h"
#include "terminal/local_screen.h"
#include "terminal/output.h"

namespace terminal {

support::Text type_ahead;
support::Text input_word;
int16_t input_word_value = 0;

namespace {

constexpr std::size_t kWordMax = 128;
constexpr int16_t kStaleLines = 3000;
constexpr uint8_t kLastColumn = 80;
constexpr int kTabWidth = 4;

using namespace terminal::keys;

constexpr char kRubOut[] = "\b \b";
// Three CAN, three backspaces, three blanks, three backspaces: the answer to
// a control key, which wipes whatever the caller's terminal made of it.
constexpr char kControlAnswer[] = "\x18\x18\x18\b\b\b   \b\b\b";
// BEL, CAN, backspace, blank, backspace: the buffer is full.
constexpr char kFullAnswer[] = "\x07\x18\b \b";

struct KeyRange {
    uint8_t first;
    uint8_t last;
};

// Keys that may not enter an input line (unless keep_all_keys is set).
constexpr KeyRange kRefusedKeys[] = {
    {0, 7}, {10, 12}, {14, 26}, {30, 30}, {128, 168}, {224, 246}, {251, 255},
};

// One flag for each byte value, built at compile time, so the filter is a single lookup. Both ends
// of a range are refused: 14 to 26 go, while 27 (Escape) stays allowed.
constexpr auto kRefused = [] {
    std::array<bool, 256> table{};
    // The inner counter is an int because a uint8_t would wrap from 255 to 0 and never get past
    // the end of the last range.
    for (KeyRange r : kRefusedKeys)
        for (int k = r.first; k <= r.last; ++k) table[static_cast<std::size_t>(k)] = true;
    return table;
}();

struct LineInputState {
    support::Text saved_prompt;  // current_line when the edit began
};
LineInputState state;

// The state of one edit. The buffer is the caller's own text, changed in place; key is what ends
// the loop in edit_line, and store_char may turn it into Enter.
struct Edit {
    support::Text& buffer;
    std::size_t max_len;
    bool echo;
    bool auto_enter;
    uint8_t key = 0;
};

// The buffer must not be empty; edit_key checks that before each call.
void rub_out_last(Edit& e) {
    e.buffer.pop_back();
    display_raw(kRubOut);
}

void store_char(Edit& e, uint8_t c) {
    c = filter_input_char(c);
    if (c == 0) return;
    if (e.buffer.size() >= e.max_len) {
        display_raw(kFullAnswer);
        return;
    }
    if (cursor_column() == kLastColumn) new_line();
    e.buffer.push_back(static_cast<char>(c));
    output_char(e.echo ? static_cast<char>(c) : '.');
    // Overwriting the key makes the loop in edit_line end just as if the caller had pressed Enter.
    if (e.auto_enter && e.buffer.size() >= e.max_len) e.key = kEnter;
}

// Acts on one key; false when the edit must end at once (the caller is let go).
bool edit_key(Edit& e) {
    switch (e.key) {
        case kEnter:
        case kNoKey:
            break;
        case kEscape:
            // Escape becomes a character only when the setting and auto_enter are both on;
            // otherwise it wipes the whole input.
            if (support::pcb_dat.escape_in_input && e.auto_enter) {
                store_char(e, e.key);
            } else {
                while (!e.buffer.empty()) rub_out_last(e);
            }
            break;
        case kTab:
            // Stores at least one blank, then goes on to the next multiple of four or to max_len:
            // 5 characters grow to 8, and 4 also grow to 8. In a full buffer the one attempt only
            // gives the full answer.
            do {
                store_char(e, ' ');
            } while (e.buffer.size() % kTabWidth != 0 && e.buffer.size() < e.max_len);
            break;
        case kBackspace:
        case kDelete:
            if (!e.buffer.empty()) rub_out_last(e);
            break;
        case kCtrlK:
            abort_output();
            break;
        case kLetGo:
            terminal_hooks().check_carrier();
            e.buffer.assign(1, static_cast<char>(kLetGo));
            return false;
        default:
            if (e.key >= 32)
                store_char(e, e.key);
            else
                display_raw(kControlAnswer);
            break;
    }
    return true;
}

}  // namespace

void set_type_ahead(std::string_view words) { type_ahead = words; }

void clear_type_ahead() { type_ahead.clear(); }

void clear_input_word() { input_word.clear(); }

void line_input_start() {
    type_ahead.clear();
    input_word.clear();
    input_word_value = 0;
    state = LineInputState{};
}

void edit_line(support::Text& buffer, uint16_t max_len, bool echo, bool auto_enter) {
    // Only the text limit is enforced here. A buffer that comes in longer than max_len keeps its
    // characters, and store_char takes no more until enough are rubbed out.
    if (buffer.size() > support::kTextMax) buffer.resize(support::kTextMax);
    Edit e{buffer, std::min<std::size_t>(max_len, support::kTextMax), echo, auto_enter};

    // Must come before the first reprompt, which shows this saved copy.
    state.saved_prompt = current_line;
    clear_cursor_moved();
    if (line_counter > kStaleLines) reprompt();
    line_counter = 1;
    send_default_colour();
    output_raw(buffer);
    // Node-chat requests belong to the sysop console extras: none to poll.

    do {
        terminal_hooks().time_warning();
        if (output_aborted()) {
            reprompt();
            send_default_colour();
            output_raw(buffer);
        }
        e.key = get_enter_key();
        send_default_colour();
        // On a let-go the buffer holds only the 227 mark, so current_line is not rebuilt from it.
        if (!edit_key(e)) return;
    } while (e.key != kEnter && !support::run.dump_user);

    current_line = support::cut(state.saved_prompt + buffer);
    clear_cursor_moved();
}

void input_line(support::Text& buffer, uint16_t max_len) {
    buffer.clear();
    edit_line(buffer, max_len, true, false);
}

// With keep_all_keys set the key comes back unchanged, but a key of 0 still reads as refused in
// store_char.
uint8_t filter_input_char(uint8_t key) {
    if (support::pcb_dat.keep_all_keys) return key;
    return kRefused[key] ? uint8_t{0} : key;
}

// Trims text at both ends, then cuts at the first delimiter: " look;now 3 " gives "look" and
// leaves "now 3". Runs of blanks count as one, since the next call trims them, but "a,,b" yields
// an empty word between "a" and "b".
support::Text split_word(support::Text& text) {
    auto blank = [](char c) { return static_cast<uint8_t>(c) <= ' '; };
    std::size_t first = 0;
    while (first < text.size() && blank(text[first])) ++first;
    std::size_t end = text.size();
    while (end > first && blank(text[end - 1])) --end;
    text = text.substr(first, end - first);

    std::size_t stop = 0;
    while (stop < text.size() && !blank(text[stop]) && text[stop] != ';' && text[stop] != ',')
        ++stop;
    // Only the returned word is limited; the erase below uses the full length, so the characters
    // of a word beyond 128 are dropped and do not turn up as the next word.
    support::Text word = text.substr(0, std::min(stop, kWordMax));
    text.erase(0, std::min(stop + 1, text.size()));
    return word;
}

void next_word() {
    if (listing_stopped()) line_counter = 1;
    input_word.clear();
    input_word = split_word(type_ahead);
    input_word_value = support::digits_value_int(input_word);
}

// The original delimiter is not restored: "quit" taken from "quit;now" goes back as "quit now".
// input_word keeps its value, so a second call would add the word twice. With nothing else
// pending, the trim removes the blank just added.
void push_back_word() {
    if (!input_word.empty()) type_ahead = support::cut(input_word + " " + type_ahead);
    support::trim_right(type_ahead);
}

// Shows the prompt only; edit_line sends the buffer after it. Keys still queued from the sysop are
// discarded.
void reprompt() {
    local_key_queue.clear();
    output_char('\r');
    output_raw(state.saved_prompt);
    line_counter = 1;
}

// Shows nothing itself; it only leaves the mark in line_counter.
void request_reprompt() {
    line_counter = kAbortedCount;
    local_key_queue.clear();
}

}  // namespace terminal
