#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include "platform/dos_names.h"
#include "platform/system_calls.h"

namespace platform {

namespace {

// The table of system calls every call below goes through.
const SystemCalls& sys() { return system_calls(); }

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
        int fd = sys().open(path.c_str(), flags, mode);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

FileResult write_all_host(int fd, const void* buffer, std::size_t count) {
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = sys().write(fd, bytes + done, count - done);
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
        int rc = sys().fsync(fd);
        if (rc == 0) return success(0);
        if (errno != EINTR) return failure(dos_error_from_errno(errno));
    }
}

void close_quietly(int fd) {
    sys().close(fd);
}

// A region lock request that never waits; F_OFD_SETLK where the kernel has
// it, falling back to process locks on kernels that do not know the command.
int lock_request(int fd, struct flock& region) {
#ifdef F_OFD_SETLK
    int command = F_OFD_SETLK;
    region.l_pid = 0;
    for (;;) {
        int rc = sys().lock(fd, command, &region);
        if (rc == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EINVAL) return rc;
        break;
    }
#endif
    int fallback = F_SETLK;
    for (;;) {
        int rc = sys().lock(fd, fallback, &region);
        if (rc == 0 || errno != EINTR) return rc;
    }
}

// A file this process made takes the owner and group of another where this
// process may give them: both as root, otherwise the group alone when the
// process is in it; a refusal leaves the file as made.
void give_owner_of(int fd, const struct stat& like) {
    if (sys().fchown(fd, like.st_uid, like.st_gid) != 0)
        (void)sys().fchown(fd, static_cast<uid_t>(-1), like.st_gid);
}

std::string directory_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The host's name as it goes into a temporary's name: characters that could
// not stand in a file name become '_'.
std::string host_tag() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    std::string tag(name);
    for (char& c : tag) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '.';
        if (!plain) c = '_';
    }
    return tag;
}

constexpr std::size_t kRandomLength = 12;

// Letters nobody can tell ahead, so that no link can wait at the name.
std::string random_letters() {
    static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::random_device source;
    std::string out;
    while (out.size() < kRandomLength) {
        unsigned int bits = source();
        for (int k = 0; k < 4 && out.size() < kRandomLength; ++k, bits >>= 8)
            out.push_back(kAlphabet[(bits & 0xFF) % (sizeof kAlphabet - 1)]);
    }
    return out;
}

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A door killed inside a rewrite leaves its temporary file beside the list.
// Once the writer is gone nobody will finish it, so the next rewrite of the
// same file removes it, before it writes its own: on a disk that is nearly
// full the dead writer's copy may hold the very room the new one needs, and
// a rewrite that failed for want of it would never get to the removal.
void remove_stale_temporaries(const std::string& path) {
    std::size_t slash = path.rfind('/');
    const std::string list = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string dir = directory_of(path);
    DIR* listing = sys().opendir(dir.c_str());
    if (!listing) return;
    while (const dirent* entry = sys().readdir(listing)) {
        if (stale_temporary(list, entry->d_name))
            sys().unlink((dir + "/" + std::string(entry->d_name)).c_str());
    }
    sys().closedir(listing);
}

}  // namespace

FileResult file_open(std::string_view name, OpenMode mode, OpenFlags flags) {
    HostPath host = resolve_dos_name(name);
    if (host.dos_error != 0) return failure(host.dos_error);
    int access = mode == OpenMode::read ? O_RDONLY : mode == OpenMode::write ? O_WRONLY : O_RDWR;
    // Not blocking: the open of a FIFO would wait for a writer for ever.
    int os_flags = access | O_CLOEXEC | O_NONBLOCK | (flags.create ? O_CREAT : 0) |
                   (flags.truncate ? O_TRUNC : 0);
    int fd = -1;
    if (flags.create && flags.owned_like_directory) {
        fd = open_host(host.path, os_flags | O_EXCL, 0666);
        if (fd >= 0) {
            struct stat directory {};
            if (sys().stat(directory_of(host.path).c_str(), &directory) == 0) give_owner_of(fd, directory);
        } else if (errno == EEXIST) {
            // Made by another node just now, or a link: opened as without the rule.
            fd = open_host(host.path, os_flags, 0666);
        }
    } else {
        fd = open_host(host.path, os_flags, 0666);
    }
    if (fd < 0) return failure(dos_error_from_errno(errno));
    // A directory opens for reading on Linux; DOS refuses it. A FIFO or a
    // socket is no file a node can share, and reading it could wait for ever.
    struct stat info {};
    if (sys().fstat(fd, &info) == 0 &&
        (S_ISDIR(info.st_mode) || S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) ||
         (flags.regular_only && !S_ISREG(info.st_mode)))) {
        sys().close(fd);
        return failure(kDosAccessDenied);
    }
    int status = sys().access_mode(fd);
    if (status != -1) sys().set_status(fd, status & ~O_NONBLOCK);
    return success(fd);
}

FileResult file_read(int fd, void* buffer, std::size_t count) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = sys().read(fd, bytes + done, count - done);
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
    off_t position = sys().lseek(fd, offset, whence);
    if (position < 0) return failure(dos_error_from_errno(errno));
    return success(position);
}

FileResult file_close(int fd) {
    // Not retried on EINTR: Linux has released the descriptor either way.
    int rc = sys().close(fd);
    if (rc != 0 && errno != EINTR) return failure(dos_error_from_errno(errno));
    return success(0);
}

FileResult file_unlink(std::string_view name) {
    HostPath host = resolve_dos_name(name);
    if (host.dos_error != 0) return failure(host.dos_error);
    int rc = sys().unlink(host.path.c_str());
    if (rc != 0) return failure(dos_error_from_errno(errno));
    return success(0);
}

bool read_only(std::string_view name) {
    HostPath host = resolve_dos_name(name);
    struct stat info {};
    return host.dos_error == 0 && sys().stat(host.path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           (info.st_mode & 0222) == 0;
}

FileResult file_rename(std::string_view from, std::string_view to) {
    HostPath source = resolve_dos_name(from);
    if (source.dos_error != 0) return failure(source.dos_error);
    HostPath target = resolve_dos_name(to);
    if (target.dos_error != 0) return failure(target.dos_error);
    int rc = sys().rename(source.path.c_str(), target.path.c_str());
    if (rc != 0) return failure(dos_error_from_errno(errno));
    return success(0);
}

bool file_exists(std::string_view name) {
    HostPath host = resolve_dos_name(name);
    if (host.dos_error != 0) return false;
    struct stat info {};
    return sys().stat(host.path.c_str(), &info) == 0;
}

FileResult file_size(int fd) {
    struct stat info {};
    if (sys().fstat(fd, &info) != 0)
        return failure(dos_error_from_errno(errno));
    return success(info.st_size);
}

FileResult file_fsync(int fd) { return fsync_host(fd); }

FileResult file_append_at_end(int fd) {
    int status = sys().access_mode(fd);
    if (status == -1 || sys().set_status(fd, status | O_APPEND) != 0) return failure(dos_error_from_errno(errno));
    return success(0);
}

FileResult file_lock(int fd, int64_t offset, int64_t length) {
    if (length == 0) return success(0);
    int access = sys().access_mode(fd);
    if (access < 0) return failure(kDosBadHandle);
    struct flock region {};
    region.l_type = (access & O_ACCMODE) == O_RDONLY ? F_RDLCK : F_WRLCK;
    region.l_whence = SEEK_SET;
    region.l_start = offset;
    region.l_len = length;
    if (lock_request(fd, region) != 0) return failure(dos_lock_error_from_errno(errno));
    return success(0);
}

FileResult file_unlock(int fd, int64_t offset, int64_t length) {
    if (length == 0) return success(0);
    struct flock region {};
    region.l_type = F_UNLCK;
    region.l_whence = SEEK_SET;
    region.l_start = offset;
    region.l_len = length;
    if (lock_request(fd, region) != 0) return failure(dos_lock_error_from_errno(errno));
    return success(0);
}

WholeFile read_whole_file(std::string_view name) {
    WholeFile result;
    FileResult opened = file_open(name, OpenMode::read, {.regular_only = true});
    if (opened.dos_error != 0) {
        result.dos_error = opened.dos_error;
        return result;
    }
    int fd = static_cast<int>(opened.value);
    // Read straight into the result, room for all of it made at once.
    constexpr std::size_t kChunk = 8192;
    struct stat info {};
    if (sys().fstat(fd, &info) == 0 && info.st_size > 0)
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

std::string temporary_name_for(std::string_view path) {
    return std::string(path) + ".tmp." + std::to_string(::getpid()) + "." + random_letters() + "." +
           host_tag();
}

bool stale_temporary(std::string_view list, std::string_view entry) {
    const std::string prefix = std::string(list) + ".tmp.";
    if (entry.size() <= prefix.size() || entry.substr(0, prefix.size()) != prefix) return false;
    std::string_view rest = entry.substr(prefix.size());
    std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos || dot > 9 || !all_digits(rest.substr(0, dot))) return false;
    const pid_t writer = static_cast<pid_t>(std::atol(std::string(rest.substr(0, dot)).c_str()));
    rest.remove_prefix(dot + 1);
    if (rest.size() <= kRandomLength || rest[kRandomLength] != '.') return false;
    // Another machine's process numbers say nothing about this one's.
    if (rest.substr(kRandomLength + 1) != host_tag()) return false;
    if (writer <= 0 || writer == ::getpid()) return false;
    return ::kill(writer, 0) != 0 && errno == ESRCH;  // else still at work, or not ours to judge
}

// A list that is a mount of its own (a container's volume of one file) cannot
// be renamed over, and one in a directory the door may not write in gets no
// temporary beside it: such a list is rewritten in place, as on DOS, under
// the lock its writers hold. Only a file already there is written so.
//
// A list that grows gets its room past the old end first, where nothing of
// the old list stands: a disk without that room then leaves the list as it
// was, instead of written over and cut where the room ran out.
uint16_t rewrite_in_place(const std::string& path, std::string_view bytes) {
    const int fd = open_host(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return dos_error_from_errno(errno);
    uint16_t error = 0;
    struct stat info {};
    std::size_t over_old = bytes.size();  // what goes over the old list
    if (sys().fstat(fd, &info) != 0) {
        error = dos_error_from_errno(errno);
    } else if (static_cast<std::size_t>(info.st_size) < bytes.size()) {
        over_old = static_cast<std::size_t>(info.st_size);
        if (sys().lseek(fd, info.st_size, SEEK_SET) < 0) error = dos_error_from_errno(errno);
        if (error == 0) error = write_all_host(fd, bytes.data() + over_old, bytes.size() - over_old).dos_error;
        if (error != 0) {
            (void)sys().ftruncate(fd, info.st_size);
            sys().close(fd);
            return error;
        }
        if (sys().lseek(fd, 0, SEEK_SET) < 0) error = dos_error_from_errno(errno);
    }
    if (error == 0) error = write_all_host(fd, bytes.data(), over_old).dos_error;
    if (error == 0 && sys().ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) error = dos_error_from_errno(errno);
    if (error == 0) error = fsync_host(fd).dos_error;
    const int closed = sys().close(fd);
    if (error == 0 && closed != 0 && errno != EINTR) error = dos_error_from_errno(errno);
    return error;
}

uint16_t rewrite_file_atomically(std::string_view name, std::string_view bytes) {
    HostPath host = resolve_dos_name(name);
    if (host.dos_error != 0) return host.dos_error;
    remove_stale_temporaries(host.path);

    // A fresh name that must not exist yet: whatever stands at it (a link
    // planted there included) is never written through.
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temp = temporary_name_for(host.path);
        fd = open_host(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        const int refused = errno;
        struct stat there {};
        if ((refused == EACCES || refused == EPERM) && sys().stat(host.path.c_str(), &there) == 0)
            return rewrite_in_place(host.path, bytes);
        return dos_error_from_errno(refused);
    }
    // The new file takes the old one's owner and group where this process
    // may give them (its own group, for a list shared through it, or any as
    // root), and its permissions: readers that reach the list through them
    // keep it after the rename.
    struct stat old_info {};
    if (sys().stat(host.path.c_str(), &old_info) == 0) {
        give_owner_of(fd, old_info);
        sys().fchmod(fd, old_info.st_mode & 07777);
    }

    uint16_t error = write_all_host(fd, bytes.data(), bytes.size()).dos_error;
    if (error == 0) error = fsync_host(fd).dos_error;
    int closed = sys().close(fd);
    if (error == 0 && closed != 0 && errno != EINTR) error = dos_error_from_errno(errno);
    bool in_place = false;
    if (error == 0 && sys().rename(temp.c_str(), host.path.c_str()) != 0) {
        in_place = errno == EBUSY || errno == EXDEV;
        error = dos_error_from_errno(errno);
    }
    if (error != 0) {
        sys().unlink(temp.c_str());
        return in_place ? rewrite_in_place(host.path, bytes) : error;
    }

    // The rename is durable only once the directory itself is on disk.
    int dir = open_host(directory_of(host.path), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dir >= 0) {
        FileResult synced = fsync_host(dir);
        close_quietly(dir);
        // Some file systems cannot sync a directory; the data is written anyway.
        if (synced.dos_error != 0 && synced.dos_error != kDosInvalidFunction) return synced.dos_error;
    }
    return 0;
}

FileLock lock_file_exclusive(std::string_view name, std::string_view owner_of) {
    FileLock lock;
    HostPath host = resolve_dos_name(name);
    if (host.dos_error != 0) {
        lock.dos_error = host.dos_error;
        return lock;
    }
    // A link at the lock's name is refused, so that no file elsewhere is
    // created or held through it.
    // Not blocking either: a FIFO planted there is refused below.
    constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = open_host(host.path, kFlags, 0);
    if (fd < 0 && errno == ENOENT) {
        fd = open_host(host.path, kFlags | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            // The lock belongs to the board, not to whoever made it first: a
            // sysop's run as root must not leave a lock the nodes may not open.
            struct stat guarded {};
            if (!owner_of.empty()) {
                HostPath list = resolve_dos_name(owner_of);
                if (list.dos_error == 0 && sys().stat(list.path.c_str(), &guarded) == 0)
                    give_owner_of(fd, guarded);
            }
        } else if (errno == EEXIST) {
            fd = open_host(host.path, kFlags, 0);  // another node made it just now
        }
    }
    if (fd < 0) {
        lock.dos_error = dos_error_from_errno(errno);
        return lock;
    }
    struct stat info {};
    if (sys().fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        lock.dos_error = kDosAccessDenied;
        close_quietly(fd);
        return lock;
    }
    struct flock region {};
    region.l_type = F_WRLCK;
    region.l_whence = SEEK_SET;
    region.l_start = 0;
    region.l_len = 0;  // the whole file
    if (lock_request(fd, region) != 0) {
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

}  // namespace platform
