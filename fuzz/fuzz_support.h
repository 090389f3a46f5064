// What every fuzz target shares: a door started headless on the fake clock in
// a scratch directory of its own, with the ways out of the program (the fatal
// path, run-time failures) caught so one input cannot end the fuzzer.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "app/startup.h"
#include "lifecycle/records.h"
#include "lifecycle/startup.h"
#include "lifecycle/system_files.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "support/failure.h"
#include "terminal/key_input.h"
#include "terminal/local_keyboard.h"

namespace fuzz {

// Aborts with a message: libFuzzer keeps the input that got here.
inline void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

// How many descriptors the process has open.
inline int open_descriptors() {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++n;
        closedir(dir);
    }
    return n;
}

// An input must give back every descriptor it opened.
struct DescriptorCheck {
    int at_start = open_descriptors();
    ~DescriptorCheck() { check(open_descriptors() == at_start, "a descriptor was left open"); }
};

inline std::string& scratch() {
    static std::string path;
    return path;
}

// Empties the scratch directory, so no input sees what an earlier one left.
inline void clean_scratch() {
    DIR* dir = opendir(".");
    if (dir == nullptr) return;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") unlink(name.c_str());
    }
    closedir(dir);
}

inline void remove_scratch() {
    if (scratch().empty() || chdir(scratch().c_str()) != 0) return;
    clean_scratch();
    if (chdir("/") == 0) rmdir(scratch().c_str());
}

// The fuzzer's own directory, entered once and removed at exit; the door's
// files live there.
inline void enter_scratch() {
    if (!scratch().empty()) return;
    char pattern[] = "/tmp/tavlorin-fuzz-XXXXXX";
    check(mkdtemp(pattern) != nullptr, "mkdtemp");
    scratch() = pattern;
    check(chdir(pattern) == 0, "chdir");
    std::atexit(remove_scratch);
}

inline void write_file(const std::string& name, std::string_view bytes) {
    std::ofstream(name, std::ios::binary | std::ios::trunc).write(bytes.data(),
                                                                  static_cast<std::streamsize>(bytes.size()));
}

// Keys run out: the clock runs on until the keyboard time-out lets the
// caller go, which ends the run through door_exit.
inline void keys_run_out() {
    if (!terminal::local_key_waiting()) platform::advance_fake_clock(61000);
}

// Every module at its start values: a local door run, headless, on the fake
// clock, one minute of keyboard time-out, ending by throwing ProgramEnd.
inline void door_start() {
    enter_scratch();
    clean_scratch();
    setenv("TAVLORIN_HEADLESS", "1", 1);
    unsetenv("KELTRNS");
    platform::use_fake_clock({1994, 3, 7, 21, 15, 0, 0});
    app::start_sequence({"NONE", "C:\\PCB", "DOOR"});
    platform::end_program_throws(true);
    support::run.mode_letter = 'K';  // no time limit
    support::run.local_mode = true;
    support::run.pcboard_sys_file = "PCBOARD.SYS";
    support::run.door_batch_file = "$DOOR.BAT";
    support::pcb_dat.users_path = "USERS";
    support::pcb_dat.keyboard_timeout = 1;
    terminal::set_wait_pass_hook(keys_run_out);
}

// Runs step; the program ending or a run-time failure is an answer, not a
// finding. Returns false when it did not return normally.
template <typename Step>
bool guarded(Step step) {
    try {
        step();
        return true;
    } catch (const platform::ProgramEnd&) {
    } catch (const support::RunTimeFailure&) {
    }
    return false;
}

}  // namespace fuzz
