// The sysop's keyboard, decoded into PC BIOS key codes.
#include "terminal/local_keyboard.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <deque>
#include <vector>

#include <curses.h>

#include "platform/clock.h"
#include "terminal/cp437.h"
#include "terminal/key_codes.h"
#include "terminal/local_screen.h"
#include "terminal/screen_draw.h"

namespace terminal {

namespace {

constexpr uint32_t kEsc = 27;
constexpr uint8_t kNoKey = 255;

struct ScanKey {
    int curses_key;
    uint8_t scan_code;
};

// Terminal key codes to PC scan codes. Shifted, control and Alt function
// keys come from the terminal as F13..F24, F25..F36 and F49..F60.
constexpr auto kScanKeys = [] {
    std::array<ScanKey, 60> table{};
    std::size_t n = 0;
    for (int i = 0; i < 10; ++i) table[n++] = {KEY_F(1 + i), static_cast<uint8_t>(59 + i)};
    for (int i = 0; i < 10; ++i) table[n++] = {KEY_F(13 + i), static_cast<uint8_t>(84 + i)};
    for (int i = 0; i < 10; ++i) table[n++] = {KEY_F(25 + i), static_cast<uint8_t>(94 + i)};
    for (int i = 0; i < 10; ++i) table[n++] = {KEY_F(49 + i), static_cast<uint8_t>(104 + i)};
    table[n++] = {KEY_F(11), 133};
    table[n++] = {KEY_F(12), 134};
    table[n++] = {KEY_F(23), 135};
    table[n++] = {KEY_F(24), 136};
    table[n++] = {KEY_HOME, 71};
    table[n++] = {KEY_UP, 72};
    table[n++] = {KEY_PPAGE, 73};
    table[n++] = {KEY_LEFT, 75};
    table[n++] = {KEY_B2, 76};
    table[n++] = {KEY_RIGHT, 77};
    table[n++] = {KEY_END, 79};
    table[n++] = {KEY_DOWN, 80};
    table[n++] = {KEY_NPAGE, 81};
    table[n++] = {KEY_IC, 82};
    table[n++] = {KEY_DC, 83};
    table[n++] = {KEY_A1, 71};
    table[n++] = {KEY_A3, 73};
    table[n++] = {KEY_C1, 79};
    table[n++] = {KEY_C3, 81};
    table[n++] = {KEY_BTAB, 15};
    if (n != table.size()) throw "key table size";
    return table;
}();

// Alt with a letter: the scan code of the letter's key.
constexpr std::array<uint8_t, 26> kAltLetterScan = {
    30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,  // a..m
    49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44,  // n..z
};

// Alt with a digit 1..9, 0.
constexpr uint8_t kAltDigitOneScan = 120;
constexpr uint8_t kAltDigitZeroScan = 129;
// Alt with F1..F10.
constexpr uint8_t kAltF1Scan = 104;
// Ctrl-@ (the NUL key) is an extended key on the PC.
constexpr uint8_t kNulKeyScan = 3;

// While output runs (the picture changed since the keyboard was last read),
// the keyboard is read at most this often: each read is a system call, and
// every output text asks whether a key waits.
constexpr auto kReadIntervalDuringOutput = std::chrono::milliseconds(2);
// The clock is read for that at every few asks only (clock_read_due): at
// full speed the asks come microseconds apart.
constexpr uint8_t kAsksPerClockLook = 32;

struct Keyboard {
    std::deque<uint8_t> waiting;
    uint32_t read_at_generation = 0;
    std::chrono::steady_clock::time_point read_at{};
    uint8_t asks_since_look = 0;  // asks during output since the clock was read
};

Keyboard keyboard;

int scan_code_for(uint32_t curses_key) {
    auto found = std::find_if(kScanKeys.begin(), kScanKeys.end(), [&](const ScanKey& entry) {
        return entry.curses_key == static_cast<int>(curses_key);
    });
    return found == kScanKeys.end() ? -1 : found->scan_code;
}

void add_extended(support::Text& out, uint8_t scan) {
    out += '\0';
    out += static_cast<char>(scan);
}

// Where a control sequence (Escape, "[", parameters and intermediates, a
// final byte) that starts at `at` ends among the events, 0 when there is
// none: the terminal sent a key its description does not name (Ctrl-Left
// under TERM=screen, say), which is no key for the door. Its bytes come in
// one write, so they are read in one go; one cut short is left as it is.
std::size_t unnamed_sequence_end(std::span<const KeyEvent> events, std::size_t at) {
    auto plain = [&](std::size_t i, auto is_kind) {
        return i < events.size() && !events[i].is_key_code && is_kind(events[i].value);
    };
    if (!plain(at + 1, [](uint32_t c) { return c == '['; })) return 0;
    std::size_t i = at + 2;
    while (plain(i, keys::is_sequence_middle)) ++i;
    return plain(i, keys::is_sequence_final) ? i + 1 : 0;
}

// The scan code of Alt with this character, -1 when it has none.
int alt_scan_for(uint32_t value) {
    if (value >= 'a' && value <= 'z') return kAltLetterScan[value - 'a'];
    if (value >= 'A' && value <= 'Z') return kAltLetterScan[value - 'A'];
    if (value >= '1' && value <= '9') return static_cast<int>(kAltDigitOneScan + (value - '1'));
    if (value == '0') return kAltDigitZeroScan;
    return -1;
}

void add_key_code(support::Text& out, uint32_t key) {
    if (key == KEY_BACKSPACE) {
        out += '\b';
    } else if (key == KEY_ENTER) {
        out += '\r';
    } else {
        int scan = scan_code_for(key);
        if (scan >= 0) add_extended(out, static_cast<uint8_t>(scan));
    }
}

void add_character(support::Text& out, uint32_t value) {
    if (value == 0) {
        add_extended(out, kNulKeyScan);
        return;
    }
    int byte = cp437_from_unicode(static_cast<char32_t>(value));
    // Characters code page 437 cannot show are not keys for the door.
    if (byte >= 0) out += static_cast<char>(byte);
}

// Take in everything the terminal has now.
void pump() {
    if (screen_terminal_active()) {
        keyboard.read_at_generation = screen_generation_kept();
        keyboard.read_at = std::chrono::steady_clock::now();
    }
    std::vector<KeyEvent> events;
    KeyEvent event{};
    while (screen_next_key_event(event)) events.push_back(event);
    if (events.empty()) return;
    support::Text keys = decode_key_events(events);
    keyboard.waiting.insert(keyboard.waiting.end(), keys.begin(), keys.end());
}

}  // namespace

void local_keyboard_start() { keyboard = Keyboard{}; }

support::Text decode_key_events(std::span<const KeyEvent> events) {
    support::Text out;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const KeyEvent& event = events[i];
        if (event.is_key_code) {
            add_key_code(out, event.value);
            continue;
        }
        if (event.value == kEsc && i + 1 < events.size()) {
            if (std::size_t end = unnamed_sequence_end(events, i); end != 0) {
                i = end - 1;
                continue;
            }
            const KeyEvent& next = events[i + 1];
            int alt = next.is_key_code ? -1 : alt_scan_for(next.value);
            if (alt >= 0) {
                add_extended(out, static_cast<uint8_t>(alt));
                ++i;
                continue;
            }
            int scan = next.is_key_code ? scan_code_for(next.value) : -1;
            if (scan >= 59 && scan <= 68) {  // ESC before F1..F10: Alt with it
                add_extended(out, static_cast<uint8_t>(kAltF1Scan + (scan - 59)));
                ++i;
                continue;
            }
        }
        add_character(out, event.value);
    }
    return out;
}

// Whether the keyboard of a drawn screen is to be read now: always while the
// door waits (the picture stands still), during output only every few
// milliseconds.
bool keyboard_read_due() {
    if (!screen_may_have_changed(keyboard.read_at_generation)) return true;
    if (!platform::clock_read_due(keyboard.asks_since_look, kAsksPerClockLook)) return false;
    return std::chrono::steady_clock::now() - keyboard.read_at >= kReadIntervalDuringOutput;
}

bool local_keys_possible() { return screen_terminal_active() || !keyboard.waiting.empty(); }

bool local_key_waiting() {
    // Headless: no terminal to read or draw on, only keys put in by hand.
    if (!screen_terminal_active()) return !keyboard.waiting.empty();
    // No drawing here: the text that follows an ask goes to the screen
    // through console_write, which draws when due, and every wait draws.
    if (keyboard_read_due()) pump();
    return !keyboard.waiting.empty();
}

namespace {

// Where the first ^K (with extended_too, the first extended key or ^K)
// stands among the waiting keys; their count when there is none.
std::size_t find_waiting_key(bool extended_too) {
    const std::deque<uint8_t>& waiting = keyboard.waiting;
    std::size_t at = 0;
    while (at < waiting.size()) {
        if (waiting[at] == keys::kExtendedPrefix) {
            if (extended_too && at + 1 < waiting.size()) return at;
            at += 2;
        } else if (waiting[at] == keys::kCtrlK) {
            return at;
        } else {
            ++at;
        }
    }
    return waiting.size();
}

}  // namespace

bool take_sysop_abort_key() {
    if (!local_key_waiting()) return false;
    std::deque<uint8_t>& waiting = keyboard.waiting;
    const std::size_t at = find_waiting_key(false);
    if (at >= waiting.size()) return false;
    std::deque<uint8_t> kept;
    for (std::size_t i = 0; i < at; ++i) {
        if (waiting[i] != keys::kExtendedPrefix) continue;
        kept.push_back(waiting[i]);
        if (i + 1 < at) kept.push_back(waiting[++i]);
    }
    kept.insert(kept.end(), waiting.begin() + static_cast<std::ptrdiff_t>(at + 1), waiting.end());
    waiting = std::move(kept);
    return true;
}

bool extended_key_waiting(std::span<const uint8_t> scan_codes) {
    if (!local_key_waiting()) return false;
    const std::deque<uint8_t>& waiting = keyboard.waiting;
    for (std::size_t at = 0; at < waiting.size(); ++at) {
        if (waiting[at] != keys::kExtendedPrefix || at + 1 >= waiting.size()) continue;
        ++at;
        for (uint8_t code : scan_codes)
            if (waiting[at] == code) return true;
    }
    return false;
}

support::Text take_key_ahead_of_typed() {
    if (!local_key_waiting()) return {};
    std::deque<uint8_t>& waiting = keyboard.waiting;
    const std::size_t at = find_waiting_key(true);
    if (at >= waiting.size()) return {};
    // A ^K drops the typed keys before it, as it always does.
    if (waiting[at] == keys::kCtrlK) {
        take_sysop_abort_key();
        return support::Text(1, static_cast<char>(keys::kCtrlK));
    }
    const auto first = waiting.begin() + static_cast<std::ptrdiff_t>(at);
    support::Text key(first, first + 2);
    waiting.erase(first, first + 2);
    return key;
}

uint8_t local_read_key() {
    pump();
    while (keyboard.waiting.empty()) {
        int fd = screen_tty_fd();
        if (fd < 0 || !screen_terminal_active()) return kNoKey;
        screen_flush();
        pollfd watch{fd, POLLIN, 0};
        int ready = poll(&watch, 1, -1);
        if (ready < 0 && errno != EINTR) return kNoKey;
        if (ready > 0 && (watch.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            // The sysop's terminal went away; go on without it.
            screen_end();
            return kNoKey;
        }
        pump();
    }
    uint8_t key = keyboard.waiting.front();
    keyboard.waiting.pop_front();
    return key;
}

int local_keyboard_fd() {
    int fd = screen_tty_fd();
    if (fd < 0) return -1;
    // A terminal that hung up would wake every poll() at once, for ever.
    pollfd watch{fd, POLLIN, 0};
    if (poll(&watch, 1, 0) > 0 && (watch.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        screen_end();
        return -1;
    }
    return fd;
}

void inject_local_keys(std::string_view keys) {
    keyboard.waiting.insert(keyboard.waiting.end(), keys.begin(), keys.end());
}

}  // namespace terminal
