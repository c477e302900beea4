// The in-memory link the simulated device talks through in tests that need no terminal, and the
// line settings' text. The pseudo-terminal link is in sim_pty.cpp.

#include <chrono>
#include <string>

#include "tools/sim_transport.h"

namespace kestrova::sim {

// Compares all eight fields, so a change of raw alone counts as new settings.
bool LineSettings::operator==(const LineSettings& o) const {
    return baud == o.baud && inputBaud == o.inputBaud && dataBits == o.dataBits &&
           parity == o.parity && stopBits == o.stopBits && rtsCts == o.rtsCts &&
           xonXoff == o.xonXoff && raw == o.raw;
}

// Baud 708923, 8 data bits, parity 'N' and 2 stop bits give "708923 8N2"; a different inputBaud of
// 9600 adds " in 9600", and a line that isn't raw ends in " cooked".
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

// ---- in-memory link

class BytePipe::DeviceEnd : public SimTransport {
  public:
    // Keeps a reference to the pipe that owns it, so it lives exactly as long as the pipe.
    explicit DeviceEnd(BytePipe& pipe) : pipe_(pipe) {}
    Status read(uint8_t* buffer, std::size_t capacity, std::size_t& got, int timeoutMs) override {
        got = 0;
        std::unique_lock<std::mutex> lock(pipe_.mutex_);
        pipe_.changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return !pipe_.toDevice_.empty() || pipe_.hungUp_; });
        // Hang-up is checked before draining, so bytes still queued toward the device are never
        // delivered after it.
        if (pipe_.hungUp_)
            return Status::Closed;
        while (got < capacity && !pipe_.toDevice_.empty()) {
            buffer[got++] = pipe_.toDevice_.front();
            pipe_.toDevice_.pop_front();
        }
        // Timeout also covers a wake-up that found nothing queued.
        return got > 0 ? Status::Ok : Status::Timeout;
    }
    // Never blocks: the queue toward the host has no bound, and the notify wakes waitHostReadable.
    Status write(const uint8_t* data, std::size_t n) override {
        std::lock_guard<std::mutex> lock(pipe_.mutex_);
        if (pipe_.hungUp_)
            return Status::Closed;
        pipe_.toHost_.insert(pipe_.toHost_.end(), data, data + n);
        pipe_.changed_.notify_all();
        return Status::Ok;
    }
    bool peerOpen() override { return true; }
    // After this, device reads and writes return Closed and hostWrite drops its bytes, but bytes
    // already queued toward the host stay readable.
    void hangUp() override {
        std::lock_guard<std::mutex> lock(pipe_.mutex_);
        pipe_.hungUp_ = true;
        pipe_.changed_.notify_all();
    }

  private:
    BytePipe& pipe_;
};

BytePipe::BytePipe() : deviceEnd_(std::make_unique<DeviceEnd>(*this)) {}
// Defaulted here, where DeviceEnd is a complete type, as the unique_ptr member needs.
BytePipe::~BytePipe() = default;

std::size_t BytePipe::hostAvailable() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return toHost_.size();
}

// Copies up to max bytes in order and returns 0 when nothing is queued.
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

// True at once if bytes are already queued; a hang-up alone does not end the wait, so it then
// returns false at the timeout.
bool BytePipe::waitHostReadable(int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return !toHost_.empty(); });
}

bool BytePipe::deviceHungUp() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hungUp_;
}

// The same object on every call, created once with the pipe.
SimTransport& BytePipe::deviceEnd() {
    return *deviceEnd_;
}

}  // namespace kestrova::sim
