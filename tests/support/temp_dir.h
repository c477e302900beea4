#pragma once

// A fresh folder in the system's folder for temporary files (TMPDIR), removed with everything in
// it at the end.

#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace kestrova::testing {

class TempDir {
  public:
    TempDir() {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path base = fs::temp_directory_path(ec);
        std::random_device random;
        for (int attempt = 0; attempt < 100 && path_.empty() && !ec; ++attempt) {
            const fs::path candidate = base / ("kestrova-" + std::to_string(random()));
            if (fs::create_directory(candidate, ec)) {
                fs::permissions(candidate, fs::perms::owner_all, ec);
                path_ = candidate.string();
            }
        }
    }
    ~TempDir() {
        if (path_.empty())
            return;
        ::chmod(path_.c_str(), 0700);  // a test may have taken the rights away
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::string operator/(const std::string& name) const { return file(name); }

    // The names in the folder itself (UTF-8), in no particular order.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(path_, ec))
            names.push_back(e.path().filename().u8string());
        return names;
    }

  private:
    std::string path_;
};

}  // namespace kestrova::testing
