// LoadHex of a 2 MB firmware file against objcopy on the same file; ROM read and write of
// the same 700 KB image.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "firmware/intel_hex.h"
#include "firmware/rom_container.h"

namespace kestrova {
namespace {

class NullLog : public StatusLog {
  public:
    void setStatus(const std::string&) override {}
    void appendLog(const std::string&) override {}
    void clearLog() override {}
};

std::string record(uint8_t type, uint16_t address, const uint8_t* data, unsigned n) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string line = ":";
    unsigned sum = 0;
    auto put = [&](uint8_t b) {
        sum += b;
        line += kDigits[b >> 4];
        line += kDigits[b & 0xF];
    };
    put(static_cast<uint8_t>(n));
    put(static_cast<uint8_t>(address >> 8));
    put(static_cast<uint8_t>(address));
    put(type);
    for (unsigned i = 0; i < n; ++i) put(data[i]);
    put(static_cast<uint8_t>(-sum));
    return line + "\n";
}

// 700 KB of firmware in 16-byte records: about 44,800 records, 2 MB of text.
constexpr uint32_t kFirmwareBytes = 700 * 1024;

// The generated HEX file and the files made from it, removed at exit.
struct BenchFiles {
    BenchFiles() {
        char tmpl[] = "/tmp/kestrova_bench_XXXXXX";
        const int fd = ::mkstemp(tmpl);
        if (fd >= 0)
            ::close(fd);
        hex = tmpl;
        std::mt19937 rng(7);
        std::string text;
        uint8_t data[16];
        for (uint32_t pos = 0; pos < kFirmwareBytes; pos += 16) {
            if ((pos & 0xFFFF) == 0) {
                const uint8_t upper[2] = {static_cast<uint8_t>(pos >> 24),
                                          static_cast<uint8_t>(pos >> 16)};
                text += record(0x04, 0, upper, 2);
            }
            for (auto& b : data) b = static_cast<uint8_t>(rng());
            text += record(0x00, static_cast<uint16_t>(pos), data, 16);
        }
        text += ":00000001FF\n";
        std::ofstream(hex, std::ios::binary) << text;
        bytes = text.size();
    }
    ~BenchFiles() {
        for (const char* ext : {"", ".rom", ".bin"}) std::remove((hex + ext).c_str());
    }
    std::string hex;
    std::size_t bytes = 0;
};

const BenchFiles& benchFiles() {
    static const BenchFiles files;
    return files;
}
const std::string& hexFile() {
    return benchFiles().hex;
}

FirmwareStore& store() {
    static FirmwareStore s;
    return s;
}

void BM_LoadHex(benchmark::State& state) {
    NullLog log;
    for (auto _ : state) {
        if (LoadHex(hexFile(), kHexAddressLimit, store(), log, false) != LoadResult::Loaded)
            state.SkipWithError("load failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(benchFiles().bytes));
}
BENCHMARK(BM_LoadHex)->Unit(benchmark::kMillisecond);

double childCpuMs() {
    rusage ru{};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// The whole objcopy run (process start included), as a user would run it on the same file.
// Time is the wall clock of each run; objcopy_cpu_ms is objcopy's own CPU time per run, to set
// beside LoadHex's CPU time on a busy machine.
void BM_ObjcopyBinary(benchmark::State& state) {
    if (std::system("objcopy --version >/dev/null 2>&1") != 0) {
        state.SkipWithError("objcopy not installed");
        return;
    }
    const std::string out = hexFile() + ".bin";
    const std::string cmd = "objcopy -I ihex -O binary " + hexFile() + " " + out;
    const double cpuBefore = childCpuMs();
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0)
            state.SkipWithError("objcopy failed");
    }
    state.counters["objcopy_cpu_ms"] =
        (childCpuMs() - cpuBefore) / static_cast<double>(state.iterations());
    std::remove(out.c_str());
}
BENCHMARK(BM_ObjcopyBinary)->Unit(benchmark::kMillisecond);

const std::string kKey = "R7M!_Q452908W6P_J5V";

void BM_RomWrite(benchmark::State& state) {
    NullLog log;
    LoadHex(hexFile(), kHexAddressLimit, store(), log, false);
    const std::string path = hexFile() + ".rom";
    for (auto _ : state) {
        if (!writeRom(path, kKey, store(), log))
            state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(state.iterations() * (romWriteEnd(store()) + 1));
}
BENCHMARK(BM_RomWrite)->Unit(benchmark::kMillisecond);

void BM_RomRead(benchmark::State& state) {
    NullLog log;
    LoadHex(hexFile(), kHexAddressLimit, store(), log, false);
    const std::string path = hexFile() + ".rom";
    writeRom(path, kKey, store(), log);
    for (auto _ : state) {
        if (!readRom(path, kKey, store(), log))
            state.SkipWithError("read failed");
    }
    state.SetBytesProcessed(state.iterations() * (romWriteEnd(store()) + 1));
    std::remove(path.c_str());
}
BENCHMARK(BM_RomRead)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrova
