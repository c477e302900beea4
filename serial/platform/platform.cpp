#include <atomic>

#include "serial/platform/platform_common.h"
#include "serial/platform/port_directory.h"
#include "serial/platform/port_namespace.h"
#include "serial/platform/posix_platform.h"
#include "serial/platform/serial_platform.h"

namespace kestrova::serial {

namespace {
std::atomic<SerialPlatform*> installedPlatform{nullptr};
std::atomic<PortDirectory*> installedDirectory{nullptr};

// Built on first use and kept for the whole run: event threads may still be leaving a wait
// when static destructors run. One namespace serves the directory and the opens, so a port
// number means the same device to both.
PortNamespace& machineNamespace() {
    static PortNamespace* const names = new PortNamespace(PortNamespace::Options{});
    return *names;
}
}  // namespace

std::string SerialPlatform::errorText(int error) const {
    return portErrorText(error);
}

SerialPlatform& platform() {
    SerialPlatform* p = installedPlatform.load(std::memory_order_acquire);
    if (p)
        return *p;
    static PosixSerialPlatform* const posix = new PosixSerialPlatform(machineNamespace());
    return *posix;
}

void setPlatform(SerialPlatform* p) {
    installedPlatform.store(p, std::memory_order_release);
}

PortDirectory& portDirectory() {
    PortDirectory* d = installedDirectory.load(std::memory_order_acquire);
    return d ? *d : machineNamespace();
}

void setPortDirectory(PortDirectory* d) {
    installedDirectory.store(d, std::memory_order_release);
}

}  // namespace kestrova::serial
