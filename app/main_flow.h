// The door's main flow: settings, the kind of run, the screens, the way out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace app {

constexpr const char kProgramTitle[] = "Tavlorin 3.0";

// Whether any command-line word is exactly "DOOR".
bool is_door_run(const std::vector<std::string>& words);

// Whether a logon run records this caller as a new caller and shows nothing.
bool is_new_caller(bool door_run, uint8_t security, uint8_t new_caller_security);

// Runs the whole door after the start sequence; ends through door_exit.
[[noreturn]] void main_flow();

}  // namespace app
