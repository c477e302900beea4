/*
 * POSIX versions of the per-system test helpers.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/system.h"

namespace kestrova::testing {

bool setModificationTime(const std::string& path, std::time_t time, long nanoseconds) {
    // Access time first, then modification time, both the same; relative paths resolve from the
    // working directory.
    const timespec times[2] = {{time, nanoseconds}, {time, nanoseconds}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool haveUnreadableProcFile() {
    return ::access("/proc/self/mem", R_OK) == 0;
}

}  // namespace kestrova::testing
