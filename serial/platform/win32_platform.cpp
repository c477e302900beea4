// The Windows platform's handles: the table of open ports, open ("\\.\COM<n>" with overlapped
// I/O, a binary line, an empty receive queue), the line record mapped to the driver's DCB, the
// time-outs, and close (ends every call under way, flushes within a budget, releases the
// port). Reads, writes and queues are in win32_transfer.cpp, event waits in win32_events.cpp.

#include "serial/platform/win32_platform.h"

#include <chrono>
#include <system_error>
#include <vector>

#include "serial/platform/platform_common.h"
#include "serial/platform/win32_port.h"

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

}  // namespace

Win32SerialPlatform::~Win32SerialPlatform() {
    for (Handle h : table_.handles()) close(h);
}

std::shared_ptr<Win32Port> Win32SerialPlatform::find(Handle h) {
    return table_.find(h);
}

Handle Win32SerialPlatform::open(const std::string& name) {
    const int n = portNumberFromName(name);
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
    port->number = n;
    const std::string path = "\\\\.\\COM" + std::to_string(n);
    port->h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
    if (port->h == INVALID_HANDLE_VALUE) {
        setLastError();
        return kInvalidHandle;
    }
    port->closeEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    port->maskEvent = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!port->closeEvent || !port->maskEvent) {
        setLastError();
        return kInvalidHandle;
    }
    // A binary line without flow control, DTR and RTS raised, as an open leaves a tty; the
    // serial component sets its own record next. A driver that refuses a part of it here
    // still gets that record.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (::GetCommState(port->h, &dcb)) {
        Dcb line = fromDriver(dcb);
        line.Flags = DCB_fBinary | kDtrControlEnable | kRtsControlEnable;
        DCB raw = toDriver(line, dcb);
        ::SetCommState(port->h, &raw);
    }
    // A port opens with an empty receive queue: what arrived before belongs to nobody here.
    const COMMTIMEOUTS timeouts = driverTimeouts(port->timeouts);
    if (!::SetCommTimeouts(port->h, const_cast<COMMTIMEOUTS*>(&timeouts)) ||
        !::SetCommMask(port->h, 0) || !::PurgeComm(port->h, PURGE_RXABORT | PURGE_RXCLEAR)) {
        setLastError();
        return kInvalidHandle;
    }
    try {
        port->writer = std::thread(writerLoop, port.get());
    } catch (const std::system_error&) {
        setError(ERROR_NOT_ENOUGH_MEMORY);
        return kInvalidHandle;
    }
    return table_.add(std::move(port));
}

bool Win32SerialPlatform::setupComm(Handle h, uint32_t rxQueue, uint32_t txQueue) {
    Win32PortUse p(find(h));
    if (!p)
        return false;
    if (!::SetupComm(p->h, rxQueue, txQueue)) {
        setLastError();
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
    if (!::GetCommState(p->h, &now)) {
        setLastError();
        return false;
    }
    DCB wanted = toDriver(dcb, now);
    if (!::SetCommState(p->h, &wanted)) {
        setLastError();
        return false;
    }
    return true;
}

bool Win32SerialPlatform::getCommState(Handle h, Dcb& dcb) {
    Win32PortUse p(find(h));
    if (!p)
        return false;
    DCB now{};
    now.DCBlength = sizeof now;
    if (!::GetCommState(p->h, &now)) {
        setLastError();
        return false;
    }
    dcb = fromDriver(now);
    return true;
}

bool Win32SerialPlatform::setCommTimeouts(Handle h, const CommTimeouts& t) {
    Win32PortUse p(find(h));
    if (!p)
        return false;
    std::lock_guard<std::mutex> lock(p->m);
    COMMTIMEOUTS driver = driverTimeouts(t);
    if (!::SetCommTimeouts(p->h, &driver)) {
        setLastError();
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
        ::SetCommMask(p->h, p->mask);
        p->cv.wait(lock, [&] { return p->users == 0; });
        // Queued bytes may leave within the budget; the rest is dropped so that close does
        // not hang on a line stopped by flow control.
        const ULONGLONG now = ::GetTickCount64();
        p->cv.wait_for(lock, std::chrono::milliseconds(flushEnd > now ? flushEnd - now : 0),
                       [&] { return p->writes.empty(); });
        while (!p->writes.empty()) {
            lock.unlock();
            ::CancelIoEx(p->h, nullptr);
            lock.lock();
            p->cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return p->writes.empty(); });
        }
    }
    p->writer.join();
    ::PurgeComm(p->h, PURGE_TXABORT | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_RXCLEAR);
    ::CloseHandle(p->h);
    p->h = INVALID_HANDLE_VALUE;
    return true;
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
