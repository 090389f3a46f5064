/*
 * Checks the support helpers for numbers, BASIC doubles, texts, dates, file names and heap strings
 * against literal results, chiefly at the edges where output is cut or input leaves its range.
 * Many tests run a table of cases through one helper and name the failing input in the message.
 * The conversion tests take their input either from hand-written bytes or from mbf_of, which
 * encodes a whole number itself, so encoder and converter check each other. Clock and memory limit
 * outlive a single test, so a test that replaces one puts it back before it ends.
 */
#include "app/startup.h"
#include "support/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "platform/clock.h"
#include "platform/memory.h"
#include "lifecycle/startup.h"
#include "support/failure.h"
#include "terminal/local_screen.h"

namespace {

using support::MbfDouble;
using support::Text;

// ---- Numbers and text ----

TEST(FormatNumbers, DigitsValueReadsEveryDigitInOrder) {
    struct Case {
        const char* text;
        int32_t value;
    };
    // Characters that are not digits are skipped and do not end the number, so a minus sign is
    // lost and "1a2b3" gives 123. A value above 2147483647 gives 0 instead of wrapping. The limit
    // is on the value, not the length: 21 characters with leading zeros still give 42.
    const Case cases[] = {
        {"12,345", 12345},       {"-5", 5},
        {"abc", 0},              {"1a2b3", 123},
        {"", 0},                 {"2147483647", 2147483647},
        {"2147483648", 0},       {"99999999999", 0},
        {"000000000000000000042", 42},
    };
    for (const Case& c : cases) EXPECT_EQ(support::digits_value(c.text), c.value) << c.text;
}

TEST(FormatNumbers, DigitsValueLooksAtTheFirst128Characters) {
    Text text(127, 'x');
    text += "78";  // the 7 is character 128, the 8 lies beyond
    // Reading one character too many would give 78, one too few 0.
    EXPECT_EQ(support::digits_value(text), 7);
}

TEST(FormatNumbers, DigitsValueSixteenBitVariantsKeepTheLowerBits) {
    // 70000 - 65536 = 4464 has its top bit clear, so both variants agree; 40000 has it set and
    // turns negative only in the signed one.
    EXPECT_EQ(support::digits_value_int("70000"), static_cast<int16_t>(70000 - 65536));
    EXPECT_EQ(support::digits_value_word("70000"), 70000 - 65536);
    EXPECT_EQ(support::digits_value_int("40000"), -25536);
    EXPECT_EQ(support::digits_value_word("40000"), 40000);
}

TEST(FormatNumbers, GroupThousands) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A leading minus and a trailing k stay outside the groups of three: "-123456" must not become
    // "-,123,456", and the k in "1500k" must not shift the comma.
    const Case cases[] = {
        {"1500", "1,500"},       {"1500k", "1,500k"},     {"-1500", "-1,500"},
        {"999", "999"},          {"1234567", "1,234,567"}, {"-123456", "-123,456"},
        {"123456k", "123,456k"}, {"", ""},                {"-", "-"},
        {"k", "k"},              {"1000000k", "1,000,000k"},
    };
    for (const Case& c : cases) EXPECT_EQ(support::group_thousands(c.in), c.out) << c.in;
}

TEST(FormatNumbers, NumberTextsAreCutToEightCharacters) {
    // The cut keeps the leftmost characters and the sign counts as one of them, so a long number
    // loses its last digits and reads as a smaller one.
    EXPECT_EQ(support::long_text(123456789), "12345678");
    EXPECT_EQ(support::long_text(-2147483647 - 1), "-2147483");
    EXPECT_EQ(support::long_text(-42), "-42");
    EXPECT_EQ(support::int_text(-32768), "-32768");
    EXPECT_EQ(support::word_text(65535), "65535");
    EXPECT_EQ(support::hex4(0x00AF), "00AF");
    EXPECT_EQ(support::hex4(0xFFFF), "FFFF");
}

// ---- BASIC doubles ----

// The BASIC double of a whole number; bytes 0 and 1 get the given filler,
// which the conversion must not look at.
MbfDouble mbf_of(int64_t value, uint8_t filler = 0) {
    MbfDouble out{};
    out[0] = filler;
    out[1] = filler;
    // Exponent byte 0 already means zero. The search below also needs at least one set bit, or it
    // would shift by a negative count.
    if (value == 0) return out;
    const uint64_t magnitude = static_cast<uint64_t>(value < 0 ? -value : value);
    // Ends as the position of the highest set bit, 3 for the value 10. It may be 39 at most,
    // because the next shift is by 39 - top.
    int top = 63;
    while (!(magnitude >> top & 1)) --top;
    // Shifts the leading one to bit 39 and masks it off, since the format implies it. For 10 this
    // leaves 0x2000000000, whose highest byte is 0x20.
    const uint64_t fraction = (magnitude << (39 - top)) & ((uint64_t{1} << 39) - 1);
    // Lowest byte first, into bytes 2 to 6. The fraction has 39 bits, so bit 7 of byte 6 stays
    // free for the sign.
    for (int i = 0; i < 5; ++i) out[2 + i] = static_cast<uint8_t>(fraction >> (8 * i));
    if (value < 0) out[6] |= 0x80;
    // The exponent is biased so that 1 gets 129 (0x81); 10 gets 129 + 3 = 0x84, as in the table of
    // known patterns.
    out[7] = static_cast<uint8_t>(129 + top);
    return out;
}

TEST(FormatMbf, KnownBytePatterns) {
    struct Case {
        MbfDouble bytes;
        double value;
    };
    // Byte 6 holds the sign and the top seven fraction bits: 0x20 is 32/128, so 0x20, 0x84 reads
    // 1.25 * 2^3 = 10. An exponent of 0 makes the value zero whatever the other bytes hold.
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0, 0x00, 0x81}, 1.0},
        {{0, 0, 0, 0, 0, 0, 0x80, 0x81}, -1.0},
        {{0, 0, 0, 0, 0, 0, 0x20, 0x84}, 10.0},
        {{0, 0, 0, 0, 0, 0, 0x00, 0x80}, 0.5},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, 0.0},  // exponent 0
    };
    for (const Case& c : cases) EXPECT_EQ(support::mbf_to_real(c.bytes), c.value);
}

TEST(FormatMbf, WholeNumbersConvertExactly) {
    const int64_t values[] = {0,          1,           -5,         1500 * 1024,
                              123456789,  -123456789,  2147483647, -2147483647 - 1,
                              int64_t{1} << 38};
    for (int64_t v : values) {
        SCOPED_TRACE(v);
        EXPECT_EQ(support::mbf_to_real(mbf_of(v)), static_cast<double>(v));
        EXPECT_EQ(support::mbf_to_real(mbf_of(v, 0xFF)), static_cast<double>(v));
        // mbf_long raises a run-time failure outside 32 bits, so 2^38 is checked through
        // mbf_to_real only.
        if (v >= INT32_MIN && v <= INT32_MAX) {
            EXPECT_EQ(support::mbf_long(mbf_of(v, 0xA5)), v);
        }
    }
}

TEST(FormatMbf, TheLowTwoMantissaBytesAreDropped) {
    // 1 + 2^-40 .. 1 + 2^-55 live only in bytes 0 and 1.
    MbfDouble one{0xFF, 0xFF, 0, 0, 0, 0, 0, 0x81};
    // A C++ double has 52 fraction bits and could show a difference of 2^-40, so an exact 1.0
    // proves that the bytes were ignored.
    EXPECT_EQ(support::mbf_to_real(one), 1.0);
}

TEST(FormatMbf, FractionsAreDroppedTowardsZeroAndRoundedForText) {
    MbfDouble two_and_half{0, 0, 0, 0, 0, 0, 0x20, 0x82};       // 2.5
    MbfDouble minus_two_and_half{0, 0, 0, 0, 0, 0, 0xA0, 0x82};  // -2.5
    EXPECT_EQ(support::mbf_long(two_and_half), 2);
    EXPECT_EQ(support::mbf_long(minus_two_and_half), -2);
    EXPECT_EQ(support::mbf_whole(minus_two_and_half), -2);
    // Halves go away from zero here; rounding to even would give "2".
    EXPECT_EQ(support::mbf_text(two_and_half), "3");
    EXPECT_EQ(support::mbf_text(minus_two_and_half), "-3");
    EXPECT_EQ(support::mbf_text(mbf_of(0)), "0");
    // 2^38 is 274877906944. This text is cut to ten characters, not the eight of long_text, and
    // the minus sign takes one of them.
    EXPECT_EQ(support::mbf_text(mbf_of(int64_t{1} << 38)), "2748779069");
    EXPECT_EQ(support::mbf_text(mbf_of(-(int64_t{1} << 38))), "-274877906");
}

TEST(FormatMbf, OutsideThirtyTwoBits) {
    const MbfDouble big = mbf_of(int64_t{1} << 38);
    // Out of range, mbf_whole quietly answers 0 where mbf_long fails with 207. Its lower bound is
    // -2147483646, so the two lowest 32-bit values also give 0.
    EXPECT_EQ(support::mbf_whole(big), 0);
    EXPECT_EQ(support::mbf_whole(mbf_of(-2147483647)), 0);  // below -2147483646
    EXPECT_EQ(support::mbf_whole(mbf_of(-2147483646)), -2147483646);
    EXPECT_EQ(support::mbf_whole(mbf_of(2147483647)), 2147483647);
    try {
        support::mbf_long(big);
        FAIL() << "no run-time failure";
    } catch (const support::RunTimeFailure& f) {
        EXPECT_EQ(f.number, 207);
    }
    // Kilobytes are taken from the real value: a counter past 2 GiB shows.
    EXPECT_EQ(support::kbytes_text(mbf_of(int64_t{1} << 31)), "2097152k");
}

TEST(FormatMbf, KbytesText) {
    EXPECT_EQ(support::kbytes_text(mbf_of(1500 * 1024)), "1500k");
    EXPECT_EQ(support::group_thousands(support::kbytes_text(mbf_of(1500 * 1024))), "1,500k");
    // The division by 1024 drops the fraction towards zero: 1023 gives 0, and -2047 gives -1, not
    // -2.
    EXPECT_EQ(support::kbytes_text(mbf_of(1023)), "0k");
    EXPECT_EQ(support::kbytes_text(mbf_of(-2047)), "-1k");
    EXPECT_EQ(support::kbytes_text(mbf_of(2147483647)), "2097151k");
    // "-2097152k" would be nine characters, so the cut takes the k.
    EXPECT_EQ(support::kbytes_text(mbf_of(-2147483647 - 1)), "-2097152");  // 8 at most
}

// ---- Texts ----

TEST(FormatText, CaseAndTrim) {
    Text t = "JOHN o'BRIEN";
    support::capitalize(t);
    // Only a blank starts a new word. The letter after the apostrophe is lowered like the rest.
    EXPECT_EQ(t, "John O'brien");

    t = "  two  words";
    support::capitalize(t);
    EXPECT_EQ(t, "  Two  Words");

    t = "Mixed \x84 Case 9";
    support::upper_case(t);
    EXPECT_EQ(t, "MIXED \x84 CASE 9");
    support::lower_case(t);
    EXPECT_EQ(t, "mixed \x84 case 9");

    // The length is given because the text ends in a NUL, which a plain literal would lose.
    // Control characters and NUL are trimmed like blanks, while the blank between x and y stays.
    t = Text("\t \x01 x y \r\n \0", 12);
    support::trim_left(t);
    EXPECT_EQ(t, Text("x y \r\n \0", 8));
    support::trim_right(t);
    EXPECT_EQ(t, "x y");
    t = "   ";
    support::trim_right(t);
    EXPECT_EQ(t, "");
}

TEST(FormatText, PadRight) {
    EXPECT_EQ(support::pad_right("ABC", 5), "ABC  ");
    EXPECT_EQ(support::pad_right("ABCDEFG", 5), "ABCDE");
    EXPECT_EQ(support::pad_right("ABC", 3), "ABC");
    EXPECT_EQ(support::pad_right("", 0), "");
    // The width itself is held to 80, for cutting as well as for padding.
    EXPECT_EQ(support::pad_right(Text(200, 'x'), 80), Text(80, 'x'));
    EXPECT_EQ(support::pad_right("x", 80).size(), 80u);
    EXPECT_EQ(support::pad_right("x", 200).size(), 80u);
}

TEST(FormatText, CharPos) {
    // Positions count from 1, which leaves 0 free to mean "not found"; of several matches the
    // first counts.
    EXPECT_EQ(support::char_pos('a', "banana"), 2);
    EXPECT_EQ(support::char_pos('z', "banana"), 0);
    EXPECT_EQ(support::char_pos('b', "banana"), 1);
}

TEST(FormatText, ReplaceAll) {
    struct Case {
        const char* text;
        const char* old_text;
        const char* new_text;
        Text out;
    };
    // Each pass replaces one match and the next searches the new text too; skipping it would turn
    // "a" into just "aa". An empty search text changes nothing.
    const Case cases[] = {
        {"a", "a", "aa", Text(11, 'a')},  // ten passes, each doubling the first a
        {"x_y_z", "_", " ", "x y z"},
        {"abc", "", "z", "abc"},
        {"abc", "q", "z", "abc"},
        {"aaaaaaaaaaaa", "a", "", "aa"},  // ten passes only
    };
    for (const Case& c : cases) {
        Text t = c.text;
        support::replace_all(t, c.old_text, c.new_text);
        EXPECT_EQ(t, c.out) << c.text;
    }
}

TEST(FormatText, ReplaceAllCutsTo255) {
    Text t = "a" + Text(250, '.');
    // The first pass already makes 10 + 250 = 260 characters; the cut takes the excess from the
    // end, so the replaced text in front survives.
    support::replace_all(t, "a", "aaaaaaaaaa");
    EXPECT_EQ(t.size(), 255u);
    EXPECT_EQ(t.substr(0, 10), Text(10, 'a'));
}

TEST(FormatText, EnvOn) {
    struct Case {
        const char* value;
        bool on;
    };
    // Case is ignored, but the rest must match exactly: a trailing blank is enough to mean off.
    const Case cases[] = {{"on", true},   {"On", true},   {"ON", true},
                          {"ON ", false}, {"YES", false}, {"", false}};
    for (const Case& c : cases) {
        setenv("TAVLORIN_TEST_SWITCH", c.value, 1);
        EXPECT_EQ(support::env_on("TAVLORIN_TEST_SWITCH"), c.on) << '"' << c.value << '"';
    }
    unsetenv("TAVLORIN_TEST_SWITCH");
    EXPECT_FALSE(support::env_on("TAVLORIN_TEST_SWITCH"));
}

TEST(FormatText, BitTest) {
    EXPECT_TRUE(support::bit_test(0x81, 0x01));
    EXPECT_FALSE(support::bit_test(0x80, 0x7F));
    // An empty mask counts as not set, which a test of the form (value & mask) == mask would get
    // wrong.
    EXPECT_FALSE(support::bit_test(0, 0));
}

// ---- Dates and times ----

TEST(FormatDates, TwoDigits) {
    EXPECT_EQ(support::two_digits(0), "00");
    EXPECT_EQ(support::two_digits(7), "07");
    EXPECT_EQ(support::two_digits(124), "24");
    EXPECT_EQ(support::two_digits(99), "99");
}

TEST(FormatDates, FromTheClock) {
    platform::use_fake_clock({2026, 3, 7, 9, 5, 59, 99});
    // The 59 seconds do not round the minute up: the time stays 09:05.
    EXPECT_EQ(support::date_text(), "03-07-26");
    EXPECT_EQ(support::time_text(), "09:05");
    EXPECT_EQ(support::date_yymmdd(), "260307");
    platform::use_fake_clock({1999, 12, 31, 23, 59, 0, 0});
    EXPECT_EQ(support::date_text(), "12-31-99");
    EXPECT_EQ(support::time_text(), "23:59");
    platform::use_real_clock();
}

TEST(FormatDates, YymmddToMdy) {
    EXPECT_EQ(support::yymmdd_to_mdy("260307"), "03-07-26");
    // The parts are cut out by position, so a short date leaves its missing parts empty but keeps
    // both dashes.
    EXPECT_EQ(support::yymmdd_to_mdy("2603"), "03--26");
    EXPECT_EQ(support::yymmdd_to_mdy(""), "--");
}

// ---- File names ----

TEST(FormatNames, MakePath) {
    struct Case {
        Text directory;
        Text name;
        Text out;
    };
    // In the fourth case the directory takes 45 characters and the backslash one, leaving four of
    // the 50 for the name. A directory of 50 leaves no room even for the backslash.
    const Case cases[] = {
        {"C:\\PCB", "pcboard.dat", "C:\\PCB\\PCBOARD.DAT"},
        {"C:\\PCB\\", "pcboard.dat", "C:\\PCB\\PCBOARD.DAT"},
        {"", "$DOOR.RES", "\\$DOOR.RES"},
        {"c:\\" + Text(42, 'd'), "abcdefghij", "C:\\" + Text(42, 'D') + "\\ABCD"},
        {Text(50, 'd'), "x", Text(50, 'D')},
    };
    for (const Case& c : cases) {
        const Text out = support::make_path(c.directory, c.name);
        EXPECT_EQ(out, c.out) << c.directory << " + " << c.name;
        EXPECT_LE(out.size(), 50u);
    }
}

// The 50-character cut is a DOS limit: a host path keeps its length.
TEST(FormatNames, HostPathsAreNotCutLikeDosNames) {
    const Text host_dir = "/srv/bbs/" + Text(80, 'n') + "/pcb";
    // Only the cut is skipped for a host path; upper case and the joining backslash still apply.
    EXPECT_EQ(support::make_path(host_dir, "pcboard.dat"), support::upper(host_dir) + "\\PCBOARD.DAT");
    EXPECT_EQ(support::make_path("c:/" + Text(60, 'd'), "x").size(), 50u);  // a drive: DOS
    EXPECT_EQ(support::make_path(Text(60, 'd'), "x").size(), 50u);          // no '/': DOS
    EXPECT_TRUE(support::is_host_path("/srv/bbs"));
    EXPECT_TRUE(support::is_host_path("board/pcb"));
    EXPECT_FALSE(support::is_host_path("C:/PCB"));
    EXPECT_FALSE(support::is_host_path("C:\\PCB"));
    EXPECT_FALSE(support::is_host_path("PCB"));
    EXPECT_EQ(support::cut_name(host_dir, 50), host_dir);
    EXPECT_EQ(support::cut_name("C:\\" + Text(60, 'x'), 50).size(), 50u);
}

TEST(FormatNames, MakeNameAndNamePart) {
    // Unlike make_path, the parts are joined as they are, so the directory must bring its own
    // backslash.
    EXPECT_EQ(support::make_name("c:\\pcb\\", "door", ".sys"), "C:\\PCB\\DOOR.SYS");
    EXPECT_EQ(support::make_name(Text(40, 'a'), Text(20, 'b'), "x").size(), 50u);
    // The name runs from the last backslash or colon to the last dot after it, eight characters at
    // most. A dot in a directory name therefore does not count.
    EXPECT_EQ(support::name_part("C:\\PCB\\MAIN\\USERS.INF"), "USERS");
    EXPECT_EQ(support::name_part("C:USERS"), "USERS");
    EXPECT_EQ(support::name_part("VERYLONGNAME.TXT"), "VERYLONG");
    EXPECT_EQ(support::name_part("C:\\DIR.X\\FILE"), "FILE");
    EXPECT_EQ(support::name_part("A.B.C"), "A.B");
}

// ---- Heap strings ----

TEST(FormatHeap, SaveAppendFree) {
    Text kept;
    support::savestr(kept, "first");
    EXPECT_EQ(kept, "first");
    support::append_saved(kept, " second");
    EXPECT_EQ(kept, "first second");
    // Source and target are one object, so the old text must not be released before it has been
    // copied.
    support::savestr(kept, kept);  // its own contents
    EXPECT_EQ(kept, "first second");
    support::free_saved(kept);
    EXPECT_EQ(kept, "");
    support::free_saved(kept);  // none: nothing happens
    EXPECT_EQ(kept, "");
}

TEST(FormatHeap, AppendedTextIsCutTo128AndTheWholeTo255) {
    Text kept(200, 'a');
    support::append_saved(kept, Text(200, 'b'));
    // 128 of the 200 new characters are taken, and 200 + 128 is then cut to 255, which leaves 55.
    EXPECT_EQ(kept, Text(200, 'a') + Text(55, 'b'));
    kept = "x";
    support::append_saved(kept, Text(200, 'b'));
    EXPECT_EQ(kept, "x" + Text(128, 'b'));
}

TEST(FormatHeap, NoHeapIsRunTimeFailure203) {
    platform::set_memory_limit(platform::memory_in_use() + 1);
    Text kept = "old";
    try {
        support::savestr(kept, "some text");
        // FAIL would return from the test here and leave the memory limit set for later tests;
        // ADD_FAILURE goes on to the line that resets it.
        ADD_FAILURE() << "no run-time failure";
    } catch (const support::RunTimeFailure& f) {
        EXPECT_EQ(f.number, 203);
    }
    platform::set_memory_limit(0);
}

TEST(FormatHeap, LowHeapWarnsAndGoesOn) {
    setenv("TAVLORIN_HEADLESS", "1", 1);
    // Hooks and screen come before the limit is measured, so that the warning has a screen to
    // appear on and their own memory is not taken from the 101 bytes.
    app::install_hooks();
    terminal::local_screen_start();
    support::run.debug_mode = false;
    // 101 bytes left: room for "ab", not for "ab" and 100 more.
    platform::set_memory_limit(platform::memory_in_use() + 101);
    Text kept;
    support::savestr(kept, "ab");
    // With start position 0, rfind can match only at the beginning of the row, so this tests for a
    // prefix.
    EXPECT_EQ(terminal::screen_row_text(1).rfind("out of heap, savestr: [ab]", 0), 0u);
    // 1 + 100 just meets the 101 bytes, where "ab" needed 102. A row 2 that is still blank shows
    // that no further warning came.
    support::savestr(kept, "a");  // exactly enough: no second warning
    EXPECT_EQ(terminal::screen_row_text(2).find_first_not_of(' '), std::string::npos);
    platform::set_memory_limit(0);
    EXPECT_EQ(kept, "a");
}

}  // namespace
