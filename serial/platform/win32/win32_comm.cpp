// The real driver calls of the Windows port I/O.

// Before windows.h, whose EV_ macros carry the values of the constants declared there.
#include "serial/platform/win32/win32_comm.h"

namespace kestrova::serial {
namespace {

// Forwards each Win32Comm call unchanged to its Win32 namesake, so GetLastError after a failed
// call holds the system's own code.
class SystemComm : public Win32Comm {
  public:
    HANDLE createFile(const std::wstring& path) override {
        // Share mode 0 opens the port exclusively, so a second open fails while this handle lives;
        // FILE_FLAG_OVERLAPPED is required because every read, write and event wait passes an
        // OVERLAPPED.
        return ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
    }
    BOOL closeHandle(HANDLE h) override { return ::CloseHandle(h); }
    BOOL setupComm(HANDLE h, DWORD inQueue, DWORD outQueue) override {
        return ::SetupComm(h, inQueue, outQueue);
    }
    BOOL getCommState(HANDLE h, DCB* dcb) override { return ::GetCommState(h, dcb); }
    BOOL setCommState(HANDLE h, DCB* dcb) override { return ::SetCommState(h, dcb); }
    BOOL setCommTimeouts(HANDLE h, COMMTIMEOUTS* timeouts) override {
        return ::SetCommTimeouts(h, timeouts);
    }
    BOOL setCommMask(HANDLE h, DWORD mask) override { return ::SetCommMask(h, mask); }
    BOOL purgeComm(HANDLE h, DWORD flags) override { return ::PurgeComm(h, flags); }
    BOOL clearCommError(HANDLE h, DWORD* errors, COMSTAT* status) override {
        return ::ClearCommError(h, errors, status);
    }
    BOOL readFile(HANDLE h, void* data, DWORD count, OVERLAPPED* ov) override {
        // The count pointer is null because an overlapped call reports its byte count later
        // through getOverlappedResult.
        return ::ReadFile(h, data, count, nullptr, ov);
    }
    BOOL writeFile(HANDLE h, const void* data, DWORD count, OVERLAPPED* ov) override {
        return ::WriteFile(h, data, count, nullptr, ov);
    }
    BOOL waitCommEvent(HANDLE h, DWORD* events, OVERLAPPED* ov) override {
        return ::WaitCommEvent(h, events, ov);
    }
    BOOL getOverlappedResult(HANDLE h, OVERLAPPED* ov, DWORD* count, BOOL wait) override {
        return ::GetOverlappedResult(h, ov, count, wait);
    }
    BOOL cancelIoEx(HANDLE h, OVERLAPPED* ov) override { return ::CancelIoEx(h, ov); }
    // GetTickCount64 does not wrap like the 32-bit tick count, so differences of two readings stay
    // valid.
    ULONGLONG tickCount() override { return ::GetTickCount64(); }
    void sleep(DWORD ms) override { ::Sleep(ms); }
};

}  // namespace

Win32Comm& systemComm() {
    // Built on first use, with thread-safe static initialisation, and never deleted, so the object
    // outlives static destruction at exit.
    static SystemComm* const comm = new SystemComm;
    return *comm;
}

}  // namespace kestrova::serial
