#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/dos_names.h"

namespace platform {

namespace {

// The system calls, in one place so that every call can be counted and made
// to fail on purpose.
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
    int (*lock)(int fd, int command, struct flock* region);
    int (*fsync)(int fd);
};

constexpr SystemCalls kSystem = {
    [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
    [](int fd, void* buffer, std::size_t count) { return ::read(fd, buffer, count); },
    [](int fd, const void* buffer, std::size_t count) { return ::write(fd, buffer, count); },
    [](int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); },
    [](int fd) { return ::close(fd); },
    [](const char* path) { return ::unlink(path); },
    [](const char* from, const char* to) { return ::rename(from, to); },
    [](const char* path, struct stat* info) { return ::stat(path, info); },
    [](int fd, struct stat* info) { return ::fstat(fd, info); },
    [](int fd, int command, struct flock* region) { return ::fcntl(fd, command, region); },
    [](int fd) { return ::fsync(fd); },
};

struct Fault {
    int first = 0;  // call numbers first..last fail; 0: no fault
    int last = 0;
    int error_number = 0;
};

struct FaultTable {
    int calls[kFileCallKinds] = {};
    Fault faults[kFileCallKinds] = {};
};

FaultTable fault_table;

// Testing aid for the built program: TAVLORIN_INJECT_FAULT="write:3:ENOSPC"
// makes the 3rd write(2) of the run fail with ENOSPC, as inject_fault does in
// unit tests. Read once, at the first file call; a value that does not parse
// is ignored. Only names from these short tables are accepted.
struct CallName {
    const char* name;
    FileCall kind;
};
constexpr CallName kCallNames[] = {
    {"open", FileCall::open},     {"read", FileCall::read},     {"write", FileCall::write},
    {"seek", FileCall::seek},     {"close", FileCall::close},   {"unlink", FileCall::unlink},
    {"rename", FileCall::rename}, {"stat", FileCall::stat},     {"lock", FileCall::lock},
    {"fsync", FileCall::fsync},
};
struct ErrorName {
    const char* name;
    int error_number;
};
constexpr ErrorName kErrorNames[] = {
    {"ENOSPC", ENOSPC}, {"EIO", EIO}, {"EDQUOT", EDQUOT}, {"EROFS", EROFS}, {"EACCES", EACCES},
};

void apply_fault_from_environment() {
    const char* value = std::getenv("TAVLORIN_INJECT_FAULT");
    if (value == nullptr) return;
    const std::string text(value);
    const std::size_t first = text.find(':');
    const std::size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos) return;
    const std::string call = text.substr(0, first);
    const std::string nth = text.substr(first + 1, second - first - 1);
    const std::string error = text.substr(second + 1);
    if (nth.empty() || nth.size() > 6 || nth.find_first_not_of("0123456789") != std::string::npos) return;
    for (const CallName& c : kCallNames)
        for (const ErrorName& e : kErrorNames)
            if (call == c.name && error == e.name) inject_fault(c.kind, std::stoi(nth), e.error_number);
}

// Counts the call and gives the errno it must fail with, or 0.
int next_call_fault(FileCall kind) {
    static const bool environment_read = (apply_fault_from_environment(), true);
    (void)environment_read;
    auto index = static_cast<std::size_t>(kind);
    int number = ++fault_table.calls[index];
    const Fault& fault = fault_table.faults[index];
    if (fault.first != 0 && number >= fault.first && number <= fault.last) return fault.error_number;
    return 0;
}

// Runs one system call of the kind, or fails it as injected; errno is set
// on failure either way.
template <typename Call>
auto guarded(FileCall kind, Call call) -> decltype(call()) {
    if (int injected = next_call_fault(kind)) {
        errno = injected;
        return static_cast<decltype(call())>(-1);
    }
    return call();
}

FileResult failure(uint16_t dos_error, int64_t value = -1) {
    FileResult result;
    result.value = value;
    result.dos_error = dos_error;
    return result;
}

FileResult success(int64_t value) {
    FileResult result;
    result.value = value;
    return result;
}

int open_host(const std::string& path, int flags, mode_t mode) {
    for (;;) {
        int fd = guarded(FileCall::open, [&] { return kSystem.open(path.c_str(), flags, mode); });
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

FileResult write_all_host(int fd, const void* buffer, std::size_t count) {
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = guarded(FileCall::write,
                            [&] { return kSystem.write(fd, bytes + done, count - done); });
        if (n < 0) {
            if (errno == EINTR) continue;
            return failure(dos_error_from_errno(errno), static_cast<int64_t>(done));
        }
        if (n == 0) return failure(kDosDiskFull, static_cast<int64_t>(done));
        done += static_cast<std::size_t>(n);
    }
    return success(static_cast<int64_t>(done));
}

FileResult fsync_host(int fd) {
    for (;;) {
        int rc = guarded(FileCall::fsync, [&] { return kSystem.fsync(fd); });
        if (rc == 0) return success(0);
        if (errno != EINTR) return failure(dos_error_from_errno(errno));
    }
}

void close_quietly(int fd) {
    guarded(FileCall::close, [&] { return kSystem.close(fd); });
}

// A region lock request; F_OFD_SETLK where the kernel has it, falling back
// to process locks on kernels that do not know the command.
int lock_request(int fd, struct flock& region, bool wait) {
#ifdef F_OFD_SETLK
    int command = wait ? F_OFD_SETLKW : F_OFD_SETLK;
    region.l_pid = 0;
    for (;;) {
        int rc = guarded(FileCall::lock, [&] { return kSystem.lock(fd, command, &region); });
        if (rc == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EINVAL) return rc;
        break;
    }
#endif
    int fallback = wait ? F_SETLKW : F_SETLK;
    for (;;) {
        int rc = guarded(FileCall::lock, [&] { return kSystem.lock(fd, fallback, &region); });
        if (rc == 0 || errno != EINTR) return rc;
    }
}

std::string directory_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A door killed inside a rewrite leaves its temporary file beside the list.
// Once the writer is gone nobody will finish it, so the next rewrite of the
// same file removes it.
void remove_stale_temporaries(const std::string& path) {
    std::size_t slash = path.rfind('/');
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp";
    const std::string dir = directory_of(path);
    DIR* listing = ::opendir(dir.c_str());
    if (!listing) return;
    while (const dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
        std::string_view digits = name.substr(prefix.size());
        if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        pid_t writer = static_cast<pid_t>(std::atol(std::string(digits).c_str()));
        if (writer <= 0 || writer == ::getpid()) continue;
        if (::kill(writer, 0) == 0 || errno != ESRCH) continue;  // still at work, or not ours to judge
        kSystem.unlink((dir + "/" + std::string(name)).c_str());
    }
    ::closedir(listing);
}

}  // namespace

FileResult file_open(std::string_view name, OpenMode mode, OpenFlags flags) {
    HostPath host = resolve_dos_name(name);
    if (host.dos_error != 0) return failure(host.dos_error);
    int access = mode == OpenMode::read ? O_RDONLY : mode == OpenMode::write ? O_WRONLY : O_RDWR;
    int os_flags = access | O_CLOEXEC | (flags.create ? O_CREAT : 0) | (flags.truncate ? O_TRUNC : 0);
    int fd = open_host(host.path, os_flags, 0666);
    if (fd < 0) return failure(dos_error_from_errno(errno));
    // A directory opens for reading on Linux; DOS refuses it.
    struct stat info {};
    if (kSystem.fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        kSystem.close(fd);
        return failure(kDosAccessDenied);
    }
    return success(fd);
}

FileResult file_read(int fd, void* buffer, std::size_t count) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = guarded(FileCall::read, [&] { return kSystem.read(fd, bytes + done, count - done); });
        if (n < 0) {
            if (errno == EINTR) continue;
            return failure(dos_error_from_errno(errno), static_cast<int64_t>(done));
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return success(static_cast<int64_t>(done));
}

FileResult file_write(int fd, const void* buffer, std::size_t count) {
    return write_all_host(fd, buffer, count);
}

FileResult file_seek(int fd, int64_t offset, int whence) {
    off_t position = guarded(FileCall::seek, [&] { return kSystem.lseek(fd, offset, whence); });
    if (position < 0) return failure(dos_error_from_errno(errno));
    return success(position);
}

FileResult file_close(int fd) {
    // Not retried on EINTR: Linux has released the descriptor either way.
    int rc = guarded(FileCall::close, [&] { return kSystem.close(fd); });
    if (rc != 0 && errno != EINTR) return failure(dos_error_from_errno(errno));
    return success(0);
}

FileResult file_unlink(std::string_view name) {
    HostPath host = resolve_dos_name(name);
    if (host.dos_error != 0) return failure(host.dos_error);
    int rc = guarded(FileCall::unlink, [&] { return kSystem.unlink(host.path.c_str()); });
    if (rc != 0) return failure(dos_error_from_errno(errno));
    return success(0);
}

FileResult file_rename(std::string_view from, std::string_view to) {
    HostPath source = resolve_dos_name(from);
    if (source.dos_error != 0) return failure(source.dos_error);
    HostPath target = resolve_dos_name(to);
    if (target.dos_error != 0) return failure(target.dos_error);
    int rc = guarded(FileCall::rename,
                     [&] { return kSystem.rename(source.path.c_str(), target.path.c_str()); });
    if (rc != 0) return failure(dos_error_from_errno(errno));
    return success(0);
}

bool file_exists(std::string_view name) {
    HostPath host = resolve_dos_name(name);
    if (host.dos_error != 0) return false;
    struct stat info {};
    return guarded(FileCall::stat, [&] { return kSystem.stat(host.path.c_str(), &info); }) == 0;
}

FileResult file_size(int fd) {
    struct stat info {};
    if (guarded(FileCall::stat, [&] { return kSystem.fstat(fd, &info); }) != 0)
        return failure(dos_error_from_errno(errno));
    return success(info.st_size);
}

FileResult file_fsync(int fd) { return fsync_host(fd); }

FileResult file_lock(int fd, int64_t offset, int64_t length) {
    if (length == 0) return success(0);
    int access = ::fcntl(fd, F_GETFL);
    if (access < 0) return failure(kDosBadHandle);
    struct flock region {};
    region.l_type = (access & O_ACCMODE) == O_RDONLY ? F_RDLCK : F_WRLCK;
    region.l_whence = SEEK_SET;
    region.l_start = offset;
    region.l_len = length;
    if (lock_request(fd, region, false) != 0) return failure(dos_lock_error_from_errno(errno));
    return success(0);
}

FileResult file_unlock(int fd, int64_t offset, int64_t length) {
    if (length == 0) return success(0);
    struct flock region {};
    region.l_type = F_UNLCK;
    region.l_whence = SEEK_SET;
    region.l_start = offset;
    region.l_len = length;
    if (lock_request(fd, region, false) != 0) return failure(dos_lock_error_from_errno(errno));
    return success(0);
}

WholeFile read_whole_file(std::string_view name) {
    WholeFile result;
    FileResult opened = file_open(name, OpenMode::read);
    if (opened.dos_error != 0) {
        result.dos_error = opened.dos_error;
        return result;
    }
    int fd = static_cast<int>(opened.value);
    // Read straight into the result, room for all of it made at once.
    constexpr std::size_t kChunk = 8192;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size > 0)
        result.bytes.reserve(static_cast<std::size_t>(info.st_size) + kChunk);
    for (;;) {
        const std::size_t have = result.bytes.size();
        result.bytes.resize(have + kChunk);
        FileResult got = file_read(fd, result.bytes.data() + have, kChunk);
        result.bytes.resize(have + (got.value > 0 ? static_cast<std::size_t>(got.value) : 0));
        if (got.dos_error != 0) {
            result.dos_error = got.dos_error;
            break;
        }
        if (got.value < static_cast<int64_t>(kChunk)) break;
    }
    file_close(fd);
    return result;
}

uint16_t rewrite_file_atomically(std::string_view name, std::string_view bytes) {
    HostPath host = resolve_dos_name(name);
    if (host.dos_error != 0) return host.dos_error;
    std::string temp = host.path + ".tmp" + std::to_string(::getpid());

    int fd = open_host(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return dos_error_from_errno(errno);
    struct stat old_info {};
    if (::stat(host.path.c_str(), &old_info) == 0) ::fchmod(fd, old_info.st_mode & 07777);

    uint16_t error = write_all_host(fd, bytes.data(), bytes.size()).dos_error;
    if (error == 0) error = fsync_host(fd).dos_error;
    int closed = guarded(FileCall::close, [&] { return kSystem.close(fd); });
    if (error == 0 && closed != 0 && errno != EINTR) error = dos_error_from_errno(errno);
    if (error == 0 &&
        guarded(FileCall::rename, [&] { return kSystem.rename(temp.c_str(), host.path.c_str()); }) != 0)
        error = dos_error_from_errno(errno);
    if (error != 0) {
        kSystem.unlink(temp.c_str());
        return error;
    }

    // The rename is durable only once the directory itself is on disk.
    int dir = open_host(directory_of(host.path), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dir >= 0) {
        FileResult synced = fsync_host(dir);
        close_quietly(dir);
        // Some file systems cannot sync a directory; the data is written anyway.
        if (synced.dos_error != 0 && synced.dos_error != kDosInvalidFunction) return synced.dos_error;
    }
    remove_stale_temporaries(host.path);
    return 0;
}

FileLock lock_file_exclusive(std::string_view name) {
    FileLock lock;
    HostPath host = resolve_dos_name(name);
    if (host.dos_error != 0) {
        lock.dos_error = host.dos_error;
        return lock;
    }
    int fd = open_host(host.path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        lock.dos_error = dos_error_from_errno(errno);
        return lock;
    }
    struct flock region {};
    region.l_type = F_WRLCK;
    region.l_whence = SEEK_SET;
    region.l_start = 0;
    region.l_len = 0;  // the whole file
    if (lock_request(fd, region, true) != 0) {
        lock.dos_error = dos_lock_error_from_errno(errno);
        close_quietly(fd);
        return lock;
    }
    lock.fd = fd;
    return lock;
}

void release_file_lock(FileLock& lock) {
    if (lock.fd >= 0) close_quietly(lock.fd);  // closing drops the lock
    lock.fd = -1;
}

void inject_fault(FileCall kind, int nth, int error_number, int repeat) {
    auto index = static_cast<std::size_t>(kind);
    Fault& fault = fault_table.faults[index];
    fault.first = fault_table.calls[index] + (nth < 1 ? 1 : nth);
    fault.last = repeat == kFaultForever ? INT_MAX : fault.first + (repeat < 1 ? 1 : repeat) - 1;
    fault.error_number = error_number;
}

void clear_faults() { fault_table = FaultTable{}; }

int file_call_count(FileCall kind) { return fault_table.calls[static_cast<std::size_t>(kind)]; }

}  // namespace platform
