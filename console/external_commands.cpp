// Running another program while the caller stays on line. The runner comes
// with the console work; until then nothing is run.
#include "console/external_commands.h"

namespace console {

void external_commands_start() {}

void run_command(std::string_view /*command*/) {}

}  // namespace console
