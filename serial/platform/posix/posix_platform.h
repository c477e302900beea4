#pragma once

// The serial port I/O on Linux: COM names resolved through the port namespace, ttys opened
// exclusively, line settings through termios2, time-outs and event waits emulated with poll,
// writes queued and put on the line by one writer thread per open port.
//
// Events: EV_RXCHAR and EV_TXEMPTY (once per drain of the output) always; EV_CTS, EV_DSR,
// EV_RLSD, EV_RING, EV_BREAK and EV_ERR from the driver's line counters (TIOCGICOUNT), looked
// at every 20 ms while such a bit is in the mask, where the driver keeps them (pseudo-
// terminals do not: those bits are then never reported). TIOCMIWAIT is not used because a
// close cannot end it. EV_RXFLAG is never reported: a tty cannot be peeked for the event
// character without taking the bytes from the reader.
//
// A handle is an index into a table of open ports, never reused in a run. Close wakes every
// call that waits on the port, waits until they have left, then releases the device.
//
// The sources are split by job: posix_platform.cpp (handles, open, line settings, close),
// posix_transmit.cpp, posix_timeouts.cpp, posix_events.cpp; posix_port.h is their shared
// per-port state.

#include <cstdint>
#include <memory>
#include <string>

#include "serial/platform/port_table.h"
#include "serial/platform/posix/port_namespace.h"
#include "serial/platform/serial_platform.h"

namespace kestrova::serial {

struct PosixPort;

// A tty's serial flags (TIOCGSERIAL/TIOCSSERIAL), apart so that tests can stand in for a
// driver. Both answer 0 or an errno value.
class TtySerialFlags {
  public:
    virtual ~TtySerialFlags() = default;
    virtual int get(int fd, int& flags) = 0;
    virtual int set(int fd, int flags) = 0;
};

class PosixSerialPlatform : public SerialPlatform {
  public:
    // Opens the ports that names resolves; names must outlive the platform.
    explicit PosixSerialPlatform(PortNamespace& names);
    // With a namespace of its own.
    explicit PosixSerialPlatform(PortNamespace::Options options = {});
    PosixSerialPlatform(std::string sysRoot, std::string devRoot);
    ~PosixSerialPlatform() override;

    PosixSerialPlatform(const PosixSerialPlatform&) = delete;
    PosixSerialPlatform& operator=(const PosixSerialPlatform&) = delete;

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
    std::string openedDevice(Handle h) override;
    int lastError() const override;

    PortNamespace& portNamespace() { return names_; }

    // Open sets the tty's low-latency flag where the driver takes it (an FTDI adapter then
    // hands over received bytes after 1 ms instead of 16), and close clears it again when the
    // open set it. Tests stand in for the driver here; nullptr restores its ioctls. Set it
    // before ports are opened.
    void setSerialFlags(TtySerialFlags* flags);

    // A failed wait first waits this long for a mask change or close, so a caller that
    // retries at once (as the event thread does) does not spin on a hung-up line.
    static constexpr int kFailedWaitPauseMs = 50;
    // Close tries this long to put still queued bytes on the line before dropping them.
    static constexpr int kCloseFlushMs = 200;
    // Bytes a port queues for writing at most; a write accepts what fits.
    static constexpr size_t kMaxQueuedBytes = 16u << 20;

  private:
    std::shared_ptr<PosixPort> find(Handle h);

    std::unique_ptr<PortNamespace> ownNames_;
    PortNamespace& names_;
    TtySerialFlags* serialFlags_;
    PortTable<PosixPort> table_;
};

}  // namespace kestrova::serial
