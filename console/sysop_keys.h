// The sysop's function keys, Alt keys and cursor keys.
#pragma once

#include <cstdint>

namespace console {

void sysop_keys_start();

// Acts on one extended local key (the PC scan code that followed code 0),
// then redraws the status line: page 1 for Home, 2 for PgUp, 3 for PgDn and
// page 0 for every other key.
void sysop_key(uint8_t scan_code);

// Whether the sysop pressed F2 or F8 and the key still waits to be taken. The
// output pipeline takes the sysop's keys between texts only, so output that
// the caller holds up would hold such a key up as well: an output wait asks
// this to give up for it.
bool let_go_key_waiting();

// F2: the caller's security becomes 0 and the caller is let go (nothing
// happens without a caller on the line).
void lock_out();

}  // namespace console
