// Key input: the one place that waits for a key.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/text.h"

namespace terminal {

// Keys the sysop typed while output ran; at most 255, first in, first out.
// Filled through queue_local_key or set_local_keys; emptied by line input.
extern support::Text local_key_queue;
// What the door is doing, shown on the status line; '0' at start. Set
// through set_activity.
extern char activity_code;
// True while get_key waits on the caller's line and after it returned a key
// from there; false after a local key or a key from the key input file.
// Written here only.
extern bool key_from_caller;

void key_input_start();

// Appends a key to local_key_queue (dropped when the queue is full).
void queue_local_key(char key);
// Whether local_key_queue takes no more keys.
bool local_key_queue_full();
// Replaces what local_key_queue holds (a stored text of the sysop's).
void set_local_keys(std::string_view keys);

void set_activity(char code);

// The key input file (the sysop console's Alt-I): while it is open, its
// characters are keys. False when the file cannot be opened. A file already
// open is closed first.
bool open_key_input_file(std::string_view name);
bool key_input_file_open();

// Waits for one key from the four sources. 227: the caller must be let go;
// 255: nothing for the program; 11: output was aborted.
uint8_t get_key();

// get_key until it gives a key for the program: a "press any key" wait. The
// sysop's own keys (255, taken by the sysop console) do not end it, nor does
// the LF or NUL of an Enter sent as CR LF or CR NUL.
uint8_t get_any_key();

// get_key for a screen whose answers end at Enter: a LF alone is taken as
// Enter (a terminal that sends LF for that key), and the LF or NUL of an
// Enter sent as CR LF or CR NUL as nothing for the program (255).
uint8_t get_enter_key();

// "Keyboard Time Expired!" shown and logged; the caller is let go.
void keyboard_timeout_expired();

// Tests: called at the top of every pass of get_key's waiting loop, so a test
// can make a key arrive at a chosen second of the fake clock. nullptr: none.
using WaitPassHook = void (*)();
void set_wait_pass_hook(WaitPassHook hook);

}  // namespace terminal
