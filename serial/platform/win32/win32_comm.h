#pragma once

// The system calls through which the Windows port I/O reaches a port's driver, behind one
// interface: what a real adapter's driver answers (a device pulled mid-write, a line error with
// abort-on-error, a write that flow control holds, the tail of a write still in the adapter's
// FIFO) cannot be made under Wine, so the tests put a recording driver in its place.
// systemComm() makes the real calls. Each call answers as its Win32 namesake does, GetLastError
// included.

// Before windows.h, whose EV_ macros carry the values of the constants declared there.
#include "serial/platform/serial_platform.h"

#include <windows.h>

#include <string>

namespace kestrova::serial {

class Win32Comm {
  public:
    virtual ~Win32Comm() = default;

    // CreateFileW for reading and writing, not shared, of an existing device, overlapped.
    virtual HANDLE createFile(const std::wstring& path) = 0;
    virtual BOOL closeHandle(HANDLE h) = 0;
    virtual BOOL setupComm(HANDLE h, DWORD inQueue, DWORD outQueue) = 0;
    virtual BOOL getCommState(HANDLE h, DCB* dcb) = 0;
    virtual BOOL setCommState(HANDLE h, DCB* dcb) = 0;
    virtual BOOL setCommTimeouts(HANDLE h, COMMTIMEOUTS* timeouts) = 0;
    virtual BOOL setCommMask(HANDLE h, DWORD mask) = 0;
    virtual BOOL purgeComm(HANDLE h, DWORD flags) = 0;
    virtual BOOL clearCommError(HANDLE h, DWORD* errors, COMSTAT* status) = 0;
    // Overlapped only: the result comes through getOverlappedResult.
    virtual BOOL readFile(HANDLE h, void* data, DWORD count, OVERLAPPED* ov) = 0;
    virtual BOOL writeFile(HANDLE h, const void* data, DWORD count, OVERLAPPED* ov) = 0;
    virtual BOOL waitCommEvent(HANDLE h, DWORD* events, OVERLAPPED* ov) = 0;
    virtual BOOL getOverlappedResult(HANDLE h, OVERLAPPED* ov, DWORD* count, BOOL wait) = 0;
    virtual BOOL cancelIoEx(HANDLE h, OVERLAPPED* ov) = 0;
    // The clock (milliseconds) and the pause of close, which waits for the bytes that the
    // driver counts as sent while the adapter still shifts them out.
    virtual ULONGLONG tickCount() = 0;
    virtual void sleep(DWORD ms) = 0;
};

// The real calls.
Win32Comm& systemComm();

}  // namespace kestrova::serial
