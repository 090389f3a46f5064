// Texts: byte strings in code page 437, cut silently at their stated limits.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace support {

using Text = std::string;

constexpr std::size_t kTextMax = 255;

// The text cut to at most max characters.
inline Text cut(std::string_view text, std::size_t max = kTextMax) {
    return Text(text.substr(0, max));
}

// A fixed-width record field (blank padded, not terminated) as a text.
inline Text field_text(const unsigned char* bytes, std::size_t width) {
    return Text(reinterpret_cast<const char*>(bytes), width);
}

}  // namespace support
