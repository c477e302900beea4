#pragma once

// The byte links the simulated device talks through, and the line settings it reads from them.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace kestrova::sim {

// Line settings as the tool set them on its side of the pseudo-terminal.
struct LineSettings {
    uint32_t baud = 0;  // output speed; BOTHER rates are read exactly
    uint32_t inputBaud = 0;
    int dataBits = 8;
    char parity = 'N';  // N, O, E, M or S
    int stopBits = 1;
    bool rtsCts = false;
    bool xonXoff = false;
    bool raw = false;  // no canonical input and no echo
    bool operator==(const LineSettings& o) const;
    bool operator!=(const LineSettings& o) const { return !(*this == o); }
    std::string text() const;  // "708923 8N2"
};

// Pseudo-terminals (POSIX systems only, sim_pty.cpp and sim_termios.cpp).
// Reads the settings of the slave side through a pseudo-terminal master (Linux hands the
// slave's termios to the master's TCGETS2). False when the descriptor has none.
bool readLineSettings(int fd, LineSettings& settings);
// Sets a tty's line as a serial port's opener would: any rate (BOTHER), and with `raw` no
// echo, no canonical input and no translation. False when the descriptor is no tty.
bool writeLineSettings(int fd, const LineSettings& settings);

// One end of a byte link the device talks through.
class SimTransport {
  public:
    enum class Status { Ok, Timeout, Closed };
    virtual ~SimTransport() = default;
    // Waits up to timeoutMs for at least one byte; Closed while no peer holds the link.
    virtual Status read(uint8_t* buffer, std::size_t capacity, std::size_t& got, int timeoutMs) = 0;
    virtual Status write(const uint8_t* data, std::size_t n) = 0;
    virtual bool peerOpen() = 0;
    virtual void hangUp() = 0;
    virtual bool lineSettings(LineSettings&) { return false; }
};

// The master side of a pseudo-terminal. The descriptor stays the caller's but is made
// non-blocking; hangUp() only stops the device using it: the owner closes it to hang up.
class FdTransport : public SimTransport {
  public:
    explicit FdTransport(int fd);
    Status read(uint8_t* buffer, std::size_t capacity, std::size_t& got, int timeoutMs) override;
    Status write(const uint8_t* data, std::size_t n) override;
    bool peerOpen() override;
    void hangUp() override;
    bool lineSettings(LineSettings& settings) override;

  private:
    int fd_;
    std::atomic<bool> hungUp_{false};
};

// An in-memory duplex link for unit tests: the host end stands for the tool's port.
class BytePipe {
  public:
    BytePipe();
    ~BytePipe();
    std::size_t hostAvailable() const;
    std::size_t hostRead(uint8_t* buffer, std::size_t max);  // never blocks
    void hostWrite(const uint8_t* data, std::size_t n);
    bool waitHostReadable(int timeoutMs) const;
    bool deviceHungUp() const;
    SimTransport& deviceEnd();

  private:
    class DeviceEnd;
    friend class DeviceEnd;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<uint8_t> toHost_;
    std::deque<uint8_t> toDevice_;
    bool hungUp_ = false;
    std::unique_ptr<DeviceEnd> deviceEnd_;
};

}  // namespace kestrova::sim
