// The debug capture file.
#include "support/capture.h"

#include "support/door_data.h"
#include "support/failure.h"
#include "support/file_access.h"

namespace support {

namespace {

struct Capture {
    TextFile file;
    bool open = false;
};
Capture capture;

}  // namespace

void capture_start() { capture.open = false; }

bool capture_open() {
    assign_text(capture.file, work_names.capture_file);
    capture.open = text_append(capture.file) == 0;
    return capture.open;
}

void capture_write(std::string_view text) {
    if (!capture.open) return;
    text_write(capture.file, text);
    if (text_write_failed(capture.file)) run_time_failure(101);
}

void capture_close() {
    if (!capture.open) return;
    capture.open = false;
    text_close(capture.file);
    if (text_write_failed(capture.file)) run_time_failure(101);
}

}  // namespace support
