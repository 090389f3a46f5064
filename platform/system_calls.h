// The system calls of the file layer, in one table of function pointers.
//
// The file wrappers (platform/files.h) and the DOS name lookup
// (platform/dos_names.h) reach the file system only through this table, and
// the printer's writes (terminal/output) go through it too, so that a test
// can put its own function in place of an entry (count the calls, make the
// Nth write fail with ENOSPC, a printer refuse) and see how the layers above
// cope with a full disk, an I/O error or a busy device. The door itself never replaces it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace platform {

struct SystemCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*read)(int fd, void* buffer, std::size_t count);
    ssize_t (*write)(int fd, const void* buffer, std::size_t count);
    off_t (*lseek)(int fd, off_t offset, int whence);
    int (*close)(int fd);
    int (*unlink)(const char* path);
    int (*rename)(const char* from, const char* to);
    int (*stat)(const char* path, struct stat* info);
    int (*fstat)(int fd, struct stat* info);
    int (*fchmod)(int fd, mode_t mode);
    int (*fchown)(int fd, uid_t owner, gid_t group);
    int (*access_mode)(int fd);  // fcntl(F_GETFL)
    int (*lock)(int fd, int command, struct flock* region);
    int (*fsync)(int fd);
    int (*ftruncate)(int fd, off_t size);
    DIR* (*opendir)(const char* path);
    dirent* (*readdir)(DIR* listing);
    int (*closedir)(DIR* listing);
    int (*set_status)(int fd, int flags);  // fcntl(F_SETFL)
};

// The table in use.
const SystemCalls& system_calls();

// The host's own calls, which a replaced entry may pass on to.
const SystemCalls& host_system_calls();

// Puts a test's table in place of the one in use, until the next call of
// either function; restore_system_calls puts the host's back.
void set_system_calls(const SystemCalls& calls);
void restore_system_calls();

}  // namespace platform
