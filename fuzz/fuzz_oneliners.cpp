// The one-liner wall with any stored file and any keys: the offer, the
// editor, the |NN codes, the preview and the store. The stored file stays a
// wall of 50 lines, and no line in it can act on a later caller's screen.
#include <fuzzer/FuzzedDataProvider.h>

#include <string_view>

#include "app/oneliners.h"
#include "app/settings.h"
#include "fuzz_support.h"
#include "terminal/display_file.h"

namespace {

// Macros that act or show what is not the writer's (all but the colours).
constexpr std::string_view kActing[] = {
    "$2$", "$3$", "$4$", "$5W$", "$6W$", "$7L$", "$8S$", "$C$", "$B$", "$N$", "$R$", "$@$",
    "$FIRST$", "$SCRATCH$", "$MAIL$", "$SYSOP$", "$NAME$", "$CONF$", "$TIME$", "$NODE$",
    "$CONFNUM$", "@BOARDNAME@", "@BYTELIMIT@", "@BYTESLEFT@", "@CITY@", "@DATAPHONE@",
    "@DAYBYTES@", "@DLBYTES@", "@DLFILES@", "@EXPDATE@", "@FIRST@", "@HOMEPHONE@", "@INCONF@",
    "@LASTDATEON@", "@LASTTIMEON@", "@NUMCALLS@", "@NUMTIMESON@", "@SECURITY@", "@SYSDATE@",
    "@SYSTIME@", "@TIMELEFT@", "@TIMELIMIT@", "@TIMEUSED@", "@UPBYTES@", "@UPFILES@", "@USER@",
    "$LASTMSGNO$", "$MSGCOUNT$", "$YES$", "$NO$", "@EVENT@", "@CLS@", "$CLREOL$", "$NONSTOP$",
    "@MORE@", "@WAIT@", "$IFMEMBER-", "$PLAY$", "@BEEP@", "@BPS@", "@HOTKEYS@", "@CHATPAGE@",
    "@EARNBYTES@", "@HIMSGREAD@", "@LUSER@",
};
constexpr std::string_view kColours[] = {"$RED$", "$GREEN$", "$YELLOW$", "$BLUE$", "$MAGENTA$",
                                         "$CYAN$", "$WHITE$", "$GRAY$", "$DEFAULT$"};

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// The text as a viewer without colours sees it: the codes taken out until none is left.
std::string without_colours(std::string s) {
    for (;;) {
        std::string next;
        for (std::size_t i = 0; i < s.size();) {
            std::size_t n = 0;
            if (s.compare(i, 2, "@X") == 0 && i + 3 < s.size() && hex(s[i + 2]) && hex(s[i + 3])) n = 4;
            for (std::string_view m : kColours)
                if (s.compare(i, m.size(), m) == 0) n = m.size();
            if (n == 0) next.push_back(s[i]);
            i += n == 0 ? 1 : n;
        }
        if (next == s) return s;
        s = std::move(next);
    }
}

void check_harmless(const std::string& line) {
    for (const std::string& seen : {line, without_colours(line)})
        for (std::string_view name : kActing)
            fuzz::check(seen.find(name) == std::string::npos, "a stored line still holds a macro");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::DescriptorCheck descriptors;
    FuzzedDataProvider in(data, size);
    const uint8_t flags = in.ConsumeIntegral<uint8_t>();
    const std::string wall = in.ConsumeRandomLengthString(4096);
    std::string keys = in.ConsumeRemainingBytesAsString();
    // A NUL would start a sysop console key (a shell, a hang-up): not the caller's.
    for (char& c : keys)
        if (c == '\0') c = '\r';

    // The pure steps on texts as long as a stored line can be (the editor
    // takes 74 characters; their codes grow to at most 120).
    const std::string typed = keys.substr(0, app::kOnelinerLineMax);
    app::TranslatedOneliner t = app::translate_oneliner(typed);
    fuzz::check(t.text.find('|') == std::string::npos, "a '|' stays");
    check_harmless(app::defuse_macros(support::cut(t.text, app::kOnelinerLineMax)));
    check_harmless(app::defuse_macros(typed));
    // A colour code stored right after the text must not close a macro in it.
    for (std::string_view after : {"@X0B", "$CYAN$"})
        check_harmless(app::defuse_macros(typed, after) + std::string(after));

    fuzz::door_start();
    app::settings_start();
    app::settings.oneliner_quotes = (flags & 1) != 0;
    app::settings.oneliner_colour_count = static_cast<uint8_t>((flags >> 1) % 4);
    for (auto& c : app::settings.oneliner_colours) c = "@X0E";
    app::page_lines = static_cast<uint8_t>(7 + (flags >> 3));
    if ((flags & 0x80) == 0) fuzz::write_file(app::kOnelinersFile, wall);
    terminal::inject_local_keys(keys);
    fuzz::guarded([] { app::show_oneliner_wall(); });

    std::ifstream stored(app::kOnelinersFile, std::ios::binary);
    if (!stored) return 0;
    std::string bytes((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
    if (bytes == wall) return 0;
    // A new line was stored: 50 lines, the newest harmless and within its length.
    std::vector<support::Text> lines = terminal::split_display_lines(bytes, 100000);
    fuzz::check(lines.size() == app::kOnelinerLines, "the wall keeps 50 lines");
    fuzz::check(lines.back().size() <= app::kOnelinerLineMax, "the new line fits");
    check_harmless(lines.back());
    return 0;
}
