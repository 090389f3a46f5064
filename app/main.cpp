// Tavlorin: a last-callers, one-liner and statistics door for PCBoard.
#include <new>
#include <string>
#include <vector>

#include "app/main_flow.h"
#include "app/startup.h"
#include "lifecycle/startup.h"
#include "support/failure.h"

namespace {
constexpr int kHeapOverflow = 203;
}

// Run-time failures travel as exceptions to this one place, which plays the
// exit hook: the fatal report once door_init has installed it, the short
// run-time report before that.
int main(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    try {
        app::start_sequence(words);
        app::main_flow();
    } catch (const support::RunTimeFailure& failure) {
        support::exit_hook(failure.number);
    } catch (const std::bad_alloc&) {
        support::exit_hook(kHeapOverflow);
    }
}
