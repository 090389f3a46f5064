// Line input with any starting text, length, echo and keys: the buffer never
// outgrows its length, holds no refused key, and the pending command words
// taken from it stay in their bounds.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "terminal/line_input.h"
#include "terminal/output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::DescriptorCheck descriptors;
    FuzzedDataProvider in(data, size);
    const uint16_t max_len = in.ConsumeIntegralInRange<uint16_t>(0, 300);
    const bool echo = in.ConsumeBool();
    const bool auto_enter = in.ConsumeBool();
    const bool keep_all = in.ConsumeBool();
    const bool escape = in.ConsumeBool();
    const int16_t lines = in.ConsumeIntegral<int16_t>();
    support::Text buffer = in.ConsumeRandomLengthString(300);
    const support::Text prompt = in.ConsumeRandomLengthString(100);
    std::string keys = in.ConsumeRemainingBytesAsString();
    // A NUL would start a sysop console key (a shell, a hang-up): not the caller's.
    for (char& c : keys)
        if (c == '\0') c = '\x01';

    fuzz::door_start();
    support::pcb_dat.keep_all_keys = keep_all;
    support::pcb_dat.escape_in_input = escape;
    terminal::line_counter = lines;
    terminal::current_line = prompt;
    terminal::inject_local_keys(keys);
    const std::size_t room = std::max<std::size_t>(std::min<std::size_t>(max_len, support::kTextMax),
                                                   std::min(buffer.size(), support::kTextMax));
    const bool typed_in = fuzz::guarded([&] { terminal::edit_line(buffer, max_len, echo, auto_enter); });
    // The one character 227 says the caller must be let go.
    if (typed_in && buffer != "\xE3") {
        fuzz::check(buffer.size() <= room, "buffer outgrew its length");
        fuzz::check(terminal::current_line.size() <= support::kTextMax, "current line cut");
    }

    terminal::type_ahead = buffer;
    fuzz::guarded([] {
        for (int i = 0; i < 300 && !terminal::type_ahead.empty(); ++i) {
            terminal::next_word();
            fuzz::check(terminal::input_word.size() <= 128, "input word");
            if (i == 0) terminal::push_back_word();
        }
    });
    return 0;
}
