// Small text, number, date and file-name helpers with fixed widths.
#include "support/format.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/memory.h"
#include "support/failure.h"

namespace support {

namespace {

// Number, date, name and kept-string helpers that cut silently where a fixed width applies instead
// of reporting an overlong text. Parsing goes through digits_value, whose narrower variants take
// its low 16 bits; printing of integers goes through number_text, and the mbf_ functions and
// kbytes_text start from mbf_to_real. Date and time texts read the clock anew on each call. Kept
// strings are stored through savestr, which frees the old text before it checks the room for the
// new one. Nothing here is remembered between calls; mbf_long, savestr and append_saved can end in
// run_time_failure.
constexpr std::size_t kNumberTextMax = 8;
constexpr std::size_t kDigitsLookedAt = 128;
constexpr std::size_t kGroupTextMax = 128;
constexpr std::size_t kMbfTextMax = 10;
constexpr std::size_t kPadMax = 80;
constexpr std::size_t kReplaceArgMax = 128;
constexpr int kReplacePasses = 10;
constexpr std::size_t kEnvNameMax = 20;
constexpr std::size_t kEnvValueMax = 20;
constexpr std::size_t kNameMax = 50;
constexpr std::size_t kNamePartMax = 8;
constexpr std::size_t kAppendMax = 128;
// savestr warns when the heap has less than this much room beyond the text.
constexpr std::size_t kHeapReserve = 100;

constexpr int kFailureHeap = 203;
// Turbo-style truncation of a real outside the 32-bit range is an invalid
// floating point operation, not a range check.
constexpr int kFailureBadFloat = 207;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The piece of text at 0-based start, of at most count characters; empty
// when start lies beyond the end (short inputs give short results).
std::string_view piece(std::string_view text, std::size_t start, std::size_t count) {
    // substr throws when start lies past the end, so this test is what lets yymmdd_to_mdy take
    // short dates.
    if (start >= text.size()) return {};
    return text.substr(start, count);
}

}  // namespace

// ---- Numbers and text ----

int32_t digits_value(std::string_view text) {
    // Characters that are not digits are skipped, not treated as an end: "1,250" gives 1250,
    // "1.50" gives 150, and "-12" gives 12 because the sign is skipped too.
    text = text.substr(0, kDigitsLookedAt);
    int64_t value = 0;
    bool any = false;
    for (char c : text) {
        if (!is_digit(c)) continue;
        any = true;
        // The range test after each digit keeps value at 2147483647 or less before the next
        // multiplication, so the 64-bit arithmetic cannot overflow however many digits follow.
        value = value * 10 + (c - '0');
        // Leading zeros keep the value small; anything past 32 bits is no number.
        if (value > std::numeric_limits<int32_t>::max()) return 0;
    }
    return any ? static_cast<int32_t>(value) : 0;
}

int16_t digits_value_int(std::string_view text) {
    // The low half is reinterpreted, not clamped: "40000" gives -25536 and "65536" gives 0.
    return static_cast<int16_t>(static_cast<uint16_t>(digits_value(text) & 0xFFFF));
}

uint16_t digits_value_word(std::string_view text) {
    return static_cast<uint16_t>(digits_value(text) & 0xFFFF);
}

Text group_thousands(std::string_view text) {
    // At most 42 commas can join 128 characters, so the 170 places of the array below are enough.
    text = text.substr(0, kGroupTextMax);
    std::size_t first = 0;
    std::size_t end = text.size();  // one past the last digit
    if (!text.empty() && text.front() == '-') first = 1;
    if (end > first && text.back() == 'k') --end;
    // Built in place: a comma goes before every third digit from the right.
    std::array<char, kGroupTextMax + kGroupTextMax / 3> out;
    std::size_t size = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Digits are counted from the right up to end, which leaves out a trailing k: "1234567k"
        // has end 7, so commas go in before indexes 1 and 4, giving "1,234,567k". Testing i >
        // first prevents a comma at the very front or right after a minus sign, as in "-123".
        if (i > first && i < end && (end - i) % 3 == 0) out[size++] = ',';
        out[size++] = text[i];
    }
    return Text(out.data(), std::min(size, kTextMax));
}

namespace {

Text number_text(Text digits) {
    // The leading characters are kept, so a longer number loses its low digits: 123456789 becomes
    // "12345678". Only 32-bit values can be that long; 16-bit ones need six characters at most.
    if (digits.size() > kNumberTextMax) digits.resize(kNumberTextMax);
    return digits;
}

}  // namespace

Text int_text(int16_t value) { return number_text(std::to_string(value)); }
Text long_text(int32_t value) { return number_text(std::to_string(value)); }
Text word_text(uint16_t value) { return number_text(std::to_string(value)); }

Text hex4(uint16_t value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    Text out(4, '0');
    // Filled from the right, one hex digit per step, so the leading zeros remain: 0x2F gives
    // "002F".
    for (int i = 3; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = kHex[value & 0xF];
        value = static_cast<uint16_t>(value >> 4);
    }
    return out;
}

double times_power_of_two(double value, int exponent) {
    // Puts the biased exponent straight into the exponent bits of a double with a zero fraction,
    // which is exactly that power of two: exponent 3 stores 1026 and yields 8.0. Outside
    // -1022..1023 the field no longer encodes the power; 1024, for one, gives infinity.
    return value * std::bit_cast<double>(static_cast<uint64_t>(exponent + 1023) << 52);
}

double mbf_to_real(const MbfDouble& value) {
    const int exponent = value[7];
    // A zero exponent byte means zero whatever the other bytes hold, so it must be tested before
    // the hidden bit is added.
    if (exponent == 0) return 0.0;
    // Bytes 2..6 carry the 39 most significant fraction bits below the sign.
    uint64_t mantissa = value[6] & 0x7Fu;
    for (int i = 5; i >= 2; --i) mantissa = (mantissa << 8) | value[static_cast<std::size_t>(i)];
    mantissa |= uint64_t{1} << 39;  // the hidden leading 1
    // The mantissa is a 40-bit integer with its leading 1 at bit 39, hence the extra 39. With
    // exponent byte 129 and no fraction bits, 2^39 is scaled by 2^-39 to 1.0; byte 130 gives 2.0.
    // The exponent passed stays within -167..87, well inside the allowed range. Bytes 0 and 1 are
    // not read, so the lowest 16 fraction bits are dropped.
    const double magnitude = times_power_of_two(static_cast<double>(mantissa), exponent - 129 - 39);
    return (value[6] & 0x80u) ? -magnitude : magnitude;
}

int32_t mbf_whole(const MbfDouble& value) {
    const double r = mbf_to_real(value);
    // The range is tested before truncation, so 2147483647.5 gives 0 here, while mbf_long
    // truncates first and returns 2147483647.
    if (r > 2147483647.0 || r < -2147483646.0) return 0;
    return static_cast<int32_t>(std::trunc(r));
}

int32_t mbf_long(const MbfDouble& value) {
    // The cast to 32 bits is only defined for values in range, so one outside goes to
    // run_time_failure first, unlike in mbf_whole, which answers 0.
    const double r = std::trunc(mbf_to_real(value));
    if (r > static_cast<double>(std::numeric_limits<int32_t>::max()) ||
        r < static_cast<double>(std::numeric_limits<int32_t>::min()))
        run_time_failure(kFailureBadFloat);
    return static_cast<int32_t>(r);
}

namespace {

// std::round, which is in libm: the fraction is exact, so the halves go
// away from zero just the same.
double round_half_away(double r) {
    double whole = std::trunc(r);
    if (std::fabs(r - whole) >= 0.5) whole += std::copysign(1.0, r);
    return whole;
}

}  // namespace

Text mbf_text(const MbfDouble& value) {
    // Rounding comes before printing because "%.0f" alone would normally send halves to the even
    // neighbour: 2.5 would print as 2, but is 3 here, and -2.5 is -3.
    double r = round_half_away(mbf_to_real(value));
    // Negative zero compares equal to 0.0, so a value such as -0.3, rounded to -0, is replaced by
    // plain zero.
    if (r == 0.0) r = 0.0;                      // no "-0"
    char buffer[64];
    // Magnitudes stay below 2^127, at most 39 digits, so 64 bytes hold the sign and terminator
    // too. The cut that follows keeps the first ten characters: 12345678901 shows as "1234567890".
    std::snprintf(buffer, sizeof buffer, "%.0f", r);
    return cut(buffer, kMbfTextMax);
}

Text kbytes_text(const MbfDouble& value) {
    // Kilobytes of the real value (the same as mbf_long / 1024 wherever that
    // is defined), so a byte counter past 2 GiB still shows instead of ending
    // the door; kilobytes beyond 32 bits show as 0, as mbf_whole gives.
    const double k = std::trunc(mbf_to_real(value) / 1024.0);
    const bool fits = k <= static_cast<double>(std::numeric_limits<int32_t>::max()) &&
                      k >= static_cast<double>(std::numeric_limits<int32_t>::min());
    Text text = long_text(fits ? static_cast<int32_t>(k) : 0);
    text += 'k';
    // The k counts toward the eight characters: 1234567 kilobytes give "1234567k", but with eight
    // digits the cut removes the k.
    return number_text(std::move(text));
}

void upper_case(Text& text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

void blank_control_bytes(Text& text) {
    for (char& c : text) {
        // Without the cast, code page 437 characters from 128 up would be negative where char is
        // signed, and would be blanked as control codes.
        const auto code = static_cast<unsigned char>(c);
        if (code < 32 || code == 127) c = ' ';
    }
}

void lower_case(Text& text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

void capitalize(Text& text) {
    lower_case(text);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a blank starts a new word: "NEW-YORK city" becomes "New-york City".
        if (i == 0 || text[i - 1] == ' ') {
            char& c = text[i];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
    }
}

namespace {
// Covers NUL, tab, CR and LF as well as the blank; the cast keeps characters from 128 up from
// being trimmed.
bool is_blank_code(char c) { return static_cast<unsigned char>(c) <= 32; }
}  // namespace

void trim_left(Text& text) {
    std::size_t n = 0;
    while (n < text.size() && is_blank_code(text[n])) ++n;
    text.erase(0, n);
}

void trim_right(Text& text) {
    std::size_t n = text.size();
    while (n > 0 && is_blank_code(text[n - 1])) --n;
    text.erase(n);
}

Text pad_right(std::string_view text, int width) {
    const std::size_t w =
        width <= 0 ? 0 : std::min(static_cast<std::size_t>(width), kPadMax);
    Text out(text.substr(0, kPadMax));
    out += ' ';
    if (out.size() < w) out.append(w - out.size(), ' ');
    // The result has exactly w characters, 0 to 80: "ab" at width 5 gains three blanks, "abcdef"
    // at width 4 becomes "abcd", and a width of 0 or less gives an empty text.
    out.resize(w);
    return out;
}

int char_pos(char c, std::string_view text) {
    const std::size_t at = text.find(c);
    // Positions count from 1 so that 0 can mean not found: 'c' in "abc" gives 3.
    return at == std::string_view::npos ? 0 : static_cast<int>(at + 1);
}

void replace_all(Text& text, std::string_view old_text, std::string_view new_text) {
    old_text = old_text.substr(0, kReplaceArgMax);
    new_text = new_text.substr(0, kReplaceArgMax);
    // An empty old_text would be found at position 0 on every pass and insert new_text ten times.
    if (old_text.empty()) return;
    // Each pass replaces one occurrence and searches again from the start, so at most ten are
    // replaced, and a new_text that contains old_text is matched again: "a" to "aa" turns "a" into
    // eleven letters.
    for (int pass = 0; pass < kReplacePasses; ++pass) {
        const std::size_t at = text.find(old_text);
        if (at == Text::npos) return;
        text.replace(at, old_text.size(), new_text);
        if (text.size() > kTextMax) text.resize(kTextMax);
    }
}

bool env_on(std::string_view name) {
    Text value = cut(platform::env(name.substr(0, kEnvNameMax)), kEnvValueMax);
    upper_case(value);
    return value == "ON";
}

bool bit_test(uint8_t a, uint8_t b) { return (a & b) != 0; }

Text upper(std::string_view text) {
    Text out(text);
    upper_case(out);
    return out;
}

std::string_view without_utf8_mark(std::string_view text) {
    constexpr std::string_view kMark = "\xEF\xBB\xBF";
    if (text.starts_with(kMark)) text.remove_prefix(kMark.size());
    return text;
}

Text trimmed_right(std::string_view text) {
    std::size_t n = text.size();
    while (n > 0 && is_blank_code(text[n - 1])) --n;
    return Text(text.substr(0, n));
}

// ---- Dates and times ----

namespace {

void put_two_digits(char* at, int number) {
    // Taking the remainder before abs keeps even the smallest int from overflowing. It also
    // reduces years counted from 1900: 2024 gives 124, shown as "24".
    const int n = std::abs(number % 100);
    at[0] = static_cast<char>('0' + n / 10);
    at[1] = static_cast<char>('0' + n % 10);
}

}  // namespace

Text two_digits(int number) {
    char digits[2];
    put_two_digits(digits, number);
    return Text(digits, sizeof digits);
}

Text date_text() {
    const platform::DosDateTime now = platform::clock_now();
    char text[8] = {0, 0, '-', 0, 0, '-', 0, 0};
    put_two_digits(text, now.month);
    put_two_digits(text + 3, now.day);
    put_two_digits(text + 6, now.year - 1900);
    return Text(text, sizeof text);
}

Text time_text() {
    const platform::DosDateTime now = platform::clock_now();
    return two_digits(now.hour) + ":" + two_digits(now.minute);
}

Text date_yymmdd() {
    const platform::DosDateTime now = platform::clock_now();
    return two_digits(now.year - 1900) + two_digits(now.month) + two_digits(now.day);
}

Text yymmdd_to_mdy(std::string_view yymmdd) {
    // "240131" becomes "01-31-24"; missing digits leave their part short, and an empty input gives
    // "--".
    Text out(piece(yymmdd, 2, 2));
    out += '-';
    out += piece(yymmdd, 4, 2);
    out += '-';
    out += piece(yymmdd, 0, 2);
    return out;
}

// ---- File names ----

bool is_host_path(std::string_view name) {
    const bool drive = name.size() >= 2 && name[1] == ':' &&
                       ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
    // "/bbs/main" is a host path; "C:/BBS" is not, because of its drive letter, nor is "BBS\MAIN",
    // which has no '/'.
    return !drive && name.find('/') != std::string_view::npos;
}

Text cut_name(std::string_view name, std::size_t dos_max) {
    return cut(name, is_host_path(name) ? kTextMax : dos_max);
}

Text make_path(std::string_view directory, std::string_view name) {
    const bool host = is_host_path(directory);
    directory = directory.substr(0, host ? kTextMax : kNameMax);
    name = name.substr(0, kNameMax);
    Text out(directory);
    // An empty directory also gets the backslash, so the name ends up in the root; "C:\BBS" with
    // "users.dat" gives "C:\BBS\USERS.DAT".
    if (out.empty() || out.back() != '\\') out += '\\';
    out += name;
    out = cut(out, host ? kTextMax : kNameMax);
    upper_case(out);
    return out;
}

Text make_name(std::string_view prefix, std::string_view middle, std::string_view extension) {
    Text out(prefix.substr(0, kNameMax));
    out += middle.substr(0, kNameMax);
    out += extension.substr(0, kNameMax);
    out = cut(out, kNameMax);
    upper_case(out);
    return out;
}

Text name_part(std::string_view path) {
    // The cut comes before the search for the separator, so anything past 50 characters cannot
    // contribute to the name.
    path = path.substr(0, kNameMax);
    const std::size_t sep = path.find_last_of("\\/:");
    std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
    // Only the last dot counts: "a.b.c" gives "a.b", and ".cfg" gives an empty name.
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) name = name.substr(0, dot);
    return cut(name, kNamePartMax);
}

// ---- Heap strings ----

void savestr(Text& heap_text, std::string_view text) {
    // The text may be a view of the old contents, which go first.
    const Text copy = cut(text);
    free_saved(heap_text);
    // Measured after the old text is released, so its space can count. A 50-character text needs
    // 51 bytes: below 150 there is only a diagnostic line, below 51 the run-time failure.
    const std::size_t room = platform::largest_free_block();
    if (room < copy.size() + kHeapReserve) diag_output("out of heap, savestr: [" + copy + "]");
    // The block holds the text and its length byte.
    if (room < copy.size() + 1) run_time_failure(kFailureHeap);
    // The measurement reserves nothing, so the allocation can still fail and is reported with the
    // same code.
    try {
        heap_text.assign(copy);
    } catch (const std::bad_alloc&) {
        run_time_failure(kFailureHeap);
    }
}

void free_saved(Text& heap_text) {
    Text none;
    heap_text.swap(none);  // gives the block back, unlike clear()
}

void append_saved(Text& heap_text, std::string_view text) {
    // Joined in a separate Text because savestr frees heap_text first; whatever passes 255
    // characters is lost from the end.
    Text joined = heap_text;
    joined += text.substr(0, kAppendMax);
    savestr(heap_text, cut(joined));
}

}  // namespace support
