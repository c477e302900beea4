// Receive latency and send cost of the serial component on a pseudo-terminal.

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include <QCoreApplication>

#include "serial/Serial.h"
#include "tests/support/pty.h"

namespace kestrova::serial {
namespace {

using kestrova::testing::PortDir;
using kestrova::testing::Pty;

// Handler for OnRxChar. It takes the received data and then bumps count with release order. That
// pairs with the acquire load in ReceiveLatency, so a waiter that sees the new count also sees the
// read done.
class Receiver : public QObject {
  public:
    explicit Receiver(TSerial* ser) : ser_(ser) {}
    void RxChar(QObject*) {
        ser_->ReceiveString();
        count.fetch_add(1, std::memory_order_release);
    }
    std::atomic<int64_t> count{0};

  private:
    TSerial* ser_;
};

struct Bench {
    // The slave end stays held open by the test side for the whole benchmark.
    Pty pty{Pty::Slave::Held};
    PortDir ports;
    std::unique_ptr<SerialModule> module;
    std::unique_ptr<TSerial> ser;

    bool open(bool syncEvents, Receiver** receiver) {
        // COM3 in the port directory is made to lead to the pseudo-terminal's slave.
        if (!pty.ok() || !ports.link(3, pty.slavePath()))
            return false;
        setPlatform(nullptr);
        module = std::make_unique<SerialModule>();
        ser = std::make_unique<TSerial>();
        ser->SetCOMPort(3);
        ser->SetBaudrate(708923);
        ser->SetStopBits(sb_2);
        ser->SetSyncWait(false);
        ser->SetSyncEventHandling(syncEvents);
        if (receiver) {
            *receiver = new Receiver(ser.get());
            (*receiver)->setParent(ser.get());
            ser->SetOnRxChar(TNotifyEvent(*receiver, &Receiver::RxChar));
        }
        return ser->Open();
    }
    ~Bench() {
        // The serial component is released before the module.
        ser.reset();
        module.reset();
    }
};

// From one byte written at the device end to OnRxChar having run.
void ReceiveLatency(benchmark::State& state) {
    // Argument 1 runs OnRxChar through the main thread's event loop, and argument 0 runs it
    // without the loop.
    const bool onMainThread = state.range(0) != 0;
    Bench b;
    Receiver* r = nullptr;
    if (!b.open(onMainThread, &r)) {
        state.SkipWithError("cannot open the pseudo-terminal port");
        return;
    }
    int64_t expected = 0;
    for (auto _ : state) {
        b.pty.write("A");
        ++expected;
        while (r->count.load(std::memory_order_acquire) < expected) {
            // With synchronous events the handler only runs when the main thread processes events,
            // so the wait must pump them. Otherwise it just spins.
            if (onMainThread)
                QCoreApplication::processEvents();
        }
    }
    state.SetLabel(onMainThread ? "SyncEventHandling true" : "SyncEventHandling false");
}
BENCHMARK(ReceiveLatency)->Arg(0)->Arg(1)->UseRealTime();

// SendData of one block frame (3073 bytes) with SyncWait false, while the device end reads.
void SendFrame(benchmark::State& state) {
    Bench b;
    if (!b.open(false, nullptr)) {
        state.SkipWithError("cannot open the pseudo-terminal port");
        return;
    }
    std::atomic<bool> stop{false};
    // Drains the device end so the line never fills and stalls SendData.
    std::thread reader([&] {
        while (!stop) b.pty.read(1 << 16, 20);
    });
    std::string frame(3073, 'x');
    for (auto _ : state) {
        // A short count ends the benchmark, since only a whole frame is meaningful here.
        if (b.ser->SendData(frame.data(), 3073) != 3073) {
            state.SkipWithError("frame not accepted whole");
            break;
        }
        // Each frame starts on an empty queue, as the device asks for one frame at a time.
        state.PauseTiming();
        b.ser->WaitForTxEmpty(2000);
        state.ResumeTiming();
    }
    stop = true;
    reader.join();
    state.SetBytesProcessed(state.iterations() * 3073);
}
BENCHMARK(SendFrame)->UseRealTime();

}  // namespace
}  // namespace kestrova::serial

int main(int argc, char** argv) {
    // A QCoreApplication has to exist before any benchmark runs, because ReceiveLatency pumps its
    // events.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
