// The sysop's function keys, Alt keys and cursor keys.
#pragma once

#include <cstdint>

namespace console {

void sysop_keys_start();

// Acts on one extended local key (the PC scan code that followed code 0).
void sysop_key(uint8_t scan_code);

}  // namespace console
