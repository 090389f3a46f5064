// The sysop's local screen: a model of a PC text screen (80 columns by R rows
// of a code page 437 character and a PC attribute), its window and cursor,
// and the console channel that feeds it through the ANSI interpreter.
//
// How to use it:
//  - local_screen_start() once at program start (and in every test that uses
//    the screen). It picks direct or BIOS video from PCB / OVCRT, takes the
//    sysop's terminal (screen_draw.h) unless it runs headless, sets the row
//    count, resets the interpreter and opens the whole screen as the window.
//  - console_write(text) is the one way text reaches the sysop's screen: the
//    text goes through the ANSI interpreter (ansi_interpreter.h) into the
//    window here; the terminal is redrawn from the model, cheaply and at most
//    every few milliseconds (screen_flush() forces it). The text is kept as
//    it came and goes through the interpreter only when something here is
//    read (a drawing reads it; headless, that is rarer still): text_attribute
//    then lags behind it (current_text_attribute() does not).
//  - Coordinates are columns and rows counted from 1 at the window's top left.
//    The window always starts at row 1, so window rows are screen rows.
//  - The status line narrows the window with set_window(caller_rows), draws
//    on rows caller_rows + 1 and + 2 inside full_window(), and uses the colour
//    operations and save_attribute / restore_attribute around that.
//  - Keys: local_key_waiting() / local_read_key() (local_keyboard.h, included
//    below); an extended key reads as 0 and then its PC scan code.
//  - Tests: set TAVLORIN_HEADLESS=1 so the model is used without a terminal,
//    and read back with screen_cell(), screen_row_text() and the cursor.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/text.h"
#include "terminal/local_keyboard.h"

namespace terminal {

constexpr int kScreenColumns = 80;
constexpr int kDefaultScreenRows = 25;
// The fewest rows local_screen_set_rows gives the model; caller_rows has to
// fit in 8 bits.
constexpr int kMinScreenRows = 4;
constexpr int kMaxScreenRows = 255;

constexpr uint8_t kLightGreyOnBlack = 0x07;
constexpr uint8_t kBrightWhiteOnBlack = 0x0F;
constexpr uint8_t kBlackOnLightGrey = 0x70;
constexpr uint8_t kBlinkBlackOnLightGrey = 0xF0;

// Rows of the caller window: the screen's rows less the two status rows;
// written here only.
extern uint8_t caller_rows;
// Direct video: the screen follows the terminal's rows (25 at least). Off (BIOS video):
// the screen is 25 rows, whatever the terminal has. Decided here at start.
extern bool direct_video;
// Attribute for everything written from now on; set here and by the ANSI
// interpreter.
extern uint8_t text_attribute;
// text_attribute as the text written so far leaves it: read it through this
// where the sysop's screen may not have taken in all of that text yet.
uint8_t current_text_attribute();
// An attribute remembered by save_attribute (and by the @X00 colour code);
// written by those two only.
extern uint16_t saved_attribute;
// An ANSI sequence has positioned the cursor since this was last cleared.
// Set here; cleared by the prompts, line input and the page-pause macro
// (terminal/ only), always through clear_cursor_moved(): text kept back may
// still hold a move, which must not count after the clear.
extern bool cursor_moved;
void clear_cursor_moved();

struct ScreenCell {
    uint8_t character;
    uint8_t attribute;
};

// Start values; see the top of this file.
void local_screen_start();

// The screen's row count for a terminal of terminal_rows rows (0: no
// terminal): the terminal's rows with direct video, else 25; never fewer
// than 25.
int screen_rows_for(bool direct, int terminal_rows);

// Give the screen rows rows (clamped to kMinScreenRows..kMaxScreenRows);
// caller_rows becomes rows - 2. The caller window's text stays (its top rows
// drop out when it shrinks below the cursor), the two status rows move to the
// new bottom, and a window that was the caller window or the whole screen
// stays so. Used at start and when the terminal is resized.
void local_screen_set_rows(int rows);

// The console channel: the text goes through the ANSI interpreter.
void console_write(std::string_view text);

void set_window(int bottom);
void full_window();
void local_goto(int x, int y);
void position_cursor(int x, int y);
uint8_t cursor_column();
uint8_t cursor_row();
void local_clear();
void local_clear_eol();
// The cursor is out of sight until it is next moved.
void hide_cursor();
void normal_colour();
void inverse_colour();
void blink_colour();
void save_attribute();
void restore_attribute();

// Plain text written like a teletype at the cursor, with text_attribute
// (the interpreter's output; no ANSI interpretation here).
void screen_put_text(std::string_view text);

// Read access to the model. column 1..80, row 1..screen_rows(); a cell
// outside the screen reads as a blank in light grey on black.
ScreenCell screen_cell(int column, int row);
int screen_rows();
int window_bottom();
bool cursor_hidden();
// A screen row's 80 characters as a CP437 text (trailing blanks included).
support::Text screen_row_text(int row);

// For the drawer: which rows changed since it last looked, and a counter that
// moves on every change of the picture (cells, cursor, its visibility).
const ScreenCell* screen_row_cells(int row);
bool screen_row_changed(int row);
void screen_mark_drawn();
void screen_mark_all_changed();
uint32_t screen_generation();
// The same without putting the text kept on the model first, and whether
// the picture may have moved on from a generation (text kept counts): for
// looks that must not bring the model up to date.
uint32_t screen_generation_kept();
bool screen_may_have_changed(uint32_t generation);

}  // namespace terminal
