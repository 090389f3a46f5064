// The one-liner wall: "oneliners.dat", the last 50 short messages of callers,
// oldest first; shown in random colours, and open for one more.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "support/text.h"

namespace app {

constexpr const char kOnelinersFile[] = "oneliners.dat";
constexpr std::size_t kOnelinerLines = 50;
constexpr std::size_t kOnelinerLineMax = 120;
constexpr std::size_t kOnelinerTypedMax = 74;

// The wall of a file's first 50 lines, newest first: element 0 is the last
// of them (missing lines are empty and count as the newest), each cut to 120.
std::vector<support::Text> oneliner_wall(const std::vector<support::Text>& lines);

// What the caller typed with its |01 to |15 codes turned into @X codes;
// codes tells how many were turned.
struct TranslatedOneliner {
    support::Text text;
    int codes = 0;
};
TranslatedOneliner translate_oneliner(std::string_view typed);

// The text with every macro other than colour codes broken by a blank after
// its first character (also where taking the colour codes out would join
// one), so that the stored line shows the same to every later caller on any
// viewer and acts on no one's screen. `following` is the text that will
// stand right after it, which must not complete a macro begun in it either;
// it is not part of the result and nothing in it is changed.
support::Text defuse_macros(std::string_view text, std::string_view following = {});

// The file's content with the line added as the newest and the oldest gone,
// from the old file's first 50 lines.
std::string oneliners_with(const support::Text& line, const std::vector<support::Text>& old_lines);

// The wall, the offer to add a line, the editor, the preview and the store.
// Leaves through door_exit as soon as the caller is let go.
void show_oneliner_wall();

}  // namespace app
