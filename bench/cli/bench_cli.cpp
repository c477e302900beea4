// kestrova-flash against many paced simulated devices at once. This process plays every device
// (one pseudo-terminal each, linked into a temporary KESTROVA_PORT_DIR) and runs the real
// program as a child, so its CPU time and peak memory are the flasher's alone.
//
// Per device: the time from its first block request to "FERTIG!" (which follows the last
// frame), as the flasher's --json result reports it, against the line-time limit:
// 245 frames x 3073 bytes x 11 bits at 708923 baud = 11.68 s.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/firmware_files.h"
#include "tests/support/pty.h"
#include "tests/support/temp_dir.h"
#include "tools/sim_device.h"

namespace {

using namespace kestrova;
constexpr double kLineLimitSeconds = 245.0 * 3073 * 11 / 708923;

struct Row {
    int devices = 0;
    int done = 0;
    int exact = 0;  // devices that hold exactly the firmware
    std::vector<double> writeSeconds;
    double wall = 0;
    double cpu = 0;
    long peakKiB = 0;
    int exitCode = -1;
};

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The flasher under test: this build's, or the program KESTROVA_FLASH names (the arm64 build's,
// started through qemu-user, writes these devices as well; its times then say nothing).
std::string flasherPath() {
    const char* other = std::getenv("KESTROVA_FLASH");
    return other && *other ? other : KESTROVA_FLASH_PATH;
}

Row run(int count, const kestrova::testing::Bytes& firmware, const std::string& rom) {
    Row row;
    row.devices = count;
    const kestrova::testing::TempDir temp;
    const std::string dir = temp.path();
    const std::string ports = dir + "/ports";
    ::mkdir(ports.c_str(), 0755);

    std::vector<std::unique_ptr<kestrova::testing::Pty>> ptys;
    std::vector<std::unique_ptr<sim::SimDevice>> devices;
    for (int n = 1; n <= count; ++n) {
        ptys.push_back(std::make_unique<kestrova::testing::Pty>());
        if (!ptys.back()->ok() || !ptys.back()->linkAs(ports + "/COM" + std::to_string(n))) {
            std::fprintf(stderr, "cannot make a pseudo-terminal as COM%d\n", n);
            std::exit(1);
        }
        sim::SimOptions o;
        o.start = sim::StartMode::OnOpen;
        o.pace = true;
        o.paceSpin = false;  // 32 spinning devices would need 32 cores
        devices.push_back(std::make_unique<sim::SimDevice>(o));
        devices.back()->start(ptys.back()->master());
    }

    std::vector<std::string> args{flasherPath(), "--json", "--wait", "60", rom};
    for (int n = 1; n <= count; ++n) args.push_back("COM" + std::to_string(n));
    const std::string out = dir + "/out.jsonl";
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::setenv("KESTROVA_PORT_DIR", ports.c_str(), 1);
        ::prctl(PR_SET_TIMERSLACK, 50000UL);  // the flasher runs with the system's default
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // The peak memory is read from the running program (VmHWM): the rusage peak of a child
    // that forked from this process counts the pages it shared with it before exec, and this
    // process holds every device's expected image.
    int status = 0;
    rusage usage{};
    long peakKiB = 0;
    while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("Name:", 0) == 0 && line.find("kestrova-flash") == std::string::npos)
                break;  // not yet the flasher: the forked copy of this process before exec
            else if (line.rfind("VmHWM:", 0) == 0)
                peakKiB = std::max(peakKiB, std::atol(line.c_str() + 6));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    row.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    row.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    row.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    row.peakKiB = peakKiB;

    std::stringstream lines(readText(out));
    for (std::string line; std::getline(lines, line);) {
        const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        if (o["event"].toString() != "result")
            continue;
        if (o["state"].toString() == "done") {
            ++row.done;
            row.writeSeconds.push_back(o["write_seconds"].toDouble());
        }
    }
    const kestrova::testing::Bytes expected = kestrova::testing::deviceImage(firmware);
    for (auto& d : devices) {
        d->waitDone(10000);
        row.exact += d->receivedImage() == expected && d->blocksReceived() == 245;
        d->stop();
    }
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    if (counts.empty())
        counts = {1, 8, 16, 32, 64};

    // The devices pace by sleeping: without the default 50 us timer slack their sleeps end on
    // time, and the write times measure the flasher rather than the devices' oversleeping.
    // Threads (the devices') take this thread's value when they start.
    ::prctl(PR_SET_TIMERSLACK, 1UL);

    const kestrova::testing::Bytes firmware = kestrova::testing::sampleImage(3);
    char romTemplate[] = "/tmp/kestrova-bench-rom-XXXXXX";
    const int fd = ::mkstemp(romTemplate);
    const kestrova::testing::Bytes rom = kestrova::testing::romContainer(firmware);
    if (fd < 0 || ::write(fd, rom.data(), rom.size()) != static_cast<ssize_t>(rom.size()))
        return 1;
    ::close(fd);

    std::printf("line-time limit %.2f s; per device: first block request to FERTIG!\n",
                kLineLimitSeconds);
    std::printf("%7s %6s %6s %9s %9s %9s %8s %8s %9s %9s %5s\n", "devices", "done", "exact",
                "min s", "median s", "max s", "max/lim", "wall s", "CPU s", "CPU/core", "MiB");
    for (int count : counts) {
        Row r = run(count, firmware, romTemplate);
        std::sort(r.writeSeconds.begin(), r.writeSeconds.end());
        const double min = r.writeSeconds.empty() ? 0 : r.writeSeconds.front();
        const double max = r.writeSeconds.empty() ? 0 : r.writeSeconds.back();
        const double median =
            r.writeSeconds.empty() ? 0 : r.writeSeconds[r.writeSeconds.size() / 2];
        std::printf("%7d %6d %6d %9.2f %9.2f %9.2f %8.3f %8.2f %9.2f %8.1f%% %5.1f\n", r.devices,
                    r.done, r.exact, min, median, max, max / kLineLimitSeconds, r.wall, r.cpu,
                    100 * r.cpu / r.wall, static_cast<double>(r.peakKiB) / 1024);
        std::fflush(stdout);
    }
    ::unlink(romTemplate);
    return 0;
}
