#pragma once

// The serial port I/O layer: the operations a port object needs of the operating system, in
// the vocabulary of the serial component (port names "COM3" and "\\.\COM12", a DCB-like line
// record, five time-outs, an event mask of EV_ bits). Which ports exist and what they are is
// the port directory's (port_directory.h). A POSIX implementation (posix_*.cpp), a Windows one
// (win32_*.cpp) and one recording fake implement it. Nothing here uses Qt.

#include <cstdint>
#include <string>

namespace kestrova::serial {

using Handle = intptr_t;
constexpr Handle kInvalidHandle = -1;  // "all bits set"

// Line events, as the event mask and the wait report them.
enum : uint32_t {
    EV_RXCHAR = 0x0001,
    EV_RXFLAG = 0x0002,
    EV_TXEMPTY = 0x0004,
    EV_CTS = 0x0008,
    EV_DSR = 0x0010,
    EV_RLSD = 0x0020,
    EV_BREAK = 0x0040,
    EV_ERR = 0x0080,
    EV_RING = 0x0100,
};

// Flag word bits of the line record.
enum : uint32_t {
    DCB_fBinary = 0x0001,
    DCB_fParity = 0x0002,
    DCB_fOutxCtsFlow = 0x0004,
    DCB_fOutxDsrFlow = 0x0008,
    DCB_DtrControlMask = 0x0030,  // one of the DTR control values below
    DCB_fDsrSensitivity = 0x0040,
    DCB_fTXContinueOnXoff = 0x0080,
    DCB_fOutX = 0x0100,
    DCB_fInX = 0x0200,
    DCB_fErrorChar = 0x0400,
    DCB_fNull = 0x0800,
    DCB_RtsControlMask = 0x3000,  // one of the RTS control values below
    DCB_fAbortOnError = 0x4000,
};

// DTR control, the field under DCB_DtrControlMask.
constexpr uint32_t kDtrControlDisable = 0x0000;    // line low
constexpr uint32_t kDtrControlEnable = 0x0010;     // line high
constexpr uint32_t kDtrControlHandshake = 0x0020;  // DTR/DSR flow control
// RTS control, the field under DCB_RtsControlMask.
constexpr uint32_t kRtsControlDisable = 0x0000;    // line low
constexpr uint32_t kRtsControlEnable = 0x1000;     // line high
constexpr uint32_t kRtsControlHandshake = 0x2000;  // RTS/CTS flow control
constexpr uint32_t kRtsControlToggle = 0x3000;     // high while sending

// Parity, the line record's Parity field.
constexpr uint8_t kParityNone = 0;
constexpr uint8_t kParityOdd = 1;
constexpr uint8_t kParityEven = 2;
constexpr uint8_t kParityMark = 3;
constexpr uint8_t kParitySpace = 4;
// Stop bits, the line record's StopBits field.
constexpr uint8_t kOneStopBit = 0;
constexpr uint8_t kOne5StopBits = 1;  // 1.5, only with 5 data bits
constexpr uint8_t kTwoStopBits = 2;

// Size of the line record in its original form, its DCBlength.
constexpr uint32_t kDcbLength = 28;

// Device control block: the line settings of an open port (28 bytes in its original form).
struct Dcb {
    uint32_t DCBlength = kDcbLength;
    uint32_t BaudRate = 0;
    uint32_t Flags = 0;
    uint16_t wReserved = 0;
    uint16_t XonLim = 0;
    uint16_t XoffLim = 0;
    uint8_t ByteSize = 8;  // 4..8
    uint8_t Parity = kParityNone;
    uint8_t StopBits = kOneStopBit;
    char XonChar = 0;
    char XoffChar = 0;
    char ErrorChar = 0;
    char EofChar = 0;
    char EvtChar = 0;
    uint16_t wReserved1 = 0;
};

struct CommTimeouts {
    uint32_t ReadIntervalTimeout = 0;
    uint32_t ReadTotalTimeoutMultiplier = 0;
    uint32_t ReadTotalTimeoutConstant = 0;
    uint32_t WriteTotalTimeoutMultiplier = 0;
    uint32_t WriteTotalTimeoutConstant = 0;
};

class SerialPlatform {
  public:
    virtual ~SerialPlatform() = default;

    // True on Linux: the waiting transfer variants are used.
    virtual bool isNT() const { return true; }

    // Opens the named port for exclusive use; kInvalidHandle on failure (lastError tells why).
    virtual Handle open(const std::string& name) = 0;
    virtual bool setupComm(Handle h, uint32_t rxQueue, uint32_t txQueue) = 0;
    // Applies a line record; fails for what the platform cannot do.
    virtual bool setCommState(Handle h, const Dcb& dcb) = 0;
    virtual bool getCommState(Handle h, Dcb& dcb) = 0;
    virtual bool setCommTimeouts(Handle h, const CommTimeouts& t) = 0;
    // Selects the events waitCommEvent waits for; a change ends a pending wait with an
    // empty set (true, events 0).
    virtual bool setCommMask(Handle h, uint32_t mask) = 0;
    // Blocks until an event of the mask occurs (true, events set), the mask changes or the
    // handle is closed (true, events 0), or the wait fails: hang-up, vanished device, bad
    // handle (false). EV_RXCHAR reports bytes that arrived since the last report, so bytes
    // left unread do not end every later wait. A failing wait first lingers up to about
    // 50 ms (a mask change or close still ends it at once), so a caller that retries at once
    // does not spin.
    virtual bool waitCommEvent(Handle h, uint32_t& events) = 0;

    // Write: with wait false the bytes are copied and queued and the call returns at once
    // with the number accepted; the queue keeps them intact until they are on the line.
    // With wait true it returns once they were written or the write time-outs ended it.
    // Safe to call from two threads at once on the same handle.
    virtual uint32_t write(Handle h, const void* data, uint32_t count, bool wait) = 0;
    // Read: with wait false reads only what is waiting now; with wait true waits for count
    // bytes or until the read time-outs end it.
    virtual uint32_t read(Handle h, void* data, uint32_t count, bool wait) = 0;
    // Bytes waiting to be read and bytes not yet on the line; clears line-error state.
    virtual bool clearCommError(Handle h, uint32_t& inQueue, uint32_t& outQueue) = 0;
    // Blocks until every queued byte has left the port, or timeoutMs passed; true when empty.
    // A negative timeoutMs counts as 0.
    virtual bool drain(Handle h, int timeoutMs) = 0;
    virtual bool close(Handle h) = 0;
    // Whether the far end of the open handle has hung up (an adapter pulled, a pseudo-terminal
    // whose other side closed): nothing will come through it any more. Does not block.
    virtual bool hungUp(Handle) { return false; }
    // The device the open handle reached, as the system names it (/dev/pts/3), whatever link
    // led there and whatever became of that link since; empty when the platform cannot tell.
    virtual std::string openedDevice(Handle) { return {}; }

    // The reason of this thread's last failed call: an errno value, or on Windows the
    // system's error code.
    virtual int lastError() const = 0;
    // The German text of a lastError value as a port message shows it: portErrorText for
    // errno values, windowsPortErrorText on Windows.
    virtual std::string errorText(int error) const;
    // The lastError-kind value that stands for "no thread could be made for the port": EAGAIN,
    // or on Windows ERROR_NOT_ENOUGH_MEMORY, so errorText names the right cause.
    virtual int threadStartError() const;
};

// The platform the serial component uses. By default the machine's own (machine.h); tests
// may install another for the lifetime of a scope.
SerialPlatform& platform();
void setPlatform(SerialPlatform* p);  // nullptr restores the machine's

}  // namespace kestrova::serial
