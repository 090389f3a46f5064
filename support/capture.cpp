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
    bool writing = false;  // inside text_write of the capture
};
Capture capture;

}  // namespace

void capture_start() {
    capture.open = false;
    capture.writing = false;
}

bool capture_open() {
    assign_text(capture.file, work_names.capture_file);
    capture.open = text_append(capture.file) == 0;
    return capture.open;
}

bool capture_is_open() { return capture.open; }

void capture_write(std::string_view text) {
    // A refused write of the capture reports itself as a diagnostic, and
    // diagnostics come here while debugging: that line is dropped (the file
    // cannot take it), or each refusal would report into the next.
    if (!capture.open || capture.writing) return;
    capture.writing = true;
    // Each text is in the file when it has been sent: a door that is killed,
    // or hangs at a prompt, leaves the capture showing where it was, up to
    // that prompt, instead of the last buffer it happened to fill.
    text_write(capture.file, text);
    bool failed = text_write_failed(capture.file);
    if (!failed) {
        text_flush(capture.file);
        failed = text_write_failed(capture.file);
    }
    capture.writing = false;
    if (!failed) return;
    // Given up: the fatal report this failure starts sends text too, and
    // must not fail on the capture again.
    capture.open = false;
    run_time_failure(101);
}

void capture_close() {
    if (!capture.open) return;
    capture.open = false;
    text_close(capture.file);
    if (text_write_failed(capture.file)) run_time_failure(101);
}

}  // namespace support
