// Environment, the program's own path and the current directory.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The variable's value; a missing variable reads as empty text.
std::string env(std::string_view name);

// Whether the variable is set at all (even to an empty value).
bool env_set(std::string_view name);

// The full path of the running program (for the local-mode log line).
std::string program_path();

// The current directory as a host path.
std::string current_dir();

// Change the current directory; false when it cannot be entered.
bool change_dir(const std::string& host_path);

}  // namespace platform
