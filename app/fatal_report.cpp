// The fatal report.
#include "app/fatal_report.h"

#include <array>
#include <cstdint>

#include "platform/clock.h"
#include "platform/signals.h"
#include "serial/serial_port.h"
#include "support/capture.h"
#include "support/door_data.h"
#include "support/failure.h"
#include "support/file_access.h"
#include "support/format.h"
#include "terminal/local_keyboard.h"
#include "terminal/local_screen.h"
#include "terminal/macros.h"
#include "terminal/output.h"
#include "terminal/screen_draw.h"

namespace app {

namespace {

using support::Text;

constexpr int kPauseSteps = 150;
constexpr int32_t kPauseStepMs = 100;
constexpr char kErrorLogName[] = "$door.err";
constexpr char kLineEnd[] = "\r\n";

// Two lines appended to the error log; a log that cannot be opened is skipped.
// Every node of the board appends to the same log: the two lines go out in one
// write, so that another node's report cannot land between their pieces.
void append_error_log(const Text& header, const Text& text) {
    support::TextFile log;
    support::assign_text(log, kErrorLogName);
    if (support::text_append(log) != 0) return;
    // The header and the blank-led text, each at most kTextMax and a CR LF.
    std::array<uint8_t, 2 * (support::kTextMax + 2) + 1> whole{};
    support::text_attach_buffer(log, whole.data(), static_cast<uint16_t>(whole.size()));
    support::text_write_line(log, header);
    support::text_write_line(log, " " + text);
    support::text_close(log);
}

// The pause that lets the sysop read the screen; a waiting local key ends it
// at once and stays waiting for whoever reads keys next. A hang-up or a
// termination request ends it too: the BBS is closing the node and gives the
// door a few seconds, and the report is already on file, so the door ends
// with its own exit code rather than being killed in the pause.
void pause_for_sysop() {
    terminal::console_write("(15 second delay) Press (Enter): \a\a");
    for (int i = 0; i < kPauseSteps && !platform::hangup_requested(); ++i)
        if (!terminal::local_key_waiting()) platform::delay_ms(kPauseStepMs);
}

}  // namespace

void fatal_report(std::string_view raw_text) {
    Text text = support::cut(raw_text);
    terminal::expand_macros(text);

    Text header = support::cut("@SYSDATE@ @SYSTIME@ ($NODE$) @USER@ in " + support::run.program_title +
                               " " + support::kVersionText);
    // As in the caller log: a macro name in the caller's name stays as
    // written (an @MORE@ would empty the header, date and all).
    terminal::expand_macros_for_log(header);
    // The caller's name in the header (and a value in the text) may hold
    // control bytes or bring in a screen clear: the shared error log keeps
    // two lines a report, and standard error may be the sysop's terminal.
    support::blank_control_bytes(header);
    support::blank_control_bytes(text);

    append_error_log(header, text);
    support::note_for_stderr(header + "\n " + text);

    terminal::new_line();
    terminal::console_write(header + kLineEnd);
    terminal::log_message(text, true);
    terminal::console_write(kLineEnd);
    if (!support::caller.local_connect)
        terminal::display_raw_line("Fatal Error!  Returning to system...");
    serial::serial_close();
    support::capture_close();
    support::set_debug_mode(false);
    pause_for_sysop();
    // What follows goes to standard error, where the terminal's screen
    // would hide it.
    terminal::screen_end();
}

}  // namespace app
