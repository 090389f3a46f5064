// The two status rows at the bottom of the sysop's screen.
#pragma once

#include <cstdint>

namespace console {

void status_line_start();
void status_line_init();
void status_line_close();
void draw_status_line(uint8_t page);

}  // namespace console
