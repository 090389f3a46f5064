// The line reader on any file with any sequence of reads, then the same file
// as PCBOARD.DAT and as $DOOR.CMD: nothing but a run-time failure or the
// fatal path may stop them, and what they keep stays in its bounds.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "terminal/line_input.h"

namespace {

constexpr std::size_t kMaxReads = 64;

void read_some(FuzzedDataProvider& ops) {
    using namespace lifecycle;
    using namespace support;
    openfile("LINES.TXT");
    fuzz::check(open_ok(), "open");
    for (std::size_t i = 0; i < kMaxReads && ops.remaining_bytes() > 0; ++i) {
        int max = ops.ConsumeIntegralInRange<int>(-2, 300);
        std::size_t room = max > 0 ? static_cast<std::size_t>(max) : 0;
        support::Text text;
        switch (ops.ConsumeIntegralInRange<int>(0, 11)) {
            case 0: text = read_raw_line(max); break;
            case 1: text = read_line(max); break;
            case 2: (void)read_int(); break;
            case 3: (void)read_long(); break;
            case 4: (void)read_flag(); break;
            case 5: read_saved_text(text); room = 255; break;
            case 6: skip_lines(ops.ConsumeIntegralInRange<int>(0, 5)); break;
            case 7: text = read_field(max); break;
            case 8: text = read_path_field(); room = 65; break;
            case 9: (void)read_number_field(); break;
            case 10: set_comment_char(ops.ConsumeIntegral<char>()); break;
            default: (void)at_end(); break;
        }
        // The end-of-file mark may be longer than a tiny limit allows.
        fuzz::check(text.size() <= std::max<std::size_t>(room, 256), "text longer than asked for");
    }
    closefile();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::DescriptorCheck descriptors;
    FuzzedDataProvider in(data, size);
    // The reads come from the front, the file is the rest.
    std::size_t op_bytes = in.ConsumeIntegralInRange<std::size_t>(0, 96);
    std::vector<uint8_t> op_data = in.ConsumeBytes<uint8_t>(op_bytes);
    std::string file = in.ConsumeRemainingBytesAsString();

    fuzz::door_start();
    support::run.system_dir = ".";
    fuzz::write_file("LINES.TXT", file);
    fuzz::write_file("PCBOARD.DAT", file);
    fuzz::write_file("$DOOR.CMD", file);

    FuzzedDataProvider ops(op_data.data(), op_data.size());
    fuzz::guarded([&] { read_some(ops); });
    lifecycle::closefile();

    if (fuzz::guarded([] { lifecycle::read_pcboard_dat(); })) {
        const support::PcbDatConfig& d = support::pcb_dat;
        fuzz::check(support::pcb_dat_read, "read flag");
        fuzz::check(d.archive_ext.size() <= 5 && d.event_time.size() <= 8, "cut lines");
        for (const auto* t : {&d.sysop_name, &d.users_path, &d.caller_log_path, &d.board_name})
            fuzz::check(t->size() <= 512, "saved text");
    }
    lifecycle::closefile();

    if (fuzz::guarded([] { lifecycle::read_door_cmd(); })) {
        fuzz::check(terminal::type_ahead.size() <= 255, "type-ahead");
        fuzz::guarded([] {
            for (int i = 0; i < 300 && !terminal::type_ahead.empty(); ++i) terminal::next_word();
        });
        fuzz::check(terminal::input_word.size() <= 128, "input word");
    }
    lifecycle::closefile();
    return 0;
}
