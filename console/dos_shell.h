// The sysop's shell (F5) and the running of the command interpreter.
#pragma once

#include <string>
#include <string_view>

namespace console {

// A shell for the sysop on the local terminal while the caller stays on line.
void dos_shell();

// Runs the command interpreter (COMSPEC, else /bin/sh) and waits for it to
// end: with a command as `interpreter -c command`, without one as an
// interactive shell. On the sysop's terminal its input and output are that
// terminal (or /dev/null when there is none), otherwise it inherits the
// door's. The sysop's terminal is handed back in its normal mode meanwhile
// and taken again afterwards. A failure to start is not reported.
void run_interpreter(std::string_view command, bool on_sysop_terminal);

// The interpreter's host path: COMSPEC when set, else /bin/sh.
std::string command_interpreter();

}  // namespace console
