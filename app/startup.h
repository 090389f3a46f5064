// Start-up: every module's start values and hooks, in their fixed order, and
// door_init.
#pragma once

#include <string>
#include <vector>

namespace app {

// Installs the hooks through which the lower layers reach the higher ones
// (also for tests that start a few modules by hand); the waits' watch on the
// caller is left out until door_init.
void install_hooks();

// install_hooks, then every module's start function in its fixed order and takes in
// the command-line words (argv[1..]) and the environment.
void start_sequence(const std::vector<std::string>& words);

// Loads the caller, opens the line and draws the local screen; from here on
// the lower layers' waits watch the caller.
void door_init();

}  // namespace app
