// The local screen's ANSI interpreter on any bytes, cut into pieces anywhere:
// the cursor stays on the screen and in the window, and every cell reads.
#include <fuzzer/FuzzedDataProvider.h>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::DescriptorCheck descriptors;
    FuzzedDataProvider in(data, size);
    setenv("TAVLORIN_HEADLESS", "1", 1);
    terminal::local_screen_start();
    terminal::local_screen_set_rows(in.ConsumeIntegralInRange<int>(0, 300));
    terminal::ansi_set_monochrome(in.ConsumeBool());
    if (in.ConsumeBool()) terminal::set_window(in.ConsumeIntegralInRange<int>(1, terminal::screen_rows()));
    terminal::text_attribute = in.ConsumeIntegral<uint8_t>();
    terminal::ansi_start(terminal::text_attribute);
    while (in.remaining_bytes() > 0) {
        // A piece, then now and then a resize or a window change between pieces.
        std::string piece = in.ConsumeRandomLengthString(256);
        terminal::console_write(piece);
        if (in.remaining_bytes() > 0 && in.ConsumeIntegral<uint8_t>() == 0xA5) {
            terminal::local_screen_set_rows(in.ConsumeIntegralInRange<int>(0, 300));
        }
        check_screen();
    }
    terminal::screen_put_text("\r\n");
    check_screen();
    return 0;
}
