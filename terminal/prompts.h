// Prompts and page pauses.
#pragma once

#include <string_view>

namespace terminal {

// A yellow prompt and a green hint; the answer goes to type_ahead.
void show_prompt(std::string_view text, std::string_view hint);

// Reads an answer line into type_ahead (capitals), then wipes the prompt
// line (width above 0) or ends it. A trailing " NS" or ";NS" is cut off and
// makes the output non-stop.
void read_answer(int width);

// The pause prompt: waits for the caller before the text goes on.
void pause_prompt();

// The pause prompt between screens, when one is due.
void screen_pause();

// Called by a listing after each line; true means the listing must stop.
bool page_pause();

}  // namespace terminal
