// The whole tool on a pseudo-terminal against the simulated device.
//
// BM_PacedWrite: the device moves bytes at 708923 baud, 11 bits a byte, both ways. Measured is
// the time from the greeting to "FERTIG!" for 245 blocks; the line alone needs
// 245 x 3073 x 11 / 708923 = 11.68 s (counter limit_s; ratio = measured / limit).
//
// BM_BlockTurnaround: no pacing. A block request is written to the line; measured is the time
// until the tool has handed the frame to the port (handed_us) and until all 3073 bytes are
// read at the other end (the iteration time). Counters give the median and the worst case.
// The paced write also reports the time from the greeting to the first frame (first_frame_ms,
// Timer2's 100 ms included) and the mean time between frames beyond one frame's line time
// (extra_per_block_us).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "tests/e2e/e2e_support.h"

using namespace kestrova;
using namespace kestrova::e2e;
using Clock = std::chrono::steady_clock;

namespace {

Environment* env;
PtyLink* port;

// The window, with the moments the status line showed the greeting and "FERTIG!".
class TimedForm : public TForm1 {
  public:
    using TForm1::TForm1;
    void setStatus(const std::string& text) override {
        if (text == "Bootloader Starten?")
            greeting = Clock::now();
        else if (text == "FERTIG!")
            done = Clock::now();
        TForm1::setStatus(text);
    }
    std::atomic<Clock::time_point> greeting{}, done{};
};

void prepare(TimedForm& form, const QString& rom) {
    QEvent activation(QEvent::WindowActivate);
    QApplication::sendEvent(&form, &activation);
    form.od()->SetScript([rom](const TOpenDialog&) { return std::optional<QString>(rom); });
    form.Button1Click();
    auto* box = child<serial::TSerPortComboBox>(form, "SerPortComboBox1");
    box->setCurrentIndex(box->findText("COM1"));
    emit box->activated(box->currentIndex());
}

QString sampleRom(QTemporaryDir& dir) {
    const QString path = dir.filePath("bench.rom");
    writeFile(path, romContainer(sampleImage(5)));
    return path;
}

void drain() {
    ::fcntl(port->master(), F_SETFL, ::fcntl(port->master(), F_GETFL) | O_NONBLOCK);
    uint8_t buffer[4096];
    while (::read(port->master(), buffer, sizeof buffer) > 0) {
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_PacedWrite(benchmark::State& state) {
    QTemporaryDir dir;
    const QString rom = sampleRom(dir);
    const double limit = 245.0 * 3073 * 11 / 708923;
    double last = 0, startMs = 0, gapUs = 0, toolUs = 0;
    for (auto _ : state) {
        drain();
        env->tap->clear();
        RecordingSleeper sleeper;
        TimedForm form(nullptr, &sleeper);
        sim::SimDevice device(simOptions(sim::StartMode::OnOpen, /*pace=*/true));
        device.start(port->master());
        prepare(form, rom);
        if (!waitDone(device, 60000)) {
            state.SkipWithError("the write did not finish");
            break;
        }
        device.stop();
        last = std::chrono::duration<double>(form.done.load() - form.greeting.load()).count();
        state.SetIterationTime(last);
        // Where the time beyond the line goes: before the first frame, and between frames
        // beyond one frame's line time.
        std::vector<Clock::time_point> frames;
        for (const auto& w : env->tap->writes())
            if (w.bytes.size() == e2e::kFrameBytes)
                frames.push_back(w.at);
        // The tool's own share: from reading a request to handing its frame over.
        std::vector<Clock::time_point> requests;
        for (const auto& r : env->tap->reads())
            for (uint8_t b : r.bytes)
                if (b >= 11)
                    requests.push_back(r.at);
        if (requests.size() >= 245 && frames.size() == 245) {
            double sum = 0;
            for (std::size_t i = 0; i < 245; ++i)
                sum += std::chrono::duration<double, std::micro>(
                           frames[i] - requests[requests.size() - 245 + i])
                           .count();
            toolUs = sum / 245;
        }
        if (frames.size() == 245) {
            startMs =
                std::chrono::duration<double, std::milli>(frames.front() - form.greeting.load())
                    .count();
            gapUs =
                std::chrono::duration<double, std::micro>(frames.back() - frames.front()).count() /
                    244 -
                3073 * 11 * 1e6 / 708923;
        }
    }
    state.counters["limit_s"] = limit;
    state.counters["first_frame_ms"] = startMs;
    state.counters["extra_per_block_us"] = gapUs;
    state.counters["tool_per_block_us"] = toolUs;
    state.counters["ratio"] = last / limit;
}
BENCHMARK(BM_PacedWrite)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);

void BM_BlockTurnaround(benchmark::State& state) {
    QTemporaryDir dir;
    const QString rom = sampleRom(dir);
    drain();
    RecordingSleeper sleeper;
    TimedForm form(nullptr, &sleeper);
    prepare(form, rom);
    port->write({255});
    port->read(1);
    port->write({254});
    if (port->read(1) != Bytes{0xA1}) {
        state.SkipWithError("no Write all");
        return;
    }
    std::vector<double> handed, whole;
    int n = 255;
    for (auto _ : state) {
        env->tap->clear();
        const auto start = Clock::now();
        port->write({static_cast<uint8_t>(n)});
        const Bytes frame = port->read(e2e::kFrameBytes);
        const auto end = Clock::now();
        if (frame.size() != e2e::kFrameBytes) {
            state.SkipWithError("frame missing");
            break;
        }
        const auto writes = env->tap->writes();
        const double total = std::chrono::duration<double>(end - start).count();
        whole.push_back(total * 1e6);
        if (!writes.empty())
            handed.push_back(
                std::chrono::duration<double, std::micro>(writes.back().at - start).count());
        state.SetIterationTime(total);
        n = n == 11 ? 255 : n - 1;
    }
    port->write({2, 1});
    QTest::qWait(50);
    state.counters["median_us"] = median(whole);
    state.counters["worst_us"] = whole.empty() ? 0 : *std::max_element(whole.begin(), whole.end());
    state.counters["handed_median_us"] = median(handed);
    state.counters["handed_worst_us"] =
        handed.empty() ? 0 : *std::max_element(handed.begin(), handed.end());
}
BENCHMARK(BM_BlockTurnaround)->UseManualTime()->Iterations(980)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    Environment environment;
    PtyLink link(environment.portDir.path(), 1);
    env = &environment;
    port = &link;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    TApplication app(argc, argv);
    serial::SerialModule module;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
