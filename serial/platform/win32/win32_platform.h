#pragma once

// The serial port I/O on Windows: "\\.\COM<n>" opened with overlapped I/O, the line record
// handed to the driver's DCB, reads and event waits left to the driver under the port's
// time-outs, each call with its own OVERLAPPED and event so that close can end it.
//
// Writes: a write call's bytes are copied and queued, and one writer thread per open port
// hands them to the driver one call after the other (Wine lets a later overlapped write
// overtake an earlier one), so a queued write returns at once and concurrent writes never
// interleave. The driver's own write time-outs stay zero; a waiting write gives up on its own
// after the port's write time-outs, cancelling what of it is not yet sent. EV_RXCHAR is
// reported for bytes that arrived since the last report only, as Windows does and Wine does
// not. Close ends a pending event wait by changing the mask (cancelling does not end one under
// Wine), waits until every call has left, then gives queued bytes a short time to leave before
// it cancels and purges them.
//
// A handle is an index into a table of open ports, never reused in a run. lastError answers
// the system's error code (GetLastError, read right after the failing call); one that says the
// port's device has gone carries kWindowsDeviceGone, and the port then answers hungUp.
//
// The driver calls go through a Win32Comm (win32_comm.h): the system's, or in the tests a
// recording driver.
//
// The sources are split by job: win32_platform.cpp (handles, open, line settings, close),
// win32_transfer.cpp (reads, writes, queues), win32_events.cpp (event mask and waits);
// win32_port.h is their shared per-port state.

#include <cstdint>
#include <memory>
#include <string>

#include "serial/platform/port_table.h"
#include "serial/platform/serial_platform.h"

namespace kestrova::serial {

struct Win32Port;
class Win32Comm;

class Win32SerialPlatform : public SerialPlatform {
  public:
    // The system's driver calls.
    Win32SerialPlatform();
    explicit Win32SerialPlatform(Win32Comm& comm);
    ~Win32SerialPlatform() override;

    Win32SerialPlatform(const Win32SerialPlatform&) = delete;
    Win32SerialPlatform& operator=(const Win32SerialPlatform&) = delete;

    Handle open(const std::string& name) override;
    bool setupComm(Handle h, uint32_t rxQueue, uint32_t txQueue) override;
    bool setCommState(Handle h, const Dcb& dcb) override;
    bool getCommState(Handle h, Dcb& dcb) override;
    bool setCommTimeouts(Handle h, const CommTimeouts& t) override;
    bool setCommMask(Handle h, uint32_t mask) override;
    bool waitCommEvent(Handle h, uint32_t& events) override;
    uint32_t write(Handle h, const void* data, uint32_t count, bool wait) override;
    uint32_t read(Handle h, void* data, uint32_t count, bool wait) override;
    bool clearCommError(Handle h, uint32_t& inQueue, uint32_t& outQueue) override;
    bool drain(Handle h, int timeoutMs) override;
    bool close(Handle h) override;
    bool hungUp(Handle h) override;
    int lastError() const override;
    std::string errorText(int error) const override;
    int threadStartError() const override;

    // A failed wait first waits this long for a mask change or close, so a caller that
    // retries at once (as the event thread does) does not spin on a vanished device.
    static constexpr int kFailedWaitPauseMs = 50;
    // A wait that saw only bytes already reported looks again after this long.
    static constexpr int kStaleInputPollMs = 10;
    // Close gives queued bytes this long to leave before it purges them.
    static constexpr int kCloseFlushMs = 200;
    // Bytes a port keeps queued for writing at most; a write accepts what fits.
    static constexpr size_t kMaxQueuedBytes = 16u << 20;
    // A write the driver aborts without our asking (abort-on-error) is sent on after the error
    // is cleared, this many times in a row at most; then it fails, as a vanished device's.
    static constexpr int kDriverAbortRetries = 8;
    // A waiting write that ran out of time cancels what is under way again this often, until
    // the driver call it may have been racing with has started and ended.
    static constexpr int kCancelRepeatMs = 10;

  private:
    std::shared_ptr<Win32Port> find(Handle h);

    Win32Comm& comm_;
    PortTable<Win32Port> table_;
};

}  // namespace kestrova::serial
