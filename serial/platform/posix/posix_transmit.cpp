// The POSIX platform's transmit side: the queue of write calls and the writer thread that
// puts them on the line one after the other, so that a queued write returns at once and
// concurrent writes never interleave (a write that finds the queue empty goes to the driver
// directly); what is still queued (clearCommError) and waiting until
// it has left the port (drain). How long a waiting write may take is posix_timeouts.cpp's.

#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>

#include "serial/platform/posix/posix_platform.h"
#include "serial/platform/posix/posix_port.h"

namespace kestrova::serial {

void writerLoop(PosixPort* p) {
    std::unique_lock<std::mutex> lock(p->m);
    for (;;) {
        p->cv.wait(lock, [&] { return !p->tx.empty() || p->stopWriter; });
        if (p->tx.empty())
            return;
        if (p->stopWriter && Clock::now() >= p->flushDeadline) {
            p->dropQueue();
            return;
        }
        std::shared_ptr<Chunk> c = p->tx.front();
        if (c->cancelled || p->lineFailed) {
            p->tx.pop_front();
            p->txBytes -= c->size - c->offset;
            c->finished = true;
            p->cv.notify_all();
            continue;
        }
        p->inFlight = c;
        const uint8_t* data = c->bytes.data() + c->offset;
        const size_t len = c->size - c->offset;
        const bool stopping = p->stopWriter;
        const Clock::time_point deadline = p->flushDeadline;
        lock.unlock();

        const ssize_t n = ::write(p->fd, data, len);
        const int err = errno;
        lock.lock();
        p->inFlight.reset();
        p->cv.notify_all();
        if (n > 0) {
            c->offset += static_cast<size_t>(n);
            p->txBytes -= static_cast<size_t>(n);
            if (c->offset == c->size) {
                p->tx.pop_front();
                c->finished = true;
            }
            continue;
        }
        if (n < 0 && err != EAGAIN && err != EINTR) {
            p->lineFailed = true;
            p->dropQueue();
            continue;
        }
        if (n < 0 && err == EAGAIN) {
            // The line is full: wait for room without holding the port, so that waiting
            // writes can give up meanwhile. While closing only the flush budget counts.
            lock.unlock();
            pollfd fds[2] = {{p->fd, POLLOUT, 0}, {p->closeFd, POLLIN, 0}};
            ::poll(fds, stopping ? 1 : 2, stopping ? msUntil(deadline) : -1);
            lock.lock();
        }
    }
}

std::shared_ptr<Chunk> enqueue(PosixPort& p, const void* data, uint32_t count) {
    if (p.lineFailed) {
        setError(EIO);
        return nullptr;
    }
    constexpr size_t kMax = PosixSerialPlatform::kMaxQueuedBytes;
    const size_t room = kMax - std::min(kMax, p.txBytes);
    const size_t n = std::min<size_t>(count, room);
    if (n == 0) {
        setError(EAGAIN);
        return nullptr;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    auto chunk = std::make_shared<Chunk>();
    chunk->size = n;
    p.txPending = true;
    // A wait already under way learns that there is output to watch drain (it tells this from
    // a mask change by the unchanged generation); without EV_TXEMPTY in the mask it has
    // nothing to learn, and a frame per block does not wake it for nothing.
    if (p.mask & EV_TXEMPTY)
        signalEventFd(p.maskFd);

    // Nothing queued before these bytes: the driver takes them at once (the descriptor does not
    // block), without the copy and the writer's wake-up; what it does not take is queued.
    if (p.tx.empty() && !p.inFlight && !p.stopWriter) {
        const ssize_t w = ::write(p.fd, bytes, n);
        if (w < 0 && errno != EAGAIN && errno != EINTR) {
            p.lineFailed = true;
            setError(EIO);
            return nullptr;
        }
        chunk->offset = w > 0 ? static_cast<size_t>(w) : 0;
        if (chunk->offset == n) {
            chunk->finished = true;
            return chunk;
        }
    }
    chunk->bytes.assign(bytes, bytes + n);
    p.tx.push_back(chunk);
    p.txBytes += n - chunk->offset;
    p.cv.notify_all();
    return chunk;
}

bool PosixSerialPlatform::clearCommError(Handle h, uint32_t& inQueue, uint32_t& outQueue) {
    PortUse p(find(h));
    if (!p)
        return false;
    int waiting = 0, outq = 0;
    if (::ioctl(p->fd, FIONREAD, &waiting) != 0) {
        setError(errno);
        return false;
    }
    if (::ioctl(p->fd, TIOCOUTQ, &outq) != 0)
        outq = 0;
    std::lock_guard<std::mutex> lock(p->m);
    inQueue = static_cast<uint32_t>(std::max(waiting, 0));
    outQueue = static_cast<uint32_t>(p->txBytes + static_cast<size_t>(std::max(outq, 0)));
    return true;
}

bool PosixSerialPlatform::drain(Handle h, int timeoutMs) {
    PortUse p(find(h));
    if (!p)
        return false;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    {
        std::unique_lock<std::mutex> lock(p->m);
        auto empty = [&] { return (p->tx.empty() && !p->inFlight) || p->closed || p->lineFailed; };
        p->cv.wait_until(lock, deadline, empty);
        if (p->closed || p->lineFailed) {
            setError(p->closed ? EBADF : EIO);
            return false;
        }
        if (!p->tx.empty() || p->inFlight) {
            setError(ETIMEDOUT);
            return false;
        }
    }
    for (;;) {
        int outq = 0;
        if (::ioctl(p->fd, TIOCOUTQ, &outq) != 0 || outq == 0)
            return true;
        if (Clock::now() >= deadline) {
            setError(ETIMEDOUT);
            return false;
        }
        pollfd fd = {p->closeFd, POLLIN, 0};
        if (::poll(&fd, 1, 1) > 0) {
            setError(EBADF);
            return false;
        }
    }
}

}  // namespace kestrova::serial
