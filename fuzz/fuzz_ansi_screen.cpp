// The local screen's ANSI interpreter on any bytes, cut into pieces anywhere:
// the cursor stays on the screen and in the window, and every cell reads.
// Text the screen keeps back (no terminal to draw on) and looks at only at
// the end, also when repeated past what the store holds, must come out as
// the same text written at once, down to the saved cursor and whether a
// sequence moved the cursor.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "terminal/ansi_interpreter.h"
#include "terminal/local_screen.h"

namespace {

void check_screen() {
    using namespace terminal;
    int rows = screen_rows();
    fuzz::check(rows >= kMinScreenRows && rows <= kMaxScreenRows, "screen rows");
    fuzz::check(window_bottom() >= 1 && window_bottom() <= rows, "window bottom");
    fuzz::check(cursor_column() >= 1 && cursor_column() <= kScreenColumns, "cursor column");
    fuzz::check(cursor_row() >= 1 && cursor_row() <= window_bottom(), "cursor row");
    for (int row = 1; row <= rows; ++row) fuzz::check(screen_row_text(row).size() == kScreenColumns, "row text");
}

struct Setup {
    int rows;
    bool monochrome;
    int window;  // 0: left as it is
    uint8_t attribute;
};

void start(const Setup& setup) {
    terminal::local_screen_start();
    terminal::local_screen_set_rows(setup.rows);
    terminal::ansi_set_monochrome(setup.monochrome);
    if (setup.window != 0) terminal::set_window(setup.window);
    terminal::text_attribute = setup.attribute;
    terminal::ansi_start(terminal::text_attribute);
}

std::string picture() {
    using namespace terminal;
    std::string all;
    for (int row = 1; row <= screen_rows(); ++row)
        for (int column = 1; column <= kScreenColumns; ++column) {
            all += static_cast<char>(screen_cell(column, row).character);
            all += static_cast<char>(screen_cell(column, row).attribute);
        }
    all += std::to_string(cursor_column()) + "," + std::to_string(cursor_row()) + "," +
           std::to_string(current_text_attribute()) + "," + std::to_string(cursor_hidden()) + "," +
           std::to_string(ansi_in_sequence()) + "," + std::to_string(cursor_moved);
    // The saved cursor, read by restoring it; the 'x' closes a sequence left open.
    ansi_write("x\x1b[u");
    return all + "," + std::to_string(cursor_column()) + "," + std::to_string(cursor_row());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::DescriptorCheck descriptors;
    FuzzedDataProvider in(data, size);
    setenv("TAVLORIN_HEADLESS", "1", 1);
    Setup setup{};
    setup.rows = in.ConsumeIntegralInRange<int>(0, 300);
    setup.monochrome = in.ConsumeBool();
    terminal::local_screen_start();
    terminal::local_screen_set_rows(setup.rows);
    if (in.ConsumeBool()) setup.window = in.ConsumeIntegralInRange<int>(1, terminal::screen_rows());
    setup.attribute = in.ConsumeIntegral<uint8_t>();
    // The pieces over again until the store has filled, for the comparison.
    const bool past_store = in.ConsumeBool();
    start(setup);
    std::vector<std::string> pieces;
    bool resized = false;
    while (in.remaining_bytes() > 0) {
        // A piece, then now and then a resize or a window change between pieces.
        std::string piece = in.ConsumeRandomLengthString(256);
        pieces.push_back(piece);
        terminal::console_write(piece);
        if (in.remaining_bytes() > 0 && in.ConsumeIntegral<uint8_t>() == 0xA5) {
            terminal::local_screen_set_rows(in.ConsumeIntegralInRange<int>(0, 300));
            resized = true;
        }
        check_screen();
    }
    terminal::screen_put_text("\r\n");
    check_screen();

    if (!resized) {
        std::size_t total = 0;
        for (const std::string& piece : pieces) total += piece.size();
        const std::size_t repeats = past_store && total > 0 ? 70000 / total + 1 : 1;
        start(setup);
        for (std::size_t r = 0; r < repeats; ++r)
            for (const std::string& piece : pieces) terminal::console_write(piece);
        const std::string kept_back = picture();
        start(setup);
        std::string all;
        for (std::size_t r = 0; r < repeats; ++r)
            for (const std::string& piece : pieces) all += piece;
        terminal::ansi_write(all);
        const std::string at_once = picture();
        fuzz::check(kept_back == at_once, "text kept back differs from the text written at once");
    }
    return 0;
}
