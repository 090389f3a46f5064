// The sysop's keyboard: keys as PC BIOS codes. An ordinary key is its code
// page 437 byte; an extended key (function, Alt, cursor keys) is 0 followed
// by its PC scan code (F1 0,59; Shift-F1 0,84; Alt-X 0,45; Home 0,71 ...).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "support/text.h"

namespace terminal {

// Start values: no keys waiting.
void local_keyboard_start();

// True when a key is waiting. Never blocks.
bool local_key_waiting();
// Whether a local key can come at all: a terminal is read, or keys were put in.
bool local_keys_possible();

// Takes the first Ctrl-K waiting, with the ordinary keys typed before it
// (an abort drops those anyway); extended keys stay, in order. Whether there
// was one. For output waits, which cannot hand keys to the output pipeline.
bool take_sysop_abort_key();

// Whether one of these extended keys (scan codes) waits; it stays waiting.
bool extended_key_waiting(std::span<const uint8_t> scan_codes);

// Takes the first extended key (both its bytes) or ^K waiting, ahead of the
// ordinary keys before it, which stay in order (a ^K drops them, as
// take_sysop_abort_key does); empty when there is none. For output while
// the queue of typed keys is full.
support::Text take_key_ahead_of_typed();

// Take one key; waits for one when none is waiting. Without a terminal
// (headless) and with nothing queued it returns 255, "no key".
uint8_t local_read_key();

// The keyboard's descriptor for poll(), -1 when headless. A wait draws what
// is held back itself before it asks (serial::release_time_slice).
int local_keyboard_fd();

// Keys typed in tests (or by other parts of the door) as if at the keyboard;
// the bytes are queued as they are (use "\0;" style pairs for extended keys).
void inject_local_keys(std::string_view keys);

// One result of the terminal's key reader: a character (Unicode) or one of
// the reader's key codes (KEY_F(1), KEY_HOME ...).
struct KeyEvent {
    bool is_key_code;
    uint32_t value;
};

// The PC key codes for events read together in one go. ESC followed at once
// by a letter or digit is the Alt key with it; a lone ESC is 27.
support::Text decode_key_events(std::span<const KeyEvent> events);

}  // namespace terminal
