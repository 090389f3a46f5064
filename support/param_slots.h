// The parameter slots through which messages carry their variable parts:
// $2$, $3$ and $4$ (texts of at most 128 characters), $5W$ and $6W$ (words),
// $7L$ (a long) and $8S$ (a BASIC single nothing sets). Any layer may fill
// them before it shows or logs a message; the macro expansion reads them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "support/text.h"

namespace support {

// Start values: every slot empty or zero.
void param_slots_start();

// Text slots 2, 3 and 4; any other slot number is ignored.
void set_param_text(int slot, std::string_view value);
void set_param_word(int slot, uint16_t value);  // slots 5 ($5W$) and 6 ($6W$)
void set_param_long(int32_t value);             // slot 7 ($7L$)

Text param_text(int slot);   // empty for a slot that is not 2, 3 or 4
uint16_t param_word(int slot);  // 0 for a slot that is not 5 or 6
int32_t param_long();
// Slot 8's four bytes, as a BASIC single.
std::array<uint8_t, 4> param_single();

}  // namespace support
