// Showing display files, and rewriting the ones other nodes share.
#include "terminal/display_file.h"

#include "platform/dos_names.h"
#include "platform/files.h"
#include "support/failure.h"
#include "support/file_access.h"
#include "terminal/output.h"

namespace terminal {

namespace {

constexpr int kFileNotFound = 2;
constexpr int kAccessDenied = 5;
constexpr int kDiskReadError = 100;
constexpr int kDiskWriteError = 101;
constexpr char kCtrlZ = 26;

[[noreturn]] void read_failure(uint16_t dos_error) {
    if (dos_error == platform::kDosFileNotFound || dos_error == platform::kDosPathNotFound)
        support::run_time_failure(kFileNotFound);
    if (dos_error == platform::kDosAccessDenied) support::run_time_failure(kAccessDenied);
    support::run_time_failure(kDiskReadError);
}

[[noreturn]] void write_failure(uint16_t dos_error) {
    if (dos_error == platform::kDosAccessDenied) support::run_time_failure(kAccessDenied);
    support::run_time_failure(kDiskWriteError);
}

// Gives the lock back on every way out, a run-time failure included.
struct HeldLock {
    platform::FileLock lock;
    ~HeldLock() { platform::release_file_lock(lock); }
};

}  // namespace

bool show_display_file(std::string_view name) {
    support::TextFile file;
    support::assign_text(file, name);
    if (support::text_open_read(file) != 0) return false;
    support::Text line;
    // Stops at the end of the file or when the caller aborts the output.
    const uint32_t aborts = abort_count();
    while (!support::at_end(file) && !output_aborted_since(aborts)) {
        support::read_line_fast(file, line, 256);
        display_line(line);
    }
    support::text_close(file);
    return true;
}

std::vector<support::Text> split_display_lines(std::string_view bytes, std::size_t line_max) {
    std::size_t end = bytes.find(kCtrlZ);
    if (end != std::string_view::npos) bytes = bytes.substr(0, end);
    std::vector<support::Text> lines;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t lf = bytes.find('\n', start);
        std::size_t stop = lf == std::string_view::npos ? bytes.size() : lf;
        std::string_view line = bytes.substr(start, stop - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(support::cut(line, line_max));
        start = stop + 1;
    }
    return lines;
}

std::string join_display_lines(const std::vector<support::Text>& lines) {
    std::string bytes;
    for (const support::Text& line : lines) {
        bytes += line;
        bytes += "\r\n";
    }
    return bytes;
}

std::string read_display_file_or_fail(std::string_view name) {
    platform::WholeFile file = platform::read_whole_file(name);
    if (file.dos_error != 0) read_failure(file.dos_error);
    return std::move(file.bytes);
}

std::string lock_name_for(std::string_view name) {
    std::size_t slash = name.find_last_of("/\\");
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        dot = name.size();
    return std::string(name.substr(0, dot)) + ".lck";
}

void update_shared_display_file(std::string_view name,
                                const std::function<std::string(const std::string&)>& rebuild) {
    support::SharedLock shared = support::lock_shared_file(lock_name_for(name));
    HeldLock held{shared.lock};
    // A caller who must be let go leaves without waiting longer; the list
    // stays as it is.
    if (shared.caller_left) return;
    if (held.lock.dos_error != 0) write_failure(held.lock.dos_error);
    std::string now = read_display_file_or_fail(name);
    uint16_t error = platform::rewrite_file_atomically(name, rebuild(now));
    if (error != 0) write_failure(error);
}

}  // namespace terminal
