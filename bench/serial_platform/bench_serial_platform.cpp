// Wake-up latency of the event wait and cost of a queued write, on a pseudo-terminal.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "serial/platform/posix/posix_platform.h"

namespace {

using kestrova::serial::EV_RXCHAR;
using kestrova::serial::Handle;
using kestrova::serial::kInvalidHandle;
using kestrova::serial::PortNamespace;
using kestrova::serial::PosixSerialPlatform;
using Clock = std::chrono::steady_clock;

// A port directory whose COM1 leads to a fresh pseudo-terminal, opened on the platform.
struct PtyRig {
    // Makes a temporary port directory, opens a pseudo-terminal and closes the slave at once. COM1
    // is linked to the slave's name, and the platform opens COM1 through that directory. If the
    // open fails, h stays kInvalidHandle, which each benchmark checks before use.
    PtyRig() {
        char tmpl[] = "/tmp/kestrova-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        int slave = -1;
        char name[256] = {};
        ::openpty(&master, &slave, name, nullptr, nullptr);
        ::close(slave);
        std::filesystem::create_symlink(name, dir + "/COM1");
        PortNamespace::Options o;
        o.portDir = dir;
        platform = std::make_unique<PosixSerialPlatform>(o);
        h = platform->open("COM1");
    }
    // Closes the handle if the benchmark has not done so, then the platform, then the master, and
    // removes the directory last.
    ~PtyRig() {
        if (h != kInvalidHandle)
            platform->close(h);
        platform.reset();
        ::close(master);
        std::filesystem::remove_all(dir);
    }
    std::string dir;
    int master = -1;
    std::unique_ptr<PosixSerialPlatform> platform;
    Handle h = kInvalidHandle;
};

// From a byte written at the master to waitCommEvent returning EV_RXCHAR on another thread.
void BM_RxCharWakeLatency(benchmark::State& state) {
    PtyRig rig;
    if (rig.h == kInvalidHandle) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    // Only received characters are asked for, so waitCommEvent wakes on input alone.
    rig.platform->setCommMask(rig.h, EV_RXCHAR);
    std::mutex m;
    std::condition_variable cv;
    uint64_t woke = 0;
    Clock::time_point wokeAt;
    std::atomic<bool> stop{false};
    std::thread waiter([&] {
        char buf[64];
        while (!stop) {
            uint32_t events = 0;
            // A failed wait or an event without EV_RXCHAR just waits again.
            if (!rig.platform->waitCommEvent(rig.h, events) || !(events & EV_RXCHAR))
                continue;
            // The time is taken before draining, so the read cost is not part of the latency.
            const auto now = Clock::now();
            // All pending input is read so that the next wait blocks until a new byte comes.
            while (rig.platform->read(rig.h, buf, sizeof buf, false) > 0) {
            }
            std::lock_guard<std::mutex> lock(m);
            wokeAt = now;
            ++woke;
            cv.notify_all();
        }
    });
    uint64_t seen = 0;
    for (auto _ : state) {
        // Let the waiter settle in poll so the wake-up itself is measured.
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        const auto sent = Clock::now();
        (void)!::write(rig.master, "U", 1);
        std::unique_lock<std::mutex> lock(m);
        // Waiting for woke to pass seen pairs each write with exactly one wake-up.
        cv.wait(lock, [&] { return woke > seen; });
        seen = woke;
        // Manual time is the gap from write to wake, e.g. 40 µs if the waiter woke 40 µs after
        // sent.
        state.SetIterationTime(std::chrono::duration<double>(wokeAt - sent).count());
    }
    stop = true;
    rig.platform->close(rig.h);
    rig.h = kInvalidHandle;
    waiter.join();
}
// Manual time, so the settle sleep and the condition wait are not counted.
BENCHMARK(BM_RxCharWakeLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

// write(3073 bytes, wait=false) returning; the master drains the line meanwhile.
void BM_QueuedWrite3073(benchmark::State& state) {
    PtyRig rig;
    if (rig.h == kInvalidHandle) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        char buf[65536];
        while (!stop) {
            // A 50 ms poll timeout lets the reader see stop and end.
            pollfd p{rig.master, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0)
                (void)!::read(rig.master, buf, sizeof buf);
        }
    });
    const std::string frame(3073, '\x5a');
    for (auto _ : state) {
        benchmark::DoNotOptimize(rig.platform->write(rig.h, frame.data(), 3073, false));
        state.PauseTiming();
        // Draining outside the timing gives each write an empty queue to start on.
        rig.platform->drain(rig.h, 1000);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 3073);
    rig.platform->close(rig.h);
    rig.h = kInvalidHandle;
    stop = true;
    reader.join();
}
BENCHMARK(BM_QueuedWrite3073)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
