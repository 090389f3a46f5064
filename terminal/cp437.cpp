// Code page 437 and UTF-8.
#include "terminal/cp437.h"

#include <algorithm>
#include <utility>

namespace terminal {

namespace {

// Converts text both ways between single CP437 bytes and UTF-8, with Unicode code points as the
// step between. Towards UTF-8, each byte is looked up and its code point encoded by append_utf8.
// The other way, utf8_decode takes one character off the front and cp437_from_unicode searches a
// reversed table for its byte; whatever fails either step becomes '?'. The tables are constants,
// so the functions share no changing state.
struct Reverse {
    char32_t code_point;
    uint8_t byte;
};

// The table turned round and sorted by code point, built at compile time.
constexpr std::array<Reverse, 256> kReverse = [] {
    std::array<Reverse, 256> table{};
    for (std::size_t i = 0; i < 256; ++i)
        table[i] = Reverse{kCp437Unicode[i], static_cast<uint8_t>(i)};
    // cp437_from_unicode searches by halves and relies on this order.
    std::sort(table.begin(), table.end(),
              [](const Reverse& a, const Reverse& b) { return a.code_point < b.code_point; });
    return table;
}();

// Comparing neighbours is enough because equal code points stand side by side after the sort. A
// duplicate would leave one of its two bytes unreachable from Unicode.
static_assert(std::adjacent_find(kReverse.begin(), kReverse.end(),
                                 [](const Reverse& a, const Reverse& b) {
                                     return a.code_point == b.code_point;
                                 }) == kReverse.end(),
              "every CP437 byte needs a code point of its own");

}  // namespace

int cp437_from_unicode(char32_t code_point) {
    // ASCII skips the table, so control characters such as ESC (0x1B) keep their own value
    // whatever the table holds for that byte.
    if (code_point < 0x80) return static_cast<int>(code_point);
    auto found = std::lower_bound(
        kReverse.begin(), kReverse.end(), code_point,
        [](const Reverse& entry, char32_t value) { return entry.code_point < value; });
    // lower_bound stops at the first entry not below the value, which may be a different
    // character, hence the second test.
    if (found == kReverse.end() || found->code_point != code_point) return -1;
    return found->byte;
}

// Encodes in one to four bytes by size: U+2588 becomes E2 96 88. Surrogates and values past
// U+10FFFF are not checked here.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string cp437_to_utf8(std::string_view text) {
    std::string out;
    // Only an estimate; characters of three bytes can make the string grow further.
    out.reserve(text.size() * 2);
    for (char c : text) append_utf8(out, cp437_to_unicode(static_cast<uint8_t>(c)));
    return out;
}

// Gives the bytes used (1 to 4), 0 when the text is empty or ends inside a character, and -1 for a
// malformed one. code_point is written only on success.
int utf8_decode(std::string_view bytes, char32_t& code_point) {
    if (bytes.empty()) return 0;
    auto lead = static_cast<uint8_t>(bytes[0]);
    int length;
    char32_t value;
    char32_t minimum;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1Fu, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0Fu, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07u, minimum = 0x10000;
    } else {
        // Continuation bytes cannot lead, C0 and C1 could only begin overlong forms, and F5
        // upwards would pass U+10FFFF.
        return -1;
    }
    for (int i = 1; i < length; ++i) {
        // Bytes are checked in order, so E2 96 alone counts as incomplete, but E2 41 as malformed.
        if (static_cast<std::size_t>(i) >= bytes.size()) return 0;
        auto next = static_cast<uint8_t>(bytes[static_cast<std::size_t>(i)]);
        if ((next & 0xC0) != 0x80) return -1;
        value = (value << 6) | (next & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return -1;
    code_point = value;
    return length;
}

support::Text utf8_to_cp437(std::string_view utf8) {
    support::Text out;
    // Enough for the whole result, as each output byte uses up at least one input byte.
    out.reserve(utf8.size());
    while (!utf8.empty()) {
        char32_t cp = 0;
        int used = utf8_decode(utf8, cp);
        if (used <= 0) {
            out += '?';
            // An incomplete character at the end is dropped as a whole.
            if (used == 0) break;
            // Only the lead byte is skipped, so that a good character after it survives: E2 41
            // gives "?A".
            utf8.remove_prefix(1);
            continue;
        }
        int byte = cp437_from_unicode(cp);
        out += byte < 0 ? '?' : static_cast<char>(byte);
        utf8.remove_prefix(static_cast<std::size_t>(used));
    }
    return out;
}

}  // namespace terminal
