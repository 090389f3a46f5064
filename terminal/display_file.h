// Showing a display file (ANSI art, @X codes, macros) through the output pipeline.
#pragma once

#include <string_view>

namespace terminal {

// Shows the file line by line with display_line; false when it cannot be
// opened (nothing is shown then).
bool show_display_file(std::string_view name);

}  // namespace terminal
