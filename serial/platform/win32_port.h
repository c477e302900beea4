#pragma once

// The state of one open port of the Windows platform, shared by its source files:
// win32_platform.cpp (handles, open, line settings, close), win32_transfer.cpp (reads, writes,
// queues) and win32_events.cpp (event mask and waits). Not part of the platform's interface.

// Before windows.h, whose EV_ macros carry the values of the constants declared there.
#include "serial/platform/port_table.h"
#include "serial/platform/serial_platform.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrova::serial {

// The reason of this thread's last failed call, as lastError answers it.
inline thread_local DWORD tlsError = 0;
inline void setError(DWORD error) {
    tlsError = error;
}
// The reason of the system call that just failed.
inline void setLastError() {
    tlsError = ::GetLastError();
}

// One overlapped operation: its OVERLAPPED and the event that signals its end.
struct Overlapped {
    OVERLAPPED ov{};
    Overlapped() { ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~Overlapped() {
        if (ov.hEvent)
            ::CloseHandle(ov.hEvent);
    }
    Overlapped(const Overlapped&) = delete;
    Overlapped& operator=(const Overlapped&) = delete;
    explicit operator bool() const { return ov.hEvent != nullptr; }
};

// The bytes of one write call: never touched until the writer is done with them.
struct PendingWrite {
    std::vector<uint8_t> bytes;
    Overlapped op;
    DWORD sent = 0;
    bool issued = false;     // handed to the driver
    bool cancelled = false;  // a waiting write ran out of time: send no more of it
    bool done = false;       // left the queue (sent, cancelled or dropped)
};

struct Win32Port {
    HANDLE h = INVALID_HANDLE_VALUE;
    int number = 0;               // the COM number, for the in-process exclusive open
    HANDLE closeEvent = nullptr;  // set for good once close began
    HANDLE maskEvent = nullptr;   // set by every mask change (auto-reset)

    std::mutex m;
    std::condition_variable cv;
    bool closed = false;
    int users = 0;  // calls under way; close waits until they have left

    uint32_t mask = 0;
    uint64_t maskGen = 0;
    CommTimeouts timeouts;

    // Write calls in call order; the writer thread hands them to the driver one at a time
    // (Wine does not keep the order of overlapped writes). queuedBytes counts their bytes.
    std::deque<std::shared_ptr<PendingWrite>> writes;
    size_t queuedBytes = 0;
    bool lineFailed = false;  // a write failed for good (vanished device)
    bool stopWriter = false;
    ULONGLONG flushDeadline = 0;
    std::thread writer;
    std::atomic<uint64_t> consumed{0};  // bytes read through this handle
    uint64_t rxReported = 0;            // received total at the last EV_RXCHAR report

    ~Win32Port() {
        if (closeEvent)
            ::CloseHandle(closeEvent);
        if (maskEvent)
            ::CloseHandle(maskEvent);
        if (h != INVALID_HANDLE_VALUE)
            ::CloseHandle(h);
    }

    bool closing() const { return ::WaitForSingleObject(closeEvent, 0) == WAIT_OBJECT_0; }
};

// A call on an open port (port_table.h); a closed or unknown one fails with
// ERROR_INVALID_HANDLE.
class Win32PortUse : public PortCall<Win32Port> {
  public:
    explicit Win32PortUse(std::shared_ptr<Win32Port> p)
        : PortCall(std::move(p), [] { setError(ERROR_INVALID_HANDLE); }) {}
};

// Waits for op to end, for timeoutMs (INFINITE: no limit) or for close to begin. Unless it
// ended on its own, op is cancelled (and, for an event wait, ended by a mask change, which
// Wine needs) and waited for, so its buffers are free again either way.
enum class OpEnd { Done, TimedOut, Closed };
OpEnd awaitOp(Win32Port& p, Overlapped& op, DWORD timeoutMs, bool eventWait);

// The port's writer thread: hands queued writes to the driver in order until close stops it.
void writerLoop(Win32Port* p);

}  // namespace kestrova::serial
