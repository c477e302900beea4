/*
 * Gives the fuzz targets two shared tools: a property check that prints the failed expression with
 * its file and line, then aborts so libFuzzer records the input as a crash, and an in-memory file
 * reachable by a path. The in-memory file lets loaders that open files by name read each fuzz
 * input without touching the disk. RecordingLog is brought into this namespace for the targets'
 * message logs.
 */
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/status_log.h"
#include "tests/support/recording_log.h"

namespace kestrova::fuzz {

// A property that failed: print it and abort, so libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                                      \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            std::fprintf(stderr, "property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                     \
        }                                                                                     \
    } while (0)

using kestrova::testing::RecordingLog;

// An in-memory file with a path that open() accepts, rewritten for every input.
class MemFile {
  public:
    // memfd_create gives an anonymous file, and its /proc/self/fd path opens it for as long as
    // this object keeps the descriptor.
    MemFile() : fd_(memfd_create("fuzz-input", 0)) {
        if (fd_ < 0)
            std::abort();
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemFile() { close(fd_); }
    const std::string& write(const uint8_t* data, size_t size) {
        // Truncating first keeps a shorter input from inheriting the previous input's tail; a
        // failed or short write aborts instead of letting a target read a partial input.
        if (ftruncate(fd_, 0) != 0 || pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size))
            std::abort();
        return path_;
    }
    const std::string& path() const { return path_; }

  private:
    int fd_;
    std::string path_;
};

}  // namespace kestrova::fuzz
