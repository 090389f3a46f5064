#include "support/file_access.h"

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/dos_names.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "support/failure.h"
#include "support/format.h"
#include "support/hooks.h"
#include "support/param_slots.h"

namespace support {

namespace {

constexpr int16_t kDefaultRetryCount = 5;
constexpr int16_t kFirstNamedHandle = 2;
constexpr int16_t kLastNamedHandle = 10;
constexpr uint32_t kRefusalPauseMs = 3000;
// A lock another node holds is tried again this often.
constexpr uint32_t kLockStepMs = 20;
constexpr uint16_t kDosInvalidAccess = 12;
constexpr uint16_t kReportedFailure = 65535;

constexpr const char* kOpNames[] = {"OPEN", "CREAT", "CLOSE", "TIMES", "READ",
                                    "WRITE", "RSEEK", "LSEEK", "LOCK", "UNLCK"};

struct ErrorName {
    uint16_t number;
    const char* text;
};
constexpr ErrorName kErrorNames[] = {
    {platform::kDosFileNotFound, "FILE NOT FOUND"},
    {platform::kDosPathNotFound, "DIR NOT FOUND"},
    {platform::kDosAccessDenied, "ACCESS DENIED"},
};

struct FileLayer {
    int16_t retry_count = kDefaultRetryCount;
    Text current_name;
    std::array<Text, kLastNamedHandle - kFirstNamedHandle + 1> handle_names;
    bool short_write = false;
    int32_t last_written = 0;  // bytes of the last dos_write, -1 when refused
    uint16_t error = 0;        // DOS error of the last call
    bool reported = false;     // the last failure went to the diagnostic channel
    int32_t position = 0;
    DiagSink sink = nullptr;
};

FileLayer state;

void emit(std::string_view line) {
    if (state.sink != nullptr) {
        state.sink(line);
    } else {
        diag_output(line);
    }
}

// The name as DOS is given it: cut to 64 characters, trailing blanks and
// control characters removed. It becomes current_file_name.
Text take_name(std::string_view name) {
    Text cleaned = cut_name(name, kFileNameMax);
    while (!cleaned.empty() && static_cast<unsigned char>(cleaned.back()) <= 32) cleaned.pop_back();
    state.current_name = cleaned;
    return cleaned;
}

void begin_call() {
    state.error = 0;
    state.reported = false;
}

bool failed(const platform::FileResult& result) {
    state.error = result.dos_error;
    return result.dos_error != 0;
}

// A descriptor as a DOS handle; descriptors beyond 16 bits cannot be one.
int16_t as_handle(const platform::FileResult& result) {
    if (result.value > INT16_MAX) {
        platform::file_close(static_cast<int>(result.value));
        state.error = platform::kDosTooManyOpenFiles;
        return -1;
    }
    return static_cast<int16_t>(result.value);
}

void record_handle_name(int16_t handle, const Text& name) {
    if (handle >= kFirstNamedHandle && handle <= kLastNamedHandle)
        state.handle_names[static_cast<std::size_t>(handle - kFirstNamedHandle)] = name;
}

int open_error() {
    if (state.reported || state.error == 0) return kReportedFailure;
    return state.error;
}

uint8_t* buffer_of(TextFile& file) { return file.attached != nullptr ? file.attached : file.own_buffer.data(); }

uint16_t buffer_size(const TextFile& file) {
    return file.attached != nullptr ? file.attached_size : kTextBufferSize;
}

// The device's read step: refill the whole buffer, with the layer's retries.
void device_read(TextFile& file) {
    int32_t n = dos_read(file.handle, buffer_of(file), buffer_size(file));
    file.end = n < 0 ? 0 : static_cast<uint16_t>(n);
    file.position = 0;
}

// The fast reader's refill: one plain read, no retries, no diagnostics.
void plain_read(TextFile& file) {
    platform::FileResult got = platform::file_read(file.handle, buffer_of(file), buffer_size(file));
    file.end = got.value < 0 ? 0 : static_cast<uint16_t>(got.value);
    file.position = 0;
}

// The device's write step. Nothing is asked of DOS for an empty buffer: a
// write of 0 bytes would cut the file at the handle's position.
void device_write(TextFile& file) {
    if (file.position > 0) {
        dos_write(file.handle, buffer_of(file), file.position);
        if (state.short_write) file.write_failed = true;
    }
    file.position = 0;
    file.end = 0;
}

void start_text(TextFile& file, int16_t handle, TextMode mode) {
    file.handle = handle;
    file.mode = mode;
    file.position = 0;
    file.end = 0;
}

Text device_name(const TextFile& file) {
    return cut_name(std::string_view(file.name).substr(0, file.name.find('\0')), kFileNameMax);
}

uint16_t as_word(int64_t value) {
    if (value < 0) return 0xFFFF;
    return value > 0xFFFF ? static_cast<uint16_t>(0xFFFF) : static_cast<uint16_t>(value);
}

// Whole records of size bytes in the open file; the handle ends at the end.
uint32_t record_count(int16_t handle, uint16_t size) {
    if (size == 0) run_time_failure(200);
    dos_seek(handle, 0, kSeekEnd);
    uint32_t bytes = state.position < 0 ? 0 : static_cast<uint32_t>(state.position);
    return bytes / size;
}

[[noreturn]] void beyond_eof(int16_t handle, uint16_t index, uint32_t records, const char* message) {
    if (records > 0xFFFF) run_time_failure(201);
    support::set_param_text(4, handle_name(handle));
    support::set_param_word(5, index);
    support::set_param_word(6, static_cast<uint16_t>(records));
    fatal_error(message);
}

}  // namespace

void file_access_start() { state = FileLayer{}; }

void set_retry_count(int16_t count) { state.retry_count = count; }
int16_t retry_count() { return state.retry_count; }
Text current_file_name() { return state.current_name; }

Text handle_name(int16_t handle) {
    if (handle >= kFirstNamedHandle && handle <= kLastNamedHandle)
        return state.handle_names[static_cast<std::size_t>(handle - kFirstNamedHandle)];
    return state.current_name;
}

bool short_write() { return state.short_write; }
uint16_t dos_error() { return state.error; }
int32_t dos_position() { return state.position; }
void set_diag_sink(DiagSink sink) { state.sink = sink; }

namespace {

void report_line(FileOp op) {
    Text error_text;
    for (const ErrorName& row : kErrorNames) {
        if (row.number == state.error) error_text = row.text;
    }
    if (error_text.empty()) error_text = std::to_string(state.error);
    // Writing the line may go through this layer again (the capture file
    // flushing its buffer): the failing call's result must outlive it, for
    // whoever reports the failure next.
    const uint16_t error = state.error;
    const int32_t last_written = state.last_written;
    const bool was_short = state.short_write;
    const int32_t position = state.position;
    const Text name = state.current_name;
    emit(" DOS error [" + error_text + "] on file [" + state.current_name + "] during [" +
         kOpNames[static_cast<std::size_t>(op)] + "]");
    state.error = error;
    state.last_written = last_written;
    state.short_write = was_short;
    state.position = position;
    state.current_name = name;
    state.reported = true;
}

}  // namespace

void report_dos_error(FileOp op) {
    if (state.error == 0) return;
    report_line(op);
    // Time for a sysop to read the line and for another node to finish: the
    // line must be on the screen for it.
    show_diagnostics();
    platform::sleep_ms(kRefusalPauseMs);
}

// ---- Handle operations ----

int16_t dos_open(std::string_view name, uint8_t mode) {
    begin_call();
    Text host_name = take_name(name);
    if (host_name.empty() || state.retry_count < 1) return -1;
    // Counted in an int: a 16-bit count would wrap after a retry count of
    // 32767 and retry for ever.
    for (int attempt = 1; attempt <= state.retry_count; ++attempt) {
        platform::FileResult opened;
        if (mode > kOpenReadWrite) {
            opened.dos_error = kDosInvalidAccess;
        } else {
            opened = platform::file_open(host_name, static_cast<platform::OpenMode>(mode));
        }
        if (!failed(opened)) {
            int16_t handle = as_handle(opened);
            if (handle < 0) {
                report_dos_error(FileOp::open);
                return -1;
            }
            state.reported = false;  // refusals before are history now
            record_handle_name(handle, host_name);
            return handle;
        }
        if (state.error == platform::kDosFileNotFound) return -1;
        report_dos_error(FileOp::open);
        if (state.error == platform::kDosPathNotFound) return -1;
    }
    return -1;
}

namespace {

// dos_create, or with empty_it false the create of an append, which leaves a
// file another node created since the look for it as it is.
int16_t create_file(std::string_view name, bool empty_it) {
    begin_call();
    Text host_name = take_name(name);
    if (host_name.empty()) return -1;
    // A log made by a sysop's run as root must stay one the nodes can append to.
    platform::FileResult created = platform::file_open(
        host_name, platform::OpenMode::read_write,
        {.create = true, .truncate = empty_it, .owned_like_directory = !empty_it});
    if (failed(created)) {
        report_dos_error(FileOp::creat);
        return -1;
    }
    int16_t handle = as_handle(created);
    if (handle < 0) {
        report_dos_error(FileOp::creat);
        return -1;
    }
    record_handle_name(handle, host_name);
    return handle;
}

}  // namespace

int16_t dos_create(std::string_view name) { return create_file(name, true); }

int32_t dos_read(int16_t handle, void* buffer, uint16_t count) {
    begin_call();
    for (int attempt = 1; attempt <= state.retry_count; ++attempt) {
        platform::FileResult got = platform::file_read(handle, buffer, count);
        if (!failed(got)) return static_cast<int32_t>(got.value);
        // Read again from where this attempt started.
        if (got.value > 0) platform::file_seek(handle, -got.value, SEEK_CUR);
        report_dos_error(FileOp::read);
        if (state.error != platform::kDosAccessDenied) return -1;
    }
    return -1;
}

void dos_write(int16_t handle, const void* buffer, uint16_t count) {
    begin_call();
    state.last_written = 0;
    if (count > 0) {
        platform::FileResult put = platform::file_write(handle, buffer, count);
        if (failed(put)) {
            // A refusal counts as -1 bytes; bytes that did reach the file count.
            state.last_written = put.value > 0 ? static_cast<int32_t>(put.value) : -1;
            report_dos_error(FileOp::write);
        } else {
            state.last_written = static_cast<int32_t>(put.value);
        }
    }
    state.short_write = state.last_written != count;
}

namespace {

// One seek, reported under op (LSEEK for a seek, RSEEK for a record seek).
void seek_reported(int16_t handle, int64_t offset, uint8_t method, FileOp op) {
    begin_call();
    platform::FileResult moved;
    if (method > kSeekEnd) {
        moved.dos_error = platform::kDosInvalidFunction;
    } else {
        moved = platform::file_seek(handle, offset, method);
    }
    if (failed(moved)) {
        state.position = -1;
        report_dos_error(op);
        return;
    }
    state.position = static_cast<int32_t>(moved.value);
}

}  // namespace

void dos_seek(int16_t handle, int32_t offset, uint8_t method) {
    seek_reported(handle, offset, method, FileOp::lseek);
}

void dos_seek_record(int16_t handle, uint16_t index, uint16_t size, uint8_t method) {
    uint32_t offset = static_cast<uint32_t>(index) * size;
    // The offset is an unsigned 32-bit count from the start; from the current
    // position or the end it is the same bit pattern DOS gets.
    int64_t signed_offset = method == kSeekStart ? static_cast<int64_t>(offset)
                                                 : static_cast<int64_t>(static_cast<int32_t>(offset));
    seek_reported(handle, signed_offset, method, FileOp::rseek);
}

void dos_close(int16_t handle) {
    if (handle >= 0) platform::file_close(handle);
}

void dos_delete(std::string_view name) {
    Text host_name = take_name(name);
    if (!host_name.empty()) platform::file_unlink(host_name);
}

bool dos_exists(std::string_view name) {
    Text host_name = take_name(name);
    return !host_name.empty() && platform::file_exists(host_name);
}

void create_empty(std::string_view name) { dos_close(dos_create(name)); }

bool dos_lock(int16_t handle, int32_t offset, int32_t length) {
    begin_call();
    if (!failed(platform::file_lock(handle, offset, length))) return true;
    switch (state.error) {
        case platform::kDosInvalidFunction:
            return true;  // no locking on this file system: nothing to respect
        case platform::kDosAccessDenied:
        case platform::kDosSharingViolation:
        case platform::kDosLockViolation:
            return false;  // another node holds the region; the caller decides
        default:
            report_dos_error(FileOp::lock);
            return false;
    }
}

void dos_unlock(int16_t handle, int32_t offset, int32_t length) {
    begin_call();
    if (!failed(platform::file_unlock(handle, offset, length))) return;
    switch (state.error) {
        case platform::kDosInvalidFunction:
        case platform::kDosAccessDenied:
        case platform::kDosSharingViolation:
        case platform::kDosLockViolation:
            return;
        default:
            report_dos_error(FileOp::unlck);
    }
}

namespace {

// One step of a lock wait; false when the caller must be let go.
bool lock_wait_step() { return support_hooks().lock_wait(kLockStepMs); }

}  // namespace

SharedLock lock_shared_file(std::string_view name, std::string_view guarded) {
    begin_call();
    SharedLock shared;
    const Text guarded_name = cut_name(guarded, kFileNameMax);
    Text host_name = take_name(name);
    const int16_t attempts = state.retry_count < 1 ? 1 : state.retry_count;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        // One attempt is the refusal pause, spent trying again in short
        // steps, so that a node that is only rewriting costs no diagnostic.
        const auto attempt_ends = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRefusalPauseMs);
        for (;;) {
            shared.lock = platform::lock_file_exclusive(host_name, guarded_name);
            state.error = shared.lock.dos_error;
            if (state.error != platform::kDosLockViolation) return shared;
            if (std::chrono::steady_clock::now() >= attempt_ends) break;
            if (!lock_wait_step()) {
                shared.caller_left = true;
                return shared;
            }
        }
        report_line(FileOp::lock);
        // The line is on the screen while the next attempt waits.
        show_diagnostics();
    }
    return shared;
}

namespace {

// seek_append; true when the handle was placed on a Ctrl-Z.
bool seek_append_on_mark(int16_t handle) {
    dos_seek(handle, 0, kSeekEnd);
    if (state.position <= 0) return false;
    int32_t block = (state.position - 1) & ~int32_t{127};
    dos_seek(handle, block, kSeekStart);
    uint8_t tail[128];
    int32_t n = dos_read(handle, tail, sizeof tail);
    for (int32_t i = 0; i < n; ++i) {
        if (tail[i] == kCtrlZ) {
            dos_seek(handle, block + i, kSeekStart);
            return true;
        }
    }
    dos_seek(handle, 0, kSeekEnd);
    return false;
}

}  // namespace

void seek_append(int16_t handle) { (void)seek_append_on_mark(handle); }

// ---- Guarded operations ----

int16_t open_or_fail(std::string_view name, uint8_t mode, uint16_t code) {
    int16_t handle = dos_open(name, mode);
    if (handle == -1) fatal_cant_open(code);
    return handle;
}

void read_all(int16_t handle, void* buffer, uint16_t count) {
    support::set_param_long(state.position);
    int32_t n = dos_read(handle, buffer, count);
    if (n != count) {
        support::set_param_text(4, handle_name(handle));
        support::set_param_word(5, count);
        support::set_param_word(6, as_word(n));
        fatal_error("READ FAILURE, FN=$4$ B=$5W$ N=$6W$ P=$7L$");
    }
}

void write_all(int16_t handle, const void* buffer, uint16_t count) {
    dos_write(handle, buffer, count);
    if (state.short_write) {
        support::set_param_text(4, handle_name(handle));
        support::set_param_word(5, as_word(state.last_written));
        support::set_param_word(6, count);
        fatal_error("WRITE FAILURE, FN=$4$ AX=$5W$ CX=$6W$");
    }
}

namespace {

// Closes a record file however its block is left: the fatal path for a
// record beyond the end or a short read unwinds past the close (in tests, and
// through a run-time failure), and must not leave the handle open.
struct RecordFile {
    int16_t handle;
    ~RecordFile() { dos_close(handle); }
};

}  // namespace

void read_record(std::string_view name, uint16_t index, void* buffer, uint16_t size) {
    const RecordFile file{open_or_fail(name, kOpenRead, 9999)};
    uint32_t records = record_count(file.handle, size);
    if (index > records) beyond_eof(file.handle, index, records, "ATTEMPTED READ BEYOND EOF, FN=$4$ N=$5W$ EOF=$6W$");
    dos_seek_record(file.handle, index, size, kSeekStart);
    read_all(file.handle, buffer, size);
}

void write_record(std::string_view name, uint16_t index, const void* buffer, uint16_t size) {
    const RecordFile file{open_or_fail(name, kOpenReadWrite, 9998)};
    uint32_t records = record_count(file.handle, size);
    if (index > records) beyond_eof(file.handle, index, records, "ATTEMPTED WRITE BEYOND EOF, FN=$4$ N=$5W$ EOF=$6W$");
    dos_seek_record(file.handle, index, size, kSeekStart);
    write_all(file.handle, buffer, size);
}

// ---- Text device ----

void assign_text(TextFile& file, std::string_view name) {
    file = TextFile{};
    file.name = cut_name(name, kFileNameMax);
}

void text_attach_buffer(TextFile& file, uint8_t* buffer, uint16_t size) {
    if (buffer == nullptr || size == 0) {
        file.attached = nullptr;
        file.attached_size = 0;
    } else {
        file.attached = buffer;
        file.attached_size = size;
    }
    file.position = 0;
    file.end = 0;
}

int text_open_read(TextFile& file) {
    if (file.mode != TextMode::closed) text_close(file);
    int16_t handle = dos_open(device_name(file), kOpenRead);
    if (handle < 0) return open_error();
    start_text(file, handle, TextMode::reading);
    return 0;
}

int text_create(TextFile& file) {
    if (file.mode != TextMode::closed) text_close(file);
    int16_t handle = dos_create(device_name(file));
    if (handle < 0) return open_error();
    start_text(file, handle, TextMode::writing);
    return 0;
}

int text_append(TextFile& file) {
    if (file.mode != TextMode::closed) text_close(file);
    Text name = device_name(file);
    int16_t handle;
    bool on_mark = false;
    if (dos_exists(name)) {
        handle = dos_open(name, kOpenReadWrite);
        if (handle >= 0) on_mark = seek_append_on_mark(handle);
    } else {
        handle = create_file(name, false);
    }
    if (handle < 0) return open_error();
    // Other nodes append to the same logs ($door.err in the shared door
    // directory): each write goes to the end as it is then, not where the
    // end was at the open, or one node's lines would overwrite another's.
    // Text that replaces a Ctrl-Z must go where the mark is.
    if (!on_mark) platform::file_append_at_end(handle);
    start_text(file, handle, TextMode::writing);
    return 0;
}

namespace {

// Buffered writing without starting a new call's failure report.
void put_text(TextFile& file, std::string_view text) {
    uint8_t* buffer = buffer_of(file);
    uint16_t size = buffer_size(file);
    while (!text.empty()) {
        std::size_t room = size - file.position;
        std::size_t take = text.size() < room ? text.size() : room;
        std::memcpy(buffer + file.position, text.data(), take);
        file.position = static_cast<uint16_t>(file.position + take);
        text.remove_prefix(take);
        if (file.position == size) device_write(file);
    }
}

}  // namespace

void text_write(TextFile& file, std::string_view text) {
    if (file.mode != TextMode::writing) return;
    file.write_failed = false;
    put_text(file, text);
}

void text_write_line(TextFile& file, std::string_view text) {
    if (file.mode != TextMode::writing) return;
    file.write_failed = false;
    put_text(file, text);
    put_text(file, "\r\n");
}

void text_flush(TextFile& file) {
    file.write_failed = false;
    if (file.mode == TextMode::writing) device_write(file);
}

void text_close(TextFile& file) {
    file.write_failed = false;
    if (file.mode == TextMode::writing) device_write(file);
    if (file.mode != TextMode::closed) dos_close(file.handle);
    start_text(file, -1, TextMode::closed);
    file.attached = nullptr;
    file.attached_size = 0;
}

bool text_write_failed(const TextFile& file) { return file.write_failed; }

int text_read_char(TextFile& file) {
    if (file.mode != TextMode::reading) return -1;
    if (file.position >= file.end) device_read(file);
    if (file.end == 0) return -1;
    return buffer_of(file)[file.position++];
}

bool at_end(TextFile& file) {
    if (file.mode != TextMode::reading) return true;
    if (file.position >= file.end) device_read(file);
    return file.end == 0 || buffer_of(file)[file.position] == kCtrlZ;
}

void read_line_fast(TextFile& file, Text& line, int max) {
    line.clear();
    std::size_t keep = max > 1 ? static_cast<std::size_t>(max - 1) : 0;
    if (keep > kTextMax) keep = kTextMax;
    for (;;) {
        if (file.mode == TextMode::reading && file.position >= file.end) plain_read(file);
        if (file.mode != TextMode::reading || file.end == 0) break;  // end of file
        char c = static_cast<char>(buffer_of(file)[file.position++]);
        if (c == '\n') return;
        if (c == '\r') continue;
        if (c == kCtrlZ) break;
        if (line.size() >= keep) return;  // the character is dropped
        line.push_back(c);
    }
    if (line.empty()) line.assign(1, kCtrlZ);
}

// ---- Memory blocks ----

uint8_t* dos_getmem(uint16_t size) {
    std::size_t paragraphs = (static_cast<std::size_t>(size) + 15) / 16;
    void* block = platform::memory_alloc(paragraphs * 16);
    if (block == nullptr) {
        emit("");
        emit("dos_getmem: Can't allocate " + std::to_string(size) + " bytes.");
        emit("Largest available block is " + std::to_string(dos_maxavail()) + " bytes.");
        // The serial line is given back by its program-end cleanup.
        platform::end_program(99);
    }
    return static_cast<uint8_t*>(block);
}

void dos_freemem(uint8_t*& block) {
    platform::memory_free(block);
    block = nullptr;
}

int32_t dos_maxavail() {
    std::size_t bytes = platform::largest_free_block();
    return bytes > INT32_MAX ? INT32_MAX : static_cast<int32_t>(bytes);
}

}  // namespace support
