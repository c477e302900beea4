/*
 * Drives the whole write exchange between the Dialogue engine and a SimDevice over an in-memory
 * BytePipe, once clean and once for each injected device fault. Exchange owns every piece:
 * PipePort carries the tool's sends into the pipe and counts full frames, an event thread calls
 * serRxChar whenever the device's bytes are readable, and run() on the test's thread answers each
 * Timer2 start with one Button2Click until the device reaches the wanted state. Tests then compare
 * the device's received image with expectedImage, which is the store's image with every fourth
 * byte zeroed, and check the RecordingView log and the frame count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "firmware/rom_container.h"
#include "protocol/dialogue.h"
#include "protocol_doubles.h"
#include "tests/firmware/firmware_test_support.h"
#include "tools/sim_device.h"

namespace kestrova {
namespace {

using sim::BytePipe;
using sim::SimDevice;
using sim::SimOptions;
using testing::RecordingSleeper;
using testing::RecordingView;

// Connects Dialogue's port calls to the host end of the BytePipe, passing reads and writes
// straight through.
class PipePort : public BootloaderPort {
  public:
    explicit PipePort(BytePipe& pipe) : pipe_(pipe) {}
    uint32_t RxWaiting() override { return static_cast<uint32_t>(pipe_.hostAvailable()); }
    uint32_t ReceiveData(void* buffer, uint32_t count) override {
        return static_cast<uint32_t>(pipe_.hostRead(static_cast<uint8_t*>(buffer), count));
    }
    uint32_t SendData(const void* buffer, uint32_t count) override {
        // Only a send of exactly kFrameBytes counts as a frame, so single command bytes never
        // raise the count; the fault table's framesSent figures rest on this.
        if (count == kFrameBytes)
            ++frames;
        pipe_.hostWrite(static_cast<const uint8_t*>(buffer), count);
        return count;
    }
    // Atomic because the dialogue may send from the event thread while the test thread reads the
    // count.
    std::atomic<int> frames{0};

  private:
    BytePipe& pipe_;
};

// The tool's engine against the simulated device through memory: an event thread hands the
// device's bytes to serRxChar, the test's thread plays the GUI and ticks Timer2.
class Exchange {
  public:
    // The image is filled before run() starts anything, with a pattern computed from each position
    // alone, so every run sends the same data.
    explicit Exchange(SimOptions options) : device(std::move(options)) {
        uint8_t* image = store.image();
        for (std::size_t p = 0; p < sim::kImageBytes; ++p)
            image[p] = static_cast<uint8_t>((p * 2654435761u) >> 13);
        image[sim::kImageBytes] = 0x3C;  // block 245 is never asked for
    }
    // Stops the device first, then tells the event thread to end and joins it; the thread exists
    // only if run() was called.
    ~Exchange() {
        device.stop();
        stopEvents = true;
        if (events.joinable())
            events.join();
    }

    // Runs until the device reaches `until` or the time is up.
    bool run(SimDevice::State until, int timeoutMs = 20000) {
        // The thread is created here, so run() may be called once per Exchange: a second call
        // would assign to a joinable std::thread, which calls std::terminate. waitHostReadable(5)
        // bounds each wait to 5 ms, so the loop sees stopEvents soon after it is set.
        events = std::thread([this] {
            while (!stopEvents.load()) {
                if (pipe.waitHostReadable(5))
                    dialogue.serRxChar();
            }
        });
        // The device starts only after the event thread, so its first bytes already have a reader.
        device.start(pipe.deviceEnd());
        int ticks = 0;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            // timer2Starts counts each startTimer2 the dialogue asked for, and ticks counts how
            // many of those were answered. Every start therefore gets exactly one Button2Click,
            // standing in for the timer firing.
            if (view.timer2Starts.load() > ticks) {
                ++ticks;
                dialogue.Button2Click();
            }
            // Polls once a millisecond; on timeout the loop just ends and the final check returns
            // false.
            if (device.state() == until)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Let the tool take the device's last bytes.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return device.state() == until;
    }

    // Every fourth byte is cleared because the tool never sends it: bytes 10 20 30 40 at positions
    // 0..3 are expected as 10 20 30 00.
    std::vector<uint8_t> expectedImage() const {
        std::vector<uint8_t> words(store.image(), store.image() + sim::kImageBytes);
        for (std::size_t p = 3; p < words.size(); p += 4) words[p] = 0;
        return words;
    }

    FirmwareStore store;
    BytePipe pipe;
    PipePort port{pipe};
    RecordingView view;
    RecordingSleeper sleeper;
    Dialogue dialogue{store, port, view, sleeper};
    SimDevice device;
    std::thread events;
    std::atomic<bool> stopEvents{false};
};

// Counts exact matches only; a line with extra text does not count.
std::size_t countLines(const std::vector<std::string>& log, const std::string& line) {
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), line));
}

TEST(Exchange, WholeWriteLeavesTheImageOnTheDevice) {
    Exchange x{SimOptions{}};
    // Waits for Done before any check, so everything after reads a finished exchange.
    ASSERT_TRUE(x.run(SimDevice::State::Done));
    EXPECT_TRUE(x.device.greetingAnswered());
    // Exactly one command byte, 0xA1, reached the device.
    EXPECT_EQ(x.device.commandsSeen(), std::vector<uint8_t>{0xA1});
    EXPECT_EQ(x.device.blocksReceived(), 245);
    EXPECT_EQ(x.device.badFrames() + x.device.shortFrames(), 0);
    EXPECT_TRUE(x.device.receivedImage() == x.expectedImage());
    EXPECT_TRUE(x.device.bytesOutsideProtocol().empty());

    const auto log = x.view.log();
    // Two opening lines, one request line for each of the 245 blocks, then the two closing lines.
    ASSERT_EQ(log.size(), 2u + 245u + 2u);
    EXPECT_EQ(log[0], "Bootloader Starten?");
    EXPECT_EQ(log[1], "Menü:");
    // The request byte is 255 minus the block number: 255 names block 0 and its range
    // $0000..$07FF, and log[246] is block 244, byte 11, range $7A000..$7A7FF.
    EXPECT_EQ(log[2], "255 Anfrage Block: $0000 -> $07FF ...");
    EXPECT_EQ(log[246], "11 Anfrage Block: $7A000 -> $7A7FF ...");
    EXPECT_EQ(log[247], "FERTIG!");
    EXPECT_EQ(log[248], "Bootloader Beendet!");
    // The sleeper saw one 3000 ms pause and no other.
    EXPECT_EQ(x.sleeper.pauses(), std::vector<int>{3000});
    EXPECT_EQ(x.dialogue.mode(), 0);
}

// A long ROM file, then a short one: the device gets the short firmware and zeros after it,
// not the long one's tail.
TEST(Exchange, ShortRomAfterALongOneSendsZerosPastItsEnd) {
    const std::string key = "R7M!_Q452908W6P_J5V";
    test::TempDir dir;
    Exchange x{SimOptions{}};
    // Marks the whole image as data, so writeRom saves all of it as the long file.
    x.store.setDataEnd(sim::kImageBytes);
    ASSERT_TRUE(writeRom(dir.file("long.rom"), key, x.store, x.view));
    ASSERT_TRUE(readRom(dir.file("long.rom"), key, x.store, x.view));
    std::string shortRom(1024, '\0');
    for (std::size_t i = 0; i < shortRom.size(); ++i) shortRom[i] = static_cast<char>(i * 3);
    // The short file is written raw with writeFile, not through writeRom, and readRom must still
    // accept it.
    test::writeFile(dir.file("short.rom"), shortRom);
    ASSERT_TRUE(readRom(dir.file("short.rom"), key, x.store, x.view));

    ASSERT_TRUE(x.run(SimDevice::State::Done));
    const std::vector<uint8_t> got = x.device.receivedImage();
    ASSERT_EQ(got.size(), sim::kImageBytes);
    // Only the first 1024 bytes carry data, and they must match what readRom left in the store.
    for (std::size_t p = 0; p < 1024; ++p) {
        if (p % 4 == 3)
            continue;  // the fourth byte of a word is never sent
        ASSERT_EQ(got[p], x.store.image()[p]) << p;
    }
    // From 1024 on, every byte must be zero, with nothing left over from the long file.
    for (std::size_t p = 1024; p < got.size(); ++p) ASSERT_EQ(got[p], 0) << p;
}

// One row of the fault table; end is the device state that run() waits for.
struct FaultCase {
    const char* name;
    std::string fault;
    std::string key;
    SimDevice::State end;
    int blocks;        // good frames the device took
    int framesSent;    // frames the tool sent
    std::string line;  // a log line that must be there
    // How often line must appear; 0 asserts that it is absent.
    std::size_t lineCount;
    // Whether the device's image must equal expectedImage; the three rows ending in Done set it,
    // the others do not.
    bool imageWhole;
    // dialogue.mode() expected at the end: 0 after a finished write, 1 in each row where the
    // device stopped short.
    int32_t toolMode;
};

class ExchangeFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ExchangeFaultTest, ToolCopesWithTheDevice) {
    const FaultCase& c = GetParam();
    SimOptions options;
    // An empty fault string leaves options.fault at its default.
    if (!c.fault.empty()) {
        std::string error;
        ASSERT_TRUE(sim::parseFault(c.fault, options.fault, error)) << error;
    }
    if (!c.key.empty())
        options.key = c.key;
    options.frameTimeoutMs = 300;
    Exchange x{options};
    // Each row waits for its own end state rather than Done.
    ASSERT_TRUE(x.run(c.end));
    EXPECT_EQ(x.device.blocksReceived(), c.blocks);
    EXPECT_EQ(x.port.frames.load(), c.framesSent);
    EXPECT_EQ(countLines(x.view.log(), c.line), c.lineCount);
    if (c.imageWhole) {
        EXPECT_TRUE(x.device.receivedImage() == x.expectedImage());
    }
    EXPECT_EQ(x.dialogue.mode(), c.toolMode);
}

// Worked readings: in the repeat row the block-30 request line (byte 225, $F000) appears twice,
// and 246 frames are sent and taken. In wrong_key, 3 frames go out, none is taken and block 0 is
// asked for three times. In hangup:60, 61 frames are sent but only 60 count as good.
const FaultCase kFaults[] = {
    {"bad_byte", "bad-byte:17:5", "", SimDevice::State::Done, 245, 245, "Unknown Command: 5", 1,
     true, 0},
    {"repeated_request", "repeat:30", "", SimDevice::State::Done, 246, 246,
     "225 Anfrage Block: $F000 -> $F7FF ...", 2, true, 0},
    {"garbage", "garbage:100:20", "", SimDevice::State::Done, 245, 245, "FERTIG!", 1, true, 0},
    {"wrong_key", "", "ANDERER", SimDevice::State::Failed, 0, 3,
     "255 Anfrage Block: $0000 -> $07FF ...", 3, false, 1},
    {"silent", "silent-after:50", "", SimDevice::State::Silent, 51, 51, "FERTIG!", 0, false, 1},
    {"hang_up", "hangup:60", "", SimDevice::State::HungUp, 60, 61, "FERTIG!", 0, false, 1},
};

// The row name becomes the test name, so each must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Faults, ExchangeFaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova
