/*
 * Tests drive SimDevice over an in-memory BytePipe: the fixture starts the device on the pipe's
 * device end, and Host reads and writes the other end. Each test then checks bytes on the wire
 * together with the device's counters, stored image and state. A session always begins with the
 * greeting 255, the answer 0x55 and the menu prompt 254, and only then a command byte. Helpers
 * build blocks, frames from buildFrame, and the word form the tests expect the device to store.
 * Fault texts go through parseFault, both alone and as a parameterized suite.
 */
#include "tools/sim_device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "protocol/block_frame.h"

namespace kestrova::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// The tool's end of an in-memory link.
class Host {
  public:
    // Collects up to n bytes, polling in 5 ms slices until the deadline; on timeout it returns
    // what it has, so comparisons fail instead of hanging.
    Bytes read(std::size_t n, int timeoutMs = 3000) {
        Bytes out;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
            if (!pipe.waitHostReadable(5))
                continue;
            uint8_t buffer[4096];
            // Capped at n minus what is held, so bytes past n stay in the pipe for the next read.
            std::size_t want = std::min(sizeof buffer, n - out.size());
            std::size_t got = pipe.hostRead(buffer, want);
            out.insert(out.end(), buffer, buffer + got);
        }
        return out;
    }
    // True when nothing becomes readable within ms.
    bool quietFor(int ms) { return !pipe.waitHostReadable(ms); }
    void send(const Bytes& bytes) { pipe.hostWrite(bytes.data(), bytes.size()); }

    BytePipe pipe;
};

// Byte p is seed + 13·p modulo 256; seed 7 gives 7, 20, 33 for p = 0, 1, 2.
Bytes blockOf(uint8_t seed) {
    Bytes block(kBlockImageBytes);
    for (std::size_t p = 0; p < block.size(); ++p) block[p] = static_cast<uint8_t>(seed + p * 13);
    return block;
}

// Defaults to kDefaultKey; a device set to another key rejects these frames.
Bytes frameOf(const Bytes& block, const std::string& key = kDefaultKey) {
    Bytes frame(kFrameBytes);
    kestrova::buildFrame(block.data(), key, frame.data());
    return frame;
}

// Zeroes byte 3 of every 4-byte group (bytes 3, 7, 11 and so on), the form the tests compare
// against the device's stored block.
Bytes wordsOf(const Bytes& block) {
    Bytes words = block;
    for (std::size_t p = 3; p < words.size(); p += 4) words[p] = 0;
    return words;
}

// Slices the block at block·kBlockImageBytes out of the received image; the image must already
// reach that far.
Bytes deviceBlock(const SimDevice& device, int block) {
    Bytes image = device.receivedImage();
    auto from = image.begin() + block * static_cast<std::ptrdiff_t>(kBlockImageBytes);
    return Bytes(from, from + static_cast<std::ptrdiff_t>(kBlockImageBytes));
}

class SimDeviceTest : public ::testing::Test {
  protected:
    // The device runs on the pipe's device end; TearDown stops it.
    void start(SimOptions options = {}) {
        device = std::make_unique<SimDevice>(std::move(options));
        device->start(host.pipe.deviceEnd());
    }
    // Greeting, answer, menu prompt.
    void connect() {
        ASSERT_EQ(host.read(1), Bytes{255});
        host.send({0x55});
        ASSERT_EQ(host.read(1), Bytes{254});
    }
    // Runs only if start() created a device.
    void TearDown() override {
        if (device)
            device->stop();
    }

    Host host;
    std::unique_ptr<SimDevice> device;
};

// The cases fix the defaults: bad-byte takes 5, garbage 16, reject 1<<30 and the others -1;
// bad-byte values stop at 255 and silent-after blocks at 244.
TEST(SimFaults, ParsesTheFaultOption) {
    struct Case {
        const char* text;
        bool ok;
        Fault::Kind kind;
        int block;
        int value;
    };
    const Case cases[] = {
        {"bad-byte:3", true, Fault::Kind::BadByte, 3, 5},
        {"bad-byte:3:200", true, Fault::Kind::BadByte, 3, 200},
        {"bad-byte:3:256", false, Fault::Kind::None, 0, 0},
        {"silent-after:244", true, Fault::Kind::SilentAfter, 244, -1},
        {"silent-after:245", false, Fault::Kind::None, 0, 0},
        {"repeat:0", true, Fault::Kind::Repeat, 0, -1},
        {"repeat:0:1", false, Fault::Kind::None, 0, 0},
        {"garbage:9", true, Fault::Kind::Garbage, 9, 16},
        {"garbage:9:40", true, Fault::Kind::Garbage, 9, 40},
        {"hangup:12", true, Fault::Kind::HangUp, 12, -1},
        {"reject:5:2", true, Fault::Kind::Reject, 5, 2},
        {"reject:5", true, Fault::Kind::Reject, 5, 1 << 30},
        {"hangup", false, Fault::Kind::None, 0, 0},
        {"hangup:x", false, Fault::Kind::None, 0, 0},
        {"hangup:-1", false, Fault::Kind::None, 0, 0},
        {"melt:1", false, Fault::Kind::None, 0, 0},
        {"", false, Fault::Kind::None, 0, 0},
    };
    for (const Case& c : cases) {
        Fault f;
        std::string error;
        // Streaming the text names the failing case; a rejected parse leaves the kind None and
        // must set an error.
        EXPECT_EQ(parseFault(c.text, f, error), c.ok) << c.text;
        EXPECT_EQ(f.kind, c.kind) << c.text;
        if (c.ok) {
            EXPECT_EQ(f.block, c.block) << c.text;
            EXPECT_EQ(f.value, c.value) << c.text;
        } else {
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
}

TEST_F(SimDeviceTest, GreetsAndOffersTheMenuOnceAnswered) {
    SimOptions options;
    options.greetAnswerMs = 5000;
    start(options);
    ASSERT_EQ(host.read(1), Bytes{255});
    EXPECT_TRUE(host.quietFor(100)) << "the menu prompt waits for the answer";
    host.send({0x55});
    EXPECT_EQ(host.read(1), Bytes{254});
    EXPECT_TRUE(device->greetingAnswered());
}

TEST_F(SimDeviceTest, OffersTheMenuWithoutAnAnswerAfterAWhile) {
    SimOptions options;
    options.greetAnswerMs = 50;
    start(options);
    EXPECT_EQ(host.read(2), (Bytes{255, 254}));
    EXPECT_FALSE(device->greetingAnswered());
}

// After 0xA1 the device asks for block n with 255 - n, so block 3 is asked for with 252; the end
// of the write is sent as 2, 1.
TEST_F(SimDeviceTest, WriteAllTakesEveryBlockAndChecksEachFrame) {
    SimOptions options;
    options.frameTimeoutMs = 100;
    start(options);
    connect();
    host.send({0xA1});
    ASSERT_EQ(host.read(1), Bytes{255});

    Bytes frame = frameOf(blockOf(0));
    frame[100] ^= 0x01;  // check byte no longer matches
    host.send(frame);
    ASSERT_EQ(host.read(1), Bytes{255}) << "a bad frame is asked for again";
    // 1000 bytes is less than a frame, so the device sees it as short once frameTimeoutMs (100)
    // passes without the rest.
    host.send(Bytes(frame.begin(), frame.begin() + 1000));
    ASSERT_EQ(host.read(1), Bytes{255}) << "a short frame is asked for again";
    EXPECT_EQ(device->badFrames(), 1);
    EXPECT_EQ(device->shortFrames(), 1);

    for (int block = 0; block < kBlocks; ++block) {
        if (block > 0) {
            ASSERT_EQ(host.read(1), Bytes{static_cast<uint8_t>(255 - block)});
        }
        host.send(frameOf(blockOf(static_cast<uint8_t>(block))));
    }
    EXPECT_EQ(host.read(2), (Bytes{2, 1}));
    EXPECT_TRUE(device->waitDone(1000));
    EXPECT_EQ(device->blocksReceived(), 245);
    EXPECT_EQ(deviceBlock(*device, 0), wordsOf(blockOf(0)));
    EXPECT_EQ(deviceBlock(*device, 244), wordsOf(blockOf(244)));
}

// frameOf scrambles with the default key while the device expects "ANDERS", so all three frames
// fail their check.
TEST_F(SimDeviceTest, GivesUpAfterThreeBadFramesAndStillServesCommands) {
    SimOptions options;
    options.key = "ANDERS";
    start(options);
    connect();
    host.send({0xA1});
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_EQ(host.read(1), Bytes{255});
        host.send(frameOf(blockOf(1)));  // scrambled with the tool's key
    }
    EXPECT_TRUE(device->waitForState(SimDevice::State::Failed, 2000));
    EXPECT_EQ(device->badFrames(), 3);
    // After Failed the menu still answers: 0xA2 gets 0.
    host.send({0xA2});
    EXPECT_EQ(host.read(1), Bytes{0});
}

TEST_F(SimDeviceTest, SingleBlockWriteAndRead) {
    start();
    connect();
    // The block byte counts down from 255, so 253 selects block 2; the answer 2 confirms the
    // write.
    host.send({0xA3, 253});
    ASSERT_EQ(host.read(1), Bytes{253});
    host.send(frameOf(blockOf(7)));
    ASSERT_EQ(host.read(1), Bytes{2});
    EXPECT_EQ(deviceBlock(*device, 2), wordsOf(blockOf(7)));

    // Reading the block back gives the frame the tool would build of those words.
    host.send({0xA4, 253});
    // The stored words are framed again with the default key, so the read-back equals frameOf of
    // the word form.
    EXPECT_EQ(host.read(kFrameBytes), frameOf(wordsOf(blockOf(7))));
    EXPECT_EQ(device->commandsSeen(), (Bytes{0xA3, 0xA4}));
}

TEST_F(SimDeviceTest, ReadsMemoryItWasGiven) {
    start();
    device->setMemory(Bytes(kImageBytes, 0xFF));
    connect();
    host.send({0xA4, 255});
    const Bytes frame = host.read(kFrameBytes);
    ASSERT_EQ(frame.size(), kFrameBytes);
    EXPECT_EQ(frame[0], 0xAD);     // FF ^ 'R'
    EXPECT_EQ(frame[3072], 0x63);  // check byte 55 ^ key character 13
}

TEST_F(SimDeviceTest, ResetCommandIsRecordedAndRestartsTheBootloader) {
    SimOptions options;
    options.restartDelayMs = 10;
    start(options);
    connect();
    // None of these bytes is a menu command; all nine are recorded outside the protocol, and the
    // restart greets again with 255 after restartDelayMs.
    host.send({0x33, 0xFE, 0x0D, 'R', 'E', 'S', 'E', 'T', 0x0D});
    EXPECT_EQ(host.read(1), Bytes{255});
    EXPECT_EQ(device->resets(), 1);
    Bytes outside;
    for (const OutsideByte& b : device->bytesOutsideProtocol()) outside.push_back(b.value);
    EXPECT_EQ(outside, (Bytes{0x33, 0xFE, 0x0D, 'R', 'E', 'S', 'E', 'T', 0x0D}));
}

// OnDemand stays quiet until powerOn().
TEST_F(SimDeviceTest, StartsOnDemandOrAfterADelay) {
    SimOptions options;
    options.start = StartMode::OnDemand;
    start(options);
    EXPECT_TRUE(host.quietFor(100));
    device->powerOn();
    EXPECT_EQ(host.read(1), Bytes{255});
    device->stop();

    // A fresh Host and pipe, because the first device has been stopped.
    Host other;
    options.start = StartMode::AfterDelay;
    options.startDelayMs = 150;
    SimDevice delayed(options);
    auto begin = std::chrono::steady_clock::now();
    delayed.start(other.pipe.deviceEnd());
    EXPECT_EQ(other.read(1), Bytes{255});
    // The greeting comes no earlier than startDelayMs after start().
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(150));
}

TEST_F(SimDeviceTest, PacedFramesTakeTheirLineTime) {
    SimOptions options;
    options.pace = true;
    start(options);
    device->setMemory(Bytes(kImageBytes, 0));
    connect();
    auto begin = std::chrono::steady_clock::now();
    host.send({0xA4, 255});
    EXPECT_EQ(host.read(kFrameBytes).size(), kFrameBytes);
    // 3073 bytes of 11 bits at 708923 baud: about 48 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(45));
}

// One fault scenario: the parseFault text, what the host reads after block 0 and the state the
// device must reach.
struct DeviceFault {
    const char* name;
    const char* fault;
    int garbage;        // bytes from 3..10 the device sends once block 0 arrived
    Bytes afterBlock0;  // what it sends then
    SimDevice::State state;
};

class SimDeviceFaultTest : public SimDeviceTest,
                           public ::testing::WithParamInterface<DeviceFault> {};

// Every case delivers block 0 first; only a later or repeated request shows the fault.
TEST_P(SimDeviceFaultTest, StrikesAtItsBlock) {
    const DeviceFault& c = GetParam();
    SimOptions options;
    std::string error;
    ASSERT_TRUE(parseFault(c.fault, options.fault, error)) << error;
    start(options);
    connect();
    host.send({0xA1});
    ASSERT_EQ(host.read(1), Bytes{255});
    host.send(frameOf(blockOf(0)));
    // hangup:1 accepts block 0 (254 asks for block 1) and hangs up once block 1 arrives, so one
    // block is counted and the pipe shows the device end gone.
    if (c.state == SimDevice::State::HungUp) {
        ASSERT_EQ(host.read(1), Bytes{254});
        host.send(frameOf(blockOf(1)));
        EXPECT_TRUE(device->waitForState(c.state, 2000));
        EXPECT_TRUE(host.pipe.deviceHungUp());
        EXPECT_EQ(device->blocksReceived(), 1);
        return;
    }
    // garbage bytes must lie in 3..10 and come before afterBlock0.
    for (uint8_t b : host.read(static_cast<std::size_t>(c.garbage))) {
        EXPECT_GE(b, 3);
        EXPECT_LE(b, 10);
    }
    EXPECT_EQ(host.read(c.afterBlock0.size()), c.afterBlock0);
    // Nothing may follow the expected bytes; Running needs no state wait.
    EXPECT_TRUE(host.quietFor(50));
    if (c.state != SimDevice::State::Running) {
        EXPECT_TRUE(device->waitForState(c.state, 2000));
    }
}

// bad-byte:1:9 sends 9 before the 254; repeat:0 and reject:0:1 ask for block 0 again with 255;
// silent-after:0 sends nothing more and ends Silent.
const DeviceFault kDeviceFaults[] = {
    {"bad_byte", "bad-byte:1:9", 0, {9, 254}, SimDevice::State::Running},
    {"repeat", "repeat:0", 0, {255}, SimDevice::State::Running},
    {"reject", "reject:0:1", 0, {255}, SimDevice::State::Running},
    {"garbage", "garbage:1:4", 4, {254}, SimDevice::State::Running},
    {"silent", "silent-after:0", 0, {}, SimDevice::State::Silent},
    {"hang_up", "hangup:1", 0, {}, SimDevice::State::HungUp},
};

// Instance names come from the name field, for example
// Faults/SimDeviceFaultTest.StrikesAtItsBlock/bad_byte.
INSTANTIATE_TEST_SUITE_P(Faults, SimDeviceFaultTest, ::testing::ValuesIn(kDeviceFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova::sim
