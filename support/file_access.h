// The file layer: DOS handles shared with the BBS's other nodes, retries
// with a diagnostic and a pause when a file is refused, guarded record
// operations that end the program on a short or missing record, a buffered
// text device, and memory blocks.
//
// Who uses what:
// - The system files reader (READBAS): assign_text + text_open_read, attaches
//   an 8704-byte buffer from dos_getmem (text_attach_buffer), reads lines
//   with read_line_fast, tests at_end and reads fields one character at a
//   time with text_read_char; text_close, then dos_freemem.
// - The caller log and the error log "$door.err": assign_text + text_append,
//   text_write / text_write_line, text_close, text_write_failed.
// - The debug capture file: assign_text + text_append, text_write,
//   text_flush, text_close, text_write_failed.
// - PCBOARD.SYS and USERS records: open_or_fail, read_all, write_all,
//   read_record, write_record.
// - The application's own files (lastcall.dat, oneliners.dat) do not come
//   here: see platform::read_whole_file, rewrite_file_atomically and
//   lock_file_exclusive in platform/files.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/files.h"
#include "support/text.h"

namespace support {

// Access modes of dos_open.
constexpr uint8_t kOpenRead = 0;
constexpr uint8_t kOpenWrite = 1;
constexpr uint8_t kOpenReadWrite = 2;

// Seek methods.
constexpr uint8_t kSeekStart = 0;
constexpr uint8_t kSeekCurrent = 1;
constexpr uint8_t kSeekEnd = 2;

constexpr std::size_t kFileNameMax = 64;

// Operation indexes of the diagnostics ("CLOSE" and "TIMES" are never used).
enum class FileOp : uint8_t { open, creat, close, times, read, write, rseek, lseek, lock, unlck };

// Start values: retry count 5, no names, no error.
void file_access_start();

void set_retry_count(int16_t count);
int16_t retry_count();

// The file the last name-taking operation worked on.
Text current_file_name();

// The name a handle from 2 to 10 was opened under; current_file_name for
// any other handle.
Text handle_name(int16_t handle);

// Whether the last dos_write wrote fewer bytes than asked (or was refused).
bool short_write();

// The DOS error number of the last call (0 after success).
uint16_t dos_error();

// The position set by the last seek.
int32_t dos_position();

// One diagnostic line and a 3-second pause when the last call failed.
void report_dos_error(FileOp op);

// ---- Handle operations (-1: no handle / failure) ----

int16_t dos_open(std::string_view name, uint8_t mode);
int16_t dos_create(std::string_view name);
int32_t dos_read(int16_t handle, void* buffer, uint16_t count);
// A count of 0 writes nothing (DOS would cut the file at the position).
void dos_write(int16_t handle, const void* buffer, uint16_t count);
void dos_seek(int16_t handle, int32_t offset, uint8_t method);
void dos_seek_record(int16_t handle, uint16_t index, uint16_t size, uint8_t method);
void dos_close(int16_t handle);
void dos_delete(std::string_view name);
bool dos_exists(std::string_view name);
void create_empty(std::string_view name);
bool dos_lock(int16_t handle, int32_t offset, int32_t length);
void dos_unlock(int16_t handle, int32_t offset, int32_t length);

// An exclusive lock on a whole companion file (created when missing), as
// the nodes take it while one of them rewrites a list they share. While
// another process holds it, it is tried again in short steps (each step the
// hook lock_wait of support/hooks.h, which watches the caller) for retry_count
// attempts of 3 seconds (at least one); an attempt that ends with the lock
// still held is reported under "LOCK". The lock's fd is -1 when it was not
// taken: dos_error tells why (33 while still held), and caller_left that
// the wait was given up for a caller who must be let go.
struct SharedLock {
    platform::FileLock lock;
    bool caller_left = false;
};
// A lock file it creates takes the owner and group of guarded (as the
// platform's lock_file_exclusive says).
SharedLock lock_shared_file(std::string_view name, std::string_view guarded = {});

// Place the handle at the end of the file, or on a trailing Ctrl-Z in its
// last 128-byte block, so that appended text replaces the end mark.
void seek_append(int16_t handle);

// ---- Guarded operations: a failure ends the program ----

int16_t open_or_fail(std::string_view name, uint8_t mode, uint16_t code);
void read_all(int16_t handle, void* buffer, uint16_t count);
void write_all(int16_t handle, const void* buffer, uint16_t count);
void read_record(std::string_view name, uint16_t index, void* buffer, uint16_t size);
void write_record(std::string_view name, uint16_t index, const void* buffer, uint16_t size);

// ---- Text device ----

enum class TextMode : uint8_t { closed, reading, writing };

constexpr uint16_t kTextBufferSize = 128;
constexpr char kCtrlZ = 26;

struct TextFile {
    Text name;                      // bound name, at most 64 characters
    int16_t handle = -1;
    TextMode mode = TextMode::closed;
    std::array<uint8_t, kTextBufferSize> own_buffer{};
    uint8_t* attached = nullptr;    // a larger buffer in place of own_buffer
    uint16_t attached_size = 0;
    uint16_t position = 0;          // next character in the buffer
    uint16_t end = 0;               // characters in the buffer
    bool write_failed = false;      // the last write, flush or close lost bytes
};

// Bind the text file to this device under the name; the file is closed.
void assign_text(TextFile& file, std::string_view name);

// Use buffer (size bytes) in place of the built-in 128 bytes. Attach right
// after opening, while nothing is buffered. text_close returns to the
// built-in buffer; the attached one stays the caller's to free.
void text_attach_buffer(TextFile& file, uint8_t* buffer, uint16_t size);

// Opens: 0 when a handle was obtained, else the DOS error number, 65535
// after a failure that was reported on the diagnostic channel.
int text_open_read(TextFile& file);
int text_create(TextFile& file);
int text_append(TextFile& file);

// Buffered writing; a full buffer goes out through dos_write.
void text_write(TextFile& file, std::string_view text);
void text_write_line(TextFile& file, std::string_view text);  // text + CR LF
// Write out what is buffered now.
void text_flush(TextFile& file);
// Write out what is buffered and close.
void text_close(TextFile& file);
// Whether the last text_write, text_write_line, text_flush or text_close of
// this file (closed since or not) failed to write all it had to write. Unlike
// short_write, a call that only filled the buffer reports no other file's
// failure.
bool text_write_failed(const TextFile& file);

// The next character, or -1 at the end of the file (or after a read that
// failed on every retry: nothing unread is handed out).
int text_read_char(TextFile& file);

// True when no character is left or the next one is Ctrl-Z.
bool at_end(TextFile& file);

// One line, at most max-1 characters: LF ends it, CR is skipped, Ctrl-Z ends
// it; a longer line is split and its next character dropped. At the end of
// the file or a Ctrl-Z with nothing read, the line is the Ctrl-Z text.
void read_line_fast(TextFile& file, Text& line, int max);

// ---- Memory blocks ----

// A zero-filled block of size bytes, in whole 16-byte paragraphs. When no
// memory is left, the program ends with exit code 99 after saying so.
uint8_t* dos_getmem(uint16_t size);
void dos_freemem(uint8_t*& block);
int32_t dos_maxavail();

// ---- Tests ----

// Send diagnostic lines here instead of support::diag_output (nullptr:
// back to diag_output).
using DiagSink = void (*)(std::string_view line);
void set_diag_sink(DiagSink sink);

}  // namespace support
