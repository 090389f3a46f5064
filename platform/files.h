// The file system calls, each through one wrapper that retries interrupted
// calls, loops on short transfers and reports failures as DOS error numbers.
//
// Names are DOS names (see platform/dos_names.h); a plain relative or
// absolute host path without backslashes or a drive letter is one as well.
//
// Every system call goes through the table of platform/system_calls.h, which
// a test may replace to make the Nth call fail with a chosen errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

enum class OpenMode : uint8_t { read = 0, write = 1, read_write = 2 };

struct OpenFlags {
    bool create = false;    // create the file when it does not exist
    bool truncate = false;  // empty an existing file
    bool regular_only = false;  // refuse anything but a regular file
    // A file this open creates takes the owner and group of its directory
    // where this process may give them (a log the board's nodes share).
    bool owned_like_directory = false;
};

// The outcome of a call: value is the descriptor, byte count or position;
// dos_error is 0 on success. A transfer that failed part way reports the
// bytes moved before the failure in value together with the error.
struct FileResult {
    int64_t value = -1;
    uint16_t dos_error = 0;
};

// Never waits: a directory, a FIFO or a socket is refused as access denied.
FileResult file_open(std::string_view name, OpenMode mode, OpenFlags flags = {});
FileResult file_read(int fd, void* buffer, std::size_t count);   // fewer only at end of file
FileResult file_write(int fd, const void* buffer, std::size_t count);
FileResult file_seek(int fd, int64_t offset, int whence);        // SEEK_SET/CUR/END
FileResult file_close(int fd);
FileResult file_unlink(std::string_view name);
// Whether the file at name is a regular file nobody may write (no write
// permission at all): what DOS's read-only attribute was. A file that only
// another user may write is not.
bool read_only(std::string_view name);
FileResult file_rename(std::string_view from, std::string_view to);
bool file_exists(std::string_view name);                         // files and directories
FileResult file_size(int fd);
FileResult file_fsync(int fd);

// From now on every write on fd goes to the file's end as it is at that
// moment, found and written in one step, so that processes appending to the
// same file never write over each other.
FileResult file_append_at_end(int fd);

// Region locks for the records other nodes share. They are open-file-
// description locks where the system has them (so two opens in one process
// exclude each other as two DOS handles do), else process record locks.
// A handle open for reading only takes a shared lock (the system refuses a
// write lock on it). A length of 0 locks nothing.
FileResult file_lock(int fd, int64_t offset, int64_t length);
FileResult file_unlock(int fd, int64_t offset, int64_t length);

// ---- Whole files of the application (lastcall.dat, oneliners.dat) ----

struct WholeFile {
    std::string bytes;
    uint16_t dos_error = 0;
};

// The whole content of a regular file; anything else is access denied.
WholeFile read_whole_file(std::string_view name);

// Replace the file's content so that a crash leaves either the old or the
// new content: write a temporary file beside it, fsync, rename it over the
// old one, fsync the directory. The old file's permissions are kept. Returns
// 0 or the DOS error; on failure the old file is untouched.
// The temporary is created new (never through a link) under a name nobody
// can guess; temporaries of this file left by writers that died on this host
// are removed first, so that their room is free for it.
uint16_t rewrite_file_atomically(std::string_view name, std::string_view bytes);

// A fresh temporary name for the host path:
// <path>.tmp.<pid>.<12 random letters>.<host>.
std::string temporary_name_for(std::string_view path);

// Whether a directory entry is a temporary of the list (a file name without
// directory) whose writer ran on this host and is gone.
bool stale_temporary(std::string_view list, std::string_view entry);

// An exclusive lock on a companion file (created when missing), held until
// release_file_lock. Never waits: while another process holds the lock,
// dos_error is 33 (the file layer's lock_shared_file does the waiting); a
// link at the name is refused (DOS error 3), never followed; a companion
// that is not a regular file is access denied. A companion this call creates
// takes the owner and group of owner_of (the file it guards) where this
// process may give them.
struct FileLock {
    int fd = -1;
    uint16_t dos_error = 0;
};
FileLock lock_file_exclusive(std::string_view name, std::string_view owner_of = {});
void release_file_lock(FileLock& lock);

}  // namespace platform
