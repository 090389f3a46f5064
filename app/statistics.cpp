// The statistics screen and the operator banner.
#include "app/statistics.h"

#include <string>

#include "app/settings.h"
#include "lifecycle/records.h"
#include "support/failure.h"
#include "support/format.h"
#include "terminal/colours.h"
#include "terminal/display_file.h"
#include "terminal/key_input.h"
#include "terminal/output.h"

namespace app {

namespace {

constexpr char kEsc = '\x1B';
constexpr char kCtrlZ = 26;
// A byte-order mark before the operator file's first character.
constexpr std::size_t kUtf8MarkSize = 3;

// The report of a file that cannot be read names no file; the sysop learns
// from this line which of the settings' files it was.
template <typename Read>
auto reading_settings_file(const support::Text& name, const char* what, Read read) {
    // The lambda's own result goes back unchanged, so one helper serves both a read that returns
    // lines and one that returns nothing. A failure is noted first and then passed on; the caller
    // of this helper never gets a half-read file as a result.
    try {
        return read();
    } catch (const support::RunTimeFailure& failure) {
        constexpr int kFileNotFound = 2, kAccessDenied = 5, kDiskReadError = 100;
        // Just these three numbers get the note, because they concern the file itself. A run-time
        // failure with another number passes through without blaming the file.
        if (failure.number == kFileNotFound || failure.number == kAccessDenied || failure.number == kDiskReadError)
            support::note_for_stderr(std::string("tavlorin.cnf: the ") + what + " \"" + name + "\" cannot be read");
        // A bare throw passes on the same failure object, so the outer handler still sees the
        // original number.
        throw;
    }
}

// The panel, row 1 to 23, in @X codes. Left: a light-grey box with a bright
// white left edge and a dark bottom edge, the heading STATISTICS with its
// tall S, and the labels; right and above: a blue moon over green hills and
// a lake. Row 23 stops at column 79, so that the last cell cannot scroll the
// caller's window.
constexpr const char* kPanelRowTexts[kPanelRows] = {
    "@X07   @X01\260  \260 \260 \260\260         \260           \260\260                     \260             \260       \260 ",
    "@X07  @X01\260     \260                 \260        \260        \260\260   \260\260   \260      @X09\334\334\333\334\334    @X01\260     \260   ",
    "@X07 @X01\260                     \260\260                   \260               @X19\333\333\262\333\333\333\262@X07    @X01\260        ",
    "@X01\260\260\260\260\260\260\260\261\260\260\260\261\260\261\260\260\260\260\260\260\260\260\260\260\260\260\260\260\260\260\260\260\260\260\260\260\260\260\261\260\260\260\260\260\260\260\260\261\260\261\261\260\260\261\260\260\260\260\260@X09\337\333\333\333\333@X19\262\333\333@X09\337@X01\260\260\261\261\260\261\260\260\261\260\260\260",
    "@X0F\334@X07\334\334\334\334\334\334\334\334\334\334\334\334\334\334\334\334\334\334\334\334\334\334\334\334\334\334\334\334\334@X01\260\260\260\260\260\261\260\260\260\261\260\261\260\260\260\261\260\260\260\260\260\260\260\260\260\260\260\260\260\260@X09\337\333\333\333\333\333\337@X01\260\260\260\261\260\260\260\260\260\260\260\260\261",
    "@X7F\335 @X71\333\337\337\337                       @X78\336@X01\261\261\261\261\261\261\261\261\261\261\261\261\261\261\261\261\261\261\261\262\261\261\262\261\261\261\261\261\262\261\261\261\261@X09\337@X01\261\261\261\261\261@X20\337\337\337@X01\261\262\261\261\261\261\261\261",
    "@X7F\335 @X71\337\337\337\333 @X70TATISTICS             @X78\336@X01\261\261\261\261\261\261\261\261\261\261\261\261\261\261\261\261\262\261\262\262\261\261\261\262\261\261\261\262\261\261\261\261\262\261\261\261\262@X20\337@X12\261\261\261\261\261\261@X20\337@X01\261\261\261\261\261",
    "@X7F\335 @X71\337\337\337\337 @X78\304\304\304\304\304\304\304\304\304             \336@X12\261\261\260@X21\337@X19\260@X01\262\262\262\262\262\262\262\262\262@X19\260@X01\262\262\262\262\262@X19\260@X01\262\262\262\262\262\262\262\262@X19\260@X01\262\262@X19\260\260@X01\262\262@X12\261\261\261\261\261\261\261\261\261\261@X21\337@X01\262\262\262",
    "@X7F\335 @X70Name @X78\372\372\372\372\372\372\372\372\372\372\372\372\372\372\372\372\372\372\372\372\372 \336@X12\261\261\261\261\260@X21\337@X01\262\262\262\262\262\262\262\262@X19\260@X01\262\262\262\262\262\262\262\262\262\262\262\262\262\262\262\262@X19\260@X01\262@X19\260@X21\337@X12\261\261\261\260\261\261\261\261\261\261\261\261\260\261@X21\337",
    "@X7F\335                            @X78\336@X12\261\261\261\260\261\261\261@X21\337@X01\262@X19\260\260@X01\262@X19\260\260@X01\262\262@X19\260@X21\337\337\337\337\337@X01\262\262\262\262\262\262\262\262\262\262@X19\260@X21\337@X12\261\260\261\261\261\261\261\261\261\261\260\261\261\261\261\261",
    "@X7F\335 @X70City @X78\372\372\372\372\372\372\372\372\372\372\372\372\372\372\372\372\372\372\372\372\372 \336@X12\261\260\260\261\261\261\261\260\261@X21\337@X19\260@X01\262@X19\260@X21\337\337@X12\261\261\261\261\261\261\261\261@X21\337@X01\262\262\262\262\262\262@X19\260\260@X12\260\261\261\261\261\261\261\261\261\261\261\261\261\261\261\261\261\261",
    "@X7F\335                            @X78\336@X12\260\261\261\261\261\261\260\261\261\261\261\261\261\261\261\261\261\261\261\261\261\261\261\261\261\261@X21\337\337\337\337\337@X12\261\261\261\261\261\261\261\261\261\261\261\260\261\261\261\261\261\260\261",
    "@X7F\335 @X70Level @X78\372\372\372\372\372\372\372\372\372\372\372\372\372\372\372\372\372\372\372\372 \336@X12\261\261\260\261\261\260\260\261\261\260\261\260\261\261\261\261\261\261\261\261\261\261\261\261\261\261\261\261\261\261\261\261\261\261\261\261\261\261\261\261\261\261@X2A\334\334\334\334\334\334\334\334",
    "@X7F\335                            @X78\336@X2A\334@X12\260\261\261\260\261\261\261\260\261\260\260\261\261\260\261\261\261\261\261\261\261\261\261\260\261\261\261\261\261\261\261\260\261\261\261\261\261@X2A\334\334\261\261\261\261\261\261\261\261\261\261",
    "@X7F\335 @X70Calls @X78\372\372\372\372\372\372\372\372\372\372\372\372\372\372\372\372\372\372\372\372 \336@X2A\261\261\261\334\334\334\334\334\334\334\334\334\334\334\334\334\334@X12\261\261\261\261\261\261\261\261\260\261\261\261\261\261\261\261\261\261@X2A\334\334\261\261\261\260\260\261\260\260\261\260\260\260\260",
    "@X7F\335                            @X78\336@X2A\260\260\260\261\261\261\261\261\261\261\261\261\261\261\261\261\261\261\261\261\261\334\334\334@X12\260\261\261\261\261\261\260@X2A\334\334\334\261\261\261\261\260\260\260\261\260\260\260\260\260\260\260\261",
    "@X7F\335 @X70Uploaded @X78\372\372\372\372\372\372\372\372\372\372\372\372\372\372\372\372\372 \336@X2A\260\260\260\260\260\260\260\260\260\260\260\260\260\260\261\260\261\260\260\260\260\261\261\261\261\261\261\261\261\261\261\261\261\261\260\260\260\260\260\260\260\260\260\261\260\260\260\260\260\260",
    "@X7F\335                            @X78\336@X2A\260\260\260\260\260\260@X1A\334   @X19\260   \260\260   \260   \260\260   \260   \260\260   \260   \260\260 @X1A\334@X2A\260\260\260\261\260",
    "@X7F\335 @X70Downloaded @X78\372\372\372\372\372\372\372\372\372\372\372\372\372\372\372 \336@X2A\260\261\260\260\260\260\261\260@X1A\334   @X19\260   \260\260   \260   \260\260   \260   \260\260   \260  @X1A\334@X2A\260\260\260\260\260\260\260",
    "@X7F\335                            @X78\336@X2A\260\260\261\261\260\260\261\260\260\260@X1A\334\334  @X19\260   \260\260  @X21\337\337\337\337@X17 @X19\260\260   \260   \260\260 @X1A\334\334@X2A\260\260\260\260\261\260\260\260\260",
    "@X7F\335 @X70Bytes Left @X78\372\372\372\372\372\372\372\372\372\372\372\372\372\372\372 \336@X2A\261\260\260\260\260\261\260\260\260\260\260\260\260\260\260\260\260\260\260@X22\337@X02\262\262@X2A\260@X02\262\262\262\262\262@X22\337@X2A\260\260\260\260\260\261\260\260\260\260\260\261\260\260\260\261\260\260\260\260@X22\337",
    "@X7F\335                            @X78\336@X02\262@X22\337\337\337\337\337@X02\262@X2A\260@X02\262@X2A\260@X02\262\262\262@X22\337\337\337\337@X02\262@X2A\260\260@X02\262\262\262\262\262\262\262\262\262\262@X2A\260@X02\262@X2A\260@X02\262\262\262\262\262\262\262\262@X22\337\337\337\337\337\337@X02\262@X2A\260@X02\262",
    "@X0F\337@X08\337\337\337\337\337\337\337\337\337\337\337\337\337\337\337\337\337\337\337\337\337\337\337\337\337\337\337\337\337@X02\262@X2A\260@X02\262\262\262\262@X2A\260@X02\262@X2A\260@X02\262\262@X2A\260\260@X02\262\262\262@X2A\260@X02\262\262\262@X2A\260\260@X02\262\262\262\262\262@X2A\260\260@X02\262@X2A\260\260\260@X02\262\262@X2A\260\260@X02\262@X2A\260@X02\262\262\262\262\262\262@X2A\260@X02\262\262\262",
};

// One value of the panel: the screen row, counted from 1, and the text with its macro. The column
// is the same for all of them and is given in show_statistics_screen.
struct PanelValue {
    int row;
    const char* text;
};

// Each value at column 4 under its label; the first sets black on grey for
// all, the last goes back to grey on black.
constexpr PanelValue kPanelValues[] = {
    {10, "@X70@USER@"},   {12, "@CITY@"},    {14, "@SECURITY@"}, {16, "@NUMTIMESON@"},
    {18, "@UPBYTES@"},    {20, "@DLBYTES@"}, {22, "@BYTESLEFT@@X07"},
};

// True when a whole colour code of four characters starts at i: "@X" and two hex digits, capitals
// only. The test i + 3 < size keeps a cut-off code at the end of a row from being read past its
// end: "@X0" is taken as three plain characters. i must not be beyond the row's end, or substr
// throws.
bool is_code_at(std::string_view row, std::size_t i) {
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    return row.substr(i, 2) == "@X" && i + 3 < row.size() && hex(row[i + 2]) && hex(row[i + 3]);
}

// The sequence of an @X code as a caller with graphics gets it: the panel is
// sent the same to every caller.
support::Text panel_colour(std::string_view code) {
    // What comes back replaces the four characters of the code and may differ from them in length,
    // so add_row measures this result and not the code.
    return terminal::graphics_xcode_sequence(code);
}

// A row's bytes cut into output texts of at most 255 bytes, never inside a
// colour sequence.
void add_row(std::vector<support::Text>& texts, int row, std::string_view art) {
    // The row starts with its own absolute cursor position, for example ESC [10;1f for row 10. No
    // line end is needed between rows, and a row's place does not depend on where the one before
    // it stopped.
    support::Text text = support::Text(1, kEsc) + "[" + std::to_string(row) + ";1f";
    for (std::size_t i = 0; i < art.size();) {
        // A colour sequence is built as one piece and a drawing character as a piece of one byte.
        // Since a piece is added whole or not at all, a cut can fall only between pieces.
        support::Text piece = is_code_at(art, i) ? panel_colour(art.substr(i, 4)) : support::Text(1, art[i]);
        i += is_code_at(art, i) ? 4 : 1;
        // The check comes before the piece is added, so a text may be filled to exactly kTextMax
        // but never beyond. The rest of the row goes on in a new text without a cursor position;
        // it lands in the right place only if the texts are sent in order with nothing between
        // them.
        if (text.size() + piece.size() > support::kTextMax) {
            texts.push_back(std::move(text));
            // A moved-from string has no promised content, so it is emptied before the next text
            // is built in it.
            text.clear();
        }
        text += piece;
    }
    // The last part is pushed without a test for emptiness: it holds at least the cursor position
    // or the piece that did not fit before.
    texts.push_back(std::move(text));
}

void show_statistics_file() {
    // The file is read line by line until its end is met after a line, so an
    // empty file shows one empty line.
    uint32_t aborts = terminal::abort_count();
    // Tells an empty file from one that gave a line. It is set before the abort test below, so an
    // abort at the first line does not add the empty line meant for an empty file.
    bool shown = false;
    reading_settings_file(settings.statistics_file, "statistics file", [&] {
        terminal::for_each_display_line_or_fail(
            settings.statistics_file, terminal::kDisplayLineMax, [&](std::string_view line) {
                shown = true;
                // Returning false asks the reader to stop. The count taken before the file was
                // opened is compared, so an abort from an earlier screen does not end this one.
                if (terminal::output_aborted_since(aborts)) return false;  // the caller pressed Ctrl-K
                terminal::show_display_line(line, aborts);
                return true;
            });
    });
    if (!shown) terminal::display_line("");
}

}  // namespace

// The order of the elements is the order of sending: clear screen, rows 1 to 23, attribute reset.
// There are at least 25 elements, and more when a row's sequences make it longer than one text, so
// an element's index does not give its row.
std::vector<support::Text> statistics_panel_texts() {
    std::vector<support::Text> texts;
    texts.push_back(support::Text(1, kEsc) + "[2J");
    // Screen rows count from 1 and the table from 0, so row 1 is kPanelRowTexts[0].
    for (int row = 1; row <= kPanelRows; ++row) add_row(texts, row, kPanelRowTexts[row - 1]);
    texts.push_back(support::Text(1, kEsc) + "[0m");
    return texts;
}

void show_statistics_screen() {
    // The name must match exactly, in capitals; "internal" would be opened as a file. Blanks after
    // the word do no harm, because read_settings has trimmed them.
    if (settings.statistics_file != "INTERNAL") {
        show_statistics_file();
    } else {
        // The whole panel goes out before the first value, since a row drawn later would overwrite
        // the value standing in it.
        for (const support::Text& text : statistics_panel_texts()) terminal::display_raw(text);
        for (const PanelValue& value : kPanelValues) {
            // Every value is placed by itself, so the length of one value does not shift the next.
            terminal::goto_xy(4, value.row);
            // Row 22 is the last value, and display_line ends its line. The others use display, as
            // the next goto_xy moves the cursor anyway.
            if (value.row == 22)
                terminal::display_line(value.text);
            else
                terminal::display(value.text);
        }
    }
    (void)terminal::get_any_key();
    terminal::new_line();
}

// With the flag file switched off, the page bell field of the PCBOARD.SYS record decides, and only
// the text "-1" counts as available. With it switched on, the record is not looked at, and an
// unreadable file is a failure and not a "no".
bool operator_available() {
    if (!settings.operator_from_file)
        return support::get_text(support::pcb_sys.bytes, support::pcbsys::page_bell) == "-1";
    // One line of four characters is enough: three for a byte-order mark, if there is one, and one
    // for the flag.
    std::vector<support::Text> lines = reading_settings_file(settings.operator_file, "operator file", [] {
        return terminal::read_display_lines_or_fail(settings.operator_file, kUtf8MarkSize + 1, 1);
    });
    // An empty file gives no lines, so lines[0] may be used only after this test. It then counts
    // as not available.
    const std::string_view first = lines.empty() ? std::string_view() : support::without_utf8_mark(lines[0]);
    // Only the first character counts: "1" and "1 yes" mean available, while "0", " 1" and an
    // empty line do not.
    return !first.empty() && first[0] == '1';
}

void show_operator_banner() {
    // Asked once and before the first line is shown: a failure to read the flag file leaves no
    // half-drawn banner, and the width and the wording below agree.
    const bool available = operator_available();
    // The top edge is as wide as the line under it. Available: 23 + 1 = 24 cells over 2 edges, 4
    // blanks and 18 letters. Unavailable: 25 + 1 = 26 cells over 2 edges, 4 blanks and 20 letters.
    // A changed wording needs a changed count here.
    const support::Text line_1 = "@X0F" + support::Text(available ? 23 : 25, '\xDC') + "@X07\xDC";
    const support::Text line_2 = std::string("@X7F\xB1") +
                                 (available ? "  @X70OPERATOR AVAILABLE  @X78" : "  @X70OPERATOR UNAVAILABLE  @X78") +
                                 "\xB1@X08";
    terminal::display_line(line_1);
    terminal::display_line(line_2);
    terminal::display_line("@X08\xDF@X07");
}

}  // namespace app
