// Macro expansion on any text, with any values in the parameter slots: the
// fast search gives what the plain rules give, and the shell form puts every
// outside value in as escaped words.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>

#include "fuzz_support.h"
#include "support/param_slots.h"
#include "terminal/colours.h"
#include "terminal/local_screen.h"
#include "terminal/macros.h"
#include "terminal/output.h"

namespace {

struct Outcome {
    std::string text;
    std::string sent;
    std::string last_colour;
    std::string slot2;
    int16_t line_counter;
    uint16_t saved_attribute;
    bool cursor_moved;
    bool operator==(const Outcome&) const = default;
};

struct Input {
    bool graphics;
    bool dat_read;
    std::string slots[3];
    uint16_t word5, word6;
    int32_t long7;
    std::string name, city, text;
};

void keys_for_pauses() {
    // @WAIT@ and page pauses take Enter.
    if (!terminal::local_key_waiting()) terminal::inject_local_keys("\r");
}

// One expansion from the same start values every time.
Outcome run(const Input& in, int how) {
    fuzz::door_start();
    terminal::set_wait_pass_hook(keys_for_pauses);
    using namespace lifecycle;
    using namespace support;
    set_text(user_record.bytes, users::city, in.city);
    set_u8(user_record.bytes, users::page_length, 22);
    caller.caller_name = in.name;
    terminal::graphics_on = in.graphics;
    pcb_dat_read = in.dat_read;
    for (int slot = 2; slot <= 4; ++slot) support::set_param_text(slot, in.slots[slot - 2]);
    support::set_param_word(5, in.word5);
    support::set_param_word(6, in.word6);
    support::set_param_long(in.long7);
    terminal::current_line.clear();
    terminal::last_colour.clear();
    terminal::line_counter = 3;
    std::string work = in.text;
    bool ended = !fuzz::guarded([&] {
        if (how == 0) terminal::expand_macros(work);
        if (how == 1) terminal::expand_macros_plain(work);
        if (how == 2) terminal::expand_macros_for_shell(work);
    });
    fuzz::check(!ended, "expansion ended the program");
    return {work, terminal::current_line, terminal::last_colour, support::param_text(2),
            terminal::line_counter, terminal::saved_attribute, terminal::cursor_moved};
}

// Every byte that is not a letter, a digit or a blank has a backslash before it.
void check_escaped(std::string_view value, const std::string& escaped) {
    std::size_t at = 0;
    for (char c : value) {
        if (c == '\0') continue;
        bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == ' ';
        if (!plain) {
            fuzz::check(at < escaped.size() && escaped[at] == '\\', "escape missing");
            ++at;
        }
        fuzz::check(at < escaped.size() && escaped[at] == c, "escaped byte changed");
        ++at;
    }
    fuzz::check(at == escaped.size(), "escaped value longer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::DescriptorCheck descriptors;
    FuzzedDataProvider fdp(data, size);
    Input in;
    in.graphics = fdp.ConsumeBool();
    in.dat_read = fdp.ConsumeBool();
    for (auto& s : in.slots) s = fdp.ConsumeRandomLengthString(160);
    in.word5 = fdp.ConsumeIntegral<uint16_t>();
    in.word6 = fdp.ConsumeIntegral<uint16_t>();
    in.long7 = fdp.ConsumeIntegral<int32_t>();
    in.name = fdp.ConsumeRandomLengthString(40);
    in.city = fdp.ConsumeRandomLengthString(30);
    in.text = fdp.ConsumeRemainingBytesAsString();

    Outcome fast = run(in, 0);
    Outcome plain = run(in, 1);
    fuzz::check(fast == plain, "expand_macros differs from the plain rules");
    (void)run(in, 2);
    check_escaped(in.text, terminal::shell_escaped(in.text));
    return 0;
}
