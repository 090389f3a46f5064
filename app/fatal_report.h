// The fatal report: what the door does before a fatal error ends it. The
// failure services of support/ reach it through the hook start-up installs.
#pragma once

#include <string_view>

namespace app {

// The error log ($door.err), the message on the screen, to the caller and in
// the caller log, the line and the capture file closed, then the sysop's
// pause (15 seconds, or until a local key waits). Returns; the caller ends
// the program.
void fatal_report(std::string_view text);

}  // namespace app
