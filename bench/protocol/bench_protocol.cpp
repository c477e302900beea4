/*
 * Benchmarks the protocol engine Dialogue: building one frame, sending one block, the write-all
 * and DAT commands, and a whole write exchange against the in-memory simulated device, both
 * unpaced and paced. A view, port and sleeper that do nothing keep user-interface, line and delay
 * costs out of the numbers. The view also counts log lines and timer 2 starts. wholeExchange polls
 * those counts to know when to issue the write command and when the exchange is over, while a
 * second thread feeds received bytes to the dialogue.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "protocol/dialogue.h"
#include "tools/sim_device.h"

namespace kestrova {
namespace {

const std::string kKey = "R7M!_Q452908W6P_J5V";

// A view whose option queries all say yes and whose key is kKey. Log calls only count, and the
// counters are atomic because wholeExchange reads them on its own thread while the dialogue runs
// on the event thread.
class NullView : public BootloaderView {
  public:
    void setStatus(const std::string&) override {}
    void appendLog(const std::string&) override { ++lines; }
    void clearLog() override {}
    void appendStatusToLog() override { ++lines; }
    void setMenuEnabled(bool) override {}
    void startTimer2() override { ++timer2Starts; }
    void stopTimer2() override {}
    bool autoWrite() const override { return true; }
    bool releaseAfterWrite() const override { return true; }
    std::string key() const override { return kKey; }
    bool firmwareLoaded() const override { return true; }
    std::atomic<long> lines{0};
    std::atomic<int> timer2Starts{0};
};

// Has no input ever waiting, and reports every byte as sent. DoNotOptimize keeps the send call
// from being dropped.
class NullPort : public BootloaderPort {
  public:
    uint32_t RxWaiting() override { return 0; }
    uint32_t ReceiveData(void*, uint32_t) override { return 0; }
    uint32_t SendData(const void* buffer, uint32_t count) override {
        benchmark::DoNotOptimize(buffer);
        return count;
    }
};

// Pauses the engine asks for return at once, so they add nothing to the measured time.
class NoSleep : public Sleeper {
  public:
    void sleepMs(int) override {}
};

void BM_BuildFrame(benchmark::State& state) {
    std::vector<uint8_t> block(4096);
    // Truncating p * 31 to a byte gives varied data, e.g. p = 9 gives 279, which is stored as 23.
    for (std::size_t p = 0; p < block.size(); ++p) block[p] = static_cast<uint8_t>(p * 31);
    std::vector<uint8_t> frame(kFrameBytes);
    for (auto _ : state) {
        // buildFrame writes kFrameBytes into frame; DoNotOptimize below keeps that work from being
        // elided.
        buildFrame(block.data(), kKey, frame.data());
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFrameBytes));
}
BENCHMARK(BM_BuildFrame);

// The whole path of one frame through the engine: key copy, lock, build, hand-over.
void BM_TransmittBlock(benchmark::State& state) {
    FirmwareStore store;
    NullPort port;
    NullView view;
    NoSleep sleeper;
    Dialogue dialogue(store, port, view, sleeper);
    // The store is empty, so this measures the engine's path, not the content of the data.
    for (auto _ : state) dialogue.TransmittBlock(17);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFrameBytes));
}
BENCHMARK(BM_TransmittBlock);

// The snapshot of blocks 0..244 that every write command takes.
void BM_WriteAllCommand(benchmark::State& state) {
    FirmwareStore store;
    NullPort port;
    NullView view;
    NoSleep sleeper;
    Dialogue dialogue(store, port, view, sleeper);
    // No bytes are reported here, so only the time per command is shown.
    for (auto _ : state) dialogue.Button2Click();
}
BENCHMARK(BM_WriteAllCommand);

void BM_DatView(benchmark::State& state) {
    FirmwareStore store;
    NullPort port;
    NullView view;
    NoSleep sleeper;
    Dialogue dialogue(store, port, view, sleeper);
    // Everything this command logs goes to NullView, which only counts lines; the cost is the
    // engine's alone.
    for (auto _ : state) dialogue.Button6Click();
}
BENCHMARK(BM_DatView);

// Connects the dialogue to the host end of a BytePipe. SendData reports the whole count as sent
// whatever hostWrite did with it.
class PipePort : public BootloaderPort {
  public:
    explicit PipePort(sim::BytePipe& pipe) : pipe_(pipe) {}
    uint32_t RxWaiting() override { return static_cast<uint32_t>(pipe_.hostAvailable()); }
    uint32_t ReceiveData(void* buffer, uint32_t count) override {
        return static_cast<uint32_t>(pipe_.hostRead(static_cast<uint8_t*>(buffer), count));
    }
    uint32_t SendData(const void* buffer, uint32_t count) override {
        pipe_.hostWrite(static_cast<const uint8_t*>(buffer), count);
        return count;
    }

  private:
    sim::BytePipe& pipe_;
};

// Greeting to "Bootloader Beendet!" against the simulated device in memory, unpaced: the
// engine's and the device's own cost of a 245-block write.
void wholeExchange(benchmark::State& state, bool paced) {
    FirmwareStore store;
    // Each image byte is the low byte of its offset (offset 300 holds 44), so frames carry varying
    // data.
    for (std::size_t p = 0; p < sim::kImageBytes; ++p) store.image()[p] = static_cast<uint8_t>(p);
    sim::SimOptions options;
    options.pace = paced;
    // Pipe, port, view, dialogue and device are built fresh each iteration so no state carries
    // over; only the store is shared.
    for (auto _ : state) {
        sim::BytePipe pipe;
        PipePort port(pipe);
        NullView view;
        NoSleep sleeper;
        Dialogue dialogue(store, port, view, sleeper);
        sim::SimDevice device(options);
        std::atomic<bool> stop{false};
        // Plays the role of the receive event. It waits on the pipe with a timeout of 1 so that
        // stop is seen and the thread can be joined.
        std::thread events([&] {
            while (!stop.load()) {
                if (pipe.waitHostReadable(1))
                    dialogue.serRxChar();
            }
        });
        // The device is started only after the event thread runs, so its first bytes are taken up.
        device.start(pipe.deviceEnd());
        bool started = false;
        while (device.state() != sim::SimDevice::State::Done) {
            // The write command is issued once, after the dialogue has started timer 2 in reply to
            // the device.
            if (!started && view.timer2Starts.load() > 0) {
                started = true;
                dialogue.Button2Click();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        // Until the tool has taken "done" and "end".
        while (view.lines.load() < 249) std::this_thread::sleep_for(std::chrono::microseconds(100));
        // If the exchange logs fewer than 249 lines, the wait above never ends.
        stop = true;
        events.join();
        device.stop();
    }
    // Each exchange counts as 245 frames.
    state.SetBytesProcessed(state.iterations() * 245 * static_cast<int64_t>(kFrameBytes));
}

void BM_WholeExchangeInMemory(benchmark::State& state) {
    wholeExchange(state, false);
}
// Real time, because the work runs on the event and device threads, which the main thread's CPU
// time would miss.
BENCHMARK(BM_WholeExchangeInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same at the line rate of 708923 baud: what a user waits for a write.
void BM_WholeExchangePaced(benchmark::State& state) {
    wholeExchange(state, true);
}
// One iteration only, since each paced run takes as long as the line needs.
BENCHMARK(BM_WholeExchangePaced)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
