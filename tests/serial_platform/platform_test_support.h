#pragma once

// Files and clocks for the platform tests; folders and pseudo-terminals come from the shared
// test support.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/pty.h"
#include "tests/support/temp_dir.h"

namespace kestrova::serial::test {

using kestrova::testing::Pty;
using kestrova::testing::TempDir;

inline void writeFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE* f = std::fopen(path.c_str(), "w");
    if (f) {
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
}

inline double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace kestrova::serial::test
