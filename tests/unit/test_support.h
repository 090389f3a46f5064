// Small helpers shared by the unit tests: scratch directories and whole files.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

}  // namespace test_support
