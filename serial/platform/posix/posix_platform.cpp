// The POSIX platform's handles: the table of open ports, open (exclusive access, raw line,
// writer thread started, low-latency flag where the driver takes it), the line settings of an
// open port (termios2 through line_settings_linux.cpp, modem lines through TIOCMBIS/TIOCMBIC)
// and close (wakes every call under way, flushes within a budget, restores the low-latency
// flag, releases the device). The transmit queue is in posix_transmit.cpp, reads and writes
// under the time-outs in posix_timeouts.cpp, waiting for line events in posix_events.cpp.

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "serial/platform/platform_common.h"
#include "serial/platform/posix/line_settings.h"
#include "serial/platform/posix/posix_platform.h"
#include "serial/platform/posix/posix_port.h"

namespace kestrova::serial {

namespace {

// The driver's own serial flags. Pseudo-terminals answer ENOTTY; a driver that keeps no such
// flags, or an unprivileged change it does not allow, fails the set.
class DriverSerialFlags : public TtySerialFlags {
  public:
    int get(int fd, int& flags) override {
        serial_struct info{};
        if (::ioctl(fd, TIOCGSERIAL, &info) != 0)
            return errno;
        flags = info.flags;
        return 0;
    }
    int set(int fd, int flags) override {
        // The rest of the record goes back as the driver gave it: a user may change only flags.
        serial_struct info{};
        if (::ioctl(fd, TIOCGSERIAL, &info) != 0)
            return errno;
        info.flags = flags;
        return ::ioctl(fd, TIOCSSERIAL, &info) == 0 ? 0 : errno;
    }
};

TtySerialFlags& driverSerialFlags() {
    static DriverSerialFlags* const driver = new DriverSerialFlags;
    return *driver;
}

}  // namespace

PosixSerialPlatform::PosixSerialPlatform(PortNamespace& names)
    : names_(names), serialFlags_(&driverSerialFlags()) {}

PosixSerialPlatform::PosixSerialPlatform(PortNamespace::Options options)
    : ownNames_(std::make_unique<PortNamespace>(std::move(options))),
      names_(*ownNames_),
      serialFlags_(&driverSerialFlags()) {}

PosixSerialPlatform::PosixSerialPlatform(std::string sysRoot, std::string devRoot)
    : PosixSerialPlatform([&] {
          PortNamespace::Options o;
          o.sysRoot = std::move(sysRoot);
          o.devRoot = std::move(devRoot);
          return o;
      }()) {}

PosixSerialPlatform::~PosixSerialPlatform() {
    for (Handle h : table_.handles()) close(h);
}

void PosixSerialPlatform::setSerialFlags(TtySerialFlags* flags) {
    serialFlags_ = flags ? flags : &driverSerialFlags();
}

std::shared_ptr<PosixPort> PosixSerialPlatform::find(Handle h) {
    return table_.find(h);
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
    // The node itself, read from the descriptor: the link that led here may be turned or gone
    // a moment later.
    char opened[PATH_MAX];
    const std::string fdPath = "/proc/self/fd/" + std::to_string(port->fd);
    const ssize_t length = ::readlink(fdPath.c_str(), opened, sizeof opened);
    if (length > 0 && length < ssize_t(sizeof opened))
        port->device.assign(opened, static_cast<std::size_t>(length));
    // TIOCEXCL keeps other programs out (root passes it); the lock also catches a second
    // open by root or by this process. Root gets here on a port another holder made
    // exclusive: that flag is theirs, so only a flag this open set is cleared again.
    int wasExclusive = 0;
    if (::ioctl(port->fd, TIOCGEXCL, &wasExclusive) != 0)
        wasExclusive = 0;
    if (::ioctl(port->fd, TIOCEXCL) != 0) {
        setError(errno);
        return kInvalidHandle;
    }
    port->ownsExclusive = wasExclusive == 0;
    if (::flock(port->fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        port->releaseExclusive();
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
        port->releaseExclusive();
        setError(e);
        return kInvalidHandle;
    }
    port->dcb.BaudRate = line.baud;
    port->dcb.ByteSize = line.dataBits;
    port->dcb.Flags = DCB_fBinary | kDtrControlEnable | kRtsControlEnable;  // raised by the open
    port->icountOk = ::ioctl(port->fd, TIOCGICOUNT, &port->icount) == 0;
    try {
        port->writer = std::thread(writerLoop, port.get());
    } catch (const std::system_error& err) {
        port->releaseExclusive();
        setError(err.code().value() ? err.code().value() : EAGAIN);
        return kInvalidHandle;
    }
    // Received bytes reach the program as they come rather than when the adapter's timer
    // runs out (FTDI: 16 ms, 1 ms with the flag): the device asks for every block with a
    // single byte. Where the driver refuses, the port works as before and nothing is said.
    int flags = 0;
    if (serialFlags_->get(port->fd, flags) == 0 && !(flags & ASYNC_LOW_LATENCY))
        port->ownsLowLatency = serialFlags_->set(port->fd, flags | ASYNC_LOW_LATENCY) == 0;
    return table_.add(std::move(port));
}

std::string PosixSerialPlatform::openedDevice(Handle h) {
    const std::shared_ptr<PosixPort> p = find(h);
    return p ? p->device : std::string();
}

bool PosixSerialPlatform::setupComm(Handle h, uint32_t, uint32_t) {
    // The driver's buffers have fixed sizes on Linux; the queue sizes are a wish only.
    PortUse p(find(h));
    return static_cast<bool>(p);
}

bool PosixSerialPlatform::setCommState(Handle h, const Dcb& dcb) {
    PortUse p(find(h));
    if (!p)
        return false;
    const uint32_t dtr = dcb.Flags & DCB_DtrControlMask;
    const uint32_t rts = dcb.Flags & DCB_RtsControlMask;
    // What Linux cannot do is refused rather than silently ignored.
    const bool stopOk = dcb.StopBits == kOneStopBit ||
                        (dcb.StopBits == kOne5StopBits && dcb.ByteSize == 5) ||
                        (dcb.StopBits == kTwoStopBits && dcb.ByteSize != 5);
    const bool xonOn = (dcb.Flags & (DCB_fOutX | DCB_fInX)) != 0;
    // Parity checking with the error character: a byte received with a parity error reads as
    // that character. termios can only make it NUL (INPCK without IGNPAR or PARMRK).
    // Without the error character the byte is passed as received, as the line brought it
    // (INPCK stays off, or Linux would turn it into NUL); the error is still counted and
    // reported through the error event. Dropping received NUL bytes (fNull) and stopping
    // every transfer after an error until it is acknowledged (fAbortOnError) have no
    // termios counterpart.
    const bool errorChar = (dcb.Flags & DCB_fParity) && (dcb.Flags & DCB_fErrorChar);
    if (dcb.BaudRate == 0 || dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.Parity > kParitySpace ||
        !stopOk || (dcb.Flags & DCB_fOutxDsrFlow) || dtr == kDtrControlHandshake ||
        dtr == DCB_DtrControlMask || rts == kRtsControlToggle ||
        (xonOn && dcb.XonChar == dcb.XoffChar) || (errorChar && dcb.ErrorChar != '\0') ||
        (dcb.Flags & (DCB_fNull | DCB_fAbortOnError))) {
        setError(EINVAL);
        return false;
    }
    LineSettings s;
    s.baud = dcb.BaudRate;
    s.dataBits = dcb.ByteSize;
    s.parity = dcb.Parity;
    s.twoStopBits = dcb.StopBits != kOneStopBit;
    s.parityCheck = errorChar;
    s.rtsCts = (dcb.Flags & DCB_fOutxCtsFlow) || rts == kRtsControlHandshake;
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
    int e = setLine(TIOCM_DTR, dtr == kDtrControlEnable);
    if (e == 0 && !s.rtsCts)
        e = setLine(TIOCM_RTS, rts == kRtsControlEnable);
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
    out.StopBits = s.twoStopBits ? (s.dataBits == 5 ? kOne5StopBits : kTwoStopBits) : kOneStopBit;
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
        rts = kRtsControlHandshake;
    else if (rts == kRtsControlHandshake)
        rts = kRtsControlEnable;
    int lines = 0;
    if (::ioctl(p->fd, TIOCMGET, &lines) == 0) {
        dtr = (lines & TIOCM_DTR) ? kDtrControlEnable : kDtrControlDisable;
        if (!s.rtsCts)
            rts = (lines & TIOCM_RTS) ? kRtsControlEnable : kRtsControlDisable;
    }
    out.Flags = (out.Flags & ~(DCB_RtsControlMask | DCB_DtrControlMask)) | rts | dtr;
    dcb = out;
    return true;
}

bool PosixSerialPlatform::close(Handle h) {
    const std::shared_ptr<PosixPort> p = table_.take(h);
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
        signalEventFd(p->closeFd);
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
    // The flags as they were before the open; a vanished device refuses, which is fine.
    int flags = 0;
    if (p->ownsLowLatency && serialFlags_->get(p->fd, flags) == 0)
        serialFlags_->set(p->fd, flags & ~ASYNC_LOW_LATENCY);
    p->releaseExclusive();
    ::flock(p->fd, LOCK_UN);
    ::close(p->fd);
    p->fd = -1;
    return true;
}

int PosixSerialPlatform::lastError() const {
    return tlsError;
}

}  // namespace kestrova::serial
