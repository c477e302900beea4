#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status_log.h"
#include "firmware/firmware_store.h"

namespace kestrova {

// The silent line failure: the decoder has already put its message into the log.
struct LineFailure {};

// Decodes one line (no line end) into store.image()/store.hex(); on failure appends the German
// message to log and throws LineFailure. A failing line changes neither image nor load state.
void dointel(std::string_view line, FirmwareStore& store, StatusLog& log);

enum class LoadResult { Loaded, LineFailed, IoFailed };

// Loads a HEX file into the image: fills the first 16 MiB with 0xFF, decodes the file line by
// line, stops at the first failing line. showHex lists the loaded image in the log (at most
// 1024 rows). IoFailed when the file cannot be opened or read; the reason is on the status line
// and in the log.
LoadResult LoadHex(const std::string& path, int32_t limit, FirmwareStore& store, StatusLog& log,
                   bool showHex);

// Why "reload" must not reset the device after a load that ended with result (empty when it
// may): only a load that decoded every line and saw the end record leaves a whole firmware for
// the device to be written with once it greets again. A file without end record is typically
// still being written by the compiler. German, for the log.
std::string reloadResetRefusal(LoadResult result, const HexLoadState& hex);

// Last-write time of path in local time as a packed DOS date stamp; -1 when path is missing or
// names a folder.
int32_t fileDateStamp(const std::string& path);

// What tells two versions of a file apart more finely than its date stamp, which counts in
// 2-second steps: the file's identity, size and last-write time in nanoseconds. A missing file
// or a folder has the default value.
struct FileVersion {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = -1;
    int64_t mtimeNs = 0;
    bool operator==(const FileVersion& o) const {
        return device == o.device && inode == o.inode && size == o.size && mtimeNs == o.mtimeNs;
    }
    bool operator!=(const FileVersion& o) const { return !(*this == o); }
};
FileVersion fileVersion(const std::string& path);

// Upper-case hexadecimal, zero-padded to at least minDigits.
std::string hexUpper(uint32_t value, int minDigits);

}  // namespace kestrova
