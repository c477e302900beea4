/*
 * Builds the POSIX line: a pseudo-terminal linked as COM3 in a fresh temporary folder, which the
 * POSIX platform is given as its port folder, so COM3 is the one port it finds.
 */
#include <memory>

#include "serial/platform/posix/posix_platform.h"
#include "tests/support/pty.h"
#include "tests/support/serial_line.h"
#include "tests/support/temp_dir.h"

namespace kestrova::testing {

struct SerialLine::Device {
    TempDir dir;
    Pty pty;
};

SerialLine::SerialLine() : device_(std::make_unique<Device>()), portName_("COM3") {
    // On failure platform_ stays null; callers check problem() before platform().
    if (!device_->pty.ok() || !device_->pty.linkAs(device_->dir / "COM3")) {
        problem_ = "no pseudo-terminal";
        return;
    }
    serial::PortNamespace::Options o;
    o.portDir = device_->dir.path();
    platform_ = std::make_unique<serial::PosixSerialPlatform>(o);
}

SerialLine::~SerialLine() {
    // The platform goes before device_, the folder and pseudo-terminal it uses.
    platform_.reset();
}

bool SerialLine::write(const std::string& bytes) {
    return device_->pty.write(bytes);
}

std::string SerialLine::read(std::size_t n, int timeoutMs) {
    return device_->pty.readText(n, timeoutMs);
}

std::string SerialLine::settings() {
    return device_->pty.line().text();
}

}  // namespace kestrova::testing
