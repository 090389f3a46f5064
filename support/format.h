// Small text, number, date and file-name helpers with fixed widths.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "support/text.h"

namespace support {

using MbfDouble = std::array<uint8_t, 8>;

// ---- Numbers and text ----
int32_t digits_value(std::string_view text);
int16_t digits_value_int(std::string_view text);    // lower 16 bits, signed
uint16_t digits_value_word(std::string_view text);  // lower 16 bits, unsigned
Text group_thousands(std::string_view text);
Text int_text(int16_t value);
Text long_text(int32_t value);
Text word_text(uint16_t value);
Text hex4(uint16_t value);
double mbf_to_real(const MbfDouble& value);
// value times 2 to the power exponent (-1022..1023): exact, as ldexp, and
// without libm.
double times_power_of_two(double value, int exponent);
int32_t mbf_whole(const MbfDouble& value);
int32_t mbf_long(const MbfDouble& value);
Text mbf_text(const MbfDouble& value);
Text kbytes_text(const MbfDouble& value);
void upper_case(Text& text);
void lower_case(Text& text);
void capitalize(Text& text);
void trim_left(Text& text);
void trim_right(Text& text);
// Control bytes (0 to 31, 127) become blanks: for texts kept in files that
// are read as lines, where such a byte would split a line or act on a screen.
void blank_control_bytes(Text& text);
// The text without the UTF-8 byte-order mark a Windows editor puts first in
// a file: invisible to the sysop, and no character of the text.
std::string_view without_utf8_mark(std::string_view text);
Text pad_right(std::string_view text, int width);
int char_pos(char c, std::string_view text);
void replace_all(Text& text, std::string_view old_text, std::string_view new_text);
bool env_on(std::string_view name);
bool bit_test(uint8_t a, uint8_t b);

// Convenience: copies with the in-place operations applied.
Text upper(std::string_view text);
Text trimmed_right(std::string_view text);

// ---- Dates and times (from the clock) ----
Text two_digits(int number);
Text date_text();
Text time_text();
Text date_yymmdd();
Text yymmdd_to_mdy(std::string_view yymmdd);

// ---- File names ----
// Whether a name is a host path (no drive letter, and a '/' in it) rather
// than a DOS name. The length limits of DOS names do not apply to host paths:
// they keep up to kTextMax characters.
bool is_host_path(std::string_view name);
// The name cut to dos_max characters, or to kTextMax when it is a host path.
Text cut_name(std::string_view name, std::size_t dos_max);
// A host-path directory keeps its whole length; the result is cut to 50
// characters only when it is a DOS name.
Text make_path(std::string_view directory, std::string_view name);
Text make_name(std::string_view prefix, std::string_view middle, std::string_view extension);
Text name_part(std::string_view path);

// ---- Heap strings (kept texts) ----
void savestr(Text& heap_text, std::string_view text);
void free_saved(Text& heap_text);
void append_saved(Text& heap_text, std::string_view text);

}  // namespace support
