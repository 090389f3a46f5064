/*
 * Puts a counting layer between the program's file calls and the host's. Each entry of the
 * replacement table goes through counted, which asks next_call_fault whether this call number lies
 * in the range set for its kind, then either fails without touching the host or passes the call
 * on. Counts and ranges share one table, which inject_fault writes and clear_faults empties. A
 * static initialiser installs the layer and sets the fault named in the environment, if any.
 */
#include "tests/support/file_faults.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "platform/system_calls.h"

namespace platform {

namespace {

struct Fault {
    int first = 0;  // call numbers first..last fail; 0: no fault
    int last = 0;
    // Must not be 0 for a fault to work, since counted takes 0 as permission to go on.
    int error_number = 0;
};

// Indexed by the value of FileCall: a kind added there needs kFileCallKinds raised too, or its
// index falls outside both arrays.
struct FaultTable {
    int calls[kFileCallKinds] = {};
    Fault faults[kFileCallKinds] = {};
};

FaultTable fault_table;

// Counts the call and gives the errno it must fail with, or 0.
int next_call_fault(FileCall kind) {
    auto index = static_cast<std::size_t>(kind);
    // Failed calls count as well, so the range is passed in the end: with first 3 and last 4,
    // calls 3 and 4 fail and call 5 reaches the host.
    int number = ++fault_table.calls[index];
    const Fault& fault = fault_table.faults[index];
    if (fault.first != 0 && number >= fault.first && number <= fault.last) return fault.error_number;
    return 0;
}

// Fails the call as injected (errno set, the failure value returned), else
// passes it on to the host.
template <FileCall kind, auto failed, typename Call>
auto counted(Call call) -> decltype(call()) {
    // On a fault the host is not called at all: a failed write stores nothing and a failed close
    // leaves the descriptor open.
    if (int injected = next_call_fault(kind)) {
        errno = injected;
        return failed;
    }
    return call();
}

const SystemCalls& host() { return host_system_calls(); }

// The entries are matched to the members of SystemCalls by position, so their order must follow
// it. Some share one count: fstat with stat, fchown with fchmod, set_status with access_mode, and
// the three directory calls.
constexpr SystemCalls kCounted = {
    [](const char* path, int flags, mode_t mode) {
        return counted<FileCall::open, -1>([&] { return host().open(path, flags, mode); });
    },
    [](int fd, void* buffer, std::size_t count) {
        return counted<FileCall::read, ssize_t{-1}>([&] { return host().read(fd, buffer, count); });
    },
    [](int fd, const void* buffer, std::size_t count) {
        return counted<FileCall::write, ssize_t{-1}>([&] { return host().write(fd, buffer, count); });
    },
    [](int fd, off_t offset, int whence) {
        return counted<FileCall::seek, off_t{-1}>([&] { return host().lseek(fd, offset, whence); });
    },
    [](int fd) { return counted<FileCall::close, -1>([&] { return host().close(fd); }); },
    [](const char* path) { return counted<FileCall::unlink, -1>([&] { return host().unlink(path); }); },
    [](const char* from, const char* to) {
        return counted<FileCall::rename, -1>([&] { return host().rename(from, to); });
    },
    [](const char* path, struct stat* info) {
        return counted<FileCall::stat, -1>([&] { return host().stat(path, info); });
    },
    [](int fd, struct stat* info) { return counted<FileCall::stat, -1>([&] { return host().fstat(fd, info); }); },
    [](int fd, mode_t mode) { return counted<FileCall::chmod, -1>([&] { return host().fchmod(fd, mode); }); },
    [](int fd, uid_t owner, gid_t group) {
        return counted<FileCall::chmod, -1>([&] { return host().fchown(fd, owner, group); });
    },
    [](int fd) { return counted<FileCall::access_mode, -1>([&] { return host().access_mode(fd); }); },
    [](int fd, int command, struct flock* region) {
        return counted<FileCall::lock, -1>([&] { return host().lock(fd, command, region); });
    },
    [](int fd) { return counted<FileCall::fsync, -1>([&] { return host().fsync(fd); }); },
    [](int fd, off_t size) { return counted<FileCall::truncate, -1>([&] { return host().ftruncate(fd, size); }); },
    [](const char* path) {
        return counted<FileCall::directory, static_cast<DIR*>(nullptr)>([&] { return host().opendir(path); });
    },
    [](DIR* listing) {
        // Null alone also means the end of a listing; the errno set by counted is what marks this
        // one as an error.
        return counted<FileCall::directory, static_cast<dirent*>(nullptr)>([&] { return host().readdir(listing); });
    },
    [](DIR* listing) { return counted<FileCall::directory, -1>([&] { return host().closedir(listing); }); },
    [](int fd, int flags) { return counted<FileCall::access_mode, -1>([&] { return host().set_status(fd, flags); }); },
};

// The names TAVLORIN_INJECT_FAULT accepts.
struct CallName {
    const char* name;
    FileCall kind;
};
// Kinds without a name here can be made to fail only through inject_fault.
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
    // With no first colon, npos is carried over, so the one test below covers both missing colons.
    // "write:3:ENOSPC" gives first 5 and second 7.
    const std::size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos) return;
    const std::string call = text.substr(0, first);
    const std::string nth = text.substr(first + 1, second - first - 1);
    const std::string error = text.substr(second + 1);
    // At most six digits keep std::stoi within range, and digits alone rule out a sign. "0" passes
    // and inject_fault raises it to 1.
    if (nth.empty() || nth.size() > 6 || nth.find_first_not_of("0123456789") != std::string::npos) return;
    for (const CallName& c : kCallNames)
        for (const ErrorName& e : kErrorNames)
            if (call == c.name && error == e.name) inject_fault(c.kind, std::stoi(nth), e.error_number);
}

// Before main: every file call of the program is counted from the first.
[[maybe_unused]] const bool installed = [] {
    set_system_calls(kCounted);
    apply_fault_from_environment();
    return true;
}();

}  // namespace

// Counts from the calls already made: after 5 writes, nth 2 with repeat 3 gives first 7 and last
// 9. Values below 1 are taken as 1, except kFaultForever. Each kind holds one fault, so a new one
// replaces the old.
void inject_fault(FileCall kind, int nth, int error_number, int repeat) {
    auto index = static_cast<std::size_t>(kind);
    Fault& fault = fault_table.faults[index];
    fault.first = fault_table.calls[index] + (nth < 1 ? 1 : nth);
    fault.last = repeat == kFaultForever ? INT_MAX : fault.first + (repeat < 1 ? 1 : repeat) - 1;
    fault.error_number = error_number;
}

// Clears the counts together with the faults, so a later nth starts again from call 1.
void clear_faults() { fault_table = FaultTable{}; }

int file_call_count(FileCall kind) { return fault_table.calls[static_cast<std::size_t>(kind)]; }

}  // namespace platform
