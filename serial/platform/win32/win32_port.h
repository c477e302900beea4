#pragma once

// The state of one open port of the Windows platform, shared by its source files:
// win32_platform.cpp (handles, open, line settings, close), win32_transfer.cpp (reads, writes,
// queues) and win32_events.cpp (event mask and waits). Not part of the platform's interface.

// Before windows.h, whose EV_ macros carry the values of the constants declared there.
#include "serial/platform/port_table.h"
#include "serial/platform/serial_platform.h"
#include "serial/platform/win32/win32_comm.h"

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
    int aborts = 0;          // driver aborts in a row that we did not ask for
};

struct Win32Port {
    Win32Comm* comm = nullptr;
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
    DWORD lineError = 0;      // why, as lastError answers it
    bool stopWriter = false;
    bool abandoned = false;    // close dropped or cut writes: the driver's queue is purged
    double charMs = 0;         // one character's time on the line, from the line record
    uint32_t rate = 0;         // the bit rate the line record set
    DWORD lastSentBytes = 0;   // the driver's last finished write, and when it finished:
    ULONGLONG lastSentAt = 0;  // the adapter may still be shifting those bytes out
    ULONGLONG flushDeadline = 0;
    std::thread writer;
    std::atomic<uint64_t> consumed{0};  // bytes read through this handle
    uint64_t rxReported = 0;            // received total at the last EV_RXCHAR report
    std::atomic<bool> gone{false};      // the device has gone: hungUp answers yes
    std::atomic<int> waitAborts{0};     // event waits the driver aborted in a row
    void* watch = nullptr;              // the system's notices about the device (portwatch)

    ~Win32Port() {
        if (closeEvent)
            ::CloseHandle(closeEvent);
        if (maskEvent)
            ::CloseHandle(maskEvent);
        if (h != INVALID_HANDLE_VALUE)
            comm->closeHandle(h);
    }

    bool closing() const { return ::WaitForSingleObject(closeEvent, 0) == WAIT_OBJECT_0; }
};

// The device of the port has gone (a removal error, or the system's notice): hungUp answers
// yes from now on, and the directory stops listing the port.
void markGone(Win32Port& p);
// The lastError value for a call on the port that failed with `error`: a removal error (see
// windowsDeviceGone) marks the port as gone and carries kWindowsDeviceGone, so its text names
// the vanished device. cancelledHere: this program cancelled the operation (a time-out or
// close), so "operation aborted" is its own doing.
DWORD failedCall(Win32Port& p, DWORD error, bool cancelledHere);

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

// A driver abort we did not ask for (abort-on-error after a framing or overrun error): the
// driver fails every transfer until ClearCommError is called. Clears it; false when even that
// fails (the device has gone, which then marks the port).
bool clearDriverAbort(Win32Port& p);

// The port's writer thread: hands queued writes to the driver in order until close stops it.
void writerLoop(Win32Port* p);

}  // namespace kestrova::serial
