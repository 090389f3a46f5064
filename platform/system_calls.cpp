/*
 * Keeps two tables of file calls: a constant one that forwards to the operating system, and a
 * changeable copy that callers reach through system_calls(). Replacing the table swaps all entries
 * at once, and restoring copies the constant one back. Nothing here locks the copy.
 */
#include "platform/system_calls.h"

#include <unistd.h>

#include <cstdio>

namespace platform {

namespace {

// The entries are matched to the struct's fields by position alone. Several share a type, such as
// close, access_mode and fsync, so swapping two of those would still compile and call the wrong
// function.
constexpr SystemCalls kHost = {
    [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
    [](int fd, void* buffer, std::size_t count) { return ::read(fd, buffer, count); },
    [](int fd, const void* buffer, std::size_t count) { return ::write(fd, buffer, count); },
    [](int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); },
    [](int fd) { return ::close(fd); },
    [](const char* path) { return ::unlink(path); },
    [](const char* from, const char* to) { return ::rename(from, to); },
    [](const char* path, struct stat* info) { return ::stat(path, info); },
    [](int fd, struct stat* info) { return ::fstat(fd, info); },
    [](int fd, mode_t mode) { return ::fchmod(fd, mode); },
    [](int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); },
    [](int fd) { return ::fcntl(fd, F_GETFL); },
    [](int fd, int command, struct flock* region) { return ::fcntl(fd, command, region); },
    [](int fd) { return ::fsync(fd); },
    [](int fd, off_t size) { return ::ftruncate(fd, size); },
    [](const char* path) { return ::opendir(path); },
    [](DIR* listing) { return ::readdir(listing); },
    [](DIR* listing) { return ::closedir(listing); },
    [](int fd, int flags) { return ::fcntl(fd, F_SETFL, flags); },
};

// Constant-initialized, so that a test's table installed while static
// objects are built is not overwritten afterwards.
constinit SystemCalls in_use = kHost;

}  // namespace

const SystemCalls& system_calls() { return in_use; }

const SystemCalls& host_system_calls() { return kHost; }

// The table is copied, so the argument need not outlive the call; a reference obtained earlier
// from system_calls() sees the new entries.
void set_system_calls(const SystemCalls& calls) { in_use = calls; }

void restore_system_calls() { in_use = kHost; }

}  // namespace platform
