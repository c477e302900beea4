#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "protocol/bootloader_io.h"

namespace kestrova::testing {

// Records the pauses asked for and returns at once; any thread may call it. onSleep lets a
// test look around during a pause.
class RecordingSleeper : public Sleeper {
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
