// Small helpers shared by the unit tests: scratch directories and whole files.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace test_support {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A fresh directory under /tmp, removed with everything in it at the end.
// With enter set, it is the current directory meanwhile.
struct ScratchDir {
    std::string path;
    std::string previous;

    explicit ScratchDir(bool enter = false) {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavlorin-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        path = pattern;
        if (enter) {
            previous = std::filesystem::current_path().string();
            std::filesystem::current_path(path);
        }
    }
    ~ScratchDir() {
        if (!previous.empty()) std::filesystem::current_path(previous);
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string file(const std::string& name) const { return path + "/" + name; }
};

// An owner and a group other than the test's own that a file can be given:
// any as root, otherwise this user with a second group of theirs; none when
// the test runs as a user of one group only.
struct Owner {
    uid_t user;
    gid_t group;
};

inline std::optional<Owner> another_owner() {
    if (geteuid() == 0) return Owner{65534, 4242};
    gid_t groups[64];
    const int count = getgroups(64, groups);
    for (int i = 0; i < count; ++i)
        if (groups[i] != getegid()) return Owner{geteuid(), groups[i]};
    return std::nullopt;
}

}  // namespace test_support
