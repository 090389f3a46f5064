// Running another program while the caller stays on line.
#pragma once

#include <string_view>

namespace console {

void external_commands_start();

// Runs the command through the command interpreter with the line handed over
// and taken back; returns when the command has ended.
void run_command(std::string_view command);

}  // namespace console
