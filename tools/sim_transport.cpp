// The links the simulated device talks through: the master side of a pseudo-terminal, and an
// in-memory pipe for tests that need no terminal.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "tools/sim_transport.h"

namespace kestrova::sim {

using Clock = std::chrono::steady_clock;

bool LineSettings::operator==(const LineSettings& o) const {
    return baud == o.baud && inputBaud == o.inputBaud && dataBits == o.dataBits &&
           parity == o.parity && stopBits == o.stopBits && rtsCts == o.rtsCts &&
           xonXoff == o.xonXoff && raw == o.raw;
}

std::string LineSettings::text() const {
    std::string s =
        std::to_string(baud) + " " + std::to_string(dataBits) + parity + std::to_string(stopBits);
    if (inputBaud != baud)
        s += " in " + std::to_string(inputBaud);
    if (rtsCts)
        s += " rtscts";
    if (xonXoff)
        s += " xonxoff";
    if (!raw)
        s += " cooked";
    return s;
}

// ---- pseudo-terminal master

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

// ---- in-memory link

class BytePipe::DeviceEnd : public SimTransport {
  public:
    explicit DeviceEnd(BytePipe& pipe) : pipe_(pipe) {}
    Status read(uint8_t* buffer, std::size_t capacity, std::size_t& got, int timeoutMs) override {
        got = 0;
        std::unique_lock<std::mutex> lock(pipe_.mutex_);
        pipe_.changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return !pipe_.toDevice_.empty() || pipe_.hungUp_; });
        if (pipe_.hungUp_)
            return Status::Closed;
        while (got < capacity && !pipe_.toDevice_.empty()) {
            buffer[got++] = pipe_.toDevice_.front();
            pipe_.toDevice_.pop_front();
        }
        return got > 0 ? Status::Ok : Status::Timeout;
    }
    Status write(const uint8_t* data, std::size_t n) override {
        std::lock_guard<std::mutex> lock(pipe_.mutex_);
        if (pipe_.hungUp_)
            return Status::Closed;
        pipe_.toHost_.insert(pipe_.toHost_.end(), data, data + n);
        pipe_.changed_.notify_all();
        return Status::Ok;
    }
    bool peerOpen() override { return true; }
    void hangUp() override {
        std::lock_guard<std::mutex> lock(pipe_.mutex_);
        pipe_.hungUp_ = true;
        pipe_.changed_.notify_all();
    }

  private:
    BytePipe& pipe_;
};

BytePipe::BytePipe() : deviceEnd_(std::make_unique<DeviceEnd>(*this)) {}
BytePipe::~BytePipe() = default;

std::size_t BytePipe::hostAvailable() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return toHost_.size();
}

std::size_t BytePipe::hostRead(uint8_t* buffer, std::size_t max) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    while (n < max && !toHost_.empty()) {
        buffer[n++] = toHost_.front();
        toHost_.pop_front();
    }
    return n;
}

void BytePipe::hostWrite(const uint8_t* data, std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (hungUp_)
        return;
    toDevice_.insert(toDevice_.end(), data, data + n);
    changed_.notify_all();
}

bool BytePipe::waitHostReadable(int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return !toHost_.empty(); });
}

bool BytePipe::deviceHungUp() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hungUp_;
}

SimTransport& BytePipe::deviceEnd() {
    return *deviceEnd_;
}

}  // namespace kestrova::sim
