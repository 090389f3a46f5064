// The output pipeline: every text shown goes through here to the caller's line,
// the capture file, the printer and the local screen; and the caller log.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/text.h"

namespace terminal {

// Lines shown since the page began; its ranges are the output's states.
// Read everywhere; written from other layers through set_line_counter.
extern int16_t line_counter;
// The text of the caller's line so far (since the last line start); written here only.
extern support::Text current_line;
// Everything shown is printed as well (the sysop's printer key); set through set_print_all.
extern bool print_all;

void output_start();

void set_line_counter(int16_t value);
void set_print_all(bool on);

// Ctrl-K aborts shown so far. A listing remembers the count when it starts
// and stops sending its lines once output_aborted_since says the caller
// aborted: line_counter alone cannot tell, since a long listing without a
// page pause counts its way into the same range.
uint32_t abort_count();
bool output_aborted_since(uint32_t count);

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
