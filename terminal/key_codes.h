// Key codes as get_key returns them: single bytes, three with a fixed meaning.
#pragma once

#include <cstdint>

namespace terminal::keys {

constexpr uint8_t kExtendedPrefix = 0;  // a local extended key: its scan code follows
constexpr uint8_t kBackspace = 8;
constexpr uint8_t kTab = 9;
constexpr uint8_t kLineFeed = 10;
constexpr uint8_t kCtrlK = 11;  // output was aborted and not yet resumed
constexpr uint8_t kEnter = 13;
constexpr uint8_t kCtrlZ = 26;
constexpr uint8_t kEscape = 27;
constexpr uint8_t kDelete = 127;
constexpr uint8_t kLetGo = 227;  // the caller must be let go
constexpr uint8_t kNoKey = 255;  // nothing for the program

// A cursor or function key a terminal sends as a control sequence: Escape,
// "[", parameter and intermediate bytes, then a final byte.
constexpr bool is_sequence_middle(uint32_t c) { return c >= 0x20 && c <= 0x3F; }
constexpr bool is_sequence_final(uint32_t c) { return c >= 0x40 && c <= 0x7E; }

}  // namespace terminal::keys
