#include "serial/platform/posix_platform.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "serial/platform/device_monitor.h"
#include "serial/platform/line_settings.h"
#include "serial/platform/platform_common.h"

namespace kestrova::serial {

namespace {

using Clock = std::chrono::steady_clock;

thread_local int tlsError = 0;

void setError(int error) {
    tlsError = error;
}

constexpr uint32_t kMaxDword = 0xFFFFFFFFu;
constexpr uint32_t kLineEvents = EV_CTS | EV_DSR | EV_RLSD | EV_BREAK | EV_ERR | EV_RING;
// How often a wait looks again at what poll cannot report: line counters, the output
// queue draining in the driver, and new bytes behind bytes nobody has read yet.
constexpr int kLinePollMs = 20;
constexpr int kTxEmptyPollMs = 2;
constexpr int kStaleInputPollMs = 10;

int msUntil(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return 0;
    return left > 1000000 ? 1000000 : static_cast<int>(left) + 1;
}

void signal(int efd) {
    const uint64_t one = 1;
    (void)!::write(efd, &one, sizeof one);
}

void drainEventFd(int efd) {
    uint64_t value = 0;
    (void)!::read(efd, &value, sizeof value);
}

}  // namespace

// Bytes of one write call; the writer puts them on the line before it starts the next call's.
struct Chunk {
    std::vector<uint8_t> bytes;  // never changed after the call queued it
    size_t offset = 0;           // bytes handed to the driver so far
    bool cancelled = false;      // a waiting write ran out of time: drop the rest
    bool finished = false;       // left the queue (sent, cancelled or dropped)
};

struct PosixPort {
    int fd = -1;
    int closeFd = -1;  // readable for good once close began
    int maskFd = -1;   // signalled by every mask change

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

namespace {

// A call on an open port: keeps the port from finishing its close until the call is done.
class PortUse {
public:
    explicit PortUse(std::shared_ptr<PosixPort> p) : p_(std::move(p)) {
        if (!p_) {
            setError(EBADF);
            return;
        }
        std::lock_guard<std::mutex> lock(p_->m);
        if (p_->closed) {
            setError(EBADF);
            p_.reset();
            return;
        }
        ++p_->users;
    }
    ~PortUse() {
        if (!p_)
            return;
        std::lock_guard<std::mutex> lock(p_->m);
        if (--p_->users == 0)
            p_->cv.notify_all();
    }
    PortUse(const PortUse&) = delete;
    PortUse& operator=(const PortUse&) = delete;

    explicit operator bool() const { return static_cast<bool>(p_); }
    PosixPort* operator->() const { return p_.get(); }
    PosixPort& operator*() const { return *p_; }

private:
    std::shared_ptr<PosixPort> p_;
};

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
            p->txBytes -= c->bytes.size() - c->offset;
            c->finished = true;
            p->cv.notify_all();
            continue;
        }
        p->inFlight = c;
        const uint8_t* data = c->bytes.data() + c->offset;
        const size_t len = c->bytes.size() - c->offset;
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
            if (c->offset == c->bytes.size()) {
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

}  // namespace

PosixSerialPlatform::PosixSerialPlatform(PortNamespace::Options options)
    : names_(std::move(options)) {}

PosixSerialPlatform::PosixSerialPlatform(std::string sysRoot, std::string devRoot)
    : names_([&] {
          PortNamespace::Options o;
          o.sysRoot = std::move(sysRoot);
          o.devRoot = std::move(devRoot);
          return o;
      }()) {}

PosixSerialPlatform::~PosixSerialPlatform() {
    std::vector<Handle> open;
    {
        std::lock_guard<std::mutex> lock(tableMutex_);
        for (const auto& entry : table_) open.push_back(entry.first);
    }
    for (Handle h : open) close(h);
}

std::shared_ptr<PosixPort> PosixSerialPlatform::find(Handle h) {
    std::lock_guard<std::mutex> lock(tableMutex_);
    auto it = table_.find(h);
    return it == table_.end() ? nullptr : it->second;
}

bool PosixSerialPlatform::probe(const std::string& name) {
    const int n = portNumberFromName(name);
    if (n < 0 || names_.resolve(n).empty()) {
        setError(ENOENT);
        return false;
    }
    return true;
}

PortInfo PosixSerialPlatform::portInfo(int number) {
    return names_.info(number);
}

Handle PosixSerialPlatform::open(const std::string& name) {
    const int n = portNumberFromName(name);
    const std::string path = n < 0 ? std::string() : names_.resolve(n);
    if (path.empty()) {
        setError(ENOENT);
        return kInvalidHandle;
    }
    auto port = std::make_shared<PosixPort>();
    port->fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (port->fd < 0) {
        setError(errno);
        return kInvalidHandle;
    }
    // TIOCEXCL keeps other programs out (root passes it); the lock also catches a second
    // open by root or by this process.
    if (::ioctl(port->fd, TIOCEXCL) != 0) {
        setError(errno);
        return kInvalidHandle;
    }
    if (::flock(port->fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        ::ioctl(port->fd, TIOCNXCL);
        setError(e == EWOULDBLOCK ? EBUSY : e);
        return kInvalidHandle;
    }
    // Binary from the start: a fresh pseudo-terminal would echo and edit lines.
    LineSettings line;
    // A port opens with an empty receive queue: what arrived before belongs to nobody here
    // (a stale greeting would otherwise be answered). Flushed before the line turns raw, so
    // nothing a device sends once it sees the raw line is lost.
    int e = ::tcflush(port->fd, TCIFLUSH) == 0 ? 0 : errno;
    if (e == 0)
        e = makeRaw(port->fd);
    if (e == 0)
        e = readLineSettings(port->fd, line);
    if (e == 0) {
        port->closeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        port->maskFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (port->closeFd < 0 || port->maskFd < 0)
            e = errno;
    }
    if (e != 0) {
        ::ioctl(port->fd, TIOCNXCL);
        setError(e);
        return kInvalidHandle;
    }
    port->dcb.BaudRate = line.baud;
    port->dcb.ByteSize = line.dataBits;
    port->dcb.Flags = DCB_fBinary | 0x0010 | 0x1000;  // DTR and RTS raised by the open
    port->icountOk = ::ioctl(port->fd, TIOCGICOUNT, &port->icount) == 0;
    try {
        port->writer = std::thread(writerLoop, port.get());
    } catch (const std::system_error& err) {
        ::ioctl(port->fd, TIOCNXCL);
        setError(err.code().value() ? err.code().value() : EAGAIN);
        return kInvalidHandle;
    }
    std::lock_guard<std::mutex> lock(tableMutex_);
    const Handle h = nextHandle_++;
    table_[h] = std::move(port);
    return h;
}

bool PosixSerialPlatform::setupComm(Handle h, uint32_t, uint32_t) {
    // The driver's buffers have fixed sizes on Linux; the queue sizes are a wish only.
    PortUse p(find(h));
    return static_cast<bool>(p);
}

bool PosixSerialPlatform::buildCommDcb(const std::string& mode, Dcb& dcb) {
    if (!parseModeText(mode, dcb)) {
        setError(EINVAL);
        return false;
    }
    return true;
}

bool PosixSerialPlatform::setCommState(Handle h, const Dcb& dcb) {
    PortUse p(find(h));
    if (!p)
        return false;
    const uint32_t dtr = dcb.Flags & DCB_DtrControlMask;
    const uint32_t rts = dcb.Flags & DCB_RtsControlMask;
    // What Linux cannot do is refused rather than silently ignored.
    const bool stopOk = dcb.StopBits == 0 || (dcb.StopBits == 1 && dcb.ByteSize == 5) ||
                        (dcb.StopBits == 2 && dcb.ByteSize != 5);
    const bool xonOn = (dcb.Flags & (DCB_fOutX | DCB_fInX)) != 0;
    // Parity checking with the error character: a byte received with a parity error reads as
    // that character. termios can only make it NUL (INPCK without IGNPAR or PARMRK).
    // Without the error character the byte is passed as received, as the line brought it
    // (INPCK stays off, or Linux would turn it into NUL); the error is still counted and
    // reported through the error event. Dropping received NUL bytes (fNull) and stopping
    // every transfer after an error until it is acknowledged (fAbortOnError) have no
    // termios counterpart.
    const bool errorChar = (dcb.Flags & DCB_fParity) && (dcb.Flags & DCB_fErrorChar);
    if (dcb.BaudRate == 0 || dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.Parity > 4 || !stopOk ||
        (dcb.Flags & DCB_fOutxDsrFlow) || dtr == 0x20 || dtr == 0x30 || rts == 0x3000 ||
        (xonOn && dcb.XonChar == dcb.XoffChar) || (errorChar && dcb.ErrorChar != '\0') ||
        (dcb.Flags & (DCB_fNull | DCB_fAbortOnError))) {
        setError(EINVAL);
        return false;
    }
    LineSettings s;
    s.baud = dcb.BaudRate;
    s.dataBits = dcb.ByteSize;
    s.parity = dcb.Parity;
    s.twoStopBits = dcb.StopBits != 0;
    s.parityCheck = errorChar;
    s.rtsCts = (dcb.Flags & DCB_fOutxCtsFlow) || rts == 0x2000;
    s.xonXoffOut = (dcb.Flags & DCB_fOutX) != 0;
    s.xonXoffIn = (dcb.Flags & DCB_fInX) != 0;
    s.xonChar = dcb.XonChar;
    s.xoffChar = dcb.XoffChar;

    std::lock_guard<std::mutex> lock(p->m);
    if (int e = applyLineSettings(p->fd, s)) {
        setError(e);
        return false;
    }
    // Pseudo-terminals have no modem lines: ENOTTY and EINVAL are no failure there.
    auto setLine = [&](int bit, bool on) {
        if (::ioctl(p->fd, on ? TIOCMBIS : TIOCMBIC, &bit) == 0)
            return 0;
        return (errno == ENOTTY || errno == EINVAL) ? 0 : errno;
    };
    int e = setLine(TIOCM_DTR, dtr == 0x10);
    if (e == 0 && !s.rtsCts)
        e = setLine(TIOCM_RTS, rts == 0x1000);
    if (e != 0) {
        setError(e);
        return false;
    }
    p->dcb = dcb;
    return true;
}

bool PosixSerialPlatform::getCommState(Handle h, Dcb& dcb) {
    PortUse p(find(h));
    if (!p)
        return false;
    std::lock_guard<std::mutex> lock(p->m);
    LineSettings s;
    if (int e = readLineSettings(p->fd, s)) {
        setError(e);
        return false;
    }
    // Fields the driver does not keep (limits, special characters) come from the last set.
    Dcb out = p->dcb;
    out.BaudRate = s.baud;
    out.ByteSize = s.dataBits;
    out.Parity = s.parity;
    out.StopBits = s.twoStopBits ? (s.dataBits == 5 ? 1 : 2) : 0;
    out.XonChar = s.xonChar;
    out.XoffChar = s.xoffChar;
    auto setFlag = [&](uint32_t bit, bool on) {
        out.Flags = on ? (out.Flags | bit) : (out.Flags & ~bit);
    };
    setFlag(DCB_fOutX, s.xonXoffOut);
    setFlag(DCB_fInX, s.xonXoffIn);
    setFlag(DCB_fOutxCtsFlow, s.rtsCts);
    uint32_t rts = out.Flags & DCB_RtsControlMask;
    uint32_t dtr = out.Flags & DCB_DtrControlMask;
    if (s.rtsCts)
        rts = 0x2000;
    else if (rts == 0x2000)
        rts = 0x1000;
    int lines = 0;
    if (::ioctl(p->fd, TIOCMGET, &lines) == 0) {
        dtr = (lines & TIOCM_DTR) ? 0x10 : 0;
        if (!s.rtsCts)
            rts = (lines & TIOCM_RTS) ? 0x1000 : 0;
    }
    out.Flags = (out.Flags & ~(DCB_RtsControlMask | DCB_DtrControlMask)) | rts | dtr;
    dcb = out;
    return true;
}

bool PosixSerialPlatform::setCommTimeouts(Handle h, const CommTimeouts& t) {
    PortUse p(find(h));
    if (!p)
        return false;
    std::lock_guard<std::mutex> lock(p->m);
    p->timeouts = t;
    return true;
}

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
    signal(p->maskFd);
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

uint32_t PosixSerialPlatform::write(Handle h, const void* data, uint32_t count, bool wait) {
    PortUse p(find(h));
    if (!p)
        return 0;
    if (count == 0)
        return 0;
    std::unique_lock<std::mutex> lock(p->m);
    if (p->lineFailed) {
        setError(EIO);
        return 0;
    }
    const size_t room = kMaxQueuedBytes - std::min(kMaxQueuedBytes, p->txBytes);
    const size_t n = std::min<size_t>(count, room);
    if (n == 0) {
        setError(EAGAIN);
        return 0;
    }
    auto chunk = std::make_shared<Chunk>();
    const auto* bytes = static_cast<const uint8_t*>(data);
    chunk->bytes.assign(bytes, bytes + n);
    p->tx.push_back(chunk);
    p->txBytes += n;
    p->txPending = true;
    p->cv.notify_all();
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

bool PosixSerialPlatform::close(Handle h) {
    std::shared_ptr<PosixPort> p;
    {
        std::lock_guard<std::mutex> lock(tableMutex_);
        auto it = table_.find(h);
        if (it != table_.end()) {
            p = std::move(it->second);
            table_.erase(it);
        }
    }
    if (!p) {
        setError(EBADF);
        return false;
    }
    const Clock::time_point flushEnd = Clock::now() + std::chrono::milliseconds(kCloseFlushMs);
    {
        std::unique_lock<std::mutex> lock(p->m);
        p->closed = true;
        p->stopWriter = true;
        p->flushDeadline = flushEnd;
        p->cv.notify_all();
        signal(p->closeFd);
        // Every blocking call watches closeFd or the condition, so this is short.
        p->cv.wait(lock, [&] { return p->users == 0; });
    }
    p->writer.join();
    // What the driver still holds may leave within the budget; the rest is discarded so
    // that close does not hang on a line stopped by flow control.
    for (;;) {
        int outq = 0;
        if (::ioctl(p->fd, TIOCOUTQ, &outq) != 0 || outq == 0)
            break;
        if (Clock::now() >= flushEnd) {
            ::ioctl(p->fd, TCFLSH, TCOFLUSH);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::ioctl(p->fd, TIOCNXCL);
    ::flock(p->fd, LOCK_UN);
    ::close(p->fd);
    p->fd = -1;
    return true;
}

int PosixSerialPlatform::lastError() const {
    return tlsError;
}

std::string PosixSerialPlatform::errorText(int error) const {
    return germanErrorText(error);
}

std::unique_ptr<DeviceMonitor> PosixSerialPlatform::createDeviceMonitor() {
    const std::string dir = names_.portDir();
    if (!dir.empty())
        return makeDirectoryMonitor(dir);
    return makeUdevMonitor(names_.devRoot());
}

}  // namespace kestrova::serial
