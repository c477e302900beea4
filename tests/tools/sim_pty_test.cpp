#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "slave_line.h"
#include "tools/sim_device.h"

namespace kestrova::sim {
namespace {

using Bytes = std::vector<uint8_t>;

struct Pty {
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
            slave = ptsname(master);
    }
    ~Pty() {
        if (master >= 0)
            close(master);
    }
    // Opens the slave as the tool does and sets its line.
    int open(uint32_t baud, int stopBits) const {
        int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            kestrova::testing::setRawLine(fd, baud, stopBits);
        return fd;
    }
    int master = -1;
    std::string slave;
};

Bytes readSome(int fd, std::size_t n, int timeoutMs = 3000) {
    Bytes out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0 || !(p.revents & POLLIN))
            continue;
        uint8_t buffer[256];
        ssize_t got = read(fd, buffer, std::min(sizeof buffer, n - out.size()));
        if (got > 0)
            out.insert(out.end(), buffer, buffer + got);
    }
    return out;
}

void writeAll(int fd, const Bytes& bytes) {
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

bool seen(const std::vector<LineSettings>& all, const std::string& text) {
    return std::any_of(all.begin(), all.end(),
                       [&](const LineSettings& s) { return s.text() == text; });
}

TEST(SimPty, GreetsOnlyOnceTheToolHasOpenedThePort) {
    Pty pty;
    ASSERT_GE(pty.master, 0);
    SimOptions options;
    options.start = StartMode::OnOpen;
    SimDevice device(options);
    device.start(pty.master);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(device.state(), SimDevice::State::Idle);

    int fd = pty.open(708923, 2);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readSome(fd, 1), Bytes{255});
    writeAll(fd, {0x55});
    EXPECT_EQ(readSome(fd, 1), Bytes{254});
    EXPECT_TRUE(device.greetingAnswered());
    EXPECT_TRUE(seen(device.lineSettingsSeen(), "708923 8N2"))
        << device.lineSettingsSeen().back().text();
    close(fd);
    device.stop();
}

TEST(SimPty, RecordsTheResetCommandWithTheRateItCameAt) {
    Pty pty;
    SimOptions options;
    options.start = StartMode::OnOpen;
    options.restartDelayMs = 10;
    SimDevice device(options);
    device.start(pty.master);
    int fd = pty.open(708923, 2);
    ASSERT_EQ(readSome(fd, 1), Bytes{255});
    writeAll(fd, {0x55});
    ASSERT_EQ(readSome(fd, 1), Bytes{254});

    // "reload": close, reopen at 115200, send the reset command, back to the line rate.
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(device.state(), SimDevice::State::Running) << "a closed port is no hang-up";
    fd = pty.open(115200, 1);
    const Bytes reset = {0xFE, 0x0D, 'R', 'E', 'S', 'E', 'T', 0x0D};
    writeAll(fd, reset);
    for (int i = 0; i < 300 && device.resets() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    close(fd);
    fd = pty.open(708923, 2);
    EXPECT_EQ(readSome(fd, 1), Bytes{255}) << "the device starts again";

    ASSERT_EQ(device.resets(), 1);
    const auto outside = device.bytesOutsideProtocol();
    ASSERT_EQ(outside.size(), reset.size());
    for (std::size_t i = 0; i < reset.size(); ++i) {
        EXPECT_EQ(outside[i].value, reset[i]);
        EXPECT_EQ(outside[i].baud, 115200u);
    }
    const auto settings = device.lineSettingsSeen();
    EXPECT_TRUE(seen(settings, "115200 8N1"));
    EXPECT_EQ(settings.back().text(), "708923 8N2");
    close(fd);
    device.stop();
}

TEST(SimPty, ReadsAnyRateAndTheLineOptions) {
    Pty pty;
    int fd = pty.open(708923, 2);
    LineSettings s;
    ASSERT_TRUE(readLineSettings(pty.master, s));
    EXPECT_EQ(s.baud, 708923u);
    EXPECT_EQ(s.inputBaud, 708923u);
    EXPECT_EQ(s.dataBits, 8);
    EXPECT_EQ(s.parity, 'N');
    EXPECT_EQ(s.stopBits, 2);
    EXPECT_TRUE(s.raw);
    EXPECT_FALSE(s.rtsCts);
    EXPECT_FALSE(readLineSettings(-1, s));
    close(fd);
}

}  // namespace
}  // namespace kestrova::sim
