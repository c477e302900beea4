#pragma once

// Pseudo-terminals as serial ports for the tests: the test (or the simulated device) holds the
// master as the device would; the code under test opens the slave, found through a port folder
// (KESTROVA_PORT_DIR) that links COM<n> to it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "tools/sim_device.h"

namespace kestrova::testing {

using Bytes = std::vector<uint8_t>;

// Reads from fd until n bytes came or timeoutMs passed without a byte. `meanwhile` runs while
// nothing is waiting (a test on the GUI thread passes the event loop, so the tool can go on).
Bytes readFd(int fd, std::size_t n, int timeoutMs = 2000,
             const std::function<void()>& meanwhile = {});
// Writes all of bytes, waiting up to a second at a time for room; false when the line is gone.
bool writeFd(int fd, const uint8_t* bytes, std::size_t n);

// Puts a tty into raw mode at any bit rate, 8 data bits, no parity, as the tool's port does.
bool setRawLine(int fd, uint32_t baud, int stopBits);

class Pty {
  public:
    // Closed: the code under test is the slave's only user, and the master sees a hang-up
    // while it is closed. Held: the fixture keeps the slave open as well, so the line stays up
    // between the tests' opens.
    enum class Slave { Closed, Held };

    explicit Pty(Slave slave = Slave::Closed);
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool ok() const { return master_ >= 0 && !slavePath_.empty(); }
    int master() const { return master_; }  // non-blocking, closed on exec
    const std::string& slavePath() const { return slavePath_; }
    // The slave end the fixture holds (Slave::Held), -1 otherwise: its line settings are the
    // port's.
    int slave() const { return heldSlave_; }

    // The other end goes away: the slave sees a hang-up.
    void closeMaster();
    // A new device in its place: a fresh pseudo-terminal, linked where this one was.
    void replace();

    // Links path to the slave (replacing what is there); replace() keeps the link current.
    bool linkAs(const std::string& path);
    void removeLink();
    bool restoreLink();

    bool write(const Bytes& bytes) { return writeFd(master_, bytes.data(), bytes.size()); }
    bool write(std::initializer_list<uint8_t> bytes) { return write(Bytes(bytes)); }
    bool write(const std::string& bytes);
    Bytes read(std::size_t n, int timeoutMs = 2000,
               const std::function<void()>& meanwhile = {}) const {
        return readFd(master_, n, timeoutMs, meanwhile);
    }
    std::string readText(std::size_t n, int timeoutMs = 2000) const;
    // Throws away what the code under test left on the line, so it is not for the next test.
    void drain();

    // Opens the slave as the tool does and sets a raw line at any rate, 8 data bits, no
    // parity. The caller closes the descriptor; -1 when it cannot be opened or set.
    int openSlave(uint32_t baud, int stopBits) const;
    // The line settings the slave's opener made, seen from the master.
    sim::LineSettings line() const;

  private:
    void open(Slave slave);

    int master_ = -1;
    int heldSlave_ = -1;
    Slave mode_;
    std::string slavePath_;
    std::string link_;
};

// A temporary port folder, installed as KESTROVA_PORT_DIR for its lifetime. The port registry
// reads the variable when it starts, so make this before the serial module.
class PortDir {
  public:
    PortDir();
    ~PortDir();
    PortDir(const PortDir&) = delete;
    PortDir& operator=(const PortDir&) = delete;

    const std::string& path() const { return path_; }
    std::string entry(int port) const { return path_ + "/COM" + std::to_string(port); }
    bool link(int port, const std::string& target);
    bool link(int port, Pty& pty) { return pty.linkAs(entry(port)); }
    bool unlink(int port);

  private:
    std::string path_;
};

}  // namespace kestrova::testing
