// Start-up of the main window: time to create it and the resident memory it leaves, which must
// stay far below the 512 MiB that the firmware store reserves.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>

#include <cstdlib>
#include <memory>

#include "serial/Serial.h"
#include "ui/Unit1.h"
#include "ui/application.h"

namespace {

double residentMiB() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return -1;
}

void BM_WindowStartup(benchmark::State& state) {
    double rss = 0, rssAfterFirst = -1;
    for (auto _ : state) {
        auto form = std::make_unique<kestrova::TForm1>();
        QCoreApplication::processEvents();
        rss = residentMiB();
        if (rssAfterFirst < 0)
            rssAfterFirst = rss;
        benchmark::DoNotOptimize(form.get());
    }
    state.counters["VmRSS_MiB"] = rss;
    state.counters["VmRSS_first_MiB"] = rssAfterFirst;
}
BENCHMARK(BM_WindowStartup)->Unit(benchmark::kMillisecond);

// The log's cost for the longest burst the tool writes: "DAT ->" appends 1026 rows.
void BM_LogAppend1026Rows(benchmark::State& state) {
    kestrova::TForm1 form;
    const std::string row = "1023: FFFFFF";
    for (auto _ : state) {
        for (int i = 0; i < 1026; ++i) form.appendLog(row);
        QCoreApplication::processEvents();
        state.PauseTiming();
        form.clearLog();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LogAppend1026Rows)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    kestrova::TApplication app(argc, argv);
    kestrova::serial::SerialModule serialModule;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
