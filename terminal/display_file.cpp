// Showing display files, and rewriting the ones other nodes share.
#include "terminal/display_file.h"

#include <algorithm>
#include <cstring>

#include "platform/dos_names.h"
#include "platform/files.h"
#include "support/failure.h"
#include "support/file_access.h"
#include "terminal/ansi_interpreter.h"
#include "terminal/macros.h"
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

constexpr std::size_t kReadBlock = 8192;

// Cuts a stream of bytes into lines as a text reader takes them, whatever
// blocks the bytes come in: only the first line_max characters of a line are
// kept, and a CR is dropped only where it stands last in its line.
struct LineCutter {
    std::size_t line_max = 0;
    support::Text line;
    bool started = false;     // a byte of the current line was seen
    bool cr_pending = false;  // the line's last byte so far is a CR
};

void keep(LineCutter& cutter, std::string_view bytes) {
    if (cutter.line.size() < cutter.line_max)
        cutter.line.append(bytes.substr(0, cutter.line_max - cutter.line.size()));
}

// Adds bytes that hold no LF to the current line.
void add_piece(LineCutter& cutter, std::string_view piece) {
    if (piece.empty()) return;
    cutter.started = true;
    if (cutter.cr_pending) keep(cutter, "\r");
    cutter.cr_pending = piece.back() == '\r';
    if (cutter.cr_pending) piece.remove_suffix(1);
    keep(cutter, piece);
}

// Hands the current line to take and starts the next; take's answer.
bool end_line(LineCutter& cutter, const LineTaker& take) {
    bool more = take(cutter.line);
    cutter.line.clear();  // keeps its room for the next line
    cutter.started = false;
    cutter.cr_pending = false;
    return more;
}

// Feeds bytes that hold no Ctrl-Z; false once take asked to stop.
bool feed(LineCutter& cutter, std::string_view bytes, const LineTaker& take) {
    while (!bytes.empty()) {
        const void* found = std::memchr(bytes.data(), '\n', bytes.size());
        if (found == nullptr) {
            add_piece(cutter, bytes);
            return true;
        }
        const std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
        if (cutter.started) {
            add_piece(cutter, bytes.substr(0, lf));
            if (!end_line(cutter, take)) return false;
        } else {
            // A line that lies whole in the block goes as it stands: no copy.
            std::string_view line = bytes.substr(0, lf);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (!take(line.substr(0, std::min(line.size(), cutter.line_max)))) return false;
        }
        bytes.remove_prefix(lf + 1);
    }
    return true;
}

// The last line, when the file does not end with its LF.
void finish(LineCutter& cutter, const LineTaker& take) {
    if (cutter.started) end_line(cutter, take);
}

// Gives the lock back on every way out, a run-time failure included.
struct HeldLock {
    platform::FileLock lock;
    ~HeldLock() { platform::release_file_lock(lock); }
};

}  // namespace

namespace {

constexpr char kEscape = 27;

bool is_name_character(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Where what starts at i ends: an escape sequence at its letter, an @X code
// after its two digits, a name between two like signs after the second.
std::size_t unit_end(std::string_view line, std::size_t i) {
    constexpr std::size_t kLongestName = 14;
    const char c = line[i];
    if (c == kEscape) {
        std::size_t end = i + 2;  // the character after ESC is taken unseen
        while (end < line.size() && !ansi_sequence_letter(line[end])) ++end;
        return std::min(end + 1, line.size());
    }
    if (c != '@' && c != '$') return i + 1;
    if (c == '@' && i + 3 < line.size() && line[i + 1] == 'X' && is_hex_digit(line[i + 2]) &&
        is_hex_digit(line[i + 3]))
        return i + 4;
    // Names with a character no word of letters and digits has ($IFMEMBER-,
    // $@$): by the table, with the conference number and the character
    // that ends it, which the macro takes too.
    const std::string_view rest = line.substr(i);
    for (std::string_view name : macro_names()) {
        if (name == "@X" || !rest.starts_with(name)) continue;
        std::size_t end = i + name.size();
        if (name == "$IFMEMBER-") {
            while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
            if (end < line.size()) ++end;
        }
        return end;
    }
    for (std::size_t end = i + 1; end < line.size() && end <= i + kLongestName; ++end) {
        if (line[end] == c) return end > i + 1 ? end + 1 : i + 1;
        if (!is_name_character(line[end])) break;
    }
    return i + 1;
}

// The longest start of line that ends between two units and leaves its
// expansion within max: an @X code may grow to a colour sequence and a
// macro to its value, so each counts for as much.
std::size_t piece_length(std::string_view line, std::size_t max) {
    constexpr std::size_t kLongestColour = 14;  // ESC "[0;1;5;3n;4nm"
    constexpr std::size_t kValueAllowance = 64;
    std::size_t end = 0;
    std::size_t cost = 0;
    while (end < line.size()) {
        const std::size_t next = unit_end(line, end);
        const bool sign = line[end] == '@' || line[end] == '$';
        const std::size_t grows = !sign || next == end + 1 ? next - end
                                  : line[end + 1] == 'X' && next == end + 4 ? kLongestColour
                                                                            : std::max(kValueAllowance, next - end);
        if (next > max || cost + grows > max) break;
        end = next;
        cost += grows;
    }
    return end == 0 ? std::min(max, line.size()) : end;
}

}  // namespace

void show_long_display_line(std::string_view line, uint32_t aborts) {
    for (std::size_t n = piece_length(line, support::kTextMax); n < line.size();
         n = piece_length(line, support::kTextMax)) {
        display(line.substr(0, n));
        line.remove_prefix(n);
        if (output_aborted_since(aborts)) return;
    }
    display_line(line);
}

bool show_display_file(std::string_view name) {
    support::TextFile file;
    support::assign_text(file, name);
    if (support::text_open_read(file) != 0) return false;
    // Stops at the end of the file or when the caller aborts the output.
    uint32_t aborts = abort_count();
    const LineTaker take = [&](std::string_view line) {
        if (output_aborted_since(aborts)) return false;
        show_display_line(line, aborts);
        return true;
    };
    LineCutter cutter;
    cutter.line_max = kDisplayLineMax;
    support::Text block;
    bool more = true;
    for (bool ended = false; more && !ended;) {
        block.clear();
        while (block.size() < kReadBlock) {
            const int c = support::text_read_char(file);
            if (c < 0 || c == kCtrlZ) {
                ended = true;
                break;
            }
            block.push_back(static_cast<char>(c));
        }
        more = feed(cutter, block, take);
    }
    if (more) finish(cutter, take);
    support::text_close(file);
    return true;
}

std::vector<support::Text> split_display_lines(std::string_view bytes, std::size_t line_max) {
    std::size_t end = bytes.find(kCtrlZ);
    if (end != std::string_view::npos) bytes = bytes.substr(0, end);
    std::vector<support::Text> lines;
    const LineTaker take = [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
    };
    LineCutter cutter;
    cutter.line_max = line_max;
    feed(cutter, bytes, take);
    finish(cutter, take);
    return lines;
}

void for_each_display_line_or_fail(std::string_view name, std::size_t line_max, const LineTaker& take) {
    platform::FileResult opened = platform::file_open(name, platform::OpenMode::read);
    if (opened.dos_error != 0) read_failure(opened.dos_error);
    const int fd = static_cast<int>(opened.value);
    struct Closer {
        int fd;
        ~Closer() { platform::file_close(fd); }
    } closer{fd};

    LineCutter cutter;
    cutter.line_max = line_max;
    char block[kReadBlock];
    for (;;) {
        platform::FileResult got = platform::file_read(fd, block, sizeof block);
        if (got.dos_error != 0) read_failure(got.dos_error);
        std::string_view bytes(block, static_cast<std::size_t>(got.value));
        const std::size_t ctrl_z = bytes.find(kCtrlZ);
        if (ctrl_z != std::string_view::npos) bytes = bytes.substr(0, ctrl_z);
        if (!feed(cutter, bytes, take)) return;
        if (ctrl_z != std::string_view::npos || got.value < static_cast<int64_t>(sizeof block)) break;
    }
    finish(cutter, take);
}

std::vector<support::Text> read_display_lines_or_fail(std::string_view name, std::size_t line_max,
                                                      std::size_t max_lines) {
    std::vector<support::Text> lines;
    if (max_lines == 0) return lines;
    for_each_display_line_or_fail(name, line_max, [&](std::string_view line) {
        lines.emplace_back(line);
        return lines.size() < max_lines;
    });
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

std::string lock_name_for(std::string_view name) {
    std::size_t slash = name.find_last_of("/\\");
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        dot = name.size();
    return std::string(name.substr(0, dot)) + ".lck";
}

void update_shared_display_file(std::string_view name, std::size_t line_max, std::size_t max_lines,
                                const std::function<std::string(const std::vector<support::Text>&)>& rebuild) {
    support::SharedLock shared = support::lock_shared_file(lock_name_for(name), name);
    HeldLock held{shared.lock};
    // A caller who must be let go leaves without waiting longer; the list
    // stays as it is.
    if (shared.caller_left) return;
    // The report names no file; standard error tells the sysop which one
    // (the lock file above all, which he would not think of).
    const std::string list(name);
    if (held.lock.dos_error != 0) {
        support::note_for_stderr(lock_name_for(name) + ": the lock of " + list + " cannot be taken");
        write_failure(held.lock.dos_error);
    }
    const std::vector<support::Text> now = read_display_lines_or_fail(name, line_max, max_lines);
    // The rename needs only the directory's permission; a list the sysop made
    // read-only (chmod a-w) is refused as DOS refused it, not replaced behind
    // his back. One that belongs to another user is replaced as before.
    if (platform::read_only(name)) {
        support::note_for_stderr(list + ": read-only, so the addition is not stored");
        write_failure(platform::kDosAccessDenied);
    }
    uint16_t error = platform::rewrite_file_atomically(name, rebuild(now));
    if (error != 0) {
        support::note_for_stderr(list + ": the list cannot be rewritten");
        write_failure(error);
    }
}

void create_shared_display_file(std::string_view name) {
    support::SharedLock shared = support::lock_shared_file(lock_name_for(name), name);
    HeldLock held{shared.lock};
    if (shared.caller_left) return;
    if (held.lock.dos_error != 0) write_failure(held.lock.dos_error);
    // Only whether it is there is asked: a list of any size is not read.
    const platform::FileResult there = platform::file_open(name, platform::OpenMode::read, {.regular_only = true});
    if (there.dos_error == 0) platform::file_close(static_cast<int>(there.value));
    if (there.dos_error != platform::kDosFileNotFound) return;
    uint16_t error = platform::rewrite_file_atomically(name, "");
    if (error != 0) write_failure(error);
}

}  // namespace terminal
