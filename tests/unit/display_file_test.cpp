// Display files read as a stream: the lines a whole read would give, however
// the file falls into blocks, each cut while it is read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

#include "support/failure.h"
#include "terminal/display_file.h"

namespace {

using Lines = std::vector<support::Text>;

constexpr std::size_t kBlock = 8192;  // the reader's block: cases straddle it

// Collects what the callback is given into a list that can be compared; returning true lets the
// reading go on to the end.
Lines streamed(const std::string& path, std::size_t line_max) {
    Lines lines;
    terminal::for_each_display_line_or_fail(path, line_max, [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
    });
    return lines;
}

TEST(DisplayFileStream, GivesTheLinesOfAWholeReadAcrossBlocks) {
    struct Case {
        const char* what;
        std::string bytes;
        Lines lines;
        // A row that leaves this out is cut at 10 characters; rows that must show a long line
        // whole give three blocks instead.
        std::size_t line_max = 10;
    };
    // 8189 bytes: with "ab" the CR falls on byte 8192, the last of the first block, and its LF
    // opens the second.
    const std::string pad(kBlock - 3, 'p');
    const std::string q(kBlock - 1, 'q');
    // Only the one CR directly before an LF, or at the very end of the file, belongs to the line
    // end. So two CRs and an LF leave a CR in the line, and it counts towards the cut: nine digits
    // and that CR make exactly 10. Ctrl-Z ends the file, and what follows it gives no line.
    const Case cases[] = {
        {"CR LF split by the block end", pad + "ab\r\nnext\r\n", {pad + "ab", "next"}, 3 * kBlock},
        {"CR LF split, line cut", pad + "ab\r\nnext\r\n", {"pppppppppp", "next"}},
        {"CR ending a block, not followed by LF", q + "\rz\n", {q + "\rz"}, 3 * kBlock},
        {"CR inside a short line stays", "a\rb\r\n\r\r\n", {"a\rb", "\r"}},
        {"no LF at the end", "one\ntwo", {"one", "two"}},
        {"only a CR", "\r", {""}},
        {"LF alone", "\n", {""}},
        {"empty file", "", {}},
        {"Ctrl-Z in the second block", std::string(kBlock + 5, 'x') + "\x1a" + "after\n", {"xxxxxxxxxx"}},
        {"Ctrl-Z after a line", "a\n\x1a" "b\n", {"a"}},
        {"a line of three blocks is cut", std::string(3 * kBlock, 'L') + "\nshort\n", {"LLLLLLLLLL", "short"}},
        {"exactly the cut, then CR LF", "0123456789\r\n", {"0123456789"}},
        {"one short of the cut, two CRs", "012345678\r\r\n", {"012345678\r"}},
    };
    test_support::ScratchDir dir;
    for (const Case& c : cases) {
        test_support::write_file(dir.file("f.dat"), c.bytes);
        EXPECT_EQ(streamed(dir.file("f.dat"), c.line_max), c.lines) << c.what;
        // The same table goes through the split of bytes in memory, which holds both ways of
        // reading to one result.
        EXPECT_EQ(terminal::split_display_lines(c.bytes, c.line_max), c.lines) << c.what;
    }
}

TEST(DisplayFileStream, StopsWhereAskedAndFailsLikeAWholeRead) {
    test_support::ScratchDir dir;
    std::string bytes;
    for (int i = 1; i <= 300; ++i) bytes += "line " + std::to_string(i) + "\r\n";
    test_support::write_file(dir.file("list.dat"), bytes);
    const Lines first = terminal::read_display_lines_or_fail(dir.file("list.dat"), 255, 104);
    ASSERT_EQ(first.size(), 104u);
    EXPECT_EQ(first.back(), "line 104");
    EXPECT_EQ(terminal::read_display_lines_or_fail(dir.file("list.dat"), 255, 1000).size(), 300u);
    EXPECT_TRUE(terminal::read_display_lines_or_fail(dir.file("list.dat"), 255, 0).empty());

    try {
        terminal::read_display_lines_or_fail(dir.file("missing.dat"), 255, 10);
        ADD_FAILURE() << "a missing file was read";
    } catch (const support::RunTimeFailure& failure) {
        EXPECT_EQ(failure.number, 2);
    }
}

}  // namespace
