#include "serial/platform/machine.h"
#include "serial/platform/posix/port_namespace.h"
#include "serial/platform/posix/posix_platform.h"

namespace kestrova::serial {

namespace {
// One namespace serves the directory and the opens, so a port number means the same device to
// both.
PortNamespace& machineNamespace() {
    static PortNamespace* const names = new PortNamespace(PortNamespace::Options{});
    return *names;
}
}  // namespace

SerialPlatform& machinePlatform() {
    static PosixSerialPlatform* const posix = new PosixSerialPlatform(machineNamespace());
    return *posix;
}

PortDirectory& machineDirectory() {
    return machineNamespace();
}

}  // namespace kestrova::serial
