// The sysop's chat with the caller (F10).
#pragma once

namespace console {

// Both sides type to both screens, the caller in white and the sysop in
// green, until the sysop presses Escape or the caller must be let go.
// Does nothing when a chat already runs.
void sysop_chat();

}  // namespace console
