// The last-callers list: "lastcall.dat", a ready-to-show display file of a
// four-line title and 100 entries, newest first.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "support/text.h"

namespace app {

constexpr const char kLastCallersFile[] = "lastcall.dat";
constexpr std::size_t kLastCallersEntries = 100;
constexpr std::size_t kLastCallersEntryMax = 160;

// The new-caller mark of an entry; a plain entry has 7 blanks in its place.
constexpr const char kNewCallerMark[] = " @X04[@X0CNEW@X04] ";
constexpr const char kPlainCallerMark[] = "       ";

// The file's four title lines, always written from these constants.
const std::array<support::Text, 4>& last_callers_title();

// The caller's entry, made now: date, logon time, mark, name, city, speed,
// with the settings' entry colours. The values from the records are kept as
// the wall keeps a caller's text (macros inert, colour codes kept), with
// control bytes made blanks.
support::Text last_callers_entry(bool new_caller);

// Entries 1 to count of a file's first lines (the title skipped, missing
// entries empty, each cut to 160 characters).
std::vector<support::Text> last_callers_entries(const std::vector<support::Text>& lines, std::size_t count);

// The file's content with the entry in front of the first 99 old ones, from
// the old file's first lines.
std::string last_callers_with(const support::Text& entry, const std::vector<support::Text>& old_lines);

// A logon run's new caller: the entry with the new-caller mark goes in front.
// Shows nothing.
void record_new_caller();

// The title and page_lines - 6 entries, the caller recorded with a plain entry
// when this is not a door run and the level is below list_below_security,
// then a key.
void show_last_callers_screen();

}  // namespace app
