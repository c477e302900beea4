#pragma once

// The machine's own port I/O and port directory, one pair per operating system, chosen by the
// build (posix_machine.cpp, win32_machine.cpp). Built on first use and kept for the whole run:
// event threads may still be leaving a wait when static destructors run.

#include "serial/platform/port_directory.h"
#include "serial/platform/serial_platform.h"

namespace kestrova::serial {

SerialPlatform& machinePlatform();
PortDirectory& machineDirectory();

}  // namespace kestrova::serial
