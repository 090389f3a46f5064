// Showing a display file through the output pipeline.
#include "terminal/display_file.h"

#include "support/file_access.h"
#include "terminal/output.h"

namespace terminal {

bool show_display_file(std::string_view name) {
    support::TextFile file;
    support::assign_text(file, name);
    if (support::text_open_read(file) != 0) return false;
    support::Text line;
    // Stops at the end of the file or at a stopped or aborted listing.
    while (!support::at_end(file) && line_counter < 1000) {
        support::read_line_fast(file, line, 256);
        display_line(line);
    }
    support::text_close(file);
    return true;
}

}  // namespace terminal
