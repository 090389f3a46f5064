// Display files: texts with ANSI art, @X codes and macros, shown line by line
// through the output pipeline; and the display files that every node of the
// board rewrites (the last-callers list, the one-liner wall).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/text.h"
#include "terminal/output.h"

namespace terminal {

// Shows the file line by line as show_display_line shows them, up to a
// Ctrl-Z; false when it cannot be opened (nothing is shown then).
bool show_display_file(std::string_view name);

// Longest line of a display file that is shown whole; art saved without
// line ends comes as one line of many screen rows.
constexpr std::size_t kDisplayLineMax = 32767;

// One line of a display file with display_line. A line longer than a text
// goes as several texts, each cut where it splits no escape sequence, no @X
// code and no macro name; the line end comes after the last. Stops between
// texts once output is aborted after aborts (see output_aborted_since).
// Every line of a display file comes here: the usual one goes straight on
// (inline), a longer one to show_long_display_line.
void show_long_display_line(std::string_view line, uint32_t aborts);
inline void show_display_line(std::string_view line, uint32_t aborts) {
    if (line.size() > support::kTextMax) {
        show_long_display_line(line, aborts);
    } else {
        display_line(line);
    }
}

// The lines of a display file as a text reader takes them: LF or CR LF ends
// a line, a Ctrl-Z ends the file, each line is cut to line_max characters
// (the rest of a longer line is skipped). An empty file has no lines.
std::vector<support::Text> split_display_lines(std::string_view bytes, std::size_t line_max);

// Takes one line of a file (a view that lasts until it returns); false stops
// the reading.
using LineTaker = std::function<bool(std::string_view line)>;

// The file's lines as split_display_lines cuts them, handed to take one by
// one until take says stop or the file ends. The file is read in blocks and
// each line cut while it is read, so memory stays the same whatever the size
// of the file or of a line. A missing file is run-time failure 2 and any
// other read failure 100 (5 when access is denied).
void for_each_display_line_or_fail(std::string_view name, std::size_t line_max, const LineTaker& take);

// The first max_lines lines of the file (fewer when it has fewer), read as
// for_each_display_line_or_fail reads them.
std::vector<support::Text> read_display_lines_or_fail(std::string_view name, std::size_t line_max,
                                                      std::size_t max_lines);

// The lines joined into a file, each ending in CR LF.
std::string join_display_lines(const std::vector<support::Text>& lines);

// Adds to a display file that other nodes rewrite too. Under an exclusive
// lock on a companion file (the name with ".lck" in place of its extension)
// the file's first max_lines lines are read afresh (each cut to line_max),
// rebuild makes the new content from them, and the new content replaces the
// old in one rename, so that no addition of another node is lost and a crash
// leaves the old or the new file whole. Failures are run-time failures:
// reading as above, the lock and the rewrite 101 (5 when access is denied);
// the file is unchanged then. The lock is waited for as the file layer waits
// (support::lock_shared_file): still held after its tries is a failure; a
// caller who must be let go meanwhile ends the wait, and the file is left as
// it is.
void update_shared_display_file(std::string_view name, std::size_t line_max, std::size_t max_lines,
                                const std::function<std::string(const std::vector<support::Text>&)>& rebuild);

// Creates the display file empty when it is missing, under the same lock
// and with the same atomic rewrite as update_shared_display_file.
void create_shared_display_file(std::string_view name);

// The companion file that update_shared_display_file locks.
std::string lock_name_for(std::string_view name);

}  // namespace terminal
