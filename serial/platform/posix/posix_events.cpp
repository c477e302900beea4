// The POSIX platform's event waits: the event mask and the wait for line events. poll
// watches the port, the mask-change and the close descriptors; what poll cannot report (the
// driver's output queue running empty, line counters, new bytes behind unread ones) is looked
// at again after a short time.

#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>

#include "serial/platform/posix/posix_platform.h"
#include "serial/platform/posix/posix_port.h"

namespace kestrova::serial {

namespace {
constexpr uint32_t kLineEvents = EV_CTS | EV_DSR | EV_RLSD | EV_BREAK | EV_ERR | EV_RING;
// How often a wait looks again at what poll cannot report: line counters, the output
// queue draining in the driver, and new bytes behind bytes nobody has read yet.
constexpr int kLinePollMs = 20;
constexpr int kTxEmptyPollMs = 2;
constexpr int kStaleInputPollMs = 10;
}  // namespace

bool PosixSerialPlatform::setCommMask(Handle h, uint32_t mask) {
    PortUse p(find(h));
    if (!p)
        return false;
    std::lock_guard<std::mutex> lock(p->m);
    p->mask = mask;
    ++p->maskGen;
    // Line changes from before the new mask are not reported.
    if (p->icountOk)
        ::ioctl(p->fd, TIOCGICOUNT, &p->icount);
    signalEventFd(p->maskFd);
    return true;
}

bool PosixSerialPlatform::waitCommEvent(Handle h, uint32_t& events) {
    events = 0;
    PortUse p(find(h));
    if (!p) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kFailedWaitPauseMs));
        setError(EBADF);
        return false;
    }
    uint64_t gen;
    uint32_t mask;
    {
        std::lock_guard<std::mutex> lock(p->m);
        gen = p->maskGen;
        mask = p->mask;
    }
    // A failed wait lingers so that a caller retrying at once does not spin; a mask change
    // or close still ends it at once.
    auto fail = [&](int error) {
        pollfd fds[2] = {{p->maskFd, POLLIN, 0}, {p->closeFd, POLLIN, 0}};
        if (::poll(fds, 2, kFailedWaitPauseMs) > 0 && fds[0].revents)
            drainEventFd(p->maskFd);
        setError(error);
        return false;
    };

    for (;;) {
        uint32_t found = 0;
        int timeout = -1;
        auto shorten = [&](int ms) { timeout = timeout < 0 ? ms : std::min(timeout, ms); };
        bool wantInput = false;

        if (mask & EV_RXCHAR) {
            // Only bytes that arrived since the last report count, so bytes that nobody
            // reads do not end every wait at once.
            const uint64_t consumed = p->consumed.load();
            int waiting = 0;
            if (::ioctl(p->fd, FIONREAD, &waiting) != 0)
                return fail(errno == EBADF ? EBADF : EIO);
            const uint64_t total = consumed + static_cast<uint64_t>(waiting);
            std::lock_guard<std::mutex> lock(p->m);
            if (total > p->rxReported) {
                found |= EV_RXCHAR;
                p->rxReported = total;
            } else if (waiting == 0) {
                wantInput = true;
            } else {
                shorten(kStaleInputPollMs);
            }
        }
        if (mask & EV_TXEMPTY) {
            std::lock_guard<std::mutex> lock(p->m);
            if (p->txPending) {
                int outq = 0;
                if (p->tx.empty() && !p->inFlight &&
                    (::ioctl(p->fd, TIOCOUTQ, &outq) != 0 || outq == 0)) {
                    found |= EV_TXEMPTY;
                    p->txPending = false;
                } else {
                    shorten(kTxEmptyPollMs);
                }
            }
        }
        if ((mask & kLineEvents) && p->icountOk) {
            serial_icounter_struct now{};
            std::lock_guard<std::mutex> lock(p->m);
            if (::ioctl(p->fd, TIOCGICOUNT, &now) == 0) {
                const serial_icounter_struct& was = p->icount;
                uint32_t changed = 0;
                if (now.cts != was.cts)
                    changed |= EV_CTS;
                if (now.dsr != was.dsr)
                    changed |= EV_DSR;
                if (now.dcd != was.dcd)
                    changed |= EV_RLSD;
                if (now.rng != was.rng)
                    changed |= EV_RING;
                if (now.brk != was.brk)
                    changed |= EV_BREAK;
                if (now.frame != was.frame || now.overrun != was.overrun ||
                    now.parity != was.parity || now.buf_overrun != was.buf_overrun)
                    changed |= EV_ERR;
                p->icount = now;
                found |= changed & mask;
            }
            shorten(kLinePollMs);
        }
        if (found) {
            events = found;
            return true;
        }

        pollfd fds[3] = {{p->fd, static_cast<short>(wantInput ? POLLIN : 0), 0},
                         {p->maskFd, POLLIN, 0},
                         {p->closeFd, POLLIN, 0}};
        const int r = ::poll(fds, 3, timeout);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno);
        }
        if (fds[2].revents)
            return true;  // closed: empty set
        if (fds[1].revents) {
            drainEventFd(p->maskFd);
            std::lock_guard<std::mutex> lock(p->m);
            if (p->maskGen != gen)
                return true;  // mask changed: empty set
        }
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))
            return fail(EIO);
    }
}

bool PosixSerialPlatform::hungUp(Handle h) {
    PortUse p(find(h));
    if (!p)
        return false;
    pollfd fds{p->fd, 0, 0};
    return ::poll(&fds, 1, 0) > 0 && (fds.revents & (POLLHUP | POLLERR | POLLNVAL));
}

}  // namespace kestrova::serial
