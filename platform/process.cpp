#include "platform/process.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace platform {

namespace {

struct ProgramEndState {
    bool throws = false;
    std::vector<void (*)()> cleanups;  // in order of registration
};

ProgramEndState state;

}  // namespace

void end_program(int code) {
    if (state.throws) throw ProgramEnd{code};
    // Each cleanup is taken off before it runs, so one that ends the program
    // itself cannot run twice.
    while (!state.cleanups.empty()) {
        void (*cleanup)() = state.cleanups.back();
        state.cleanups.pop_back();
        cleanup();
    }
    // The door writes through C stdio only (no iostreams: their start-up
    // alone would cost more than the rest of the door's).
    std::fflush(nullptr);
    std::_Exit(code);
}

void end_program_throws(bool on) { state.throws = on; }

void at_program_end(void (*cleanup)()) {
    if (cleanup == nullptr) return;
    for (void (*known)() : state.cleanups) {
        if (known == cleanup) return;  // registered once, runs once
    }
    state.cleanups.push_back(cleanup);
}

void process_start() { state = ProgramEndState{}; }

}  // namespace platform
