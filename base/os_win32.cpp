// The system calls of os.h on Windows. Paths arrive as UTF-8 and go to the wide-character
// calls, so names outside the ANSI code page work too.

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <new>

#include "base/os.h"

namespace kestrova::os {
namespace {

std::wstring widen(const std::string& path) {
    // UTF-8 as the programs pass it; text that is no UTF-8 is taken in the ANSI code page.
    for (const UINT codePage : {static_cast<UINT>(CP_UTF8), static_cast<UINT>(CP_ACP)}) {
        const DWORD flags = codePage == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
        const int n = MultiByteToWideChar(codePage, flags, path.data(),
                                          static_cast<int>(path.size()), nullptr, 0);
        if (n <= 0 && !path.empty())
            continue;
        std::wstring wide(static_cast<std::size_t>(n), L'\0');
        MultiByteToWideChar(codePage, flags, path.data(), static_cast<int>(path.size()),
                            wide.data(), n);
        return wide;
    }
    return {};
}

std::string narrow(const std::wstring& wide) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                            nullptr, nullptr);
    return text;
}

// The errno value for a Windows error code, for the file messages.
int errnoFor(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
        case ERROR_PRIVILEGE_NOT_HELD:
            return EACCES;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_UNABLE_TO_REMOVE_REPLACED:
        case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
            return ETXTBSY;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_INVALID_NAME:
        case ERROR_DIRECTORY:
            return ENOENT;
        case ERROR_NOT_READY:
        case ERROR_DEV_NOT_EXIST:
            return ENODEV;
        default:
            return EIO;
    }
}

bool fail(DWORD error) {
    errno = errnoFor(error);
    return false;
}

bool fill(HANDLE handle, FileStatus& status) {
    // A pipe or a device has no file information: neither a folder nor an ordinary file.
    status = FileStatus();
    if (GetFileType(handle) != FILE_TYPE_DISK)
        return true;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info))
        return fail(GetLastError());
    status.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    status.regular = !status.directory;
    status.device = info.dwVolumeSerialNumber;
    status.file = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    status.size = static_cast<int64_t>((uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
    // FILETIME counts 100 ns from 1601.
    const uint64_t ticks =
        (uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) | info.ftLastWriteTime.dwLowDateTime;
    constexpr int64_t kTicksFrom1601To1970 = 116444736000000000;
    status.mtimeNs = (static_cast<int64_t>(ticks) - kTicksFrom1601To1970) * 100;
    return true;
}

bool isDirectory(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

uint8_t* reserveZeroed(std::size_t size) {
    // Committed pages are zero pages the system hands out on first touch: memory is taken only
    // where the image is written; the commit charge covers the whole.
    void* p = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (p == nullptr)
        throw std::bad_alloc();
    return static_cast<uint8_t*>(p);
}

void releaseZeroed(uint8_t* memory, std::size_t) {
    VirtualFree(memory, 0, MEM_RELEASE);
}

int openForReading(const std::string& path) {
    const std::wstring wide = widen(path);
    const int fd = ::_wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    // Windows refuses to open a folder as a file with "access denied".
    if (fd < 0 && errno == EACCES && isDirectory(wide))
        errno = EISDIR;
    return fd;
}

int createNew(const std::string& path) {
    const std::wstring wide = widen(path);
    const int fd = ::_wopen(wide.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                            _S_IREAD | _S_IWRITE);
    if (fd < 0 && errno == EACCES && isDirectory(wide))
        errno = EEXIST;
    return fd;
}

int openForAppending(const std::string& path) {
    return ::_wopen(widen(path).c_str(),
                    _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
}

// The full path name as the system forms it: "COM5" becomes "\\.\COM5", "a\..\b" the
// absolute "C:\...\b". Links are left as they are.
std::string canonicalPath(const std::string& path) {
    const std::wstring wide = widen(path);
    const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (n == 0)
        return path;
    std::wstring full(n, L'\0');
    const DWORD written = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
    if (written == 0 || written >= n)
        return path;
    full.resize(written);
    return narrow(full);
}

bool fileStatus(const std::string& path, FileStatus& status) {
    // Attributes only, so a file another program holds open can be looked at; a folder needs
    // FILE_FLAG_BACKUP_SEMANTICS to be opened at all.
    const HANDLE handle = CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return fail(GetLastError());
    const bool ok = fill(handle, status);
    CloseHandle(handle);
    return ok;
}

bool fileStatus(int fd, FileStatus& status) {
    const intptr_t handle = ::_get_osfhandle(fd);
    if (handle == -1) {
        errno = EBADF;
        return false;
    }
    return fill(reinterpret_cast<HANDLE>(handle), status);
}

bool flushToDisk(int fd) {
    return ::_commit(fd) == 0;
}

bool truncateFile(int fd, int64_t length) {
    return ::_chsize_s(fd, length) == 0;
}

bool replaceFile(const std::string& from, const std::string& to) {
    const std::wstring source = widen(from);
    const std::wstring target = widen(to);
    // ReplaceFile keeps the replaced file's attributes and access rights; it needs a file to
    // replace, so a new name is a plain move.
    if (ReplaceFileW(target.c_str(), source.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                     nullptr, nullptr))
        return true;
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
        return fail(error);
    if (MoveFileExW(source.c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    return fail(GetLastError());
}

void removeFile(const std::string& path) {
    DeleteFileW(widen(path).c_str());
}

// "C:name" names a file in drive C's current folder.
const char* const kPathSeparators = "/\\:";

unsigned long processId() {
    return GetCurrentProcessId();
}

bool localTime(std::time_t time, std::tm& local) {
    return ::localtime_s(&local, &time) == 0;
}

}  // namespace kestrova::os
