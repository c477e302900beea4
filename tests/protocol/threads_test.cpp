#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "protocol/dialogue.h"

namespace kestrova {
namespace {

// Doubles that share nothing but relaxed counters, so the dialogue's own locking is the only
// order ThreadSanitizer sees between the threads. Only the event thread touches the receive
// queue.
class LeanPort : public BootloaderPort {
  public:
    uint32_t RxWaiting() override { return static_cast<uint32_t>(rx.size()); }
    uint32_t ReceiveData(void* buffer, uint32_t count) override {
        auto* out = static_cast<uint8_t*>(buffer);
        uint32_t n = 0;
        for (; n < count && !rx.empty(); ++n) {
            out[n] = rx.front();
            rx.pop_front();
        }
        return n;
    }
    uint32_t SendData(const void* buffer, uint32_t count) override {
        const auto* p = static_cast<const uint8_t*>(buffer);
        if (count == kFrameBytes) {
            frames.fetch_add(1, std::memory_order_relaxed);
        } else if (count != 1 || (p[0] != 0x55 && p[0] < 0xA1 && p[0] != 0xFD)) {
            oddSends.fetch_add(1, std::memory_order_relaxed);
        }
        return count;
    }
    std::deque<uint8_t> rx;
    std::atomic<int> frames{0};
    std::atomic<int> oddSends{0};
};

class LeanView : public BootloaderView {
  public:
    void setStatus(const std::string&) override {}
    void appendLog(const std::string&) override { lines.fetch_add(1, std::memory_order_relaxed); }
    void clearLog() override {}
    void appendStatusToLog() override { lines.fetch_add(1, std::memory_order_relaxed); }
    void setMenuEnabled(bool) override {}
    void startTimer2() override {}
    void stopTimer2() override {}
    bool autoWrite() const override { return true; }
    bool releaseAfterWrite() const override { return true; }
    std::string key() const override { return "R7M!_Q452908W6P_J5V"; }
    bool firmwareLoaded() const override { return true; }
    std::atomic<long> lines{0};
};

class NoSleep : public Sleeper {
  public:
    void sleepMs(int) override {}
};

// The event thread feeds device bytes while the GUI thread runs every command and view and
// changes the image, as a load during a transfer would. Under ThreadSanitizer this shows that
// the shared state is guarded and that the event thread never reads the live image.
TEST(DialogueThreads, EventAndGuiThreadsRunTogether) {
    FirmwareStore store;
    LeanPort port;
    LeanView view;
    NoSleep sleeper;
    Dialogue dialogue(store, port, view, sleeper);

    std::atomic<bool> guiDone{false};
    std::thread events([&] {
        // Requests for blocks 0, 5, 244 and 165 (0x5A); the 100 bytes are also capture data.
        std::vector<uint8_t> script = {255, 254, 255, 250, 11, 10, 1};
        script.insert(script.end(), 100, 0x5A);
        int rounds = 0;
        while (!guiDone.load() || rounds < 50) {
            port.rx.insert(port.rx.end(), script.begin(), script.end());
            if (rounds % 5 == 4)
                port.rx.push_back(2);  // "FERTIG!" now and then
            while (!port.rx.empty()) dialogue.serRxChar();
            ++rounds;
            // Bytes come in bursts, as from a line; a thread that never paused would keep the
            // lock from the GUI thread.
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    for (int i = 0; i < 150 || (port.frames.load() < 100 && i < 20000); ++i) {
        // A load on the GUI thread writing the blocks the event thread is asked for while it
        // serves them.
        const std::size_t blocks[] = {0, 5, 244, 165};
        for (std::size_t k = 0; k < 96; ++k) {
            store.image()[blocks[k % 4] * kBlockBytes +
                          (static_cast<std::size_t>(i) * 96 + k) % 4096] = static_cast<uint8_t>(k);
            std::this_thread::yield();
        }
        switch (i % 6) {
            case 0:
                dialogue.Button2Click();
                break;
            case 1:
                dialogue.Button6Click();
                break;
            case 2:
                dialogue.Button4Click(2);
                break;
            case 3:
                dialogue.Button10Click();
                break;
            case 4:
                dialogue.Button5Click(2);
                break;
            case 5:
                dialogue.Button3Click();
                break;
        }
        (void)dialogue.mode();
        (void)dialogue.captureCount();
    }
    guiDone = true;
    events.join();

    EXPECT_GE(port.frames.load(), 100) << "the threads never met in a transfer";
    EXPECT_EQ(port.oddSends.load(), 0);
    EXPECT_GE(dialogue.mode(), 0);
    EXPECT_LE(dialogue.mode(), 4);
}

}  // namespace
}  // namespace kestrova
