// The system calls of os.h on Linux and other POSIX systems.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "base/os.h"

namespace kestrova::os {
namespace {

// Device plus inode identify a file. mtimeNs joins seconds and nanoseconds; for example, tv_sec 2
// and tv_nsec 500 give 2000000500.
void fill(const struct stat& st, FileStatus& status) {
    status.directory = S_ISDIR(st.st_mode);
    status.regular = S_ISREG(st.st_mode);
    status.device = static_cast<uint64_t>(st.st_dev);
    status.file = static_cast<uint64_t>(st.st_ino);
    status.size = static_cast<int64_t>(st.st_size);
    status.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

// The mapping is private and anonymous, so its pages read as zero. A size of zero makes mmap fail
// and therefore throws.
uint8_t* reserveZeroed(std::size_t size) {
    // MAP_NORESERVE: the kernel hands out zero pages on first touch only.
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    return static_cast<uint8_t*>(p);
}

// size must equal the one passed to reserveZeroed, since munmap releases by address range.
void releaseZeroed(uint8_t* memory, std::size_t size) {
    munmap(memory, size);
}

int openForReading(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

int createNew(const std::string& path) {
    // O_EXCL makes the call fail with EEXIST when the name already exists; the mode 0666 is
    // narrowed by the umask.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

int openForAppending(const std::string& path) {
    // The mode 0644 applies only when the file is made here, narrowed further by the umask.
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

std::string canonicalPath(const std::string& path) {
    // With a null buffer, realpath allocates the result with malloc, hence std::free. Any failure,
    // a missing file included, returns path unchanged.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return path;
    std::string out = resolved;
    std::free(resolved);
    return out;
}

bool fileStatus(const std::string& path, FileStatus& status) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    fill(st, status);
    return true;
}

bool fileStatus(int fd, FileStatus& status) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    fill(st, status);
    return true;
}

bool flushToDisk(int fd) {
    return ::fsync(fd) == 0;
}

bool truncateFile(int fd, int64_t length) {
    int result;
    do {
        // The call is retried only while a signal interrupts it; any other error returns false
        // with errno set.
        result = ::ftruncate(fd, static_cast<off_t>(length));
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

bool replaceFile(const std::string& from, const std::string& to) {
    // Only when to exists as a regular file does from take its permission bits; the mask 07777
    // drops the file type and keeps the set-id and sticky bits. A failing chmod is ignored, and
    // the rename still happens.
    struct stat old {};
    if (::stat(to.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        ::chmod(from.c_str(), old.st_mode & 07777);
    return ::rename(from.c_str(), to.c_str()) == 0;
}

void removeFile(const std::string& path) {
    ::unlink(path.c_str());
}

const char* const kPathSeparators = "/";

unsigned long processId() {
    return static_cast<unsigned long>(::getpid());
}

bool localTime(std::time_t time, std::tm& local) {
    // localtime_r fills the caller's tm, so threads do not share one static result.
    return ::localtime_r(&time, &local) != nullptr;
}

}  // namespace kestrova::os
