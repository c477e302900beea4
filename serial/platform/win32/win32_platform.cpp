// The Windows platform's handles: the table of open ports, open ("\\.\COM<n>" with overlapped
// I/O and an empty receive queue; the line is left as it is until the first line record), the
// line record mapped to the driver's DCB, the time-outs, close (ends every call under way,
// flushes within a budget, lets the adapter shift out its last bytes, releases the port), and
// what a vanished device does to a port. Reads, writes and queues are in win32_transfer.cpp,
// event waits in win32_events.cpp.

#include "serial/platform/win32/win32_platform.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>
#include <vector>

#include "serial/platform/platform_common.h"
#include "serial/platform/win32/win32_directory.h"
#include "serial/platform/win32/win32_port.h"
#include "serial/platform/win32/win32_port_watch.h"

namespace kestrova::serial {

namespace {

DCB toDriver(const Dcb& in, DCB out) {
    out.DCBlength = sizeof(DCB);
    out.BaudRate = in.BaudRate;
    const uint32_t f = in.Flags;
    out.fBinary = (f & DCB_fBinary) != 0;
    out.fParity = (f & DCB_fParity) != 0;
    out.fOutxCtsFlow = (f & DCB_fOutxCtsFlow) != 0;
    out.fOutxDsrFlow = (f & DCB_fOutxDsrFlow) != 0;
    out.fDtrControl = (f & DCB_DtrControlMask) >> 4;
    out.fDsrSensitivity = (f & DCB_fDsrSensitivity) != 0;
    out.fTXContinueOnXoff = (f & DCB_fTXContinueOnXoff) != 0;
    out.fOutX = (f & DCB_fOutX) != 0;
    out.fInX = (f & DCB_fInX) != 0;
    out.fErrorChar = (f & DCB_fErrorChar) != 0;
    out.fNull = (f & DCB_fNull) != 0;
    out.fRtsControl = (f & DCB_RtsControlMask) >> 12;
    out.fAbortOnError = (f & DCB_fAbortOnError) != 0;
    out.XonLim = in.XonLim;
    out.XoffLim = in.XoffLim;
    out.ByteSize = in.ByteSize;
    out.Parity = in.Parity;
    out.StopBits = in.StopBits;
    out.XonChar = in.XonChar;
    out.XoffChar = in.XoffChar;
    out.ErrorChar = in.ErrorChar;
    out.EofChar = in.EofChar;
    out.EvtChar = in.EvtChar;
    return out;
}

Dcb fromDriver(const DCB& in) {
    Dcb out;
    out.BaudRate = in.BaudRate;
    auto flag = [&](bool on, uint32_t bit) { return on ? bit : 0u; };
    out.Flags = flag(in.fBinary, DCB_fBinary) | flag(in.fParity, DCB_fParity) |
                flag(in.fOutxCtsFlow, DCB_fOutxCtsFlow) | flag(in.fOutxDsrFlow, DCB_fOutxDsrFlow) |
                (static_cast<uint32_t>(in.fDtrControl) << 4) |
                flag(in.fDsrSensitivity, DCB_fDsrSensitivity) |
                flag(in.fTXContinueOnXoff, DCB_fTXContinueOnXoff) | flag(in.fOutX, DCB_fOutX) |
                flag(in.fInX, DCB_fInX) | flag(in.fErrorChar, DCB_fErrorChar) |
                flag(in.fNull, DCB_fNull) | (static_cast<uint32_t>(in.fRtsControl) << 12) |
                flag(in.fAbortOnError, DCB_fAbortOnError);
    out.XonLim = in.XonLim;
    out.XoffLim = in.XoffLim;
    out.ByteSize = in.ByteSize;
    out.Parity = in.Parity;
    out.StopBits = in.StopBits;
    out.XonChar = in.XonChar;
    out.XoffChar = in.XoffChar;
    out.ErrorChar = in.ErrorChar;
    out.EofChar = in.EofChar;
    out.EvtChar = in.EvtChar;
    return out;
}

// The driver's time-outs for a port's: reads as given; writes without limit, because queued
// writes must not lose bytes to them (a waiting write keeps the limit itself).
COMMTIMEOUTS driverTimeouts(const CommTimeouts& t) {
    COMMTIMEOUTS out{};
    out.ReadIntervalTimeout = t.ReadIntervalTimeout;
    out.ReadTotalTimeoutMultiplier = t.ReadTotalTimeoutMultiplier;
    out.ReadTotalTimeoutConstant = t.ReadTotalTimeoutConstant;
    return out;
}

// One character's time on the line in milliseconds: start bit, data bits, parity, stop bits.
double characterMs(const DCB& dcb) {
    if (dcb.BaudRate == 0)
        return 0;
    const double stop = dcb.StopBits == ONESTOPBIT ? 1 : dcb.StopBits == ONE5STOPBITS ? 1.5 : 2;
    const double bits = 1 + dcb.ByteSize + (dcb.Parity != NOPARITY ? 1 : 0) + stop;
    return bits * 1000.0 / dcb.BaudRate;
}

// A driver counts a write as done once its bytes are in the adapter, whose FIFO then still
// shifts them out; the largest FIFO of the usual USB serial chips holds 4 KB.
constexpr DWORD kAdapterFifoBytes = 4096;

}  // namespace

void markGone(Win32Port& p) {
    if (!p.gone.exchange(true))
        portwatch::portGone(p.number);
}

DWORD failedCall(Win32Port& p, DWORD error, bool cancelledHere) {
    if (!windowsDeviceGone(error, cancelledHere))
        return error;
    markGone(p);
    return error | kWindowsDeviceGone;
}

Win32SerialPlatform::Win32SerialPlatform() : Win32SerialPlatform(systemComm()) {}

Win32SerialPlatform::Win32SerialPlatform(Win32Comm& comm) : comm_(comm) {}

Win32SerialPlatform::~Win32SerialPlatform() {
    for (Handle h : table_.handles()) close(h);
}

std::shared_ptr<Win32Port> Win32SerialPlatform::find(Handle h) {
    return table_.find(h);
}

Handle Win32SerialPlatform::open(const std::string& name) {
    const int n = portNumberFromName(name, kHighestWindowsPortNumber);
    if (n < 0) {
        setError(ERROR_FILE_NOT_FOUND);
        return kInvalidHandle;
    }
    // Windows refuses a second open of a port; Wine does not, so this process checks its own
    // opens as well.
    if (table_.any([n](const Win32Port& port) { return port.number == n; })) {
        setError(ERROR_ACCESS_DENIED);
        return kInvalidHandle;
    }
    auto port = std::make_shared<Win32Port>();
    port->comm = &comm_;
    port->number = n;
    port->h = comm_.createFile(L"\\\\.\\COM" + std::to_wstring(n));
    if (port->h == INVALID_HANDLE_VALUE) {
        setLastError();
        // Windows answers "access denied" for a port that another program holds, and for one
        // whose device is being removed: a port SERIALCOMM no longer lists is the latter.
        if (tlsError == ERROR_ACCESS_DENIED && serialCommPorts().count(n) == 0)
            setError(ERROR_ACCESS_DENIED | kWindowsDeviceGone);
        return kInvalidHandle;
    }
    port->closeEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    port->maskEvent = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!port->closeEvent || !port->maskEvent) {
        setLastError();
        return kInvalidHandle;
    }
    // The line (rate, flow control, DTR and RTS) stays as the driver has it until the serial
    // component's line record: setting one here would pulse DTR and RTS, which resets boards
    // wired for auto-reset. The driver's own time-outs are the defaults a port should have;
    // one that refuses them still gives a working port (reads then wait as the driver's do).
    COMMTIMEOUTS timeouts = driverTimeouts(port->timeouts);
    comm_.setCommTimeouts(port->h, &timeouts);
    // A port opens with an empty receive queue: what arrived before belongs to nobody here.
    if (!comm_.setCommMask(port->h, 0) ||
        !comm_.purgeComm(port->h, PURGE_RXABORT | PURGE_RXCLEAR)) {
        setLastError();
        return kInvalidHandle;
    }
    try {
        port->writer = std::thread(writerLoop, port.get());
    } catch (const std::system_error&) {
        setError(ERROR_NOT_ENOUGH_MEMORY);
        return kInvalidHandle;
    }
    Win32Port* raw = port.get();
    port->watch = portwatch::watch(port->h, n, [raw] { markGone(*raw); });
    return table_.add(std::move(port));
}

bool Win32SerialPlatform::setupComm(Handle h, uint32_t rxQueue, uint32_t txQueue) {
    Win32PortUse p(find(h));
    if (!p)
        return false;
    if (!comm_.setupComm(p->h, rxQueue, txQueue)) {
        setError(failedCall(*p, ::GetLastError(), false));
        return false;
    }
    return true;
}

bool Win32SerialPlatform::setCommState(Handle h, const Dcb& dcb) {
    Win32PortUse p(find(h));
    if (!p)
        return false;
    std::lock_guard<std::mutex> lock(p->m);
    DCB now{};
    now.DCBlength = sizeof now;
    if (!comm_.getCommState(p->h, &now)) {
        setError(failedCall(*p, ::GetLastError(), false));
        return false;
    }
    // One call sets everything, DTR and RTS included: nothing raises a line on the way.
    DCB wanted = toDriver(dcb, now);
    if (!comm_.setCommState(p->h, &wanted)) {
        setError(failedCall(*p, ::GetLastError(), false));
        return false;
    }
    p->charMs = characterMs(wanted);
    p->rate = wanted.BaudRate;
    return true;
}

bool Win32SerialPlatform::getCommState(Handle h, Dcb& dcb) {
    Win32PortUse p(find(h));
    if (!p)
        return false;
    DCB now{};
    now.DCBlength = sizeof now;
    if (!comm_.getCommState(p->h, &now)) {
        setError(failedCall(*p, ::GetLastError(), false));
        return false;
    }
    dcb = fromDriver(now);
    // Windows drivers report the rate as it was set, not as the chip makes it (and Wine its
    // own table's limit): the line runs at the rate set, unless the adapter's identity tells
    // that it makes another.
    {
        std::lock_guard<std::mutex> lock(p->m);
        if (p->rate != 0)
            dcb.BaudRate = p->rate;
    }
    if (const uint32_t made = knownAdapterRate(describePort(p->number).info, dcb.BaudRate))
        dcb.BaudRate = made;
    return true;
}

bool Win32SerialPlatform::setCommTimeouts(Handle h, const CommTimeouts& t) {
    Win32PortUse p(find(h));
    if (!p)
        return false;
    std::lock_guard<std::mutex> lock(p->m);
    COMMTIMEOUTS driver = driverTimeouts(t);
    if (!comm_.setCommTimeouts(p->h, &driver)) {
        setError(failedCall(*p, ::GetLastError(), false));
        return false;
    }
    p->timeouts = t;
    return true;
}

bool Win32SerialPlatform::close(Handle h) {
    const std::shared_ptr<Win32Port> p = table_.take(h);
    if (!p) {
        setError(ERROR_INVALID_HANDLE);
        return false;
    }
    const ULONGLONG flushEnd = ::GetTickCount64() + kCloseFlushMs;
    {
        std::unique_lock<std::mutex> lock(p->m);
        p->closed = true;
        p->stopWriter = true;
        p->flushDeadline = flushEnd;
        p->cv.notify_all();
        ::SetEvent(p->closeEvent);
        // A mask change ends a pending event wait; every other call watches closeEvent or the
        // condition.
        comm_.setCommMask(p->h, p->mask);
        p->cv.wait(lock, [&] { return p->users == 0; });
        // Queued bytes may leave within the budget; the rest is dropped so that close does
        // not hang on a line stopped by flow control.
        const ULONGLONG now = ::GetTickCount64();
        p->cv.wait_for(lock, std::chrono::milliseconds(flushEnd > now ? flushEnd - now : 0),
                       [&] { return p->writes.empty(); });
        while (!p->writes.empty()) {
            p->abandoned = true;
            lock.unlock();
            comm_.cancelIoEx(p->h, nullptr);
            lock.lock();
            p->cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return p->writes.empty(); });
        }
    }
    p->writer.join();
    portwatch::unwatch(p->watch);
    if (p->abandoned) {
        // Only what close gave up on is thrown away. A purge after a finished write may clear
        // the adapter's FIFO on some drivers and cut the tail of a reset command.
        comm_.purgeComm(p->h, PURGE_TXABORT | PURGE_TXCLEAR);
    } else if (p->lastSentBytes > 0 && p->charMs > 0 && !p->gone) {
        // The driver's last write may still be in the adapter: one character time per byte
        // it can hold, and 2 ms for the USB frame, from when the driver finished it.
        const DWORD bytes = std::min(p->lastSentBytes, kAdapterFifoBytes);
        const ULONGLONG leftAt =
            p->lastSentAt + static_cast<ULONGLONG>(std::ceil(bytes * p->charMs)) + 2;
        const ULONGLONG now = comm_.tickCount();
        if (leftAt > now)
            comm_.sleep(static_cast<DWORD>(leftAt - now));
    }
    comm_.closeHandle(p->h);
    p->h = INVALID_HANDLE_VALUE;
    portwatch::portClosed(p->number);
    return true;
}

bool Win32SerialPlatform::hungUp(Handle h) {
    const std::shared_ptr<Win32Port> p = find(h);
    if (!p)
        return false;
    if (p->gone)
        return true;
    // Nothing may have failed yet (the port was idle): the driver of a vanished device fails
    // this call.
    Win32PortUse use(p);
    if (!use)
        return false;
    DWORD errors = 0;
    COMSTAT status{};
    if (!comm_.clearCommError(p->h, &errors, &status))
        failedCall(*p, ::GetLastError(), false);
    return p->gone;
}

int Win32SerialPlatform::lastError() const {
    return static_cast<int>(tlsError);
}

std::string Win32SerialPlatform::errorText(int error) const {
    return windowsPortErrorText(static_cast<uint32_t>(error));
}

int Win32SerialPlatform::threadStartError() const {
    return ERROR_NOT_ENOUGH_MEMORY;
}

}  // namespace kestrova::serial
