/*
 * Checks the two-way mapping between CP437 bytes and Unicode, first by single characters, then by
 * whole UTF-8 strings. The lookups in both directions run over all 256 bytes, and the fixed tables
 * pin down glyphs that a pair of lookups could get wrong and still agree with each other.
 */
#include "terminal/cp437.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using terminal::cp437_from_unicode;
using terminal::cp437_to_unicode;

TEST(Cp437Test, EveryByteHasItsOwnCodePointAndComesBack) {
    std::set<char32_t> seen;
    for (int byte = 0; byte < 256; ++byte) {
        char32_t cp = cp437_to_unicode(static_cast<uint8_t>(byte));
        // insert().second is false for a code point met before, so no two bytes may share one; the
        // lookup back could not return both.
        EXPECT_TRUE(seen.insert(cp).second) << "byte " << byte;
        EXPECT_EQ(cp437_from_unicode(cp), byte) << "byte " << byte;
    }
}

TEST(Cp437Test, GlyphsOfThePcScreen) {
    struct Case {
        uint8_t byte;
        char32_t code_point;
    };
    constexpr Case kCases[] = {
        {0x01, 0x263A}, {0x18, 0x2191}, {0x19, 0x2193}, {0x7F, 0x2302}, {0x82, 0x00E9},
        {0xB0, 0x2591}, {0xB3, 0x2502}, {0xC4, 0x2500}, {0xC9, 0x2554}, {0xDB, 0x2588},
        {0xE1, 0x00DF}, {0xFE, 0x25A0}, {0xFF, 0x00A0}, {'A', 'A'},
    };
    for (const Case& c : kCases) EXPECT_EQ(cp437_to_unicode(c.byte), c.code_point) << int(c.byte);
}

TEST(Cp437Test, Utf8RoundTripOfAllBytes) {
    std::string all;
    // Appended byte by byte, so that the string also holds byte 0, where a plain C string would
    // end.
    for (int byte = 0; byte < 256; ++byte) all += static_cast<char>(byte);
    std::string utf8 = terminal::cp437_to_utf8(all);
    EXPECT_EQ(terminal::utf8_to_cp437(utf8), all);
    EXPECT_EQ(terminal::cp437_to_utf8("\xC9\xCD\xBB"), "\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97");
}

TEST(Cp437Test, AsciiControlsMapToThemselvesFromUnicode) {
    EXPECT_EQ(cp437_from_unicode(U'\r'), 13);
    EXPECT_EQ(cp437_from_unicode(0x1B), 27);
    EXPECT_EQ(cp437_from_unicode(0x20AC), -1);  // the euro sign has no CP437 form
}

TEST(Cp437Test, MalformedAndUnmappedUtf8BecomeQuestionMarks) {
    struct Case {
        const char* utf8;
        const char* cp437;
    };
    // An overlong form or a surrogate costs one question mark for each of its bytes, C0 AF giving
    // two and ED A0 80 three, while E2 95 at the end gives one for the pair.
    const Case kCases[] = {
        {"caf\xC3\xA9", "caf\x82"},
        {"\xE2\x82\xAC!", "?!"},      // euro: no CP437 form
        {"a\x80z", "a?z"},            // stray continuation byte
        {"\xC0\xAF", "??"},           // overlong form
        {"\xED\xA0\x80x", "???x"},    // a surrogate is no character
        {"ok\xE2\x95", "ok?"},        // cut off at the end
    };
    for (const Case& c : kCases) EXPECT_EQ(terminal::utf8_to_cp437(c.utf8), c.cp437) << c.utf8;
}

TEST(Cp437Test, DecodeReportsLengthAndIncompleteStarts) {
    char32_t cp = 0;
    EXPECT_EQ(terminal::utf8_decode("\xF0\x9F\x98\x80", cp), 4);
    EXPECT_EQ(cp, char32_t{0x1F600});
    // 0 says the bytes begin a character but more are needed; -1 says no character can begin this
    // way.
    EXPECT_EQ(terminal::utf8_decode("\xE2\x95", cp), 0);
    EXPECT_EQ(terminal::utf8_decode("\xFF", cp), -1);
}

}  // namespace
