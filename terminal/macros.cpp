// Macro expansion: @-macros, $-macros and @X colour codes.
#include "terminal/macros.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/door_data.h"
#include "support/format.h"
#include "support/param_slots.h"
#include "terminal/colours.h"
#include "terminal/local_screen.h"
#include "terminal/output.h"
#include "terminal/prompts.h"


namespace terminal {

namespace {

using support::Text;
namespace pcbsys = support::pcbsys;
namespace users = support::users;

constexpr std::size_t kWorkMax = 255;
constexpr std::size_t kValueMax = 128;
constexpr std::size_t kSlotMax = 128;
constexpr int kMaxPasses = 20;
constexpr int kMaxReplacements = 10;

constexpr std::string_view kClearScreen = "\x1b[2J\x0c\r \r";
constexpr std::string_view kClearEol = "\x1b[K";
// The highest conference number this system knows of.
constexpr int32_t kHighestConference = 0;

// ---- Value formats ----

// The last texts a format gave, by what it was given (at most 64 bits): a
// screen shows the same few values line after line, and working each out
// again would cost more than the rest of its line. The formats depend on
// nothing else.
struct KeptTexts {
    static constexpr std::size_t kKept = 8;
    static constexpr std::size_t kTextRoom = 16;  // the texts are short: longer ones are not kept
    std::array<uint64_t, kKept> keys{};
    std::array<std::array<char, kTextRoom>, kKept> texts{};
    std::array<uint8_t, kKept> sizes{};
    std::size_t filled = 0;
    std::size_t next = 0;  // the one to give up for a new key
};

// Called from many rows of the table: a copy inlined in each would use up
// what the compiler inlines in this file, the line-building loops included.
[[gnu::noinline]] Text kept_text(KeptTexts& kept, uint64_t key, Text (*make)(uint64_t)) {
    for (std::size_t k = 0; k < kept.filled; ++k)
        if (kept.keys[k] == key) return Text(kept.texts[k].data(), kept.sizes[k]);
    // Worked out before anything is kept, in case the format ends the door.
    Text text = make(key);
    if (text.size() > KeptTexts::kTextRoom) return text;
    const std::size_t k = kept.next;
    kept.next = (k + 1) % KeptTexts::kKept;
    kept.filled = std::max(kept.filled, k + 1);
    kept.keys[k] = key;
    std::copy(text.begin(), text.end(), kept.texts[k].begin());
    kept.sizes[k] = static_cast<uint8_t>(text.size());
    return text;
}

constexpr std::size_t kDateWidth = 6;  // YYMMDD

struct KeptFormats {
    KeptTexts words;
    KeptTexts ints;
    KeptTexts longs;
    KeptTexts kbytes;
    KeptTexts word_kbytes;
    KeptTexts dates;  // YYMMDD fields
};
KeptFormats kept_formats;

Text whole(Text digits) { return support::group_thousands(digits); }

Text trimmed(std::string_view text) { return support::trimmed_right(text); }

Text kbytes(const support::MbfDouble& value) {
    return kept_text(kept_formats.kbytes, std::bit_cast<uint64_t>(value),
                     [](uint64_t key) { return whole(support::kbytes_text(std::bit_cast<support::MbfDouble>(key))); });
}

// A number of kilobytes as whole() shows it, "k" after it.
Text word_kbytes(uint16_t value) {
    return kept_text(kept_formats.word_kbytes, value, [](uint64_t key) {
        return whole(support::word_text(static_cast<uint16_t>(key)) + "k");
    });
}

Text user_text(support::Field f) { return support::get_text(support::user_record.bytes, f); }

// A field in place, for a value made from it.
std::string_view pcbsys_field(support::Field f) {
    return {reinterpret_cast<const char*>(support::pcb_sys.bytes.data() + f.offset), f.width};
}

std::string_view user_field(support::Field f) {
    return {reinterpret_cast<const char*>(support::user_record.bytes.data() + f.offset), f.width};
}

uint16_t user_word(support::Field f) { return support::get_u16(support::user_record.bytes, f); }

// A YYMMDD field of the caller's record as MM-DD-YY.
Text field_date(support::Field f) {
    static_assert(users::expire_date.width == kDateWidth && users::last_date_on.width == kDateWidth);
    std::array<char, sizeof(uint64_t)> key{};
    std::copy_n(user_field(f).begin(), kDateWidth, key.begin());
    return kept_text(kept_formats.dates, std::bit_cast<uint64_t>(key), [](uint64_t k) {
        const auto field = std::bit_cast<std::array<char, sizeof(uint64_t)>>(k);
        return support::yymmdd_to_mdy(std::string_view(field.data(), kDateWidth));
    });
}

// A 4-byte BASIC single (three mantissa bytes, sign in bit 7 of the third,
// exponent byte with bias 129) with its fraction dropped.
int32_t single_whole(const std::array<uint8_t, 4>& v) {
    if (v[3] == 0) return 0;
    double mantissa = 1.0 + static_cast<double>(((v[2] & 0x7F) << 16) | (v[1] << 8) | v[0]) / 8388608.0;
    double value = support::times_power_of_two(mantissa, v[3] - 129);
    if (v[2] & 0x80) value = -value;
    if (value >= 2147483647.0 || value <= -2147483648.0) return 0;
    return static_cast<int32_t>(value);
}

Text byte_limit_text() {
    int16_t limit = support::get_i16(support::pcb_sys.bytes, support::pcbsys::byte_limit);
    if (limit == 32767) return "Unlimited";
    return whole(support::int_text(limit) + "k");
}

// What is left of today's download allowance, in kilobytes (0..65535).
Text bytes_left_text() {
    int16_t limit = support::get_i16(support::pcb_sys.bytes, support::pcbsys::byte_limit);
    if (limit == 32767) return "Unlimited";
    // Wider than 32 bits so that an absurd byte count cannot wrap into a
    // large allowance, and taken as a real number so that a count past 32
    // bits gives 0 (or 65535) left instead of ending the door.
    double used = std::trunc(
        support::mbf_to_real(support::get_mbf(support::user_record.bytes, support::users::daily_bytes)));
    int64_t allowance = (static_cast<int64_t>(limit) + user_word(support::users::earned_kbytes)) * 1024;
    double left = std::trunc((static_cast<double>(allowance) - used) / 1024.0);
    left = std::clamp(left, 0.0, 65535.0);
    return word_kbytes(static_cast<uint16_t>(left));
}

Text on_off(bool on) { return on ? "ON " : "OFF"; }

Text whole_word(uint16_t value) {
    return kept_text(kept_formats.words, value,
                     [](uint64_t key) { return whole(support::word_text(static_cast<uint16_t>(key))); });
}

Text whole_int(int16_t value) {
    return kept_text(kept_formats.ints, static_cast<uint16_t>(value),
                     [](uint64_t key) { return whole(support::int_text(static_cast<int16_t>(key))); });
}

Text whole_long(int32_t value) {
    return kept_text(kept_formats.longs, static_cast<uint32_t>(value),
                     [](uint64_t key) { return whole(support::long_text(static_cast<int32_t>(key))); });
}

int16_t pcbsys_int(support::Field f) { return support::get_i16(support::pcb_sys.bytes, f); }

uint8_t pcbsys_byte(support::Field f) { return support::get_u8(support::pcb_sys.bytes, f); }

uint8_t user_byte(support::Field f) { return support::get_u8(support::user_record.bytes, f); }

support::MbfDouble user_mbf(support::Field f) { return support::get_mbf(support::user_record.bytes, f); }

// The hand-over record keeps 115200 in five characters.
Text open_rate_text() {
    Text rate = trimmed(pcbsys_field(pcbsys::open_rate));
    return rate == "11520" ? Text("115200") : rate;
}

// The caller's name in mixed case; it also fills slot 2.
Text luser_text() {
    Text mixed = support::cut(support::caller.caller_name, kSlotMax);
    support::capitalize(mixed);
    support::set_param_text(2, mixed);
    return mixed;
}

// ---- The macro table ----

// What an entry does where its name stands.
enum class Act : uint8_t {
    value,         // its value takes the name's place
    leave,         // the name stays in the text
    clear_screen,  // the first becomes the clear-screen sequence, the others vanish
    clear_eol,     // the first becomes the clear-to-end-of-line sequence, the others vanish
    non_stop,      // no page pauses from here on; the names vanish
    more,          // nothing of the text is shown; the next page pause asks
    wait,          // the pause prompt, and nothing of the text is shown
    if_member,     // YES when the caller is a member of the conference named after it
    xcodes,        // @X codes become colour changes
    beep,          // a bell; the names vanish
};

// The value comes from the caller, the hand-over records or whoever filled a
// parameter slot: on a shell command line it goes in escaped, and it is never
// expanded itself.
constexpr uint8_t kFromCaller = 1;
// The value does not exist before PCBOARD.DAT is read: until then the name
// stays.
constexpr uint8_t kNeedsPcbDat = 2;
// Looked for after every other entry, so that what a text slot holds is never
// expanded itself.
constexpr uint8_t kScannedLast = 4;
// Finding it starts no new pass: its value holds no name, or must not be
// read for one.
constexpr uint8_t kNoNewPass = 8;

struct Macro {
    std::string_view name;
    Text (*value)() = nullptr;  // the text put in, for Act::value only
    uint8_t flags = 0;
    Act act = Act::value;
    MacroEffect effect = MacroEffect::acts;
};

// One row a macro. The row order is the entry number, which fixes the scan
// order (with kScannedLast); names are found through kNameIndex.
constexpr Macro kMacros[] = {
    {.name = "$DISP-", .flags = kScannedLast | kNoNewPass, .act = Act::leave, .effect = MacroEffect::none},
    {.name = "$2$", .value = [] { return support::param_text(2); }, .flags = kFromCaller | kScannedLast | kNoNewPass},
    {.name = "$3$", .value = [] { return support::param_text(3); }, .flags = kFromCaller | kScannedLast | kNoNewPass},
    {.name = "$4$", .value = [] { return support::param_text(4); }, .flags = kFromCaller | kScannedLast | kNoNewPass},
    {.name = "$5W$", .value = [] { return whole_word(support::param_word(5)); }, .flags = kNoNewPass},
    {.name = "$6W$", .value = [] { return whole_word(support::param_word(6)); }},
    {.name = "$7L$", .value = [] { return whole_long(support::param_long()); }},
    {.name = "$8S$", .value = [] { return whole_long(single_whole(support::param_single())); }},
    {.name = "$C$", .value = [] { return trimmed(pcbsys_field(pcbsys::connect_text)); }, .flags = kFromCaller},
    {.name = "$B$", .value = open_rate_text, .flags = kFromCaller},
    {.name = "$N$", .value = [] { return whole_int(support::pcb_dat.com_port); }},
    {.name = "$R$", .value = [] { return support::work_names.result_file; }},
    {.name = "$@$", .value = [] { return "@" + support::run.system_dir + "\\$DOOR.NAM"; }},
    {.name = "$FIRST$", .value = [] { return support::caller.first_name; }, .flags = kFromCaller},
    {.name = "$SCRATCH$", .value = [] { return support::work_names.scratch_name; }},
    {.name = "$MAIL$", .value = [] { return support::work_names.mail_name; }},
    {.name = "$SYSOP$", .value = [] { return trimmed(support::pcb_dat.sysop_name); }, .flags = kNeedsPcbDat},
    {.name = "$NAME$", .value = [] { return support::caller.caller_name; }, .flags = kFromCaller},
    {.name = "$CONF$", .value = [] { return whole_word(user_byte(users::conf_byte393)); }},
    {.name = "$TIME$", .value = [] { return whole_int(pcbsys_int(pcbsys::minutes_left)); }},
    {.name = "$NODE$", .value = [] { return trimmed(support::pcb_dat.node_number); }, .flags = kNeedsPcbDat},
    {.name = "$CONFNUM$", .value = [] { return whole_word(support::caller.current_conference); }},
    {.name = "@BOARDNAME@", .value = [] { return trimmed(support::pcb_dat.board_name); }, .flags = kNeedsPcbDat},
    {.name = "@BYTELIMIT@", .value = byte_limit_text},
    {.name = "@BYTESLEFT@", .value = bytes_left_text},
    {.name = "@CITY@", .value = [] { return trimmed(user_field(users::city)); }, .flags = kFromCaller},
    {.name = "@DATAPHONE@", .value = [] { return trimmed(user_field(users::data_phone)); }, .flags = kFromCaller},
    {.name = "@DAYBYTES@", .value = [] { return kbytes(user_mbf(users::daily_bytes)); }},
    {.name = "@DLBYTES@", .value = [] { return kbytes(user_mbf(users::download_bytes)); }},
    {.name = "@DLFILES@", .value = [] { return whole_word(user_word(users::downloads)); }},
    {.name = "@EXPDATE@",
     .value = [] { return field_date(users::expire_date); },
     .flags = kFromCaller},
    {.name = "@FIRST@", .value = [] { return support::caller.first_name; }, .flags = kFromCaller},
    {.name = "@HOMEPHONE@", .value = [] { return trimmed(user_field(users::home_phone)); }, .flags = kFromCaller},
    {.name = "@INCONF@", .value = []() -> Text { return {}; }},
    {.name = "@LASTDATEON@",
     .value = [] { return field_date(users::last_date_on); },
     .flags = kFromCaller},
    {.name = "@LASTTIMEON@", .value = [] { return user_text(users::last_time_on); }, .flags = kFromCaller},
    {.name = "@NUMCALLS@", .value = []() -> Text { return "-1"; }},
    {.name = "@NUMTIMESON@", .value = [] { return whole_word(user_word(users::times_on)); }},
    {.name = "@SECURITY@", .value = [] { return whole_word(support::caller.effective_security); }},
    {.name = "@SYSDATE@", .value = [] { return support::date_text(); }},
    {.name = "@SYSTIME@", .value = [] { return support::time_text(); }},
    {.name = "@TIMELEFT@", .value = [] { return whole_int(pcbsys_int(pcbsys::minutes_left)); }},
    {.name = "@TIMELIMIT@", .value = [] { return whole_int(pcbsys_int(pcbsys::time_limit)); }},
    {.name = "@TIMEUSED@", .value = [] { return whole_int(support::minutes_used()); }},
    {.name = "@UPBYTES@", .value = [] { return kbytes(user_mbf(users::upload_bytes)); }},
    {.name = "@UPFILES@", .value = [] { return whole_word(user_word(users::uploads)); }},
    {.name = "@USER@", .value = [] { return support::caller.caller_name; }, .flags = kFromCaller},
    {.name = "$LASTMSGNO$", .value = []() -> Text { return "0"; }},
    {.name = "$MSGCOUNT$", .value = []() -> Text { return "0"; }},
    {.name = "$YES$", .value = []() -> Text { return "YES"; }},
    {.name = "$NO$", .value = []() -> Text { return "NO"; }},
    {.name = "@EVENT@", .value = [] { return support::pcb_dat.event_time; }},
    {.name = "$RED$", .value = [] { return colour_code(1); }, .effect = MacroEffect::colour},
    {.name = "$GREEN$", .value = [] { return colour_code(2); }, .effect = MacroEffect::colour},
    {.name = "$YELLOW$", .value = [] { return colour_code(3); }, .effect = MacroEffect::colour},
    {.name = "$BLUE$", .value = [] { return colour_code(4); }, .effect = MacroEffect::colour},
    {.name = "$MAGENTA$", .value = [] { return colour_code(5); }, .effect = MacroEffect::colour},
    {.name = "$CYAN$", .value = [] { return colour_code(6); }, .effect = MacroEffect::colour},
    {.name = "$WHITE$", .value = [] { return colour_code(7); }, .effect = MacroEffect::colour},
    {.name = "$GRAY$", .value = [] { return colour_code(8); }, .effect = MacroEffect::colour},
    {.name = "$DEFAULT$", .value = [] { return colour_code(0); }, .effect = MacroEffect::colour},
    {.name = "@CLS@", .act = Act::clear_screen},
    {.name = "$CLREOL$", .act = Act::clear_eol},
    {.name = "$NONSTOP$", .act = Act::non_stop},
    {.name = "@MORE@", .act = Act::more},
    {.name = "@WAIT@", .act = Act::wait},
    {.name = "$IFMEMBER-", .act = Act::if_member},
    {.name = "$PLAY$", .value = [] { return support::run.start_dir; }},
    {.name = "@X", .act = Act::xcodes, .effect = MacroEffect::colour},
    {.name = "@BEEP@", .act = Act::beep},
    {.name = "@BPS@", .value = [] { return trimmed(pcbsys_field(pcbsys::connect_text)); }, .flags = kFromCaller},
    {.name = "@HOTKEYS@", .value = [] { return on_off(support::bit_test(user_byte(users::user_flags), 4)); }},
    {.name = "@CHATPAGE@", .value = [] { return on_off(pcbsys_byte(pcbsys::chat_status) == 'A'); }},
    {.name = "@EARNBYTES@", .value = [] { return whole_word(user_word(users::earned_kbytes)); }},
    {.name = "@HIMSGREAD@", .value = []() -> Text { return "0"; }},
    {.name = "@LUSER@", .value = luser_text, .flags = kFromCaller},
};

constexpr std::size_t kEntryCount = std::size(kMacros);
static_assert(kEntryCount < 0xFF, "an entry number fits a byte, beside kNoName");

constexpr std::array<std::string_view, kEntryCount> kMacroNames = [] {
    std::array<std::string_view, kEntryCount> names{};
    for (std::size_t n = 0; n < kEntryCount; ++n) names[n] = kMacros[n].name;
    return names;
}();

// The entry of a name; kEntryCount if none.
constexpr std::size_t entry_named(std::string_view name) {
    for (std::size_t n = 0; n < kEntryCount; ++n)
        if (kMacros[n].name == name) return n;
    return kEntryCount;
}

constexpr std::size_t kIfMember = entry_named("$IFMEMBER-");
constexpr std::size_t kXCode = entry_named("@X");
static_assert(kIfMember < kEntryCount && kXCode < kEntryCount);

// A value is put in exactly for the rows that have one.
static_assert([] {
    for (const Macro& m : kMacros)
        if ((m.act == Act::value) != (m.value != nullptr)) return false;
    return true;
}(), "a value function for every value row and for no other");

// What comes from outside has to go through put_value to be escaped.
static_assert([] {
    for (const Macro& m : kMacros)
        if ((m.flags & kFromCaller) != 0 && m.act != Act::value) return false;
    return true;
}(), "a value from the caller is put in as a value");

// A new pass after a slot would expand what the slot brought in.
static_assert([] {
    for (const Macro& m : kMacros)
        if ((m.flags & kScannedLast) != 0 && (m.flags & kNoNewPass) == 0) return false;
    return true;
}(), "a row scanned last starts no new pass");

// Every entry but those scanned last, then those; each group in entry order.
constexpr std::array<uint8_t, kEntryCount> kScanOrder = [] {
    std::array<uint8_t, kEntryCount> order{};
    std::size_t k = 0;
    for (bool last : {false, true})
        for (std::size_t n = 0; n < kEntryCount; ++n)
            if (((kMacros[n].flags & kScannedLast) != 0) == last) order[k++] = static_cast<uint8_t>(n);
    return order;
}();


// ---- Where names start ----

// Entries grouped by their first two characters, so that each '$' or '@'
// of the text is compared only with the names that can start there.
struct NameIndex {
    std::array<uint8_t, kEntryCount> entries{};
    std::array<uint8_t, 2 * 256 + 1> start{};  // key k owns entries[start[k] .. start[k + 1])
};

constexpr std::size_t name_key(char first, char second) {
    return (first == '@' ? 256u : 0u) + static_cast<unsigned char>(second);
}

constexpr NameIndex kNameIndex = [] {
    NameIndex index;
    std::array<uint8_t, 2 * 256 + 1> count{};
    for (auto name : kMacroNames) ++count[name_key(name[0], name[1]) + 1];
    for (std::size_t k = 1; k < count.size(); ++k) index.start[k] = static_cast<uint8_t>(index.start[k - 1] + count[k]);
    std::array<uint8_t, 2 * 256 + 1> next = index.start;
    for (std::size_t n = 0; n < kEntryCount; ++n)
        index.entries[next[name_key(kMacroNames[n][0], kMacroNames[n][1])]++] = static_cast<uint8_t>(n);
    return index;
}();

static_assert([] {
    for (auto name : kMacroNames)
        if (name.size() < 2 || (name[0] != '$' && name[0] != '@')) return false;
    return true;
}(), "every macro name starts with '$' or '@' and has two characters at least");

// No name begins another, so at most one name starts at any position.
static_assert([] {
    for (auto a : kMacroNames)
        for (auto b : kMacroNames)
            if (a != b && b.substr(0, a.size()) == a) return false;
    return true;
}(), "no macro name is the beginning of another");

constexpr std::size_t kNameMax = [] {
    std::size_t longest = 0;
    for (auto name : kMacroNames) longest = std::max(longest, name.size());
    return longest;
}();

constexpr uint8_t kNoName = 0xFF;

// The characters a name can start with.
constexpr std::array<bool, 256> kNameStart = [] {
    std::array<bool, 256> starts{};
    for (auto name : kMacroNames) starts[static_cast<unsigned char>(name[0])] = true;
    return starts;
}();

bool may_start_name(char c) { return kNameStart[static_cast<unsigned char>(c)]; }

// The entry whose name starts at position i of the text, kNoName if none.
uint8_t name_at(std::string_view text, std::size_t i) {
    char c = text[i];
    if (!may_start_name(c) || i + 1 >= text.size()) return kNoName;
    const std::size_t key = name_key(c, text[i + 1]);
    const std::size_t left = text.size() - i;
    // The key holds the first two characters; the rest is compared.
    for (std::size_t j = kNameIndex.start[key]; j < kNameIndex.start[key + 1]; ++j) {
        uint8_t n = kNameIndex.entries[j];
        std::string_view name = kMacroNames[n];
        // Names are short: a loop here costs less than a call to memcmp.
        if (name.size() > left) continue;
        std::size_t k = 2;
        while (k < name.size() && text[i + k] == name[k]) ++k;
        if (k == name.size()) return n;
    }
    return kNoName;
}

// Place of each entry in the scan order.
constexpr std::array<uint8_t, kEntryCount> kScanRank = [] {
    std::array<uint8_t, kEntryCount> rank{};
    for (std::size_t k = 0; k < kEntryCount; ++k) rank[kScanOrder[k]] = static_cast<uint8_t>(k);
    return rank;
}();

// ---- The work text ----

// The same test for a short value, in one pass.
bool may_hold_name(std::string_view value) {
    return std::any_of(value.begin(), value.end(), may_start_name);
}

void cut_work(Text& work) {
    if (work.size() > kWorkMax) work.resize(kWorkMax);
}

// The work text as the rules read it: every search goes through the text.
struct PlainWork {
    Text text;

    void load(std::string_view from) { text = support::cut(from, kWorkMax); }
    std::size_t size() const { return text.size(); }
    char operator[](std::size_t i) const { return text[i]; }
    // The first occurrence of needle (the name of entry n, or an @X code) at
    // or after from.
    std::size_t find(int /*n*/, std::string_view needle, std::size_t from) const { return text.find(needle, from); }
    void replace(std::size_t pos, std::size_t length, std::string_view value) {
        text.replace(pos, length, value);
        cut_work(text);
    }
    void erase(std::size_t pos, std::size_t length) { text.erase(pos, length); }
    void set(std::size_t pos, char c) { text[pos] = c; }
    void clear() { text.clear(); }
};

// The work text with, for every position, the entry whose name starts there.
// A change rereads only the positions whose name could have changed: those
// from a name's length before the changed part to its end (the text further
// on is only moved), and the last ones when the 255-character cut took some.
// Searches then look up the entry instead of comparing names, and the passes
// skip the entries that do not occur at all.
struct IndexedWork {
    Text text;
    std::array<uint8_t, kWorkMax> at{};
    std::array<uint8_t, kEntryCount> occurrences{};
    std::array<uint64_t, 2> present{};  // bit k: the entry of scan place k occurs
    static_assert(kEntryCount <= 2 * 64);

    void load(std::string_view from) {
        clear();
        text = support::cut(from, kWorkMax);
        // Every name starts with '$' or '@': only those are looked at.
        for (char first : {'$', '@'}) {
            std::size_t i = text.find(first);
            for (; i != Text::npos; i = text.find(first, i + 1)) {
                uint8_t n = name_at(text, i);
                if (n != kNoName) mark(i, n);
            }
        }
    }
    std::size_t size() const { return text.size(); }
    char operator[](std::size_t i) const { return text[i]; }

    std::size_t find(int n, std::string_view needle, std::size_t from) const {
        const auto entry = static_cast<uint8_t>(n);
        if (occurrences[entry] == 0) return Text::npos;
        const std::size_t extra = needle.size() - kMacroNames[entry].size();  // the two digits of an @X code
        while (from < text.size()) {
            const void* hit = std::memchr(at.data() + from, entry, text.size() - from);
            if (hit == nullptr) return Text::npos;
            auto pos = static_cast<std::size_t>(static_cast<const uint8_t*>(hit) - at.data());
            if (extra == 0) return pos;
            // The mark says the name is there: only the digits after it are
            // compared, in a loop (shorter than a call to memcmp).
            bool same = pos + needle.size() <= text.size();
            for (std::size_t k = needle.size() - extra; same && k < needle.size(); ++k)
                same = text[pos + k] == needle[k];
            if (same) return pos;
            from = pos + 1;
        }
        return Text::npos;
    }

    void replace(std::size_t pos, std::size_t length, std::string_view value) {
        const std::size_t old_size = text.size();
        for (std::size_t i = pos; i < pos + length; ++i) unmark(i);
        text.replace(pos, length, value);
        const std::size_t new_size = std::min(text.size(), kWorkMax);
        // The rest of the text moves with its names; what moves past the cut is gone.
        const std::size_t tail_from = pos + length;
        const std::size_t tail_to = pos + value.size();
        const std::size_t kept = std::min(old_size - tail_from, new_size > tail_to ? new_size - tail_to : 0);
        for (std::size_t i = tail_from + kept; i < old_size; ++i) unmark(i);
        if (kept > 0) std::memmove(at.data() + tail_to, at.data() + tail_from, kept);
        if (pos < new_size) std::memset(at.data() + pos, kNoName, std::min(tail_to, new_size) - pos);
        const bool cut = text.size() > kWorkMax;
        if (cut) text.resize(kWorkMax);
        // Names that began before the change and reach into it; names in the
        // value, if it can hold any.
        reread(pos, pos);
        if (may_hold_name(value)) reread(pos, std::min(tail_to, new_size));
        if (cut) reread(new_size, new_size);
    }

    void erase(std::size_t pos, std::size_t length) { replace(pos, length, {}); }

    void set(std::size_t pos, char c) {
        unmark(pos);
        text[pos] = c;
        reread(pos, pos + 1);
    }

    void clear() {
        text.clear();
        at.fill(kNoName);
        occurrences.fill(0);
        present = {};
    }

    // The first scan place at or after k whose entry occurs; kEntryCount if none.
    std::size_t next_present(std::size_t k) const {
        for (std::size_t word = k / 64; word < present.size(); ++word) {
            uint64_t bits = present[word];
            if (word == k / 64) bits &= ~uint64_t{0} << (k % 64);
            if (bits != 0) return word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
        }
        return kEntryCount;
    }

private:
    // Positions from lo - (longest name - 1) up to hi read afresh. Where no
    // name can start, no mark can be either: those are passed over.
    void reread(std::size_t lo, std::size_t hi) {
        lo = lo >= kNameMax - 1 ? lo - (kNameMax - 1) : 0;
        for (std::size_t i = lo; i < hi; ++i) {
            if (!may_start_name(text[i])) continue;
            uint8_t n = name_at(text, i);
            if (n == at[i]) continue;
            unmark(i);
            if (n != kNoName) mark(i, n);
        }
    }

    void mark(std::size_t i, uint8_t n) {
        at[i] = n;
        if (occurrences[n]++ == 0) present[kScanRank[n] / 64] |= uint64_t{1} << (kScanRank[n] % 64);
    }

    void unmark(std::size_t i) {
        uint8_t n = at[i];
        if (n == kNoName) return;
        at[i] = kNoName;
        if (--occurrences[n] == 0) present[kScanRank[n] / 64] &= ~(uint64_t{1} << (kScanRank[n] % 64));
    }
};

// How values from outside (the caller, the hand-over records) go in.
enum class OutsideValues : uint8_t {
    expanded,     // as any value: a name they bring in is expanded
    as_written,   // never expanded, put in as they stand
    shell_words,  // never expanded, escaped for the shell
};

template <class Work>
struct Expansion {
    Work work;
    // $IFMEMBER- names left standing (conference unknown); later visits look
    // past them, so that the text behind them is not eaten pass after pass.
    int ifmember_kept = 0;
    // For a shell command line or the caller log: outside values go in as
    // markers, replaced by their text (escaped for the shell) only after the
    // last pass, so that nothing the caller typed is ever read as a macro
    // (or by the shell).
    OutsideValues outside = OutsideValues::expanded;
    std::vector<Text> outside_values;  // kEntryCount of them, for markers only
};

constexpr bool is_outside_entry(int n) { return (kMacros[static_cast<std::size_t>(n)].flags & kFromCaller) != 0; }

// Marker bytes: neither '$' nor '@', so no macro name can form across one.
constexpr char kMarkerStart = '\x01';
constexpr char kMarkerEnd = '\x02';
constexpr uint8_t kMarkerBase = 0x80;
static_assert(kMarkerBase + kEntryCount <= 256, "a marker names its entry in one byte");

Text outside_marker(int n) {
    return Text{kMarkerStart, static_cast<char>(kMarkerBase + n), kMarkerEnd};
}

// The markers become the escaped values; a marker cut short by the
// 255-character limit is dropped.
template <class Work>
Text resolve_markers(const Expansion<Work>& e) {
    Text out;
    const Text& work = e.work.text;
    for (std::size_t i = 0; i < work.size(); ++i) {
        if (work[i] != kMarkerStart) {
            out.push_back(work[i]);
            continue;
        }
        if (i + 2 >= work.size()) break;
        auto n = static_cast<uint8_t>(static_cast<uint8_t>(work[i + 1]) - kMarkerBase);
        if (work[i + 2] != kMarkerEnd || n >= kEntryCount) {
            out.push_back(work[i]);
            continue;
        }
        out += e.outside == OutsideValues::shell_words ? shell_escaped(e.outside_values[n]) : e.outside_values[n];
        i += 2;
    }
    return out;
}

template <class Work>
std::size_t find_entry(const Expansion<Work>& e, int n) {
    std::string_view name = kMacroNames[static_cast<std::size_t>(n)];
    std::size_t pos = e.work.find(n, name, 0);
    if (static_cast<std::size_t>(n) == kIfMember)
        for (int skip = 0; skip < e.ifmember_kept && pos != Text::npos; ++skip)
            pos = e.work.find(n, name, pos + 1);
    return pos;
}

// Up to ten times, the first occurrence of the name (of entry n, or an @X
// code) becomes the value.
template <class Work>
void put_in(Work& work, int n, std::string_view name, std::string_view value) {
    value = value.substr(0, kValueMax);
    // The text before a replacement held no occurrence, so the next one
    // cannot start earlier than a name's length before it.
    std::size_t from = 0;
    for (int i = 0; i < kMaxReplacements; ++i) {
        std::size_t pos = work.find(n, name, from);
        if (pos == Text::npos) return;
        work.replace(pos, name.size(), value);
        from = pos + 1 >= name.size() ? pos + 1 - name.size() : 0;
    }
}

template <class Work>
void put_in(Work& work, int n, std::string_view value) {
    put_in(work, n, kMacroNames[static_cast<std::size_t>(n)], value);
}

// The value of each code digit, -1 for any other character.
constexpr std::array<int8_t, 256> kCodeDigit = [] {
    std::array<int8_t, 256> digits{};
    digits.fill(-1);
    for (int c = '0'; c <= '9'; ++c) digits[static_cast<std::size_t>(c)] = static_cast<int8_t>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c) digits[static_cast<std::size_t>(c)] = static_cast<int8_t>(c - 'A' + 10);
    return digits;
}();

bool is_code_digit(char c) { return kCodeDigit[static_cast<unsigned char>(c)] >= 0; }

// Every @X code from the first one on; an invalid one gets a small x and
// ends the sweep, and codes skipped here are taken up by later passes.
template <class Work>
void expand_xcodes(Work& work) {
    std::string_view name = kMacroNames[kXCode];
    std::size_t pos = work.find(kXCode, name, 0);
    while (pos != Text::npos) {
        if (pos + 3 < work.size() && is_code_digit(work[pos + 2]) && is_code_digit(work[pos + 3])) {
            const char code[4] = {'@', 'X', work[pos + 2], work[pos + 3]};
            const std::string_view code_text(code, sizeof code);
            put_in(work, kXCode, code_text, xcode_sequence(code_text));
            pos = work.find(kXCode, name, pos + 1);
        } else {
            work.set(pos + 1, 'x');
            return;
        }
    }
}

template <class Work>
void expand_ifmember(Expansion<Work>& e, std::size_t pos) {
    Work& work = e.work;
    std::size_t after = pos + kMacroNames[kIfMember].size();
    int32_t number = 0;
    while (after < work.size() && work[after] >= '0' && work[after] <= '9') {
        if (number <= kHighestConference) number = number * 10 + (work[after] - '0');
        work.erase(after, 1);
    }
    if (after < work.size()) work.erase(after, 1);
    if (number > kHighestConference) {
        ++e.ifmember_kept;
        return;
    }
    // Conference 0 is the main board, of which every caller is a member.
    work.replace(pos, kMacroNames[kIfMember].size(), "YES");
}

template <class Work>
void put_value(Expansion<Work>& e, int n, std::string_view value) {
    if (e.outside != OutsideValues::expanded && is_outside_entry(n)) {
        e.outside_values[static_cast<std::size_t>(n)] = Text(value.substr(0, kValueMax));
        put_in(e.work, n, outside_marker(n));
        return;
    }
    put_in(e.work, n, value);
}

template <class Work>
void expand_entry(Expansion<Work>& e, int n, std::size_t pos) {
    const Macro& macro = kMacros[static_cast<std::size_t>(n)];
    Work& work = e.work;
    switch (macro.act) {
        case Act::value:
            if ((macro.flags & kNeedsPcbDat) != 0 && !support::pcb_dat_read) return;
            put_value(e, n, macro.value());
            return;
        case Act::leave:
            return;
        case Act::clear_screen:
            line_counter = 1;
            work.replace(pos, macro.name.size(), kClearScreen);
            put_in(work, n, "");
            return;
        case Act::clear_eol:
            work.replace(pos, macro.name.size(), kClearEol);
            put_in(work, n, "");
            return;
        case Act::non_stop:
            line_counter = kNonStopCount;
            put_in(work, n, "");
            return;
        case Act::more:
            work.clear();
            clear_cursor_moved();
            line_counter = static_cast<int16_t>(
                support::get_u8(support::user_record.bytes, support::users::page_length) + 1);
            return;
        case Act::wait:
            pause_prompt();
            work.clear();
            return;
        case Act::if_member:
            expand_ifmember(e, pos);
            return;
        case Act::xcodes:
            expand_xcodes(work);
            return;
        case Act::beep:
            output_bell();
            put_in(work, n, "");
            return;
    }
}

bool skips_expansion(const Text& text) {
    if (!support::run.debug_mode) return false;
    if (support::pcb_sys.bytes[support::pcbsys::language_ext.offset] == ' ') return false;
    return !text.empty() && text.front() == '{';
}

// ---- The passes ----

// Visits the entries in scan order; an entry found (5 or more) starts a new
// pass. The indexed text knows which entries occur: the others are not
// searched for.
template <class Work>
void run_passes(Expansion<Work>& e) {
    constexpr bool kIndexed = std::is_same_v<Work, IndexedWork>;
    int pass = 1;
    std::size_t k = 0;
    while (k < kScanOrder.size()) {
        if constexpr (kIndexed) {
            k = e.work.next_present(k);
            if (k >= kScanOrder.size()) break;
        }
        int n = kScanOrder[k];
        std::size_t pos = find_entry(e, n);
        if (pos != Text::npos) {
            expand_entry(e, n, pos);
            // Whatever a value brought in is taken up by a new pass.
            if ((kMacros[static_cast<std::size_t>(n)].flags & kNoNewPass) == 0 && pass < kMaxPasses) {
                ++pass;
                k = 0;
                continue;
            }
        }
        ++k;
    }
}

template <class Work>
void expand_with(support::Text& text, OutsideValues outside = OutsideValues::expanded) {
    if (!has_macro_character(text)) return;
    if (skips_expansion(text)) return;
    Expansion<Work> e;
    e.work.load(text);
    e.outside = outside;
    const bool markers = outside != OutsideValues::expanded;
    if (markers) e.outside_values.resize(kEntryCount);
    run_passes(e);
    text = markers ? support::cut(resolve_markers(e), kWorkMax) : std::move(e.work.text);
}

// ---- Lines expanded in one sweep ----

// Most display lines hold names apart from each other, with values that
// bring in no '$' or '@' and keep the text within its 255 characters. The
// passes then come to each name's value put in where the name stands, the
// values taken in scan order (the @X codes in the order they first appear),
// and nothing else: no name can form or vanish on the way. Such a line is
// expanded in one sweep; any other goes through the passes, with the
// colour state and slot 2 as they were before the sweep looked.

constexpr std::size_t kLUser = entry_named("@LUSER@");
constexpr std::size_t kSlot2 = entry_named("$2$");

// The sweep reads a copy of its line followed by this many zero bytes, so
// that words of 8 and whole names are read in fixed-size loads wherever
// they start within the line. No name holds a zero byte: none matches
// across the end.
constexpr std::size_t kRoom = 16;
static_assert(kNameMax <= kRoom);

// Bit k: character k of the entry's name, not the first, is a '$' or '@'.
constexpr std::array<uint16_t, kEntryCount> kInnerStarts = [] {
    std::array<uint16_t, kEntryCount> inner{};
    for (std::size_t n = 0; n < kEntryCount; ++n)
        for (std::size_t k = 1; k < kMacroNames[n].size(); ++k)
            if (kMacroNames[n][k] == '$' || kMacroNames[n][k] == '@') inner[n] |= static_cast<uint16_t>(1u << k);
    return inner;
}();
static_assert(kNameMax <= 16);

// Each name as the bytes of two words, with masks of its length: a name is
// compared with the text in two loads.
struct NameWords {
    std::array<uint64_t, 2> bytes;
    std::array<uint64_t, 2> mask;
};

constexpr std::array<NameWords, kEntryCount> kNameWords = [] {
    std::array<NameWords, kEntryCount> words{};
    for (std::size_t n = 0; n < kEntryCount; ++n) {
        std::array<char, 16> bytes{};
        std::array<unsigned char, 16> mask{};
        for (std::size_t k = 0; k < kMacroNames[n].size(); ++k) {
            bytes[k] = kMacroNames[n][k];
            mask[k] = 0xFF;
        }
        words[n] = {std::bit_cast<std::array<uint64_t, 2>>(bytes), std::bit_cast<std::array<uint64_t, 2>>(mask)};
    }
    return words;
}();

uint64_t load_word(const char* at) {
    uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

// Every name but "@X" has three characters at least, and many share their
// first two: for a search, the names are grouped by a hash of their first
// three, so that mostly one or two are compared.
constexpr std::size_t kPrefixGroups = 256;

constexpr std::size_t prefix_group(char first, char second, char third) {
    const uint32_t bytes = static_cast<unsigned char>(first) | static_cast<unsigned char>(second) << 8 |
                           static_cast<unsigned char>(third) << 16;
    return (bytes * 0x9E3779B1u) >> 24;
}

struct PrefixIndex {
    std::array<uint8_t, kEntryCount> entries{};
    std::array<uint8_t, kPrefixGroups + 1> start{};  // group g owns entries[start[g] .. start[g + 1])
};

constexpr PrefixIndex kPrefixIndex = [] {
    PrefixIndex index;
    auto group_of = [](std::string_view name) { return prefix_group(name[0], name[1], name[2]); };
    std::array<uint8_t, kPrefixGroups + 1> count{};
    for (std::size_t n = 0; n < kEntryCount; ++n)
        if (n != kXCode) ++count[group_of(kMacroNames[n]) + 1];
    for (std::size_t g = 1; g < count.size(); ++g) index.start[g] = static_cast<uint8_t>(index.start[g - 1] + count[g]);
    std::array<uint8_t, kPrefixGroups + 1> next = index.start;
    for (std::size_t n = 0; n < kEntryCount; ++n)
        if (n != kXCode) index.entries[next[group_of(kMacroNames[n])]++] = static_cast<uint8_t>(n);
    return index;
}();

static_assert([] {
    for (std::size_t n = 0; n < kEntryCount; ++n)
        if (n != kXCode && (kMacroNames[n].size() < 3 || kMacroNames[n].substr(0, 2) == "@X")) return false;
    return kMacroNames[kXCode] == "@X";
}(), "only @X is shorter than three characters, and no other name begins with it");

// Whether a name begins with these three characters (or with the first
// two, "@X").
bool name_starts_with(char first, char second, char third) {
    if (first == '@' && second == 'X') return true;
    const std::size_t group = prefix_group(first, second, third);
    for (std::size_t j = kPrefixIndex.start[group]; j < kPrefixIndex.start[group + 1]; ++j) {
        const std::string_view name = kMacroNames[kPrefixIndex.entries[j]];
        if (name[0] == first && name[1] == second && name[2] == third) return true;
    }
    return false;
}

// name_at for a '$' or '@' of a line that kRoom zero bytes follow.
uint8_t name_in_room(const char* at) {
    if (at[0] == '@' && at[1] == 'X') return static_cast<uint8_t>(kXCode);
    const std::size_t group = prefix_group(at[0], at[1], at[2]);
    const uint64_t low = load_word(at);
    const uint64_t high = load_word(at + 8);
    for (std::size_t j = kPrefixIndex.start[group]; j < kPrefixIndex.start[group + 1]; ++j) {
        const uint8_t n = kPrefixIndex.entries[j];
        const NameWords& name = kNameWords[n];
        if ((((low ^ name.bytes[0]) & name.mask[0]) | ((high ^ name.bytes[1]) & name.mask[1])) == 0) return n;
    }
    return kNoName;
}

constexpr uint64_t kEveryByte = 0x0101010101010101;

// The high bit of every zero byte of the word (and maybe of bytes above the
// lowest of them: a borrow only runs upwards).
constexpr uint64_t zero_bytes(uint64_t word) { return (word - kEveryByte) & ~word & (kEveryByte * 0x80); }

// The first '$' or '@' at or after i, eight bytes at a time; size if none.
// The text needs a word of room after size, none of it a '$' or '@'.
std::size_t next_name_start(const char* text, std::size_t i, std::size_t size) {
    for (; i < size; i += 8) {
        const uint64_t word = load_word(text + i);
        const uint64_t hits = zero_bytes(word ^ (kEveryByte * '$')) | zero_bytes(word ^ (kEveryByte * '@'));
        if (hits == 0) continue;
        if constexpr (std::endian::native == std::endian::little) {
            return i + static_cast<std::size_t>(std::countr_zero(hits)) / 8;
        } else {
            while (text[i] != '$' && text[i] != '@') ++i;
            return i;
        }
    }
    return size;
}
static_assert(kNameStart['$'] && kNameStart['@'] && std::count(kNameStart.begin(), kNameStart.end(), true) == 2);
static_assert(sizeof(XCodeSequence::text) == kRoom);
static_assert([] {
    for (const XCodeSequence& s : kXCodeSequences)
        if (s.size < 4) return false;
    return true;
}(), "no colour sequence is shorter than its code");
static_assert([] {
    for (const XCodeSequence& s : kXCodeSequences)
        if (s.view().find_first_of("$@") != std::string_view::npos) return false;
    return true;
}(), "no colour sequence brings in a name");

// A line (cut to its limit) with sixteen bytes of room after it, and where
// its '@'s, and its '$'s and '@'s, stand (bit k of the words for byte k):
// looked at sixteen bytes at a time, and copied from in pieces of sixteen.
struct ScannedLine {
    alignas(16) std::array<char, kWorkMax + kRoom> bytes;
    std::array<uint64_t, (kWorkMax + 63) / 64> at_signs;
    std::array<uint64_t, (kWorkMax + 63) / 64> name_signs;
    std::size_t size;
};

// False when the line holds a '$'.
bool scan_for_codes(std::string_view t, ScannedLine& line) {
    line.size = t.size();
    std::memcpy(line.bytes.data(), t.data(), t.size());
    std::memset(line.bytes.data() + t.size(), 0, kRoom);
    line.at_signs.fill(0);
    line.name_signs.fill(0);
#if defined(__SSE2__)
    const __m128i at = _mm_set1_epi8('@');
    const __m128i dollar = _mm_set1_epi8('$');
    unsigned dollars = 0;
    // A word of signs is put together from four looks and stored once.
    for (std::size_t word = 0; word * 64 < t.size(); ++word) {
        uint64_t at_signs = 0;
        uint64_t name_signs = 0;
        for (std::size_t k = 0; k < 4 && word * 64 + k * 16 < t.size(); ++k) {
            const char* const bytes = line.bytes.data() + word * 64 + k * 16;
            const __m128i chunk = _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
            const auto signs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, at)));
            const auto dollar_signs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, dollar)));
            dollars |= dollar_signs;
            at_signs |= uint64_t{signs} << (k * 16);
            name_signs |= uint64_t{signs | dollar_signs} << (k * 16);
        }
        line.at_signs[word] = at_signs;
        line.name_signs[word] = name_signs;
    }
    return dollars == 0;
#else
    bool no_dollar = true;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '@') line.at_signs[i / 64] |= uint64_t{1} << (i % 64);
        if (t[i] == '$') no_dollar = false;
        if (t[i] == '@' || t[i] == '$') line.name_signs[i / 64] |= uint64_t{1} << (i % 64);
    }
    return no_dollar;
#endif
}

// The first '$' or '@' of the scanned line at or after i; its size if none.
std::size_t next_name_sign(const ScannedLine& line, std::size_t i) {
    if (i >= line.size) return line.size;
    std::size_t word = i / 64;
    uint64_t signs = line.name_signs[word] & (~uint64_t{0} << (i % 64));
    while (signs == 0) {
        if (++word == line.name_signs.size()) return line.size;
        signs = line.name_signs[word];
    }
    return std::min(line.size, word * 64 + static_cast<std::size_t>(std::countr_zero(signs)));
}

struct Span {
    uint8_t pos;
    uint8_t length;
    uint8_t entry;
    uint8_t value;  // index into the sweep's values
};

// A value: in the sweep's store, or the sequence of an @X code in the table.
struct Piece {
    const char* data;
    std::size_t size;
    std::string_view view() const { return {data, size}; }
};

// The value of @X00, with room after it for a copy in whole chunks.
constexpr std::array<char, kRoom> kNothing{};

// Only the counts start filled: the rest is read as far as a line wrote it.
struct Sweep {
    const char* line;  // the scanned line's bytes
    std::size_t size;
    std::array<Span, kWorkMax / 2 + 1> spans;  // names are two characters long at least
    std::size_t span_count = 0;
    std::array<uint8_t, kWorkMax / 2 + 1> checks;  // spans with a '$' or '@' inside that may start a name
    std::size_t check_count = 0;
    std::array<uint8_t, kEntryCount> entry_uses{};  // for the entries other than @X
    std::array<uint64_t, 2> present{};              // bit k: the entry of scan place k occurs (but @X)
    std::array<Piece, kWorkMax / 2 + 1> values;     // each stands for one span at least
    std::size_t value_count = 0;
    std::size_t last_code = kWorkMax;  // the value of the code that first appears last, if any (but @X00)
    bool saves = false;                // an @X00 is there
    bool restores = false;             // an @XFF is there
    std::array<uint8_t, kEntryCount> value_of;
    std::size_t grown = 0;  // by the @X codes
    std::array<char, kWorkMax + kRoom> store;  // the values of names other than @X codes
    std::size_t stored = 0;
};

// The uses of each @X code (by its value 0x00..0xFF) in the line, and the
// index of its value: a stamp tells those of this line from those left by
// earlier ones.
struct CodeUses {
    std::array<uint32_t, 256> stamp{};
    std::array<uint8_t, 256> uses{};
    std::array<uint8_t, 256> value{};
    uint32_t line = 0;
};
CodeUses code_uses;

// Counting starts afresh for a line.
void count_codes_of_next_line() {
    if (++code_uses.line == 0) {
        code_uses.stamp.fill(0);
        code_uses.line = 1;
    }
}

// Counts a use of the code in this line; true for its first.
bool count_code_use(std::size_t code) {
    const bool first = code_uses.stamp[code] != code_uses.line;
    if (first) {
        code_uses.stamp[code] = code_uses.line;
        code_uses.uses[code] = 0;
    }
    ++code_uses.uses[code];
    return first;
}

// The value of an @X code whose two digits are both code digits.
int code_value(char background, char foreground) {
    return kCodeDigit[static_cast<unsigned char>(background)] * 16 + kCodeDigit[static_cast<unsigned char>(foreground)];
}

// The entries of the colour macros ($RED$ .. $DEFAULT$), by scan place:
// their values set the colour last sent.
constexpr std::array<uint64_t, 2> kColourMacros = [] {
    std::array<uint64_t, 2> bits{};
    for (std::size_t n = 0; n < kEntryCount; ++n)
        if (kMacros[n].effect == MacroEffect::colour && n != kXCode)
            bits[kScanRank[n] / 64] |= uint64_t{1} << (kScanRank[n] % 64);
    return bits;
}();

// The passes take the @X codes after every colour macro, so that the colour
// last sent is the codes' when a line has any: the sweep sets it once the
// line is built.
static_assert([] {
    for (std::size_t n = 0; n < kEntryCount; ++n)
        if (kMacros[n].effect == MacroEffect::colour && kScanRank[n] > kScanRank[kXCode]) return false;
    return true;
}(), "the colour macros come before the @X codes");

// The order in which the passes put in the @X codes of a line, as far as
// what it leaves goes: each code from the first on, all its places at once,
// the passes going on after the place of each code, so that a code that one
// coming to nothing moved onto its place comes later. count codes in the
// line's order; same(j, k): codes j and k are one code; empty(k): code k
// comes to nothing; sets(k): it sets the colour last sent; joined(k): code
// k stands right after code k - 1 once that comes to nothing (nothing
// stands between them then). The passes have room for steps looks at the
// codes. Gives the index of the last code put in that sets the colour
// (count if none), or kCodesLeft when codes would be left for good.
constexpr std::size_t kCodesLeft = SIZE_MAX;

template <class Same, class Empty, class Sets, class Joined>
std::size_t last_code_put_in(std::size_t count, std::size_t steps, Same same, Empty empty, Sets sets, Joined joined) {
    std::array<bool, kWorkMax / 4 + 1> taken{};
    std::size_t last = count;
    for (std::size_t step = 0;; ++step) {
        std::size_t k = 0;
        while (k < count && taken[k]) ++k;
        if (k == count) return last;
        if (step == steps) return kCodesLeft;
        while (k < count) {
            // Every place of the code, from the line's start.
            for (std::size_t j = 0; j < count; ++j)
                if (same(j, k)) taken[j] = true;
            if (sets(k)) last = k;
            std::size_t next = k + 1;
            // What stood between the place and the next code left came to
            // nothing too: that code now stands on the place.
            bool on_place = empty(k);
            for (; next < count && taken[next]; ++next) on_place = on_place && joined(next) && empty(next);
            if (on_place && next < count && joined(next)) {
                ++next;
                while (next < count && taken[next]) ++next;
            }
            k = next;
        }
    }
}

// Finds the names of a line that can be swept, and the sequence of each @X
// code; false if it cannot be swept. Nothing is changed on the way.
bool find_sweep_spans(Sweep& sweep, const ScannedLine& scanned) {
    count_codes_of_next_line();
    const char* const line = sweep.line;
    const std::size_t size = sweep.size;
    for (std::size_t i = next_name_sign(scanned, 0); i < size; i = next_name_sign(scanned, i)) {
        const uint8_t n = name_in_room(line + i);
        if (n == kNoName) return false;  // a '$' or an '@' of no name
        const Macro& macro = kMacros[n];
        std::size_t length = macro.name.size();
        uint8_t value = 0;
        if (n == kXCode) {
            if (i + 3 >= size || !is_code_digit(line[i + 2]) || !is_code_digit(line[i + 3])) return false;
            length = 4;
            const auto code = static_cast<std::size_t>(code_value(line[i + 2], line[i + 3]));
            if (count_code_use(code)) {
                // The sequence as xcode_lookup gives it: @XFF is the
                // attribute saved, which no code of this line changes unless
                // an @X00 is there too. Without graphics every code comes to
                // nothing, which changes the order they are taken in.
                const std::size_t attribute = code == 0xFF ? saved_attribute : code;
                if (!graphics_on || attribute > 0xFF) return false;
                code_uses.value[code] = static_cast<uint8_t>(sweep.value_count);
                if (code == 0) {
                    // Saves the attribute and comes to nothing.
                    sweep.saves = true;
                    sweep.values[sweep.value_count++] = {kNothing.data(), 0};
                } else {
                    sweep.restores = sweep.restores || code == 0xFF;
                    const XCodeSequence& sequence = kXCodeSequences[attribute];
                    sweep.last_code = sweep.value_count;
                    sweep.values[sweep.value_count++] = {sequence.text.data(), sequence.size};
                }
            }
            if (code_uses.uses[code] > kMaxReplacements) return false;
            value = code_uses.value[code];
            // How far the line grows on the way: @X00 only shortens it.
            if (sweep.values[value].size > length) sweep.grown += sweep.values[value].size - length;
        } else {
            if (macro.act != Act::value || ((macro.flags & kNeedsPcbDat) != 0 && !support::pcb_dat_read)) return false;
            // Each entry's value gets its place when the entry is first met,
            // and is filled in scan order.
            if (sweep.entry_uses[n]++ == 0) {
                sweep.value_of[n] = static_cast<uint8_t>(sweep.value_count++);
                sweep.present[kScanRank[n] / 64] |= uint64_t{1} << (kScanRank[n] % 64);
            } else if (sweep.entry_uses[n] > kMaxReplacements) {
                return false;
            }
            value = sweep.value_of[n];
            // Mostly only the last character of a name may start another,
            // and what follows it settles that none does.
            if (const uint16_t inner = kInnerStarts[n]; inner != 0) {
                const char after = line[i + length];
                const std::size_t key = name_key(line[i + length - 1], after);
                if (inner != 1u << (length - 1) || after == '$' || after == '@' ||
                    kNameIndex.start[key] != kNameIndex.start[key + 1])
                    sweep.checks[sweep.check_count++] = static_cast<uint8_t>(sweep.span_count);
            }
        }
        if (sweep.span_count == sweep.spans.size()) return false;
        sweep.spans[sweep.span_count++] = Span{static_cast<uint8_t>(i), static_cast<uint8_t>(length), n, value};
        i += length;
    }
    // What @XFF gives beside an @X00 depends on which the passes take first.
    return !(sweep.saves && sweep.restores);
}

// may_start_name_after where the next characters do not settle it.
bool may_start_name_across(std::string_view t, const Sweep& sweep, std::size_t next, std::size_t q) {
    const Span& own = sweep.spans[next - 1];
    const std::size_t own_end = own.pos + own.length;
    std::array<char, kNameMax> look{};
    std::size_t size = std::min(own_end - q, kNameMax);
    std::memcpy(look.data(), t.data() + q, size);
    // Fills look from text position pos on, trying both ways for every name
    // met; a line of many empty values gives up rather than try them all.
    int budget = 64;
    auto fill = [&](auto& self, std::size_t pos, std::size_t s, std::size_t filled) -> bool {
        if (--budget < 0) return true;
        while (filled < kNameMax && pos < t.size()) {
            if (s < sweep.span_count && sweep.spans[s].pos == pos) {
                const Span& span = sweep.spans[s];
                const std::string_view standing = t.substr(pos, span.length);
                const std::string_view value = sweep.values[span.value].view();
                for (std::string_view piece : {standing, value}) {
                    const std::size_t n = std::min(piece.size(), kNameMax - filled);
                    std::memcpy(look.data() + filled, piece.data(), n);
                    if (self(self, pos + span.length, s + 1, filled + n)) return true;
                }
                return false;
            }
            look[filled++] = t[pos++];
        }
        return name_at(std::string_view(look.data(), filled), 0) != kNoName;
    };
    return fill(fill, own_end, next, size);
}

// Whether a name can start at q, a '$' or '@' inside a name, while that
// name stands: with each name after it (from span next on) either still
// there or replaced by its value, as far as a name could reach.
bool may_start_name_after(std::string_view t, const Sweep& sweep, std::size_t next, std::size_t q) {
    const Span& own = sweep.spans[next - 1];
    const std::size_t own_end = own.pos + own.length;
    // Mostly q ends its name and plain text follows: its first character
    // settles it.
    auto no_name_with = [&](char second) {
        const std::size_t key = name_key(t[q], second);
        return kNameIndex.start[key] == kNameIndex.start[key + 1];
    };
    if (q + 1 == own_end && (next >= sweep.span_count || sweep.spans[next].pos != own_end)) {
        if (own_end == t.size()) return false;
        if (no_name_with(t[own_end])) return false;
    }
    // Or the next name follows at once: its first two characters, or its
    // value's, come next.
    if (q + 1 == own_end && next < sweep.span_count && sweep.spans[next].pos == own_end) {
        const std::string_view value = sweep.values[sweep.spans[next].value].view();
        if (!value.empty() && no_name_with(t[own_end]) && no_name_with(value.front())) return false;
        if (value.size() >= 2 && !name_starts_with(t[q], t[own_end], t[own_end + 1]) &&
            !name_starts_with(t[q], value[0], value[1]))
            return false;
    }
    return may_start_name_across(t, sweep, next, q);
}

// A line that grows past its limit, as the passes leave it. They cut the
// line to its limit after every value they put in, so that a name can be cut
// short, or gone, before its turn, and a value shorter than its name does
// not bring back what was cut. The line is followed as a row of pieces (the
// text before each name, each name or its value, the text after the last)
// and the place of the cut in that row. The passes' order: the entries in
// scan order, the @X codes in the order they first appear (a code cut short
// gets a small x and ends them), each entry's places from the line's start.
// What they found decides the state the values change: found holds the
// entries found (by scan place), last_code the value of the last code put in.
struct CutLine {
    std::array<bool, kWorkMax / 2 + 1> taken{};
    std::array<bool, kWorkMax / 2 + 1> marked{};  // a code cut short: its X is an x
    std::size_t end_piece = 0;   // pieces before it are whole in the line
    std::size_t end_length = 0;  // so much of that piece is
    std::size_t size = 0;        // the line's length
};

// Piece k: 2s + 1 is span s, 2s the text before it.
std::size_t piece_length(const Sweep& sweep, const CutLine& line, std::size_t k) {
    const std::size_t s = k / 2;
    if (k % 2 == 1) return line.taken[s] ? sweep.values[sweep.spans[s].value].size : sweep.spans[s].length;
    const std::size_t from = s == 0 ? 0 : sweep.spans[s - 1].pos + sweep.spans[s - 1].length;
    const std::size_t to = s == sweep.span_count ? sweep.size : sweep.spans[s].pos;
    return to - from;
}

void put_value_in(const Sweep& sweep, CutLine& line, std::size_t s) {
    line.taken[s] = true;
    line.size = line.size + sweep.values[sweep.spans[s].value].size - sweep.spans[s].length;
    if (line.size <= kWorkMax) return;
    // The cut moves back to where the line now reaches its limit.
    std::size_t reach = 0;
    for (std::size_t k = 0; k <= line.end_piece; ++k) {
        const std::size_t length = k < line.end_piece ? piece_length(sweep, line, k) : line.end_length;
        if (reach + length > kWorkMax) {
            line.end_piece = k;
            line.end_length = kWorkMax - reach;
            break;
        }
        reach += length;
    }
    line.size = kWorkMax;
}

void follow_cut_line(const Sweep& sweep, CutLine& line, std::array<uint64_t, 2>& found, std::size_t& last_code) {
    const std::size_t count = sweep.span_count;
    line.end_piece = 2 * count + 1;
    line.size = sweep.size;
    const auto whole = [&](std::size_t s) { return 2 * s + 1 < line.end_piece; };
    last_code = kWorkMax;
    // The spans of each value in the line's order, a code's places or an
    // entry's: the first of each, and the next after each.
    constexpr uint8_t kNone = 0xFF;
    static_assert(std::tuple_size_v<decltype(Sweep::spans)> < kNone);
    std::array<uint8_t, std::tuple_size_v<decltype(Sweep::values)>> first;
    std::array<uint8_t, std::tuple_size_v<decltype(Sweep::values)>> last;
    std::fill_n(first.begin(), sweep.value_count, kNone);
    std::array<uint8_t, std::tuple_size_v<decltype(Sweep::spans)>> next;
    bool codes = false;
    for (std::size_t s = 0; s < count; ++s) {
        const uint8_t value = sweep.spans[s].value;
        next[s] = kNone;
        if (first[value] == kNone) {
            first[value] = static_cast<uint8_t>(s);
        } else {
            next[last[value]] = static_cast<uint8_t>(s);
        }
        last[value] = static_cast<uint8_t>(s);
        codes = codes || sweep.spans[s].entry == kXCode;
    }
    // The entries found, and the codes' place among them, in scan order.
    std::array<uint64_t, 2> ranks = sweep.present;
    if (codes) ranks[kScanRank[kXCode] / 64] |= uint64_t{1} << (kScanRank[kXCode] % 64);
    for (std::size_t word = 0; word < ranks.size(); ++word)
    for (uint64_t bits = ranks[word]; bits != 0; bits &= bits - 1) {
        const std::size_t rank = word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
        const std::size_t n = kScanOrder[rank];
        if (n == kXCode) {
            for (std::size_t s = 0; s < count; ++s) {
                const Span& span = sweep.spans[s];
                if (span.entry != kXCode || line.taken[s]) continue;
                if (!whole(s)) {
                    // "@X" still there: the code is cut short.
                    if (2 * s + 1 == line.end_piece && line.end_length >= 2) line.marked[s] = true;
                    break;
                }
                // Its places from this first one left on (none before it is left).
                for (std::size_t other = s; other != kNone; other = next[other])
                    if (whole(other)) put_value_in(sweep, line, other);
                last_code = span.value;
            }
            continue;
        }
        for (std::size_t s = first[sweep.value_of[n]]; s != kNone; s = next[s]) {
            if (!whole(s)) continue;
            put_value_in(sweep, line, s);
            found[rank / 64] |= uint64_t{1} << (rank % 64);
        }
    }
}

// The line as follow_cut_line left it, into out (room for kRoom more).
std::size_t put_cut_line(const Sweep& sweep, const CutLine& line, std::string_view t, char* out) {
    std::size_t at = 0;
    for (std::size_t k = 0; k <= line.end_piece && k <= 2 * sweep.span_count; ++k) {
        const std::size_t s = k / 2;
        const char* piece = nullptr;
        if (k % 2 == 1) {
            piece = line.taken[s] ? sweep.values[sweep.spans[s].value].data : t.data() + sweep.spans[s].pos;
        } else {
            piece = t.data() + (s == 0 ? 0 : sweep.spans[s - 1].pos + sweep.spans[s - 1].length);
        }
        const std::size_t length = k < line.end_piece ? piece_length(sweep, line, k) : line.end_length;
        std::memcpy(out + at, piece, length);
        if (k % 2 == 1 && line.marked[s] && length >= 2) out[at + 1] = 'x';
        at += length;
    }
    return at;
}

// The passes start a new pass after each entry they find, but for those
// that start none: by scan place, the entries they take before the @X codes
// that do.
constexpr std::array<uint64_t, 2> kNewPassesBeforeCodes = [] {
    std::array<uint64_t, 2> bits{};
    for (std::size_t n = 0; n < kEntryCount; ++n)
        if (kScanRank[n] < kScanRank[kXCode] && (kMacros[n].flags & kNoNewPass) == 0)
            bits[kScanRank[n] / 64] |= uint64_t{1} << (kScanRank[n] % 64);
    return bits;
}();

// The value of the last code the passes put in that sets the colour, for a
// line within its limit with an @X00: kWorkMax if none, kCodesLeft when
// codes would be left. When they come to the codes, every entry before them
// has its value in the line (a value brings in no name); a code stands
// right after an @X00 once nothing but entries that came to nothing stood
// between them, edge to edge.
std::size_t last_code_of_sweep(const Sweep& sweep) {
    std::array<uint8_t, kWorkMax / 4 + 1> codes;  // the spans of the codes
    std::array<bool, kWorkMax / 4 + 1> joined;
    std::size_t count = 0;
    bool together = false;  // nothing has stood since the last code
    std::size_t end = 0;    // of the last span
    for (std::size_t s = 0; s < sweep.span_count; ++s) {
        const Span& span = sweep.spans[s];
        together = together && span.pos == end;
        if (span.entry == kXCode) {
            joined[count] = together;
            codes[count++] = static_cast<uint8_t>(s);
            together = true;
        } else {
            together = together && kScanRank[span.entry] < kScanRank[kXCode] && sweep.values[span.value].size == 0;
        }
        end = span.pos + span.length;
    }
    // The pass the codes are first looked at in, and those left for them.
    const auto found_before = static_cast<std::size_t>(std::popcount(sweep.present[0] & kNewPassesBeforeCodes[0]) +
                                                       std::popcount(sweep.present[1] & kNewPassesBeforeCodes[1]));
    const std::size_t first_pass = std::min<std::size_t>(kMaxPasses, 1 + found_before);
    const auto value_of = [&](std::size_t k) { return sweep.spans[codes[k]].value; };
    const auto empty = [&](std::size_t k) { return sweep.values[value_of(k)].size == 0; };
    const std::size_t last = last_code_put_in(
        count, kMaxPasses + 1 - first_pass, [&](std::size_t j, std::size_t k) { return value_of(j) == value_of(k); },
        empty, [&](std::size_t k) { return !empty(k); }, [&](std::size_t k) { return joined[k]; });
    if (last == kCodesLeft) return kCodesLeft;
    return last == count ? kWorkMax : value_of(last);
}

bool sweep_line(Text& text, const ScannedLine& scanned) {
    Sweep sweep;
    sweep.line = scanned.bytes.data();
    sweep.size = scanned.size;
    if (!find_sweep_spans(sweep, scanned) || sweep.span_count == 0) return false;
    const std::string_view t(sweep.line, sweep.size);

    // The state the values change, for the passes if the sweep gives up:
    // the colour macros set the colour last sent, @LUSER@ slot 2. (The @X
    // codes were looked up without a change.)
    const bool colours = ((sweep.present[0] & kColourMacros[0]) | (sweep.present[1] & kColourMacros[1])) != 0;
    const Text colour_before = colours ? last_colour : Text();
    const bool luser = sweep.entry_uses[kLUser] > 0;
    const Text slot2_before = luser ? support::param_text(2) : Text();
    auto give_up = [&] {
        if (colours) last_colour = colour_before;
        if (luser) support::set_param_text(2, slot2_before);
        return false;
    };
    // Every name to its value; the text must never pass its limit on the way.
    std::size_t grown = sweep.grown;
    for (std::size_t word = 0; word < sweep.present.size(); ++word)
    for (uint64_t bits = sweep.present[word]; bits != 0; bits &= bits - 1) {
        const std::size_t n = kScanOrder[word * 64 + static_cast<std::size_t>(std::countr_zero(bits))];
        const Text value = kMacros[n].value();
        const std::size_t size = std::min(value.size(), kValueMax);
        // Each value stands for one name at least, so all of them together
        // are no longer than the line once expanded: one that does not fit
        // would take the line past its limit.
        if (size > kWorkMax - sweep.stored) return give_up();
        char* const to = sweep.store.data() + sweep.stored;
        std::memcpy(to, value.data(), size);
        sweep.stored += size;
        sweep.values[sweep.value_of[n]] = {to, size};
        const std::size_t length = kMacroNames[n].size();
        if (size > length) grown += (size - length) * sweep.entry_uses[n];
    }
    // No value may bring in a name (the sequences of the codes hold none).
    std::memset(sweep.store.data() + sweep.stored, 0, sizeof(uint64_t));
    if (next_name_start(sweep.store.data(), 0, sweep.stored) < sweep.stored) return give_up();
    for (std::size_t k = 0; k < sweep.check_count; ++k) {
        const std::size_t s = sweep.checks[k];
        const Span& span = sweep.spans[s];
        for (uint16_t inner = kInnerStarts[span.entry]; inner != 0; inner &= static_cast<uint16_t>(inner - 1)) {
            const std::size_t q = span.pos + static_cast<std::size_t>(std::countr_zero(inner));
            if (may_start_name_after(t, sweep, s + 1, q)) return give_up();
        }
    }
    std::size_t last_code = sweep.last_code;
    if (sweep.saves) {
        // An @X00 changes the order the passes take the codes after it in,
        // which the cut would follow: such a line is left to them.
        if (t.size() + grown > kWorkMax) return give_up();
        last_code = last_code_of_sweep(sweep);
        if (last_code == kCodesLeft) return give_up();
    }
    if (t.size() + grown > kWorkMax) {
        static CutLine line;  // large: kept here rather than on the stack
        line = CutLine{};
        std::array<uint64_t, 2> found{};
        follow_cut_line(sweep, line, found, last_code);
        const auto was_found = [&](std::size_t n) {
            return (found[kScanRank[n] / 64] & (uint64_t{1} << (kScanRank[n] % 64))) != 0;
        };
        // $2$ took the slot @LUSER@ set: the passes, which did not come to
        // @LUSER@, take it as it was.
        if (luser && !was_found(kLUser) && sweep.entry_uses[kSlot2] > 0) return give_up();
        std::array<char, kWorkMax + kRoom> out;
        text.assign(out.data(), put_cut_line(sweep, line, t, out.data()));
        // The state of the values the passes did not come to, as it was;
        // the colour last sent is the last one they put in.
        if (luser && !was_found(kLUser)) support::set_param_text(2, slot2_before);
        if (last_code != kWorkMax) {
            last_colour.assign(sweep.values[last_code].view());
        } else if (colours) {
            last_colour = colour_before;
            for (std::size_t rank = 0; rank < kEntryCount; ++rank)
                if ((found[rank / 64] & kColourMacros[rank / 64] & (uint64_t{1} << (rank % 64))) != 0)
                    last_colour.assign(sweep.values[sweep.value_of[kScanOrder[rank]]].view());
        }
        return true;
    }

    // Pieces are copied in whole chunks of kRoom: the line, the store and
    // each colour sequence have that much after every piece, and so has out.
    std::array<char, kWorkMax + kRoom> out;
    std::size_t at = 0;
    auto put = [&](const char* piece, std::size_t size) {
        for (std::size_t k = 0; k < size; k += kRoom) std::memcpy(out.data() + at + k, piece + k, kRoom);
        at += size;
    };
    std::size_t from = 0;
    for (std::size_t s = 0; s < sweep.span_count; ++s) {
        const Span& span = sweep.spans[s];
        put(t.data() + from, span.pos - from);
        put(sweep.values[span.value].data, sweep.values[span.value].size);
        from = span.pos + span.length;
    }
    put(t.data() + from, t.size() - from);
    text.assign(out.data(), at);
    if (last_code != kWorkMax) last_colour.assign(sweep.values[last_code].view());
    if (sweep.saves) saved_attribute = current_text_attribute();
    return true;
}

// A line whose only names are @X codes (no '$', every '@' an @X code), as
// most lines of a board's screens are, is expanded without looking for any
// other name: the usual line is built in the one pass that reads its codes;
// another is read once more, and built in one pass when its codes that come
// to nothing leave it within its limit. Any other such line as the passes
// take it, in a buffer of its own: each code from the first on, all its
// places (as many as the passes replace at once) getting its sequence, the
// line cut to its limit after each replacement, and a code the cut left
// short marked with a small x.

// n bytes from the scanned line to out, sixteen at a time: out has room
// for the last piece's overshoot, the line's bytes for its overread.
void copy_piece(char* out, const char* from, std::size_t n) {
    for (std::size_t k = 0; k < n; k += 16) std::memcpy(out + k, from + k, 16);
}

// The value of the @X code whose '@' stands at i of the scanned line, -1
// when no code stands there (a name of another kind, or none).
int code_at(const ScannedLine& line, std::size_t i) {
    // The bytes after the line are zeros: no code digit, no 'X'.
    const char* const bytes = line.bytes.data();
    if (bytes[i + 1] != 'X' || i + 3 >= line.size) return -1;
    const int background = kCodeDigit[static_cast<unsigned char>(bytes[i + 2])];
    const int foreground = kCodeDigit[static_cast<unsigned char>(bytes[i + 3])];
    return (background | foreground) < 0 ? -1 : background * 16 + foreground;
}

// The codes of a line of @X codes only, in the line's order.
struct CodePlaces {
    struct Place {
        uint8_t at;
        uint8_t code;
    };
    std::array<Place, kWorkMax / 4 + 1> places;
    std::size_t count = 0;
    bool over_used = false;  // a code stands in more places than the passes replace at once
    bool saves = false;      // an @X00 is there
    bool restores = false;   // an @XFF is there
};

// False when the line holds a name other than an @X code, or none.
bool read_codes(const ScannedLine& line, CodePlaces& codes) {
    codes = CodePlaces{};
    count_codes_of_next_line();
    for (std::size_t word = 0; word < line.at_signs.size(); ++word)
    for (uint64_t signs = line.at_signs[word]; signs != 0; signs &= signs - 1) {
        const std::size_t i = word * 64 + static_cast<std::size_t>(std::countr_zero(signs));
        const int value = code_at(line, i);
        if (value < 0) return false;
        const auto code = static_cast<uint8_t>(value);
        count_code_use(code);
        codes.over_used = codes.over_used || code_uses.uses[code] > kMaxReplacements;
        codes.saves = codes.saves || code == 0;
        codes.restores = codes.restores || code == 0xFF;
        codes.places[codes.count++] = {static_cast<uint8_t>(i), code};
    }
    return codes.count > 0;
}

// A line of colour codes some of which come to nothing (@X00, or every code
// without graphics), that stays within its limit however its codes are
// taken: each code from the first on, all its places at once, the passes
// going on after the place of each code, so that a code that one coming to
// nothing moved onto its place comes later. Only the colour last sent and
// the attribute saved depend on that order (an @XFF beside an @X00 would
// too: such a line is left to the passes). False, and nothing changed, for
// any other line.
bool build_codes_with_empties(Text& text, std::string_view t, const ScannedLine& line, const CodePlaces& codes) {
    if ((graphics_on && !codes.saves) || codes.over_used || (codes.saves && codes.restores) ||
        (codes.restores && saved_attribute > 0xFF))
        return false;
    const auto& places = codes.places;
    const std::size_t count = codes.count;
    auto comes_to_nothing = [](uint8_t code) { return code == 0 || !graphics_on; };
    // The attribute of a code that comes to something: @XFF is the one saved.
    auto attribute_of = [](uint8_t code) -> std::size_t { return code == 0xFF ? saved_attribute : code; };
    std::size_t grown = 0;
    for (std::size_t k = 0; k < count; ++k)
        if (!comes_to_nothing(places[k].code)) grown += kXCodeSequences[attribute_of(places[k].code)].size - 4;
    if (t.size() + grown > kWorkMax) return false;
    // Every pass looks at the codes: a line of codes only has nothing else.
    const std::size_t last = last_code_put_in(
        count, kMaxPasses, [&](std::size_t j, std::size_t k) { return places[j].code == places[k].code; },
        [&](std::size_t k) { return comes_to_nothing(places[k].code); },
        [&](std::size_t k) { return places[k].code != 0; },
        [&](std::size_t k) { return places[k].at == places[k - 1].at + 4; });
    if (last == kCodesLeft) return false;
    if (codes.saves) saved_attribute = current_text_attribute();
    if (last < count) {
        const std::size_t attribute = attribute_of(places[last].code);
        last_colour.assign(graphics_on ? kXCodeSequences[attribute].view() : std::string_view());
    }
    const char* const bytes = line.bytes.data();
    std::array<char, kWorkMax + sizeof(XCodeSequence::text)> out;
    std::size_t size = 0;
    std::size_t from = 0;
    for (std::size_t k = 0; k < count; ++k) {
        copy_piece(out.data() + size, bytes + from, places[k].at - from);
        size += places[k].at - from;
        if (!comes_to_nothing(places[k].code)) {
            const XCodeSequence& sequence = kXCodeSequences[attribute_of(places[k].code)];
            std::memcpy(out.data() + size, sequence.text.data(), sizeof sequence.text);
            size += sequence.size;
        }
        from = places[k].at + 4u;
    }
    copy_piece(out.data() + size, bytes + from, t.size() - from);
    size += t.size() - from;
    text.assign(out.data(), size);
    return true;
}

// The usual line in one pass over its '@'s, each code read, counted and
// put in where it stands (nothing changed for any other line: one with a
// name of another kind is not a line of codes only, and the rest are read
// again for the other ways below): with no value shorter than
// its code (none comes to nothing: no @X00, graphics on), the line only
// grows, so each place stands where the whole expansion puts it, and the
// line is that expansion cut to its limit. Only a code standing across the
// limit would be left short by the passes, and cut differently; and a code
// used more often than the passes replace at once would be taken again
// later. The codes past the limit are still read and counted: any of them
// can send the line another way. The colour last sent is the sequence of
// the code that first appears last before the limit, as the passes leave it.
enum class Built : uint8_t { yes, other_way, not_codes_only };

Built build_colour_codes(Text& text, std::string_view t, const ScannedLine& line) {
    if (!graphics_on) return Built::other_way;
    count_codes_of_next_line();
    std::array<char, kWorkMax + 2 * sizeof(XCodeSequence::text)> out;
    std::size_t size = 0;
    std::size_t from = 0;
    int last_set = -1;
    bool at_limit = false;
    const char* const bytes = line.bytes.data();
    for (std::size_t word = 0; word < line.at_signs.size(); ++word)
    for (uint64_t signs = line.at_signs[word]; signs != 0; signs &= signs - 1) {
        const std::size_t i = word * 64 + static_cast<std::size_t>(std::countr_zero(signs));
        const int value = code_at(line, i);
        if (value < 0) return Built::not_codes_only;
        if (value == 0) return Built::other_way;  // an @X00 comes to nothing
        const auto code = static_cast<uint8_t>(value);
        const bool first = count_code_use(code);
        if (code_uses.uses[code] > kMaxReplacements) return Built::other_way;
        if (at_limit) continue;
        const std::size_t at = size + (i - from);
        if (at >= kWorkMax) {
            at_limit = true;
            continue;
        }
        if (at + 4 > kWorkMax) return Built::other_way;
        // @XFF is the attribute saved (no code of this line changes it).
        const std::size_t attribute = code == 0xFF ? saved_attribute : code;
        if (attribute > 0xFF) return Built::other_way;
        copy_piece(out.data() + size, bytes + from, i - from);
        size += i - from;
        const XCodeSequence& sequence = kXCodeSequences[attribute];
        std::memcpy(out.data() + size, sequence.text.data(), sizeof sequence.text);
        size += sequence.size;
        from = i + 4u;
        if (first) last_set = static_cast<int>(attribute);
    }
    if (last_set < 0) return Built::not_codes_only;  // no '@' at all
    last_colour.assign(kXCodeSequences[static_cast<std::size_t>(last_set)].view());
    // What follows the last place the line holds, as far as the limit.
    const std::size_t rest = std::min(t.size() - from, kWorkMax - std::min(kWorkMax, size));
    copy_piece(out.data() + size, bytes + from, rest);
    size += rest;
    text.assign(out.data(), std::min(size, kWorkMax));
    return Built::yes;
}

bool sweep_colour_codes(Text& text, const ScannedLine& line) {
    const std::string_view t(line.bytes.data(), line.size);
    const Built built = build_colour_codes(text, t, line);
    if (built != Built::other_way) return built == Built::yes;
    CodePlaces codes;
    if (!read_codes(line, codes)) return false;
    if (build_codes_with_empties(text, t, line, codes)) return true;

    std::array<char, kWorkMax> work;
    std::size_t size = t.size();
    std::memcpy(work.data(), t.data(), size);
    // Where the '@'s stand, in order: no value brings one in, so only a
    // replacement (which takes one out and moves those after it) or the
    // cut changes them, and searches look only at them.
    std::array<std::size_t, kWorkMax / 4 + 1> at_signs;
    std::size_t signs = codes.count;
    for (std::size_t k = 0; k < codes.count; ++k) at_signs[k] = codes.places[k].at;
    auto is_code_at = [&](std::size_t at, char background, char foreground) {
        return at + 3 < size && work[at + 1] == 'X' && work[at + 2] == background && work[at + 3] == foreground;
    };
    // The first sign at or after from, as an index into at_signs.
    auto sign_from = [&](std::size_t from) {
        std::size_t k = 0;
        while (k < signs && at_signs[k] < from) ++k;
        return k;
    };
    // The first "@X" from sign k on, as the passes look for it.
    auto code_sign_from = [&](std::size_t k) {
        while (k < signs && !(at_signs[k] + 1 < size && work[at_signs[k] + 1] == 'X')) ++k;
        return k;
    };
    auto replace = [&](std::size_t k, std::string_view value) {
        const std::size_t at = at_signs[k];
        const std::size_t tail = std::min(size - at - 4, kWorkMax - std::min(kWorkMax, at + value.size()));
        std::memmove(work.data() + at + value.size(), work.data() + at + 4, tail);
        const std::size_t put = std::min(value.size(), kWorkMax - at);
        if (put > 0) std::memcpy(work.data() + at, value.data(), put);
        size = at + put + tail;
        std::size_t kept = k;
        for (std::size_t j = k + 1; j < signs; ++j) {
            const std::size_t moved = at_signs[j] - 4 + value.size();
            if (moved < size) at_signs[kept++] = moved;
        }
        signs = kept;
    };
    // A pass goes on from the place after each code; what a shorter value
    // brought before that place is left to the next pass, as many passes as
    // the rules allow.
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        std::size_t k = code_sign_from(0);
        if (k == signs) break;
        while (k < signs) {
            const std::size_t pos = at_signs[k];
            if (pos + 3 >= size || !is_code_digit(work[pos + 2]) || !is_code_digit(work[pos + 3])) {
                work[pos + 1] = 'x';
                break;
            }
            const char code[4] = {'@', 'X', work[pos + 2], work[pos + 3]};
            const std::string_view value = xcode_sequence_view(std::string_view(code, sizeof code)).substr(0, kValueMax);
            std::size_t from = 0;
            for (int n = 0; n < kMaxReplacements; ++n) {
                std::size_t j = sign_from(from);
                while (j < signs && !is_code_at(at_signs[j], code[2], code[3])) ++j;
                if (j == signs) break;
                const std::size_t at = at_signs[j];
                replace(j, value);
                from = at + 1 >= 4 ? at + 1 - 4 : 0;
            }
            k = code_sign_from(sign_from(pos + 1));
        }
    }
    text.assign(work.data(), size);
    return true;
}

bool is_plain_shell_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
}

}  // namespace

void macros_start() {
    support::param_slots_start();
    code_uses = {};
    kept_formats = {};
}

void expand_macros(support::Text& text) {
    if (skips_expansion(text)) return;
    static ScannedLine line;  // large: kept here rather than on the stack
    const bool no_dollar = scan_for_codes(std::string_view(text.data(), std::min(text.size(), kWorkMax)), line);
    // No '$' or '@' within the limit: nothing to expand, unless the line is
    // longer and has one further on (the passes would still cut it); the
    // scan has looked at the part within the limit.
    const bool no_name = std::all_of(line.name_signs.begin(), line.name_signs.end(), [](uint64_t w) { return w == 0; });
    if (no_name && (text.size() <= kWorkMax || !has_macro_character(std::string_view(text).substr(kWorkMax)))) return;
    if (no_dollar && sweep_colour_codes(text, line)) return;
    if (sweep_line(text, line)) return;
    expand_with<IndexedWork>(text);
}

void expand_macros_plain(support::Text& text) { expand_with<PlainWork>(text); }

void expand_macros_for_shell(support::Text& text) { expand_with<IndexedWork>(text, OutsideValues::shell_words); }

void expand_macros_for_log(support::Text& text) { expand_with<IndexedWork>(text, OutsideValues::as_written); }

// A backslash makes any byte after it literal to the shell, so escaping
// everything but letters, digits and blanks needs no list of special
// characters to be complete. (A backslash before a line end joins the lines,
// which leaves nothing to run either.)
support::Text shell_escaped(std::string_view value) {
    Text out;
    out.reserve(value.size() * 2);
    for (char c : value) {
        if (c == '\0') continue;  // cannot be passed in an argument
        if (!is_plain_shell_byte(c)) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::span<const std::string_view> macro_names() { return kMacroNames; }

MacroEffect macro_effect(std::size_t entry) { return kMacros[entry].effect; }

}  // namespace terminal
