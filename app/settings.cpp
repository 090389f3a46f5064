// Reading "tavlorin.cnf": lines strictly in order, nothing keyed by name.
#include "app/settings.h"

#include <string>
#include <vector>

#include "support/failure.h"
#include "support/format.h"
#include "terminal/display_file.h"

namespace app {

AppSettings settings;
uint8_t page_lines = 50;

namespace {

constexpr int kBadNumericFormat = 106;
constexpr std::size_t kLineMax = 255;
// The most lines the settings take: nine before the colours, up to 255
// colours, six after them. What follows is never read.
constexpr std::size_t kLinesMax = 9 + 255 + 6;

// The file's lines as a text file reads them: CR LF or LF ends a line, a
// Ctrl-Z ends the file, each line is cut to 255 characters.
std::vector<support::Text> read_text_lines(const char* path) {
    try {
        return terminal::read_display_lines_or_fail(path, kLineMax, kLinesMax);
    } catch (const support::RunTimeFailure&) {
        // The report names no file; the sysop learns which from this line.
        support::note_for_stderr(std::string(path) + ": the door's settings cannot be read");
        throw;
    }
}

struct LineCursor {
    const char* path;
    const std::vector<support::Text>& lines;
    std::size_t next = 0;

    // The report of a bad number names neither the file nor the line.
    [[noreturn]] void bad_number(const support::Text& line) const {
        support::note_for_stderr(std::string(path) + " line " + std::to_string(next) +
                                 ": a number is expected, not \"" + line + "\"");
        support::run_time_failure(kBadNumericFormat);
    }

    // A line missing at the end of the file reads as empty text.
    support::Text text() { return next < lines.size() ? lines[next++] : support::Text(); }
    bool past_end() const { return next >= lines.size(); }

    bool yes_no() {
        support::Text line = text();
        return !line.empty() && (line[0] == 'Y' || line[0] == 'y');
    }

    // A whole number after optional blanks; the rest of the line is ignored
    // and only the low 8 bits are kept.
    uint8_t number() {
        bool missing = past_end();
        support::Text line = text();
        if (missing) return 0;
        std::size_t i = line.find_first_not_of(' ');
        if (i == std::string::npos) bad_number(line);
        bool negative = false;
        if (line[i] == '+' || line[i] == '-') {
            negative = line[i] == '-';
            ++i;
        }
        if (i >= line.size() || line[i] < '0' || line[i] > '9') bad_number(line);
        uint32_t value = 0;
        for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
            value = value * 10 + static_cast<uint32_t>(line[i] - '0');
        if (negative) value = 0u - value;
        return static_cast<uint8_t>(value & 0xFF);
    }
};

}  // namespace

void settings_start() {
    settings = AppSettings{};
    page_lines = 50;
}

void read_settings(const char* path) {
    std::vector<support::Text> lines = read_text_lines(path);
    LineCursor in{path, lines};
    AppSettings s;
    in.text();
    s.show_last_callers = in.yes_no();
    s.show_oneliners = in.yes_no();
    s.show_statistics = in.yes_no();
    s.show_operator = in.yes_no();
    // Colour codes take no width in an entry; blanks an editor left after
    // one would widen every entry recorded past the screen's 80 columns.
    s.entry_colour_1 = support::trimmed_right(in.text());
    s.entry_colour_2 = support::trimmed_right(in.text());
    s.entry_colour_3 = support::trimmed_right(in.text());
    uint8_t count = in.number();
    // More colours than the list holds are read past, so the lines after them
    // keep their places.
    for (uint8_t i = 0; i < count; ++i) {
        support::Text colour = support::cut(in.text(), 4);
        if (i < kMaxOnelinerColours) s.oneliner_colours[i] = colour;
    }
    s.oneliner_colour_count = count < kMaxOnelinerColours ? count : kMaxOnelinerColours;
    s.oneliner_quotes = in.yes_no();
    // A file name ends at its last character, as DOS took names: blanks an
    // editor left after it would name no file (and INTERNAL no panel).
    s.statistics_file = support::trimmed_right(in.text());
    s.list_below_security = in.number();
    s.new_caller_security = in.number();
    s.operator_from_file = in.yes_no();
    s.operator_file = support::trimmed_right(in.text());
    settings = s;
}

uint8_t page_lines_for(uint8_t page_length) {
    return (page_length == 0 || page_length > 50) ? uint8_t{50} : page_length;
}

}  // namespace app
