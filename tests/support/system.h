#pragma once

// What the tests do differently on each system: system_posix.cpp and system_win32.cpp.

#include <ctime>
#include <string>

namespace kestrova::testing {

// Sets a file's modification time (and its access time) to a second and a part of it, for tests
// of what the tool makes of it. Windows keeps 100 ns steps.
bool setModificationTime(const std::string& path, std::time_t time, long nanoseconds = 0);

// /proc/self/mem opens but every read at its start fails: a file that cannot be read. Windows
// has none (under Wine the build machine's shows through drive Z:, and reads it otherwise).
bool haveUnreadableProcFile();

}  // namespace kestrova::testing
