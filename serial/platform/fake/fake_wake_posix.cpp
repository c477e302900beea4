/*
 * Wraps a nonblocking eventfd as a wake signal: raising adds one to its counter, draining reads it
 * until empty, and each call ignores a negative descriptor.
 */
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "serial/platform/fake/fake_wake.h"

namespace kestrova::serial {

int makeWakeFd() {
    return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

void raiseWakeFd(int fd) {
    const uint64_t one = 1;
    if (fd >= 0)
        (void)!::write(fd, &one, sizeof one);
}

void drainWakeFd(int fd) {
    uint64_t drained = 0;
    while (fd >= 0 &&
           ::read(fd, &drained, sizeof drained) == static_cast<ssize_t>(sizeof drained)) {
    }
}

void closeWakeFd(int fd) {
    if (fd >= 0)
        ::close(fd);
}

}  // namespace kestrova::serial
