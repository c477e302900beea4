/*
 * Stands in for the bootloader port: the test queues bytes with deliver, ReceiveData drains them
 * oldest first, and each SendData is kept as its own byte vector for sends(). One mutex guards the
 * queue, the sends and the receive counter, so the code under test and the test may run on
 * different threads; onSend runs outside that lock, so it may call deliver to answer a send.
 */
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "protocol/bootloader_io.h"

namespace kestrova::testing {

// A port whose receive queue the test fills; records every SendData call.
class ScriptPort : public BootloaderPort {
  public:
    void deliver(const std::vector<uint8_t>& bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        rx_.insert(rx_.end(), bytes.begin(), bytes.end());
    }
    uint32_t RxWaiting() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<uint32_t>(rx_.size());
    }
    uint32_t ReceiveData(void* buffer, uint32_t count) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted even when nothing is waiting, so a test can see polling.
        ++receiveCalls_;
        // Never waits: returns fewer than count bytes, or 0 on an empty queue.
        uint32_t n = 0;
        auto* out = static_cast<uint8_t*>(buffer);
        while (n < count && !rx_.empty()) {
            out[n++] = rx_.front();
            rx_.pop_front();
        }
        return n;
    }
    uint32_t SendData(const void* buffer, uint32_t count) override {
        if (onSend)
            onSend(count);
        std::lock_guard<std::mutex> lock(mutex_);
        auto* in = static_cast<const uint8_t*>(buffer);
        // Copies the count bytes and reports them all sent, so a send never comes up short.
        sends_.emplace_back(in, in + count);
        return count;
    }
    std::vector<std::vector<uint8_t>> sends() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sends_;
    }
    void clearSends() {
        std::lock_guard<std::mutex> lock(mutex_);
        sends_.clear();
    }
    std::size_t waiting() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return rx_.size();
    }
    int receiveCalls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return receiveCalls_;
    }
    std::function<void(uint32_t)> onSend;  // runs before the send is recorded, without the lock

  private:
    mutable std::mutex mutex_;
    std::deque<uint8_t> rx_;
    std::vector<std::vector<uint8_t>> sends_;
    int receiveCalls_ = 0;
};

}  // namespace kestrova::testing
