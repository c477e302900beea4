#pragma once

// The state of one open port of the POSIX platform, shared by its source files:
// posix_platform.cpp (handles, open, line settings, close), posix_transmit.cpp (transmit queue
// and writer thread), posix_timeouts.cpp (reads and writes under the time-outs) and
// posix_events.cpp (waiting for line events). Not part of the platform's interface.

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "serial/platform/port_table.h"
#include "serial/platform/serial_platform.h"

namespace kestrova::serial {

using Clock = std::chrono::steady_clock;

// The reason of this thread's last failed call, as lastError answers it.
inline thread_local int tlsError = 0;
inline void setError(int error) {
    tlsError = error;
}

// Milliseconds until deadline for poll: rounded up, 0 once passed.
inline int msUntil(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return 0;
    return left > 1000000 ? 1000000 : static_cast<int>(left) + 1;
}

// Wakes whoever polls the event descriptor.
inline void signalEventFd(int efd) {
    const uint64_t one = 1;
    (void)!::write(efd, &one, sizeof one);
}

inline void drainEventFd(int efd) {
    uint64_t value = 0;
    (void)!::read(efd, &value, sizeof value);
}

// Bytes of one write call; the writer puts them on the line before it starts the next call's.
struct Chunk {
    size_t size = 0;             // bytes of the write call
    std::vector<uint8_t> bytes;  // its bytes when queued (never changed after), else empty
    size_t offset = 0;           // bytes handed to the driver so far
    bool cancelled = false;      // a waiting write ran out of time: drop the rest
    bool finished = false;       // left the queue (sent, cancelled or dropped)
};

struct PosixPort {
    int fd = -1;
    std::string device;  // the node the open reached
    int closeFd = -1;    // readable for good once close began
    int maskFd = -1;     // signalled by every mask change, and by writes while EV_TXEMPTY is wanted

    std::mutex m;
    std::condition_variable cv;
    bool closed = false;
    int users = 0;  // calls under way; close waits until they have left

    uint32_t mask = 0;
    uint64_t maskGen = 0;
    CommTimeouts timeouts;
    Dcb dcb;

    std::deque<std::shared_ptr<Chunk>> tx;
    size_t txBytes = 0;
    std::shared_ptr<Chunk> inFlight;  // chunk the writer is handing to the driver
    bool txPending = false;           // written since the last transmit-empty report
    bool lineFailed = false;          // a write failed for good (hang-up, vanished device)
    bool stopWriter = false;
    Clock::time_point flushDeadline;
    std::thread writer;

    std::atomic<uint64_t> consumed{0};  // bytes read through this handle
    uint64_t rxReported = 0;            // received total at the last EV_RXCHAR report

    bool icountOk = false;
    serial_icounter_struct icount{};

    // Whether this open set the low-latency flag (it was clear before), so close clears it.
    bool ownsLowLatency = false;

    // Whether this open set the exclusive flag (it was clear before), so close may clear it.
    bool ownsExclusive = false;
    void releaseExclusive() {
        if (ownsExclusive && fd >= 0)
            ::ioctl(fd, TIOCNXCL);
        ownsExclusive = false;
    }

    ~PosixPort() {
        if (closeFd >= 0)
            ::close(closeFd);
        if (maskFd >= 0)
            ::close(maskFd);
        if (fd >= 0)
            ::close(fd);
    }

    void dropQueue() {
        for (auto& c : tx) c->finished = true;
        tx.clear();
        txBytes = 0;
        cv.notify_all();
    }
};

// A call on an open port (port_table.h); a closed or unknown one fails with EBADF.
class PortUse : public PortCall<PosixPort> {
  public:
    explicit PortUse(std::shared_ptr<PosixPort> p)
        : PortCall(std::move(p), [] { setError(EBADF); }) {}
};

// The port's writer thread: puts queued chunks on the line in order until close stops it.
void writerLoop(PosixPort* p);

// With p.m held: takes the bytes of one write call, as many as fit: handed to the driver at
// once when nothing is queued before them and the driver takes them, else queued for the
// writer. Null (lastError set) when the line failed or nothing fits.
std::shared_ptr<Chunk> enqueue(PosixPort& p, const void* data, uint32_t count);

}  // namespace kestrova::serial
