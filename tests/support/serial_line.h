#pragma once

// A serial line for the tests of the machine's own port I/O, on every system: a port that a
// platform opens by its COM name, and the device end the test drives. On Linux a pseudo-
// terminal linked into a port folder of its own; on Windows (under Wine) a Wine COM port backed
// by a pseudo-terminal whose device end the relay serves (tests/support/pty_relay.c, started by
// tests/support/wine-com-port.sh, which names them in KESTROVA_TEST_COM and
// KESTROVA_TEST_RELAY).

#include <cstddef>
#include <memory>
#include <string>

#include "serial/platform/serial_platform.h"

namespace kestrova::testing {

class SerialLine {
  public:
    SerialLine();
    ~SerialLine();
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    // Empty when the line is ready, else why not.
    const std::string& problem() const { return problem_; }

    // The port I/O that finds the port, and its name ("COM3").
    serial::SerialPlatform& platform() { return *platform_; }
    const std::string& portName() const { return portName_; }

    // The device end.
    bool write(const std::string& bytes);
    // What came within timeoutMs of quiet, up to n bytes.
    std::string read(std::size_t n, int timeoutMs = 2000);
    // The line settings as the device end sees them, "708923 8N2".
    std::string settings();

  private:
    struct Device;
    std::unique_ptr<Device> device_;
    std::unique_ptr<serial::SerialPlatform> platform_;
    std::string portName_;
    std::string problem_;
};

}  // namespace kestrova::testing
