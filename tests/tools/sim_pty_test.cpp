/*
 * Drives a SimDevice in process against a pseudo-terminal pair. The device runs on the master
 * side, and the test opens the slave at a chosen rate and stop bits, as the tool's port would.
 * readSome and writeAll move bytes with a 3 s read timeout. seen searches the device's recorded
 * line settings by their text form. The tests cover the OnOpen start, the reset command sent at
 * another rate between reopenings, and readLineSettings reading rate and framing through the
 * master.
 */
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

#include "tests/support/pty.h"
#include "tools/sim_device.h"

namespace kestrova::sim {
namespace {

using Bytes = std::vector<uint8_t>;

using testing::Pty;

// Waits up to 3000 ms; fewer than n bytes come back on timeout, and the equality checks then fail.
Bytes readSome(int fd, std::size_t n) {
    return testing::readFd(fd, n, 3000);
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
    ASSERT_TRUE(pty.ok());
    SimOptions options;
    options.start = StartMode::OnOpen;
    SimDevice device(options);
    device.start(pty.master());
    // With the slave never opened in these 100 ms, an OnOpen device must still be Idle.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(device.state(), SimDevice::State::Idle);

    int fd = pty.openSlave(708923, 2);
    ASSERT_GE(fd, 0);
    // Opening the slave brings the greeting 255; answering 0x55 brings 254 and marks the greeting
    // answered.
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
    // A 10 ms restart delay keeps the wait for the second greeting short.
    options.restartDelayMs = 10;
    SimDevice device(options);
    device.start(pty.master());
    int fd = pty.openSlave(708923, 2);
    ASSERT_EQ(readSome(fd, 1), Bytes{255});
    writeAll(fd, {0x55});
    ASSERT_EQ(readSome(fd, 1), Bytes{254});

    // "reload": close, reopen at 115200, send the reset command, back to the line rate.
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Closing the slave alone must not stop the device; only the reset command does.
    EXPECT_EQ(device.state(), SimDevice::State::Running) << "a closed port is no hang-up";
    fd = pty.openSlave(115200, 1);
    const Bytes reset = {0xFE, 0x0D, 'R', 'E', 'S', 'E', 'T', 0x0D};
    writeAll(fd, reset);
    // Waits up to 300 × 5 ms, 1.5 s, for the device to count the reset.
    for (int i = 0; i < 300 && device.resets() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    close(fd);
    fd = pty.openSlave(708923, 2);
    // After the reset, opening at the line rate brings a new greeting.
    EXPECT_EQ(readSome(fd, 1), Bytes{255}) << "the device starts again";
    EXPECT_TRUE(device.waitForLineSettings("708923 8N2", 3000)) << "the line set up again";

    ASSERT_EQ(device.resets(), 1);
    const auto outside = device.bytesOutsideProtocol();
    // All 8 reset bytes are kept outside the protocol, each with the 115200 rate it arrived at.
    ASSERT_EQ(outside.size(), reset.size());
    for (std::size_t i = 0; i < reset.size(); ++i) {
        EXPECT_EQ(outside[i].value, reset[i]);
        EXPECT_EQ(outside[i].baud, 115200u);
    }
    const auto settings = device.lineSettingsSeen();
    EXPECT_TRUE(seen(settings, "115200 8N1"));
    // The last settings recorded are the line rate again, after the 115200 interval.
    EXPECT_EQ(settings.back().text(), "708923 8N2");
    close(fd);
    device.stop();
}

TEST(SimPty, ReadsAnyRateAndTheLineOptions) {
    Pty pty;
    int fd = pty.openSlave(708923, 2);
    LineSettings s;
    // The master reads back the settings the slave's opener made, including a rate that is not
    // standard.
    ASSERT_TRUE(readLineSettings(pty.master(), s));
    EXPECT_EQ(s.baud, 708923u);
    EXPECT_EQ(s.inputBaud, 708923u);
    EXPECT_EQ(s.dataBits, 8);
    EXPECT_EQ(s.parity, 'N');
    EXPECT_EQ(s.stopBits, 2);
    EXPECT_TRUE(s.raw);
    EXPECT_FALSE(s.rtsCts);
    // An invalid descriptor makes readLineSettings return false.
    EXPECT_FALSE(readLineSettings(-1, s));
    close(fd);
}

}  // namespace
}  // namespace kestrova::sim
