// Prompts and page pauses.
#pragma once

namespace terminal {

// The pause prompt: waits for the caller before the text goes on.
void pause_prompt();

}  // namespace terminal
