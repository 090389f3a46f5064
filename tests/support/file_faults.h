// Fault injection for the file layer, built only into the tests and the
// test build of the door (tavlorin_faulty), never into the installed door.
//
// Linked in, it puts a table of its own in place of the system calls
// (platform/system_calls.h) before main runs: every call is counted by kind,
// and the Nth call of a kind can be made to fail with a chosen errno, to see
// how the layers above cope with a full disk or an I/O error.
//
// In a door built with it, TAVLORIN_INJECT_FAULT="write:3:ENOSPC" makes the
// 3rd write(2) of the run fail with ENOSPC, as inject_fault does in unit
// tests. A value that does not parse is ignored.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

enum class FileCall : uint8_t {
    open,         // open and create
    read,         // each read(2)
    write,        // each write(2)
    seek,
    close,
    unlink,
    rename,
    stat,         // stat and fstat: exists, file size, the name lookup
    lock,         // lock and unlock
    fsync,
    chmod,        // a rewrite keeping the old file's owner, group and permissions
    access_mode,  // fcntl(F_GETFL) before a region lock
    directory,    // opendir, readdir, closedir
    truncate,     // ftruncate: a list rewritten in place
};
constexpr std::size_t kFileCallKinds = 14;

constexpr int kFaultForever = -1;

// The nth call of the kind from now on (1 = the next one) and the repeat-1
// calls after it fail with error_number (kFaultForever: every call from the
// nth on). EINTR is retried by the wrapper like a real interruption.
void inject_fault(FileCall kind, int nth, int error_number, int repeat = 1);
void clear_faults();

// How many system calls of the kind were made since clear_faults.
int file_call_count(FileCall kind);

}  // namespace platform
