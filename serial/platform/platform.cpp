#include <atomic>

#include "serial/platform/posix_platform.h"
#include "serial/platform/serial_platform.h"

namespace kestrova::serial {

namespace {
std::atomic<SerialPlatform*> installed{nullptr};
}  // namespace

SerialPlatform& platform() {
    SerialPlatform* p = installed.load(std::memory_order_acquire);
    if (p)
        return *p;
    // Built on first use and kept for the whole run: event threads may still be leaving a
    // wait when static destructors run.
    static PosixSerialPlatform* const posix = new PosixSerialPlatform();
    return *posix;
}

void setPlatform(SerialPlatform* p) {
    installed.store(p, std::memory_order_release);
}

}  // namespace kestrova::serial
