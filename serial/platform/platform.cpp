/*
 * Holds the process-wide port I/O layer and port directory: tests install their own through the
 * setters, and each accessor falls back to the machine's when none is installed.
 */
#include <atomic>
#include <cerrno>

#include "serial/platform/machine.h"
#include "serial/platform/platform_common.h"
#include "serial/platform/port_directory.h"
#include "serial/platform/serial_platform.h"

namespace kestrova::serial {

namespace {
std::atomic<SerialPlatform*> installedPlatform{nullptr};
std::atomic<PortDirectory*> installedDirectory{nullptr};
}  // namespace

std::string SerialPlatform::errorText(int error) const {
    return portErrorText(error);
}

int SerialPlatform::threadStartError() const {
    return EAGAIN;
}

// Acquire pairs with the release store in setPlatform, so a platform installed on another thread
// is seen fully built.
SerialPlatform& platform() {
    SerialPlatform* p = installedPlatform.load(std::memory_order_acquire);
    return p ? *p : machinePlatform();
}

void setPlatform(SerialPlatform* p) {
    installedPlatform.store(p, std::memory_order_release);
}

PortDirectory& portDirectory() {
    PortDirectory* d = installedDirectory.load(std::memory_order_acquire);
    return d ? *d : machineDirectory();
}

void setPortDirectory(PortDirectory* d) {
    installedDirectory.store(d, std::memory_order_release);
}

}  // namespace kestrova::serial
