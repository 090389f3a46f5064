/*
 * Wraps the C library's environment and directory calls in std::string, the two path queries
 * giving empty text on failure.
 */
#include "platform/environment.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace platform {

std::string env(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value == nullptr ? std::string() : std::string(value);
}

bool env_set(std::string_view name) { return std::getenv(std::string(name).c_str()) != nullptr; }

std::string program_path() {
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {};
        // readlink cuts a long path without reporting it, so a result that fills the buffer counts
        // as cut: 256 bytes read into 256 means another try with 512.
        if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

std::string current_dir() {
    std::vector<char> buffer(256);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
        // Only ERANGE says the buffer was too small; growing it would not cure another failure.
        if (errno != ERANGE) return {};
        buffer.resize(buffer.size() * 2);
    }
}

bool change_dir(const std::string& host_path) { return ::chdir(host_path.c_str()) == 0; }

}  // namespace platform
