// A byte stream through the dialogue engine in every mode, with commands interleaved.
// Input: pairs (op, value). op % 8: 0..3 queue the device byte `value`, 4 deliver a receive
// event, 5 "Write all", 6 "Read all", 7 a single-block command (value's low bit picks write or
// read, the rest is the block). A reference model of the state table predicts, for every event,
// which frames are sent and how many log lines are appended; the engine must match it. One
// receive event takes every byte waiting, in reads of at most 255, and handles each byte in the
// mode in force when it comes up, so a mode changed early in a burst applies to the rest of it.
#include <algorithm>
#include <deque>

#include "fuzz_support.h"
#include "protocol/dialogue.h"

using namespace kestrova;

namespace {

struct Port : BootloaderPort {
    std::deque<uint8_t> rx;
    std::vector<uint32_t> sends;  // count of each SendData
    std::vector<uint32_t> reads;  // count asked of each ReceiveData
    uint32_t RxWaiting() override { return static_cast<uint32_t>(rx.size()); }
    uint32_t ReceiveData(void* buffer, uint32_t count) override {
        reads.push_back(count);
        auto* out = static_cast<uint8_t*>(buffer);
        uint32_t n = 0;
        for (; n < count && !rx.empty(); ++n) {
            out[n] = rx.front();
            rx.pop_front();
        }
        return n;
    }
    uint32_t SendData(const void*, uint32_t count) override {
        sends.push_back(count);
        return count;
    }
};

struct View : BootloaderView {
    std::string status;
    size_t logLines = 0;
    void setStatus(const std::string& text) override { status = text; }
    void appendLog(const std::string&) override { ++logLines; }
    void clearLog() override {}
    void appendStatusToLog() override { ++logLines; }
    void setMenuEnabled(bool) override {}
    void startTimer2() override {}
    void stopTimer2() override {}
    bool autoWrite() const override { return true; }
    bool releaseAfterWrite() const override { return true; }
    std::string key() const override { return "R7M!_Q452908W6P_J5V"; }
    bool firmwareLoaded() const override { return true; }
};

struct NoSleep : Sleeper {
    void sleepMs(int) override {}
};

// The state table, as the device sees the program.
struct Model {
    int mode = 0;
    int capture = 0;
    size_t frames = 0, singles = 0, logLines = 0;

    void byte(uint8_t n) {
        switch (mode) {
            case 0:
                if (n == 255)
                    ++singles;  // the answer 0x55
                ++logLines;
                break;
            case 1:
            case 3:
                if (n >= 11)
                    ++frames;
                if (n == 2)
                    mode = 0;
                ++logLines;
                break;
            case 2:
                mode = 0;
                ++logLines;
                break;
            case 4:
                if (capture > 3072)
                    mode = 0;
                ++capture;
                break;
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FirmwareStore store;
    Port port;
    View view;
    NoSleep sleeper;
    Dialogue dialogue(store, port, view, sleeper);
    Model model;

    for (size_t i = 0; i + 1 < size; i += 2) {
        const uint8_t op = data[i] % 8, value = data[i + 1];
        if (op <= 3) {
            port.rx.push_back(value);
            continue;
        }
        if (op == 4) {
            for (uint8_t n : port.rx) model.byte(n);
            size_t waiting = port.rx.size();
            port.reads.clear();
            dialogue.serRxChar();
            FUZZ_CHECK(port.rx.empty());
            // Full reads of 255, then what is left.
            FUZZ_CHECK(port.reads.size() == (waiting + 254) / 255);
            for (uint32_t r : port.reads) {
                FUZZ_CHECK(r == std::min<size_t>(waiting, 255));
                waiting -= r;
            }
        } else if (op == 5) {
            dialogue.Button2Click();
            model.mode = 1;
            ++model.singles;
        } else if (op == 6) {
            dialogue.Button3Click();
            model.mode = 2;
            ++model.singles;
        } else if (value & 1) {
            dialogue.Button5Click(value >> 1);
            model.mode = 4;
            model.capture = 0;
            model.singles += 2;
        } else {
            dialogue.Button4Click(value >> 1);
            model.mode = 3;
            model.singles += 2;
        }
        size_t frames = 0, singles = 0;
        for (uint32_t s : port.sends) {
            FUZZ_CHECK(s == 1 || s == 3073);
            (s == 3073 ? frames : singles)++;
        }
        FUZZ_CHECK(frames == model.frames);
        FUZZ_CHECK(singles == model.singles);
        FUZZ_CHECK(dialogue.mode() == model.mode);
        if (model.mode == 4)
            FUZZ_CHECK(dialogue.captureCount() == model.capture);
        FUZZ_CHECK(view.logLines == model.logLines);
    }
    return 0;
}
