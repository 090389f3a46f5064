// The two status rows at the bottom of the sysop's screen.
#pragma once

#include <cstdint>

namespace console {

void status_line_start();
void status_line_init();
void status_line_close();
// Redraws both status rows with page 0 (normal), 1 (key help),
// 2 (conference map) or 3 (caller details).
void draw_status_line(uint8_t page);

// The page last drawn.
uint8_t status_page();

}  // namespace console
