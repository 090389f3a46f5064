// The local screen's ANSI interpreter.
#include "terminal/ansi_interpreter.h"

#include <algorithm>
#include <array>

#include "terminal/local_screen.h"

namespace terminal {

namespace {

constexpr char kEsc = '\x1b';
constexpr int kMaxParameters = 10;
constexpr uint8_t kParameterMax = 255;
// The number being read stops growing here; anything above 255 counts as 255
// anyway, and a saturated number cannot wrap round to a small one.
constexpr uint32_t kNumberMax = 0xFFFF;

// ANSI colour order to PC colour order.
constexpr std::array<uint8_t, 8> kAnsiToPc = {0, 4, 2, 6, 1, 5, 3, 7};

struct AnsiState {
    bool in_sequence = false;
    bool skip_next = false;  // the character after ESC is still to be skipped
    std::array<uint8_t, kMaxParameters + 1> parameter{};  // 1-based
    int count = 0;
    uint32_t number = 0;
    bool digit_seen = false;
    uint8_t foreground = 7;
    uint8_t background = 0;
    uint8_t saved_x = 0;
    uint8_t saved_y = 0;
    bool monochrome = false;
};

AnsiState ansi;
// Set while only the colours of a text are worked out: the text and every
// other command are passed over.
bool colours_only = false;

void begin_sequence() {
    ansi.parameter.fill(1);
    ansi.count = 0;
    ansi.number = 0;
    ansi.digit_seen = false;
    ansi.in_sequence = true;
    ansi.skip_next = true;
}

void set_colours() {
    bool bright = (text_attribute & 0x08) != 0;
    bool blink = (text_attribute & 0x80) != 0;
    int foreground = ansi.foreground;
    int background = ansi.background;
    for (int i = 1; i <= ansi.count; ++i) {
        int value = ansi.parameter[static_cast<std::size_t>(i)];
        if (value == 0) {
            foreground = 7;
            background = 0;
            bright = false;
            blink = false;
        } else if (value == 1) {
            bright = true;
        } else if (value == 5) {
            blink = true;
        } else if (value >= 30 && value <= 37) {
            foreground = kAnsiToPc[static_cast<std::size_t>(value - 30)];
        } else if (value >= 40 && value <= 47) {
            background = kAnsiToPc[static_cast<std::size_t>(value - 40)];
        }
    }
    if (ansi.monochrome) {
        if (background < foreground) {
            background = 0;
        } else if (background != 0) {
            foreground = 7;
            background = 0;
        }
    }
    text_attribute = static_cast<uint8_t>(foreground + 16 * background + (bright ? 8 : 0) +
                                          (blink ? 128 : 0));
    ansi.foreground = static_cast<uint8_t>(foreground);
    ansi.background = static_cast<uint8_t>(background);
}

void run_command(char letter) {
    // The colours need no cursor: asking for it would put text held back
    // for the model on it.
    if (letter == 'm') {
        set_colours();
        return;
    }
    if (colours_only) return;
    int x = cursor_column();
    int y = cursor_row();
    int p1 = ansi.parameter[1];
    int p2 = ansi.parameter[2];
    switch (letter) {
    case 'A': position_cursor(x, y - p1); break;
    case 'B': position_cursor(x, y + p1); break;
    case 'C': position_cursor(x + p1, y); break;
    case 'D': position_cursor(x - p1, y); break;
    case 'H':
    case 'f': position_cursor(p2, p1); break;
    case 'J': local_clear(); break;
    case 'K': local_clear_eol(); break;
    case 's':
        ansi.saved_x = static_cast<uint8_t>(x);
        ansi.saved_y = static_cast<uint8_t>(y);
        break;
    case 'u': position_cursor(ansi.saved_x, ansi.saved_y); break;
    default: break;
    }
}

// Reads the sequence on from piece up to its command letter, which it runs;
// gives the characters used. The numbers being read stay in locals until the
// end of the piece or the sequence, which is where run_command looks.
std::size_t parse_sequence(std::string_view piece) {
    uint32_t number = ansi.number;
    int count = ansi.count;
    bool digit_seen = ansi.digit_seen;
    char letter = 0;
    std::size_t used = 0;
    while (used < piece.size()) {
        const char c = piece[used++];
        if (c >= '0' && c <= '9') {
            number = std::min<uint32_t>(number * 10 + static_cast<uint32_t>(c - '0'), kNumberMax);
            digit_seen = true;
        } else if (c == ';') {
            if (count < kMaxParameters) {
                ++count;
                if (digit_seen)
                    ansi.parameter[static_cast<std::size_t>(count)] =
                        static_cast<uint8_t>(std::min<uint32_t>(number, kParameterMax));
                number = 0;
                digit_seen = false;
            }
        } else if (ansi_sequence_letter(c)) {
            if (count < kMaxParameters && digit_seen) {
                ++count;
                ansi.parameter[static_cast<std::size_t>(count)] =
                    static_cast<uint8_t>(std::min<uint32_t>(number, kParameterMax));
            }
            letter = c;
            break;
        }
    }
    ansi.number = number;
    ansi.count = count;
    ansi.digit_seen = digit_seen;
    if (letter != 0) {
        ansi.in_sequence = false;
        run_command(letter);
    }
    return used;
}

}  // namespace

void ansi_start(uint8_t attribute) {
    bool monochrome = ansi.monochrome;
    ansi = AnsiState{};
    ansi.monochrome = monochrome;
    ansi.foreground = attribute & 0x07;
    ansi.background = (attribute >> 4) & 0x07;
}

void ansi_set_monochrome(bool on) { ansi.monochrome = on; }

bool ansi_in_sequence() { return ansi.in_sequence; }

uint8_t ansi_attribute_after(std::string_view text) {
    const AnsiState before = ansi;
    const uint8_t attribute_before = text_attribute;
    colours_only = true;
    ansi_write(text);
    colours_only = false;
    const uint8_t after = text_attribute;
    ansi = before;
    text_attribute = attribute_before;
    return after;
}

void ansi_write(std::string_view piece) {
    while (!piece.empty()) {
        if (!ansi.in_sequence) {
            std::size_t esc = piece.find(kEsc);
            if (esc == std::string_view::npos) {
                if (!colours_only) screen_put_text(piece);
                return;
            }
            if (esc > 0 && !colours_only) screen_put_text(piece.substr(0, esc));
            piece.remove_prefix(esc + 1);
            begin_sequence();
        }
        if (ansi.skip_next) {
            if (piece.empty()) return;
            piece.remove_prefix(1);
            ansi.skip_next = false;
        }
        piece.remove_prefix(parse_sequence(piece));
    }
}

}  // namespace terminal
