// Placeholder until the prompts module is written: the prompts module replaces
// this file, with the real pause prompt.
#include "terminal/prompts.h"

namespace terminal {

void pause_prompt() {}

}  // namespace terminal
