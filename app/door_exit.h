// door_exit: the one normal way out.
#pragma once

namespace app {

// Logs off a caller who was let go, hangs up, hands the records back to the
// BBS (a drop-file run hands back nothing), closes the line and the capture
// file and ends with exit code 0.
[[noreturn]] void door_exit();

}  // namespace app
