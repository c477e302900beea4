#include <windows.h>

#include "tests/support/system.h"

namespace kestrova::testing {

// FILE_FLAG_BACKUP_SEMANTICS lets a folder open as well as a file.
bool setModificationTime(const std::string& path, std::time_t time, long nanoseconds) {
    const HANDLE file = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    // FILETIME counts 100 ns from 1601.
    const uint64_t ticks = (static_cast<uint64_t>(time) + 11644473600ULL) * 10000000ULL +
                           static_cast<uint64_t>(nanoseconds) / 100;
    const FILETIME t{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    // Creation time stays as it was; the last access and last write times get t.
    const bool ok = SetFileTime(file, nullptr, &t, &t) != 0;
    CloseHandle(file);
    return ok;
}

bool haveUnreadableProcFile() {
    return false;
}

}  // namespace kestrova::testing
