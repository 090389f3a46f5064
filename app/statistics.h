// The closing screens: the caller's statistics (the built-in panel or the
// sysop's display file) and the operator banner.
#pragma once

#include <array>
#include <vector>

#include "support/text.h"

namespace app {

constexpr int kPanelRows = 23;

// The built-in panel exactly as it is sent, whatever the caller's terminal:
// a clear screen, each row placed by an absolute cursor sequence, an
// attribute reset. Each element is one output text (at most 255 bytes).
std::vector<support::Text> statistics_panel_texts();

// The panel and the caller's seven values, or the named display file; then
// a key.
void show_statistics_screen();

// Whether the sysop is available for chat: the page bell, or the flag file
// when the settings say so.
bool operator_available();

// The three lines that say whether the sysop is available. No key is awaited.
void show_operator_banner();

}  // namespace app
