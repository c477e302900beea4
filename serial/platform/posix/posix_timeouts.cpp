// The POSIX platform's time-outs: the five time-outs of a port and how they shape a read
// (emulated with poll, with the special cases of the original rules) and a waiting write
// (queued like any write, then waited for until the write time-outs end it).

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "serial/platform/posix/posix_platform.h"
#include "serial/platform/posix/posix_port.h"

namespace kestrova::serial {

namespace {
constexpr uint32_t kMaxDword = 0xFFFFFFFFu;
}  // namespace

bool PosixSerialPlatform::setCommTimeouts(Handle h, const CommTimeouts& t) {
    PortUse p(find(h));
    if (!p)
        return false;
    std::lock_guard<std::mutex> lock(p->m);
    p->timeouts = t;
    return true;
}

uint32_t PosixSerialPlatform::write(Handle h, const void* data, uint32_t count, bool wait) {
    PortUse p(find(h));
    if (!p)
        return 0;
    if (count == 0)
        return 0;
    std::unique_lock<std::mutex> lock(p->m);
    const std::shared_ptr<Chunk> chunk = enqueue(*p, data, count);
    if (!chunk)
        return 0;
    const size_t n = chunk->size;
    if (!wait)
        return static_cast<uint32_t>(n);

    const CommTimeouts t = p->timeouts;
    const uint64_t totalMs =
        static_cast<uint64_t>(t.WriteTotalTimeoutMultiplier) * count + t.WriteTotalTimeoutConstant;
    auto done = [&] { return chunk->finished || p->closed || p->lineFailed; };
    bool timedOut = false;
    if (totalMs == 0) {
        p->cv.wait(lock, done);
    } else {
        timedOut = !p->cv.wait_for(lock, std::chrono::milliseconds(totalMs), done);
    }
    if (!chunk->finished) {
        // Out of time (or closing): the rest of this call is not sent; bytes already on
        // their way are counted once the writer is back.
        chunk->cancelled = true;
        p->cv.wait(lock, [&] { return p->inFlight != chunk; });
    }
    if (chunk->offset < n)
        setError(timedOut ? ETIMEDOUT : (p->lineFailed ? EIO : EBADF));
    return static_cast<uint32_t>(chunk->offset);
}

uint32_t PosixSerialPlatform::read(Handle h, void* data, uint32_t count, bool wait) {
    PortUse p(find(h));
    if (!p)
        return 0;
    if (count == 0)
        return 0;
    auto* out = static_cast<uint8_t*>(data);
    CommTimeouts t;
    {
        std::lock_guard<std::mutex> lock(p->m);
        t = p->timeouts;
    }
    // Windows time-out rules: MAXDWORD interval with zero totals returns what waits;
    // MAXDWORD interval and multiplier with a constant returns at the first byte.
    const bool immediate = t.ReadIntervalTimeout == kMaxDword &&
                           t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0;
    const bool firstByte = t.ReadIntervalTimeout == kMaxDword &&
                           t.ReadTotalTimeoutMultiplier == kMaxDword &&
                           t.ReadTotalTimeoutConstant > 0 && t.ReadTotalTimeoutConstant < kMaxDword;
    const uint64_t totalMs = firstByte
                                 ? t.ReadTotalTimeoutConstant
                                 : static_cast<uint64_t>(t.ReadTotalTimeoutMultiplier) * count +
                                       t.ReadTotalTimeoutConstant;
    const bool useInterval = t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != kMaxDword;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::milliseconds(totalMs);
    Clock::time_point lastByte = start;

    uint32_t got = 0;
    int error = 0;
    for (;;) {
        const ssize_t n = ::read(p->fd, out + got, count - got);
        if (n > 0) {
            got += static_cast<uint32_t>(n);
            p->consumed.fetch_add(static_cast<uint64_t>(n));
            lastByte = Clock::now();
            if (got == count || !wait || immediate || firstByte)
                break;
            continue;
        }
        if (n == 0) {  // a hung-up tty reads as end of file
            error = EIO;
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN) {
            error = errno;
            break;
        }
        if (!wait || immediate)
            break;
        int timeout = totalMs > 0 ? msUntil(deadline) : -1;
        if (useInterval && got > 0) {
            const int gap = msUntil(lastByte + std::chrono::milliseconds(t.ReadIntervalTimeout));
            timeout = timeout < 0 ? gap : std::min(timeout, gap);
        }
        if (timeout == 0) {
            error = ETIMEDOUT;
            break;
        }
        pollfd fds[2] = {{p->fd, POLLIN, 0}, {p->closeFd, POLLIN, 0}};
        const int r = ::poll(fds, 2, timeout);
        if (r < 0 && errno != EINTR) {
            error = errno;
            break;
        }
        if (r > 0 && fds[1].revents) {
            error = EBADF;
            break;
        }
        if (r > 0 && !(fds[0].revents & POLLIN) &&
            (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))) {
            error = EIO;
            break;
        }
    }
    if (error != 0 && (got < count))
        setError(error);
    return got;
}

}  // namespace kestrova::serial
