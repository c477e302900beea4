/*
 * Provides RecordingView, a BootloaderView double that keeps the status line, the log and a list
 * of dialogue events as the window would, so tests can read back what the dialogue showed. The
 * string state sits behind one mutex, and the flags and timer counters are atomics, because the
 * dialogue calls the view from its event thread while the test thread reads it. The answer flags
 * start true and the key starts set, so a dialogue under test can write without setup; tests turn
 * flags off or change the key to take other paths.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/bootloader_io.h"
#include "tests/support/recording_sleeper.h"
#include "tests/support/script_port.h"

namespace kestrova::testing {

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
    // Copies the current status rather than a fixed text; a fresh view copies its initial status
    // string.
    void appendStatusToLog() override {
        std::lock_guard<std::mutex> lock(mutex_);
        log_.push_back(status_);
    }
    void setMenuEnabled(bool enabled) override { menuEnabled = enabled; }
    // Counts starts instead of running a timer; the exchange test answers each start with one
    // tick.
    void startTimer2() override { ++timer2Starts; }
    void stopTimer2() override { ++timer2Stops; }
    bool autoWrite() const override { return autoWriteTicked; }
    bool releaseAfterWrite() const override { return releaseTicked; }
    bool firmwareLoaded() const override { return firmwareInImage; }
    std::string key() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return key_;
    }
    // names is indexed by the event's integer value, so its eight entries must stay in the enum's
    // order. Only BlockRequested, BlockSent and Unknown get their value appended after a space.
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
    // Returns a copy taken under the lock, so the caller can read it while the other thread keeps
    // appending; log() works the same way.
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

    // Set by view calls that take no mutex; atomics let the test thread read them while the
    // dialogue writes.
    std::atomic<bool> menuEnabled{false};
    std::atomic<int> timer2Starts{0};
    std::atomic<int> timer2Stops{0};
    // These three are the answers the dialogue reads back; tests may clear them to send it down
    // other paths.
    std::atomic<bool> autoWriteTicked{true};
    std::atomic<bool> releaseTicked{true};
    std::atomic<bool> firmwareInImage{true};

  private:
    // Mutable so the const readers can lock it.
    mutable std::mutex mutex_;
    std::string status_ = "Bootloader Kestrova";
    std::vector<std::string> log_;
    std::vector<std::string> events_;
    std::string key_ = "R7M!_Q452908W6P_J5V";
};

}  // namespace kestrova::testing
