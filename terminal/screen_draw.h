// Drawing the local screen on the sysop's terminal with ncursesw.
//
// The terminal is the controlling terminal (/dev/tty) when there is one, it
// is not the caller's line and TAVLORIN_HEADLESS is not set to a non-empty
// value other than "0"; otherwise the door runs headless: the model is kept,
// nothing is drawn and there are no local keys.
#pragma once

#include "terminal/local_keyboard.h"

namespace terminal {

// Take the sysop's terminal. Returns whether it is drawn on.
bool screen_draw_start();

// The descriptor of the caller's line. When it is the sysop's terminal the
// terminal is given back at once and the door goes headless.
void screen_set_caller_line_fd(int fd);

// When the terminal's type kept it from being drawn on, says so on it in one
// line, unless it is the caller's line. Called once the line is open.
void screen_tell_not_drawn();

// Whether a terminal is drawn on now (false while suspended).
bool screen_terminal_active();

// The terminal's rows, 0 when headless.
int screen_terminal_rows();

// The terminal shows no colours.
bool screen_terminal_mono();

// Draw what changed, unless the last drawing was less than ~20 ms ago.
void screen_update();

// Draw what changed now.
void screen_flush();

// The local bell.
void screen_bell();

// Hand the terminal back in its normal mode (DOS shell, external command)
// and take it again afterwards, redrawn in full.
void screen_suspend();
void screen_resume();

// Give the terminal back for good (program end). Safe to call twice.
void screen_end();

// The terminal changed its size: follow it and redraw.
void screen_handle_resize();

// The terminal's descriptor, -1 when headless.
int screen_tty_fd();

// The next key the terminal has for us, without waiting (a resize is dealt
// with on the way). False when there is none.
bool screen_next_key_event(KeyEvent& event);

}  // namespace terminal
