// The output pipeline: every text shown goes through here to the caller's line,
// the capture file, the printer and the local screen; and the caller log.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/text.h"

namespace terminal {

// The lines shown since the last page pause or screen clear. Its ranges are
// also states, named here; every comparison on it is signed. Read
// everywhere; written from other layers through set_line_counter.
extern int16_t line_counter;

constexpr int16_t kNonStopCount = -30000;     // non-stop chosen: no page pause
constexpr int16_t kLogoffCount = -10000;      // the logoff's output: no page pause holds it up
constexpr int16_t kStoppedCount = 1000;       // 1000..1999: the caller stopped the listing
constexpr int16_t kAbortedCount = 2000;       // 2000 and more: output aborted
constexpr int16_t kLastCountedLine = 8000;    // line ends count no further
constexpr int16_t kAbortRequestCount = 9000;  // above kLastCountedLine: the next output shows "^K"

// The caller answered No to "More:"; the next word read ends it.
inline bool listing_stopped() { return line_counter >= kStoppedCount && line_counter < kAbortedCount; }
// Output was aborted with ^K (or an edited line is to be shown again).
inline bool output_aborted() { return line_counter >= kAbortedCount; }
// A ^K came in that the output has not yet answered with "^K".
inline bool abort_requested() { return line_counter > kLastCountedLine; }

// The text of the caller's line so far (since the last line start); written
// here and by line input once an edited line is done.
extern support::Text current_line;
// Everything shown is printed as well (the sysop's printer key); set through set_print_all.
extern bool print_all;

void output_start();

void set_line_counter(int16_t value);
void set_print_all(bool on);

// Ctrl-K aborts shown so far. A listing keeps a mark of the count, taken
// when it starts, and stops sending its lines once output_aborted_since says
// the caller aborted: line_counter alone cannot tell, since a long listing
// without a page pause counts its way into the same range. An abort lasts
// only while line_counter stays in the aborted range: once a prompt has been
// shown again and the count is back below it, the mark moves on and the
// listing goes on.
uint32_t abort_count();
bool output_aborted_since(uint32_t& mark);

// The Ctrl-K abort (of the caller or the sysop): what waits for the caller
// and what was typed ahead is thrown away, and the output in progress stops.
void abort_output();

void output_raw(std::string_view text);
void output_char(char c);
void output_bell();
void output_spaces(int count);
void new_line();
void display_raw(std::string_view text);
void display_raw_line(std::string_view text);
void display(std::string_view text);
void display_line(std::string_view text);
void erase_line(int count);
void trace_text(std::string_view text);
void print_text(std::string_view text);
void log_line(std::string_view text);
void log_message(std::string_view text, bool show);

}  // namespace terminal
