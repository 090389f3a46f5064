// A door that starts like the real one and then only waits for keys, echoing
// each to the caller and the sysop's screen. Escape ends it.
#include <new>
#include <string>
#include <vector>

#include "app/door_exit.h"
#include "app/startup.h"
#include "lifecycle/shutdown.h"
#include "lifecycle/startup.h"
#include "support/failure.h"
#include "terminal/key_input.h"
#include "terminal/output.h"

namespace {
constexpr uint8_t kEscape = 27;
constexpr uint8_t kLetGo = 227;
constexpr uint8_t kNoKey = 255;
constexpr int kHeapOverflow = 203;
}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    try {
        app::start_sequence(words);
        app::door_init();
        terminal::display_line("Waiting for keys; Escape ends.");
        for (;;) {
            uint8_t key = terminal::get_key();
            if (key == kEscape || key == kLetGo) break;
            if (key != kNoKey) terminal::output_char(static_cast<char>(key));
        }
        app::door_exit();
    } catch (const support::RunTimeFailure& failure) {
        support::exit_hook(failure.number);
    } catch (const std::bad_alloc&) {
        support::exit_hook(kHeapOverflow);
    }
}
