// DOS file names on a Linux file system, and errno as DOS error numbers.
//
// BBS files are named the DOS way (C:\PCB\MAIN\USERS, upper-cased by
// make_path). This module turns such a name into a host path: '\' becomes
// '/', a drive letter X: maps to the directory in the environment variable
// DRIVE_X, and every component that does not exist under its exact name is
// looked up without regard to case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// DOS error numbers used across the file services.
constexpr uint16_t kDosInvalidFunction = 1;   // also: locking not supported
constexpr uint16_t kDosFileNotFound = 2;
constexpr uint16_t kDosPathNotFound = 3;
constexpr uint16_t kDosTooManyOpenFiles = 4;
constexpr uint16_t kDosAccessDenied = 5;
constexpr uint16_t kDosBadHandle = 6;
constexpr uint16_t kDosNotEnoughMemory = 8;
constexpr uint16_t kDosNotSameDevice = 17;
constexpr uint16_t kDosGeneralFailure = 31;   // EIO and anything unlisted
constexpr uint16_t kDosSharingViolation = 32;
constexpr uint16_t kDosLockViolation = 33;
constexpr uint16_t kDosSharingBufferFull = 36; // ENOLCK outside a lock request
constexpr uint16_t kDosDiskFull = 39;         // ENOSPC, EDQUOT, EFBIG
constexpr uint16_t kDosFileExists = 80;

struct HostPath {
    std::string path;        // the host path to hand to the system
    uint16_t dos_error = 0;  // 0, or why the name cannot be resolved (3)
};

// The host path of a DOS name. The name ends at its first zero character.
// Directories on the way are matched case-insensitively when the exact name
// does not exist; a missing one (or a drive without DRIVE_X) gives error 3.
// The last component is the existing file that matches it (exactly, else
// ignoring case), or the name as given when there is none, so that a new
// file is created under the name the caller wrote.
HostPath resolve_dos_name(std::string_view dos_name);

// errno of a failed file call as a DOS error number.
uint16_t dos_error_from_errno(int error_number);

// errno of a failed region lock: a conflicting lock is 33, a file system
// without locks is 1 (as DOS without SHARE); the rest as above.
uint16_t dos_lock_error_from_errno(int error_number);

}  // namespace platform
