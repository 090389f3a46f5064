// Tavlorin: a last-callers, one-liner and statistics door for PCBoard.
#include <new>
#include <string>
#include <vector>

#include "app/main_flow.h"
#include "lifecycle/startup.h"
#include "platform/process.h"
#include "support/failure.h"

namespace {

constexpr int kHeapOverflow = 203;

// A run-time failure before the failure handlers are in place gets the
// run-time library's own short report, and its number as exit code.
[[noreturn]] void platform_report(int number) {
    std::fprintf(stderr, "Runtime error %d at 0000:0000.\n", number);
    platform::end_program(number);
}

[[noreturn]] void run_time_end(int number) {
    if (support::exit_hook_installed()) support::exit_hook(number);
    platform_report(number);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    try {
        lifecycle::start_sequence(words);
        app::main_flow();
    } catch (const support::RunTimeFailure& failure) {
        run_time_end(failure.number);
    } catch (const std::bad_alloc&) {
        run_time_end(kHeapOverflow);
    }
}
