#include "platform/dos_names.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/environment.h"
#include "platform/system_calls.h"

namespace platform {

namespace {

struct ErrnoMapping {
    int error_number;
    uint16_t dos_error;
};

// ENOENT is 2 here: a missing directory on the way is found while the name is
// resolved, before the system is asked.
constexpr ErrnoMapping kErrnoTable[] = {
    {ENOENT, kDosFileNotFound},
    {ENOTDIR, kDosPathNotFound},
    {ENAMETOOLONG, kDosPathNotFound},
    {ELOOP, kDosPathNotFound},
    {EACCES, kDosAccessDenied},
    {EPERM, kDosAccessDenied},
    {EROFS, kDosAccessDenied},
    {EISDIR, kDosAccessDenied},
    {EMFILE, kDosTooManyOpenFiles},
    {ENFILE, kDosTooManyOpenFiles},
    {EBADF, kDosBadHandle},
    {ENOMEM, kDosNotEnoughMemory},
    {EXDEV, kDosNotSameDevice},
    {EBUSY, kDosSharingViolation},
    {ETXTBSY, kDosSharingViolation},
    {EAGAIN, kDosLockViolation},
    {ENOLCK, kDosSharingBufferFull},
    {ENOSPC, kDosDiskFull},
    {EDQUOT, kDosDiskFull},
    {EFBIG, kDosDiskFull},
    {EEXIST, kDosFileExists},
    {EINVAL, kDosInvalidFunction},
    {EIO, kDosGeneralFailure},
};

constexpr ErrnoMapping kLockErrnoTable[] = {
    {EAGAIN, kDosLockViolation},
    {EACCES, kDosLockViolation},
    {ENOLCK, kDosInvalidFunction},
    {EINVAL, kDosInvalidFunction},
    {EOPNOTSUPP, kDosInvalidFunction},
};

unsigned char lower_ascii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower_ascii(static_cast<unsigned char>(a[i])) !=
            lower_ascii(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string join(const std::string& base, std::string_view component) {
    if (base.empty()) return std::string(component);
    if (base.back() == '/') return base + std::string(component);
    return base + "/" + std::string(component);
}

bool is_directory(const std::string& path) {
    struct stat info {};
    return system_calls().stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool exists(const std::string& path) {
    struct stat info {};
    return system_calls().stat(path.c_str(), &info) == 0;
}

// The entry of base that matches component ignoring case; the first in byte
// order when several do, so that the choice does not depend on the directory.
// Empty when there is none.
std::string find_ignoring_case(const std::string& base, std::string_view component,
                               bool want_directory) {
    DIR* dir = system_calls().opendir(base.empty() ? "." : base.c_str());
    if (dir == nullptr) return {};
    std::string best;
    while (const dirent* entry = system_calls().readdir(dir)) {
        std::string_view entry_name(entry->d_name);
        if (!same_ignoring_case(entry_name, component)) continue;
        if (want_directory && !is_directory(join(base, entry_name))) continue;
        if (best.empty() || entry_name < best) best = std::string(entry_name);
    }
    system_calls().closedir(dir);
    return best;
}

}  // namespace

HostPath resolve_dos_name(std::string_view dos_name) {
    HostPath result;
    std::string name(dos_name.substr(0, dos_name.find('\0')));
    // A Linux path that names an existing file as the system reads it is that
    // file: a ".." after a link climbs from where the link leads, as every
    // other program takes it (a BBS may pass /bbs/ctrl/../node1/DOOR32.SYS).
    if (!name.empty() && name[0] == '/' && name.find('\\') == std::string::npos && exists(name)) {
        result.path = name;
        return result;
    }
    for (char& c : name) {
        if (c == '\\') c = '/';
    }

    std::string base;  // empty: the current directory
    std::size_t start = 0;
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
        char letter = static_cast<char>(name[0] & ~0x20);
        std::string root = env(std::string("DRIVE_") + letter);
        if (root.empty() || !is_directory(root)) {
            result.dos_error = kDosPathNotFound;
            return result;
        }
        base = root;
        start = 2;
    } else if (!name.empty() && name[0] == '/') {
        base = "/";
    }

    std::vector<std::string_view> components;
    std::string_view rest(name);
    rest.remove_prefix(start);
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        if (!part.empty()) components.push_back(part);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }

    // As on DOS, ".." climbs one directory and stops at the drive's root
    // (for a drive letter, the directory DRIVE_X maps; else the host's "/").
    // Only a relative name without a drive starts above what it names, and
    // its leading ".." is left to the host.
    const bool rooted = start == 2 || base == "/";
    std::vector<std::size_t> parents;  // base's length before each component
    for (std::size_t i = 0; i < components.size(); ++i) {
        bool last = i + 1 == components.size();
        if (components[i] == ".") continue;
        if (components[i] == "..") {
            if (!parents.empty()) {
                base.resize(parents.back());
                parents.pop_back();
                continue;
            }
            if (rooted) continue;
            base = join(base, "..");
            continue;
        }
        parents.push_back(base.size());
        std::string exact = join(base, components[i]);
        if (last) {
            if (exists(exact)) {
                base = exact;
            } else {
                std::string found = find_ignoring_case(base, components[i], false);
                base = found.empty() ? exact : join(base, found);
            }
        } else if (is_directory(exact)) {
            base = exact;
        } else {
            std::string found = find_ignoring_case(base, components[i], true);
            if (found.empty()) {
                result.dos_error = kDosPathNotFound;
                return result;
            }
            base = join(base, found);
        }
    }
    result.path = base.empty() ? std::string(".") : base;
    return result;
}

uint16_t dos_error_from_errno(int error_number) {
    for (const ErrnoMapping& row : kErrnoTable) {
        if (row.error_number == error_number) return row.dos_error;
    }
    return kDosGeneralFailure;
}

uint16_t dos_lock_error_from_errno(int error_number) {
    for (const ErrnoMapping& row : kLockErrnoTable) {
        if (row.error_number == error_number) return row.dos_error;
    }
    return dos_error_from_errno(error_number);
}

}  // namespace platform
