// The one-liner wall: showing it, the offer and the editor, the colour codes,
// and the store that other nodes share.
#include "app/oneliners.h"

#include <array>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "app/door_exit.h"
#include "app/settings.h"
#include "lifecycle/shutdown.h"
#include "lifecycle/startup.h"
#include "terminal/display_file.h"
#include "terminal/key_codes.h"
#include "terminal/key_input.h"
#include "terminal/macros.h"
#include "terminal/output.h"

namespace app {

namespace {

using namespace terminal::keys;
constexpr const char kQuote[] = "@X08\"";

// Names of the macro table that would act on a later caller's screen or show
// what is not the writer's: all but the colour codes and $DISP-, which the
// engine leaves alone.
const std::vector<std::string_view>& acting_macros() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        std::span<const std::string_view> all = terminal::macro_names();
        for (std::size_t n = 0; n < all.size(); ++n)
            if (terminal::macro_effect(n) == terminal::MacroEffect::acts) out.push_back(all[n]);
        return out;
    }();
    return names;
}

// Colour macros ($RED$ .. $DEFAULT$): they stay and act, and like the @X codes
// they vanish from the text for a caller without graphics.
const std::vector<std::string_view>& colour_macros() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        std::span<const std::string_view> all = terminal::macro_names();
        for (std::size_t n = 0; n < all.size(); ++n)
            if (terminal::macro_effect(n) == terminal::MacroEffect::colour && all[n] != "@X")
                out.push_back(all[n]);
        return out;
    }();
    return names;
}

// The stored forms of |01 to |15.
constexpr std::array<std::string_view, 15> kStoredColours{{
    "@X01", "@X02", "@X03", "@X04", "@X05", "@X06", "@X07", "@X08", "@X09", "@X0A", "@X0B",
    "@X0C", "@X0D", "@X0E", "@X0F",
}};

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// The length of the colour code at i (an @X code or a colour macro), 0 if none.
std::size_t colour_code_at(std::string_view s, std::size_t i) {
    if (s.substr(i, 2) == "@X" && i + 3 < s.size() && is_hex_digit(s[i + 2]) &&
        is_hex_digit(s[i + 3]))
        return 4;
    for (std::string_view m : colour_macros())
        if (s.substr(i, m.size()) == m) return m.size();
    return 0;
}

// Whether the text disappears once its colour codes are taken out, again and
// again as codes that the removal brings together form.
bool vanishes(std::string_view s) {
    std::string now(s);
    for (;;) {
        std::string next;
        for (std::size_t i = 0; i < now.size();) {
            std::size_t n = colour_code_at(now, i);
            if (n == 0) next.push_back(now[i]);
            i += n == 0 ? 1 : n;
        }
        if (next.empty() || next == now) return next.empty();
        now = std::move(next);
    }
}

// Whether the name can be read from position `from` on, its characters at
// increasing positions and anything between two of them vanishing.
bool name_reads_from(std::string_view text, std::string_view name, std::size_t from) {
    if (text[from] != name[0]) return false;
    if (name.size() == 1) return true;
    for (std::size_t next = from + 1; next < text.size(); ++next)
        if (text[next] == name[1] && (next == from + 1 || vanishes(text.substr(from + 1, next - from - 1))) &&
            name_reads_from(text, name.substr(1), next))
            return true;
    return false;
}

// The first position at which an acting macro can be read, or npos.
std::size_t first_acting_macro(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i)
        for (std::string_view name : acting_macros())
            if (name_reads_from(text, name, i)) return i;
    return std::string_view::npos;
}

support::Text upper(uint8_t key) {
    char c = static_cast<char>(key);
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return support::Text(1, c);
}

// The next key, a LF alone counting as Enter (get_enter_key); a caller who
// must be let go leaves at once. A ^K that aborted the output shown before
// the question is taken as one ignored key: get_key answers 11 at once for
// as long as the abort stands, so without ending it here the question would
// spin for ever on 11, and neither the caller's keys, a hang-up nor the
// keyboard time-out would ever be seen.
//
// Such an abort also stands after a chat or a shell, whose lines have pushed
// the question (`shown`, then the text typed so far) off the caller's
// screen: it is drawn again, as the line editor draws its prompt again, so
// that the caller sees what is still awaited.
uint8_t next_key(std::string_view shown = {}, std::string_view typed = {}) {
    uint8_t key = terminal::get_enter_key();
    if (support::run.dump_user) door_exit();
    if (key == kCtrlK && terminal::output_aborted()) {
        terminal::set_line_counter(1);
        if (!shown.empty()) {
            terminal::output_char('\r');
            terminal::display(shown);
            terminal::display_raw(typed);
        }
    }
    return key;
}

// Shows the question and reads keys until one of the answers; Enter gives
// the default. The answer is echoed and returned upper-cased.
char answer(std::string_view question, char yes_or_no_default) {
    terminal::display(question);
    for (;;) {
        uint8_t key = next_key(question);
        char c = key == kEnter ? yes_or_no_default : upper(key)[0];
        if (c == 'Y' || c == 'N') {
            terminal::display_raw_line(support::Text(1, c));
            return c;
        }
    }
}

void show_title() {
    terminal::display_line("@CLS@@CLS@@X07 @X7F" + support::Text(78, '\xDF') + "@X07");
    terminal::display_line("@X07 @X70" + support::Text(22, ' ') + "O   N   E   L   i   N   E   R   S" +
                           support::Text(23, ' ') + "@X07");
    terminal::display_line("@X07 @X78" + support::Text(78, '\xDC') + "@X07");
    terminal::new_line();
}

void show_lines(const std::vector<support::Text>& wall) {
    const std::size_t shown = page_lines > 6 ? static_cast<std::size_t>(page_lines - 6) : 0;
    for (std::size_t k = shown; k >= 1; --k) {
        if (settings.oneliner_quotes) terminal::display(kQuote);
        const uint8_t count = settings.oneliner_colour_count;
        terminal::display(count == 0 ? support::Text()
                                     : settings.oneliner_colours[static_cast<std::size_t>(
                                           std::rand() % count)]);
        terminal::display(wall[k - 1]);
        terminal::display_line(kQuote);
    }
}

void show_legend() {
    terminal::new_line();
    terminal::display_line(std::string("@X0F        Write an oneliner @X08") + '\xED' + " @X7F" + '\xDD' +
                           "@X70ENTER@X78" + '\xDE' + "@X0F to abort @X08" + '\xED' +
                           "@X0F Use these codes for color@X07:");
    terminal::new_line();
    terminal::display_line("             @X01|01 Blue  @X04|04 Red     @X07|07 Grey  @X0A|10 GREEN @X0D|13 MAGENTA");
    terminal::display_line("             @X02|02 Green @X05|05 Magenta @X08|08 Black @X0B|11 CYAN  @X0E|14 YELLOW");
    terminal::display_line("             @X03|03 Cyan  @X06|06 Brown   @X09|09 BLUE  @X0C|12 RED   @X0F|15 WHITE");
    terminal::new_line();
}

// The keys after an Escape, to be taken as typed. A cursor or function key
// arrives as Escape and a sequence ("[" with parameters and a final byte, or
// "O" and a letter); its printable bytes are no text the caller typed, so
// the sequence is passed over. A key that cannot belong to such a sequence
// ends it and is taken as typed, and so is an "O" that no letter of a key
// followed.
support::Text keys_after_escape() {
    uint8_t key = next_key();
    if (key == '[') {
        do key = next_key();
        while (terminal::keys::is_sequence_middle(key));
        if (terminal::keys::is_sequence_final(key)) return {};
    } else if (key == 'O') {
        key = next_key();
        if ((key >= 'A' && key <= 'D') || key == 'F' || key == 'H' || (key >= 'P' && key <= 'S')) return {};
        return support::Text("O") + static_cast<char>(key);
    }
    return support::Text(1, static_cast<char>(key));
}

// The editor: up to 74 characters of codes 32 to 254, Backspace, Enter.
// DEL erases as Backspace does: it is what many terminals send for that key.
support::Text edit_oneliner() {
    const std::string prompt = std::string("@X08") + '\xC4' + "@X07" + '\xAF' + "@X0F> ";
    terminal::display(prompt);
    support::Text typed;
    support::Text pending;  // keys that followed an Escape
    for (;;) {
        uint8_t key = 0;
        if (pending.empty()) {
            key = next_key(prompt, typed);
        } else {
            key = static_cast<uint8_t>(pending.front());
            pending.erase(0, 1);
        }
        if (key == kEscape) {
            pending = keys_after_escape() + pending;
            continue;
        }
        if (key == kEnter) return typed;
        if (key == kBackspace || key == kDelete) {
            if (typed.empty()) continue;
            typed.pop_back();
            terminal::display_raw("\b \b");
        } else if (key >= 32 && key <= 254 && typed.size() < kOnelinerTypedMax) {
            typed.push_back(static_cast<char>(key));
            terminal::display_raw(support::Text(1, static_cast<char>(key)));
        }
    }
}

}  // namespace

std::vector<support::Text> oneliner_wall(const std::vector<support::Text>& lines) {
    std::vector<support::Text> wall(kOnelinerLines);
    // Line 1 of the file is element 50, so the newest is element 1.
    for (std::size_t i = 0; i < kOnelinerLines && i < lines.size(); ++i)
        wall[kOnelinerLines - 1 - i] = support::cut(lines[i], kOnelinerLineMax);
    return wall;
}

TranslatedOneliner translate_oneliner(std::string_view typed) {
    TranslatedOneliner out;
    for (std::size_t i = 0; i < typed.size(); ++i) {
        if (typed[i] != '|') {
            out.text.push_back(typed[i]);
            continue;
        }
        if (i + 2 < typed.size() && typed[i + 1] >= '0' && typed[i + 1] <= '9' && typed[i + 2] >= '0' &&
            typed[i + 2] <= '9') {
            int value = (typed[i + 1] - '0') * 10 + (typed[i + 2] - '0');
            if (value >= 1 && value <= 15) {
                out.text += kStoredColours[static_cast<std::size_t>(value - 1)];
                ++out.codes;
                i += 2;
            }
        }
        // A '|' that begins no code is dropped.
    }
    return out;
}

support::Text defuse_macros(std::string_view text, std::string_view following) {
    support::Text out(text);
    // Each blank ends every reading from that position; the bound only guards
    // against a text the reasoning above missed. A reading that starts in the
    // following text is not ours to break, and none can start before it.
    for (int round = 0; round < 256; ++round) {
        std::size_t at = first_acting_macro(out + support::Text(following));
        if (at == std::string_view::npos || at >= out.size()) break;
        out.insert(at + 1, 1, ' ');
    }
    return out;
}

std::string oneliners_with(const support::Text& line, const std::vector<support::Text>& old_lines) {
    std::vector<support::Text> wall = oneliner_wall(old_lines);
    std::vector<support::Text> lines;
    for (std::size_t e = kOnelinerLines - 1; e >= 1; --e) lines.push_back(wall[e - 1]);
    lines.push_back(support::cut(line));
    return terminal::join_display_lines(lines);
}

void show_oneliner_wall() {
    show_title();
    show_lines(oneliner_wall(
        terminal::read_display_lines_or_fail(kOnelinersFile, kOnelinerLineMax, kOnelinerLines)));

    terminal::new_line();
    if (answer("@X08Add @X07an @X0Foneliner@X07? @X08[@X0FN@X08/@X07y@X08]@X0F ", 'N') == 'N') return;

    show_legend();
    support::Text stored;
    for (;;) {
        support::Text typed = edit_oneliner();
        if (typed.empty()) {
            terminal::display_line("@X0CABORTED@X04!");
            terminal::new_line();
            return;
        }
        TranslatedOneliner translated = translate_oneliner(typed);
        stored = defuse_macros(translated.text);
        if (translated.codes == 0) break;
        terminal::new_line();
        terminal::display_line(stored);
        if (answer("@X07Is this what you want? @X08[@X0FY@X08/@X07n@X08]@X0F ", 'Y') == 'Y') break;
    }
    // Under the lock the wall is read again, so that lines other nodes added
    // since it was shown stay.
    terminal::update_shared_display_file(
        kOnelinersFile, kOnelinerLineMax, kOnelinerLines,
        [&](const std::vector<support::Text>& now) { return oneliners_with(stored, now); });
    terminal::new_line();
}

}  // namespace app
