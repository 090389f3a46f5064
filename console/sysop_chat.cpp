// The sysop's chat with the caller.
#include "console/sysop_chat.h"

#include <cstdint>

#include "lifecycle/records.h"
#include "lifecycle/startup.h"
#include "lifecycle/system_files.h"
#include "support/door_data.h"
#include "support/format.h"
#include "terminal/display_file.h"
#include "terminal/key_codes.h"
#include "terminal/key_input.h"
#include "terminal/local_screen.h"
#include "terminal/output.h"

namespace console {

namespace {

using namespace terminal::keys;
constexpr uint8_t kBlank = 32;

constexpr char kChatActivity = '7';
// A word that starts beyond this column goes to the next line.
constexpr int kWrapAfterBlank = 68;
constexpr int kLastTypingColumn = 78;
constexpr int kLastBlankColumn = 79;

// The chat's display file, in the board's display directory when it names
// one, else in the current directory.
support::Text chat_file() {
    const support::Text& dir = support::pcb_dat.display_path;
    return dir.empty() ? support::Text("KELCHAT") : support::make_path(dir, "KELCHAT");
}

void echo_key(uint8_t key, uint8_t previous) {
    int column = terminal::cursor_column();
    switch (key) {
        case kBackspace:
        case kDelete:
            if (column > 1) terminal::display_raw("\b \b");
            break;
        case kLineFeed:
        case kCtrlZ:
        case kEscape:
        case kNoKey:
            break;
        case kBlank:
            if (column < kLastBlankColumn)
                terminal::output_char(' ');
            else
                terminal::new_line();
            break;
        case kEnter:
            terminal::new_line();
            break;
        default:
            if ((previous == kBlank && column > kWrapAfterBlank) || column > kLastTypingColumn) terminal::new_line();
            terminal::output_char(static_cast<char>(key));
            break;
    }
}

}  // namespace

void sysop_chat() {
    using support::run;
    if (run.chat_active) return;
    // The node status entry belongs to the console extras, which this
    // system does not have.
    support::set_chat_active(true);
    support::set_text(support::pcb_sys.bytes, support::pcbsys::display_on, "-1");

    terminal::new_line();
    terminal::new_line();
    terminal::console_write("Press (ESC) to exit chat mode.  ");
    terminal::log_message("Sysop CHAT active at @SYSTIME@", true);
    terminal::show_display_file(chat_file());

    uint8_t key = 0;
    for (;;) {
        terminal::set_line_counter(1);
        terminal::set_activity(kChatActivity);
        uint8_t previous = key;
        // A caller's LF alone is a new line; the LF or NUL after a CR is nothing.
        key = terminal::get_enter_key();
        terminal::display(terminal::key_from_caller ? "$WHITE$" : "$GREEN$");
        echo_key(key, previous);
        if (key == kLetGo) break;
        // Only the sysop ends the chat; the caller's Escape is just a key.
        if (key == kEscape && !terminal::key_from_caller) break;
    }

    terminal::new_line();
    terminal::log_message("Sysop CHAT ended at @SYSTIME@", true);
    terminal::new_line();
    support::set_chat_active(false);
}

}  // namespace console
