#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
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
        ++receiveCalls_;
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

// Keeps the status line and the log as the window would, plus the other view calls.
class RecordingView : public BootloaderView {
  public:
    void setStatus(const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = text;
    }
    void appendLog(const std::string& line) override {
        std::lock_guard<std::mutex> lock(mutex_);
        log_.push_back(line);
    }
    void clearLog() override {
        std::lock_guard<std::mutex> lock(mutex_);
        log_.clear();
    }
    void appendStatusToLog() override {
        std::lock_guard<std::mutex> lock(mutex_);
        log_.push_back(status_);
    }
    void setMenuEnabled(bool enabled) override { menuEnabled = enabled; }
    void startTimer2() override { ++timer2Starts; }
    void stopTimer2() override { ++timer2Stops; }
    bool autoWrite() const override { return autoWriteTicked; }
    bool releaseAfterWrite() const override { return releaseTicked; }
    std::string key() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return key_;
    }
    void dialogueEvent(DialogueEvent event, int32_t value) override {
        static const char* const names[] = {"greeting", "menu", "write", "request",
                                            "sent",     "done", "end",   "unknown"};
        std::string text = names[static_cast<int>(event)];
        if (event == DialogueEvent::BlockRequested || event == DialogueEvent::BlockSent ||
            event == DialogueEvent::Unknown)
            text += " " + std::to_string(value);
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(text);
    }
    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

    void setKey(const std::string& k) {
        std::lock_guard<std::mutex> lock(mutex_);
        key_ = k;
    }
    std::string status() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return status_;
    }
    std::vector<std::string> log() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }
    std::size_t logSize() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_.size();
    }

    std::atomic<bool> menuEnabled{false};
    std::atomic<int> timer2Starts{0};
    std::atomic<int> timer2Stops{0};
    std::atomic<bool> autoWriteTicked{true};
    std::atomic<bool> releaseTicked{true};

  private:
    mutable std::mutex mutex_;
    std::string status_ = "Bootloader Kestrova";
    std::vector<std::string> log_;
    std::vector<std::string> events_;
    std::string key_ = "R7M!_Q452908W6P_J5V";
};

// Records the pauses instead of sleeping; onSleep lets a test look around during one.
class FakeSleeper : public Sleeper {
  public:
    void sleepMs(int milliseconds) override {
        if (onSleep)
            onSleep();
        std::lock_guard<std::mutex> lock(mutex_);
        pauses_.push_back(milliseconds);
    }
    std::vector<int> pauses() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return pauses_;
    }
    std::function<void()> onSleep;

  private:
    mutable std::mutex mutex_;
    std::vector<int> pauses_;
};

}  // namespace kestrova::testing
