// The simulated device on the master side of a pseudo-terminal (POSIX systems only): the tool
// under test opens the slave as its serial port.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "tools/sim_device.h"
#include "tools/sim_transport.h"

namespace kestrova::sim {

using Clock = std::chrono::steady_clock;

void SimDevice::start(int fd) {
    stop();
    ownTransport_ = std::make_unique<FdTransport>(fd);
    start(*ownTransport_);
}

FdTransport::FdTransport(int fd) : fd_(fd) {
    int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0)
        fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    // A slave that was never opened shows no hang-up on the master; opening and closing it once
    // does, so the tool's open can be told by the hang-up going away. If the tool holds it
    // already (or exclusively), nothing changes.
    if (const char* name = ptsname(fd_)) {
        int slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (slave >= 0)
            ::close(slave);
    }
}

SimTransport::Status FdTransport::read(uint8_t* buffer, std::size_t capacity, std::size_t& got,
                                       int timeoutMs) {
    got = 0;
    if (hungUp_)
        return Status::Closed;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r == 0)
        return Status::Timeout;
    if (r < 0)
        return errno == EINTR ? Status::Timeout : Status::Closed;
    if (p.revents & POLLIN) {
        ssize_t n = ::read(fd_, buffer, capacity);
        if (n > 0) {
            got = static_cast<std::size_t>(n);
            return Status::Ok;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return Status::Timeout;
    }
    return Status::Closed;  // EIO or POLLHUP: no one holds the slave
}

SimTransport::Status FdTransport::write(const uint8_t* data, std::size_t n) {
    // A tool that stops reading for this long is taken as gone.
    auto deadline = Clock::now() + std::chrono::seconds(2);
    while (n > 0) {
        if (hungUp_ || Clock::now() > deadline)
            return Status::Closed;
        ssize_t w = ::write(fd_, data, n);
        if (w > 0) {
            data += w;
            n -= static_cast<std::size_t>(w);
            deadline = Clock::now() + std::chrono::seconds(2);
            continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 20);
            continue;
        }
        return Status::Closed;
    }
    return Status::Ok;
}

bool FdTransport::peerOpen() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) < 0)
        return false;
    return !(p.revents & POLLHUP);
}

void FdTransport::hangUp() {
    hungUp_ = true;
}

bool FdTransport::lineSettings(LineSettings& settings) {
    return readLineSettings(fd_, settings);
}

}  // namespace kestrova::sim
