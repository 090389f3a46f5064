// Macro expansion: @-macros, $-macros, @X colour codes and the parameter slots.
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

#include "lifecycle/records.h"
#include "lifecycle/startup.h"
#include "lifecycle/system_files.h"
#include "lifecycle/time_limits.h"
#include "support/format.h"
#include "terminal/colours.h"
#include "terminal/local_screen.h"
#include "terminal/output.h"
#include "terminal/prompts.h"


namespace terminal {

namespace {

using support::Text;

constexpr std::size_t kWorkMax = 255;
constexpr std::size_t kValueMax = 128;
constexpr std::size_t kSlotMax = 128;
constexpr int kMaxPasses = 20;
constexpr int kMaxReplacements = 10;
constexpr std::size_t kEntryCount = 76;

// ---- The macro table ----

// The entry number fixes the scan order (see kScanOrder).
constexpr std::array<std::string_view, kEntryCount> kMacroNames = {
    "$DISP-",      "$2$",        "$3$",         "$4$",          "$5W$",        //  0..4
    "$6W$",        "$7L$",       "$8S$",        "$C$",          "$B$",         //  5..9
    "$N$",         "$R$",        "$@$",         "$FIRST$",      "$SCRATCH$",   // 10..14
    "$MAIL$",      "$SYSOP$",    "$NAME$",      "$CONF$",       "$TIME$",      // 15..19
    "$NODE$",      "$CONFNUM$",  "@BOARDNAME@", "@BYTELIMIT@",  "@BYTESLEFT@", // 20..24
    "@CITY@",      "@DATAPHONE@", "@DAYBYTES@", "@DLBYTES@",    "@DLFILES@",   // 25..29
    "@EXPDATE@",   "@FIRST@",    "@HOMEPHONE@", "@INCONF@",     "@LASTDATEON@", // 30..34
    "@LASTTIMEON@", "@NUMCALLS@", "@NUMTIMESON@", "@SECURITY@", "@SYSDATE@",   // 35..39
    "@SYSTIME@",   "@TIMELEFT@", "@TIMELIMIT@", "@TIMEUSED@",   "@UPBYTES@",   // 40..44
    "@UPFILES@",   "@USER@",     "$LASTMSGNO$", "$MSGCOUNT$",   "$YES$",       // 45..49
    "$NO$",        "@EVENT@",    "$RED$",       "$GREEN$",      "$YELLOW$",    // 50..54
    "$BLUE$",      "$MAGENTA$",  "$CYAN$",      "$WHITE$",      "$GRAY$",      // 55..59
    "$DEFAULT$",   "@CLS@",      "$CLREOL$",    "$NONSTOP$",    "@MORE@",      // 60..64
    "@WAIT@",      "$IFMEMBER-", "$PLAY$",      "@X",           "@BEEP@",      // 65..69
    "@BPS@",       "@HOTKEYS@",  "@CHATPAGE@",  "@EARNBYTES@",  "@HIMSGREAD@", // 70..74
    "@LUSER@",                                                                 // 75
};

// Entry numbers that act rather than (or besides) put in a value.
enum Entry : int {
    kDisp = 0,
    kSlot2 = 1,
    kSlot3 = 2,
    kSlot4 = 3,
    kSlot5 = 4,
    kSysop = 16,
    kNode = 20,
    kBoardName = 22,
    kRed = 52,
    kDefault = 60,
    kCls = 61,
    kClrEol = 62,
    kNonStop = 63,
    kMore = 64,
    kWait = 65,
    kIfMember = 66,
    kXCode = 68,
    kBeep = 69,
    kLUser = 75,
};

// Entries 4..75 first, then the text slots 0..3, so that what the slots hold
// is never expanded itself.
constexpr std::array<uint8_t, kEntryCount> kScanOrder = [] {
    std::array<uint8_t, kEntryCount> order{};
    std::size_t k = 0;
    for (int n = 4; n < static_cast<int>(kEntryCount); ++n) order[k++] = static_cast<uint8_t>(n);
    for (int n = 0; n < 4; ++n) order[k++] = static_cast<uint8_t>(n);
    return order;
}();

static_assert(kMacroNames[kIfMember] == "$IFMEMBER-");
static_assert(kMacroNames[kXCode] == "@X");
static_assert(kMacroNames[kLUser] == "@LUSER@");

constexpr std::string_view kClearScreen = "\x1b[2J\x0c\r \r";
constexpr std::string_view kClearEol = "\x1b[K";
constexpr int16_t kNonStopCounter = -30000;
// The highest conference number this system knows of.
constexpr int32_t kHighestConference = 0;

// ---- Parameter slots ----

struct Slots {
    std::array<Text, 3> text;  // slots 2, 3, 4
    uint16_t word5 = 0;
    uint16_t word6 = 0;
    int32_t long7 = 0;
    std::array<uint8_t, 4> single8{};  // BASIC single; nothing sets it
};
Slots slots;

// ---- Value formats ----

Text whole(Text digits) { return support::group_thousands(digits); }

Text trimmed(std::string_view text) { return support::trimmed_right(text); }

Text kbytes(const support::MbfDouble& value) { return whole(support::kbytes_text(value)); }

Text pcbsys_text(lifecycle::Field f) { return lifecycle::get_text(lifecycle::pcb_sys.bytes, f); }

Text user_text(lifecycle::Field f) { return lifecycle::get_text(lifecycle::user_record.bytes, f); }

uint16_t user_word(lifecycle::Field f) { return lifecycle::get_u16(lifecycle::user_record.bytes, f); }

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
    int16_t limit = lifecycle::get_i16(lifecycle::pcb_sys.bytes, lifecycle::pcbsys::byte_limit);
    if (limit == 32767) return "Unlimited";
    return whole(support::int_text(limit) + "k");
}

// What is left of today's download allowance, in kilobytes (0..65535).
Text bytes_left_text() {
    int16_t limit = lifecycle::get_i16(lifecycle::pcb_sys.bytes, lifecycle::pcbsys::byte_limit);
    if (limit == 32767) return "Unlimited";
    // Wider than 32 bits so that an absurd byte count cannot wrap into a
    // large allowance, and taken as a real number so that a count past 32
    // bits gives 0 (or 65535) left instead of ending the door.
    double used = std::trunc(
        support::mbf_to_real(lifecycle::get_mbf(lifecycle::user_record.bytes, lifecycle::users::daily_bytes)));
    int64_t allowance = (static_cast<int64_t>(limit) + user_word(lifecycle::users::earned_kbytes)) * 1024;
    double left = std::trunc((static_cast<double>(allowance) - used) / 1024.0);
    left = std::clamp(left, 0.0, 65535.0);
    return whole(support::word_text(static_cast<uint16_t>(left)) + "k");
}

Text on_off(bool on) { return on ? "ON " : "OFF"; }

// The value an entry puts in for its name.
Text entry_value(int n) {
    using namespace lifecycle;
    const auto& sys = pcb_sys.bytes;
    const auto& usr = user_record.bytes;
    switch (n) {
        case 1: return slots.text[0];
        case 2: return slots.text[1];
        case 3: return slots.text[2];
        case 4: return whole(support::word_text(slots.word5));
        case 5: return whole(support::word_text(slots.word6));
        case 6: return whole(support::long_text(slots.long7));
        case 7: return whole(support::long_text(single_whole(slots.single8)));
        case 8: return trimmed(pcbsys_text(pcbsys::connect_text));
        case 9: {
            Text rate = trimmed(pcbsys_text(pcbsys::open_rate));
            return rate == "11520" ? Text("115200") : rate;
        }
        case 10: return whole(support::int_text(pcb_dat.com_port));
        case 11: return work_names.result_file;
        case 12: return "@" + run.system_dir + "\\$DOOR.NAM";
        case 13: return caller.first_name;
        case 14: return work_names.scratch_name;
        case 15: return work_names.mail_name;
        case 16: return trimmed(pcb_dat.sysop_name);
        case 17: return caller.caller_name;
        case 18: return whole(support::word_text(get_u8(usr, users::conf_byte393)));
        case 19: return whole(support::int_text(get_i16(sys, pcbsys::minutes_left)));
        case 20: return trimmed(pcb_dat.node_number);
        case 21: return whole(support::word_text(caller.current_conference));
        case 22: return trimmed(pcb_dat.board_name);
        case 23: return byte_limit_text();
        case 24: return bytes_left_text();
        case 25: return trimmed(user_text(users::city));
        case 26: return trimmed(user_text(users::data_phone));
        case 27: return kbytes(get_mbf(usr, users::daily_bytes));
        case 28: return kbytes(get_mbf(usr, users::download_bytes));
        case 29: return whole(support::word_text(user_word(users::downloads)));
        case 30: return support::yymmdd_to_mdy(user_text(users::expire_date));
        case 31: return caller.first_name;
        case 32: return trimmed(user_text(users::home_phone));
        case 33: return {};
        case 34: return support::yymmdd_to_mdy(user_text(users::last_date_on));
        case 35: return user_text(users::last_time_on);
        case 36: return "-1";
        case 37: return whole(support::word_text(user_word(users::times_on)));
        case 38: return whole(support::word_text(caller.effective_security));
        case 39: return support::date_text();
        case 40: return support::time_text();
        case 41: return whole(support::int_text(get_i16(sys, pcbsys::minutes_left)));
        case 42: return whole(support::int_text(get_i16(sys, pcbsys::time_limit)));
        case 43: return whole(support::int_text(minutes_used()));
        case 44: return kbytes(get_mbf(usr, users::upload_bytes));
        case 45: return whole(support::word_text(user_word(users::uploads)));
        case 46: return caller.caller_name;
        case 47: return "0";
        case 48: return "0";
        case 49: return "YES";
        case 50: return "NO";
        case 51: return pcb_dat.event_time;
        case 67: return run.start_dir;
        case 70: return trimmed(pcbsys_text(pcbsys::connect_text));
        case 71: return on_off(support::bit_test(get_u8(usr, users::user_flags), 4));
        case 72: return on_off(get_u8(sys, pcbsys::chat_status) == 'A');
        case 73: return whole(support::word_text(user_word(users::earned_kbytes)));
        case 74: return "0";
        default:
            if (n >= kRed && n <= kDefault) return colour_code(n == kDefault ? 0 : n - kRed + 1);
            return {};
    }
}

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

bool has_macro_character(std::string_view text) {
    return std::memchr(text.data(), '$', text.size()) != nullptr ||
           std::memchr(text.data(), '@', text.size()) != nullptr;
}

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

template <class Work>
struct Expansion {
    Work work;
    // $IFMEMBER- names left standing (conference unknown); later visits look
    // past them, so that the text behind them is not eaten pass after pass.
    int ifmember_kept = 0;
    // For a shell command line: outside values go in as markers, replaced by
    // their escaped text only after the last pass, so that nothing the
    // caller typed is ever read as a macro or by the shell.
    bool for_shell = false;
    std::vector<Text> outside_values;  // kEntryCount of them, for a shell command line only
};

// Entries whose values come from the caller or the hand-over records, or
// from whoever filled a parameter slot.
constexpr std::array<uint8_t, 17> kOutsideEntries = {
    1,  2,  3,   // $2$ $3$ $4$
    8,  9,       // $C$ $B$
    13, 17,      // $FIRST$ $NAME$
    25, 26,      // @CITY@ @DATAPHONE@
    30, 31,      // @EXPDATE@ @FIRST@
    32, 34,      // @HOMEPHONE@ @LASTDATEON@
    35, 46,      // @LASTTIMEON@ @USER@
    70, 75,      // @BPS@ @LUSER@
};

constexpr bool is_outside_entry(int n) {
    for (uint8_t e : kOutsideEntries)
        if (e == n) return true;
    return false;
}

static_assert(kMacroNames[17] == "$NAME$" && kMacroNames[25] == "@CITY@" && kMacroNames[70] == "@BPS@");

// Marker bytes: neither '$' nor '@', so no macro name can form across one.
constexpr char kMarkerStart = '\x01';
constexpr char kMarkerEnd = '\x02';
constexpr uint8_t kMarkerBase = 0x80;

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
        out += shell_escaped(e.outside_values[n]);
        i += 2;
    }
    return out;
}

template <class Work>
std::size_t find_entry(const Expansion<Work>& e, int n) {
    std::string_view name = kMacroNames[static_cast<std::size_t>(n)];
    std::size_t pos = e.work.find(n, name, 0);
    if (n == kIfMember)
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

bool is_code_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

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
    if (e.for_shell && is_outside_entry(n)) {
        e.outside_values[static_cast<std::size_t>(n)] = Text(value.substr(0, kValueMax));
        put_in(e.work, n, outside_marker(n));
        return;
    }
    put_in(e.work, n, value);
}

template <class Work>
void expand_entry(Expansion<Work>& e, int n, std::size_t pos) {
    std::string_view name = kMacroNames[static_cast<std::size_t>(n)];
    Work& work = e.work;
    switch (n) {
        case kDisp:
            return;
        case kSysop:
        case kNode:
        case kBoardName:
            // Their values do not exist before PCBOARD.DAT is read.
            if (!lifecycle::pcb_dat_read) return;
            break;
        case kCls:
            line_counter = 1;
            work.replace(pos, name.size(), kClearScreen);
            put_in(work, n, "");
            return;
        case kClrEol:
            work.replace(pos, name.size(), kClearEol);
            put_in(work, n, "");
            return;
        case kNonStop:
            line_counter = kNonStopCounter;
            put_in(work, n, "");
            return;
        case kMore:
            work.clear();
            cursor_moved = false;
            line_counter = static_cast<int16_t>(
                lifecycle::get_u8(lifecycle::user_record.bytes, lifecycle::users::page_length) + 1);
            return;
        case kWait:
            pause_prompt();
            work.clear();
            return;
        case kIfMember:
            expand_ifmember(e, pos);
            return;
        case kXCode:
            expand_xcodes(work);
            return;
        case kBeep:
            output_bell();
            put_in(work, n, "");
            return;
        case kLUser: {
            Text mixed = support::cut(lifecycle::caller.caller_name, kSlotMax);
            support::capitalize(mixed);
            slots.text[0] = mixed;
            put_value(e, n, mixed);
            return;
        }
        default:
            break;
    }
    put_value(e, n, entry_value(n));
}

bool skips_expansion(const Text& text) {
    if (!lifecycle::run.debug_mode) return false;
    if (lifecycle::pcb_sys.bytes[lifecycle::pcbsys::language_ext.offset] == ' ') return false;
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
            if (n > kSlot5 && pass < kMaxPasses) {
                ++pass;
                k = 0;
                continue;
            }
        }
        ++k;
    }
}

template <class Work>
void expand_with(support::Text& text, bool for_shell = false) {
    if (!has_macro_character(text)) return;
    if (skips_expansion(text)) return;
    Expansion<Work> e;
    e.work.load(text);
    e.for_shell = for_shell;
    if (for_shell) e.outside_values.resize(kEntryCount);
    run_passes(e);
    text = for_shell ? support::cut(resolve_markers(e), kWorkMax) : std::move(e.work.text);
}

bool is_plain_shell_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
}

}  // namespace

void macros_start() { slots = Slots{}; }

void set_param_text(int slot, std::string_view value) {
    if (slot >= 2 && slot <= 4) slots.text[static_cast<std::size_t>(slot - 2)] = support::cut(value, kSlotMax);
}

void set_param_word(int slot, uint16_t value) {
    if (slot == 5) slots.word5 = value;
    if (slot == 6) slots.word6 = value;
}

void set_param_long(int32_t value) { slots.long7 = value; }

support::Text param_text(int slot) {
    if (slot >= 2 && slot <= 4) return slots.text[static_cast<std::size_t>(slot - 2)];
    return {};
}

void expand_macros(support::Text& text) { expand_with<IndexedWork>(text); }

void expand_macros_plain(support::Text& text) { expand_with<PlainWork>(text); }

void expand_macros_for_shell(support::Text& text) { expand_with<IndexedWork>(text, true); }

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

MacroEffect macro_effect(std::size_t entry) {
    if (entry == kDisp) return MacroEffect::none;
    if (entry == kXCode || (entry >= kRed && entry <= kDefault)) return MacroEffect::colour;
    return MacroEffect::acts;
}

}  // namespace terminal
