// The output pipeline: every text shown goes through here to the caller's line,
// the capture file, the printer and the local screen; and the caller log.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/text.h"

namespace terminal {

extern int16_t line_counter;
extern support::Text current_line;
extern bool print_all;

void output_start();

// Output was aborted with Ctrl-K (or the abort waits to be shown): a
// listing stops sending its lines.
bool output_aborted();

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
