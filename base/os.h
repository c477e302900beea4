#pragma once

// What the rooms above need from the operating system where the systems differ: the firmware
// image's memory and the file calls that take a path or are not the same everywhere. One
// implementation per system, chosen by the build: os_posix.cpp and os_win32.cpp. Paths are UTF-8. A
// failure leaves its reason in errno, as the file messages show it. Descriptors are read, written
// and closed with ::read, ::write and ::close, which every system has.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace kestrova::os {

// `size` bytes of zeros that take memory only where they are written. Throws std::bad_alloc.
uint8_t* reserveZeroed(std::size_t size);
void releaseZeroed(uint8_t* memory, std::size_t size);

// Opens an existing file to read bytes from it (no text translation), not inherited by
// programs started later. -1 on failure; EISDIR for a folder.
int openForReading(const std::string& path);
// Makes a new file and opens it to write, as above; EEXIST when the name is taken.
int createNew(const std::string& path);
// Opens a file to add to its end, made when missing, not inherited. -1 on failure.
int openForAppending(const std::string& path);
// The absolute form of path that tells one file from another (links resolved where the system
// has them); path itself when it cannot be resolved.
std::string canonicalPath(const std::string& path);

struct FileStatus {
    bool directory = false;
    bool regular = false;  // an ordinary file, not a folder nor a device
    uint64_t device = 0;   // with `file`, tells one file from another
    uint64_t file = 0;
    int64_t size = 0;
    int64_t mtimeNs = 0;  // last change, nanoseconds since 1970
};
bool fileStatus(const std::string& path, FileStatus& status);
bool fileStatus(int fd, FileStatus& status);

// Everything written to fd is on the disk.
bool flushToDisk(int fd);
// Cuts the file open for writing on fd to its first `length` bytes.
bool truncateFile(int fd, int64_t length);
// Puts the file `from` in the place of `to` in one step: `to` names the old file or the new
// one, never neither. A replaced file's permissions go over to the new one.
bool replaceFile(const std::string& from, const std::string& to);
void removeFile(const std::string& path);

// The characters that end a folder's part of a path.
extern const char* const kPathSeparators;

unsigned long processId();

// Broken-down local time; false when the system cannot give one.
bool localTime(std::time_t time, std::tm& local);

}  // namespace kestrova::os
