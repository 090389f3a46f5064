// The door's main flow.
#include "app/main_flow.h"

#include <unistd.h>

#include <cstdlib>

#include "app/door_exit.h"
#include "app/last_callers.h"
#include "app/oneliners.h"
#include "app/settings.h"
#include "app/startup.h"
#include "app/statistics.h"
#include "lifecycle/drop_files.h"
#include "lifecycle/records.h"
#include "lifecycle/shutdown.h"
#include "lifecycle/startup.h"
#include "platform/clock.h"
#include "terminal/display_file.h"
#include "terminal/output.h"

namespace app {

namespace {

// Each run draws a different sequence: the clock to the hundredth and the
// process number.
void seed_random() {
    platform::DosDateTime t = platform::clock_now();
    unsigned seed = static_cast<unsigned>(((t.hour * 60 + t.minute) * 60 + t.second) * 100 +
                                          t.hundredths) ^
                    (static_cast<unsigned>(::getpid()) << 16);
    std::srand(seed);
}

void show_credit_line() {
    terminal::display_line(std::string("$CYAN$") + kProgramTitle +
                           " $GRAY$- last callers, one-liners and caller statistics$DEFAULT$");
}

}  // namespace

bool is_door_run(const std::vector<std::string>& words) {
    for (const std::string& w : words)
        if (w == "DOOR") return true;
    return false;
}

bool is_new_caller(bool door_run, uint8_t security, uint8_t new_caller_security) {
    return !door_run && security <= new_caller_security;
}

void main_flow() {
    door_init();
    seed_random();
    support::run.program_title = kProgramTitle;
    settings_start();
    read_settings();
    // A board that starts from drop files has no lists yet: they begin empty.
    // Only where the settings are, so that a door started in some other
    // directory leaves nothing of its own there.
    if (lifecycle::drop_file_run()) {
        terminal::create_shared_display_file(kLastCallersFile);
        terminal::create_shared_display_file(kOnelinersFile);
    }
    page_lines = page_lines_for(support::get_u8(support::user_record.bytes,
                                                  support::users::page_length));

    bool door_run = is_door_run(support::run.words);
    uint8_t security = support::get_u8(support::user_record.bytes, support::users::security);
    if (is_new_caller(door_run, security, settings.new_caller_security)) {
        // A new caller is recorded in the last-callers list and sees no screen.
        record_new_caller();
    } else {
        // The screens run to their end once the caller is let go (their key
        // waits return at once); only the wall leaves at once by itself.
        if (settings.show_last_callers) show_last_callers_screen();
        if (settings.show_oneliners) show_oneliner_wall();
        if (settings.show_statistics) show_statistics_screen();
        if (settings.show_operator) show_operator_banner();
    }
    show_credit_line();
    door_exit();
}

}  // namespace app
