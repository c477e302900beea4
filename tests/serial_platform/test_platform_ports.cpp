// The port I/O interface as every platform keeps it, run against the machine's own: on Linux
// over a pseudo-terminal, on Windows (under Wine) over a COM port backed by one.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "tests/support/serial_line.h"

namespace kestrova::serial {
namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class PlatformPort : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(line.problem(), "");
        h = ports().open(line.portName());
        ASSERT_NE(h, kInvalidHandle) << ports().errorText(ports().lastError());
    }
    void TearDown() override {
        if (h != kInvalidHandle)
            ports().close(h);
    }
    SerialPlatform& ports() { return line.platform(); }

    std::future<std::pair<bool, uint32_t>> waitAsync() {
        return std::async(std::launch::async, [this] {
            uint32_t events = 0xDEAD;
            const bool ok = ports().waitCommEvent(h, events);
            return std::make_pair(ok, events);
        });
    }
    template <typename F>
    static bool stillBlocked(F& f, int ms = 150) {
        return f.wait_for(std::chrono::milliseconds(ms)) == std::future_status::timeout;
    }
    std::string readPort(uint32_t n, bool wait) {
        std::string buffer(n, '\0');
        buffer.resize(ports().read(h, buffer.data(), n, wait));
        return buffer;
    }

    testing::SerialLine line;
    Handle h = kInvalidHandle;
};

TEST_F(PlatformPort, BytesBothWaysAtTheDevicesRate) {
    Dcb dcb;
    dcb.BaudRate = 708923;
    dcb.StopBits = kTwoStopBits;
    dcb.Flags = DCB_fBinary;
    ASSERT_TRUE(ports().setCommState(h, dcb)) << ports().errorText(ports().lastError());
    EXPECT_EQ(line.settings(), "708923 8N2");

    EXPECT_EQ(ports().write(h, "hello", 5, true), 5u);
    EXPECT_EQ(line.read(5), "hello");
    ASSERT_TRUE(line.write("world"));
    EXPECT_EQ(readPort(5, true), "world");
}

// The line record reaches the driver and reads back, field for field, for what a pseudo-
// terminal keeps (8 data bits, no parity) at rates every driver has in its table. (Wine reads
// RTS control back as "enable" under RTS/CTS handshake: the CTS flag says it there.)
TEST_F(PlatformPort, LineRecordReadsBack) {
    const uint32_t flow = DCB_fOutX | DCB_fInX | DCB_fOutxCtsFlow;
    const struct {
        uint32_t baud;
        uint8_t stop;
        uint32_t flags;
    } cases[] = {
        {9600, kOneStopBit, DCB_fBinary | kRtsControlEnable},
        {115200, kTwoStopBits, DCB_fBinary | kRtsControlEnable},
        {57600, kOneStopBit, DCB_fBinary | DCB_fOutX | DCB_fInX | kRtsControlEnable},
        {19200, kOneStopBit, DCB_fBinary | DCB_fOutxCtsFlow | kRtsControlHandshake},
    };
    for (const auto& c : cases) {
        Dcb dcb;
        dcb.BaudRate = c.baud;
        dcb.StopBits = c.stop;
        dcb.Flags = c.flags | kDtrControlEnable;
        dcb.XonChar = 0x11;
        dcb.XoffChar = 0x13;
        ASSERT_TRUE(ports().setCommState(h, dcb))
            << c.baud << ": " << ports().errorText(ports().lastError());
        Dcb back;
        ASSERT_TRUE(ports().getCommState(h, back)) << c.baud;
        EXPECT_EQ(back.BaudRate, c.baud);
        EXPECT_EQ(back.ByteSize, 8) << c.baud;
        EXPECT_EQ(back.Parity, kParityNone) << c.baud;
        EXPECT_EQ(back.StopBits, c.stop) << c.baud;
        EXPECT_EQ(back.Flags & flow, c.flags & flow) << c.baud;
        if (!(c.flags & DCB_fOutxCtsFlow)) {
            EXPECT_EQ(back.Flags & DCB_RtsControlMask, c.flags & DCB_RtsControlMask) << c.baud;
        }
        EXPECT_EQ(back.Flags & DCB_DtrControlMask, kDtrControlEnable) << c.baud;
        EXPECT_EQ(back.XonChar, 0x11) << c.baud;
        EXPECT_EQ(back.XoffChar, 0x13) << c.baud;
    }
}

// A queued write returns at once with everything accepted; the bytes are the caller's no
// more: changing the buffer afterwards does not change what goes out.
TEST_F(PlatformPort, QueuedWriteReturnsAtOnceAndKeepsItsBytes) {
    std::string data(256 * 1024, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    const std::string sent = data;
    const auto start = Clock::now();
    EXPECT_EQ(ports().write(h, data.data(), static_cast<uint32_t>(data.size()), false),
              data.size());
    EXPECT_LT(msSince(start), 500.0);
    data.assign(data.size(), 'X');
    EXPECT_EQ(ports().write(h, "!", 1, false), 1u);
    const std::string got = line.read(sent.size() + 1);
    EXPECT_EQ(got.size(), sent.size() + 1);
    EXPECT_TRUE(got == sent + "!")
        << "differs from byte "
        << std::mismatch(got.begin(), got.end(), sent.begin()).first - got.begin();
    EXPECT_TRUE(ports().drain(h, 2000));
}

TEST_F(PlatformPort, ReadsTakeWhatWaitsOrWaitUnderTheTimeouts) {
    EXPECT_EQ(readPort(10, false), "") << "nothing waits";
    ASSERT_TRUE(line.write("abc"));
    uint32_t in = 0, out = 0;
    for (int i = 0; i < 200 && in < 3; ++i) {
        ASSERT_TRUE(ports().clearCommError(h, in, out));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(in, 3u);
    EXPECT_EQ(readPort(10, false), "abc");

    CommTimeouts t;
    t.ReadTotalTimeoutConstant = 200;
    ASSERT_TRUE(ports().setCommTimeouts(h, t));
    ASSERT_TRUE(line.write("de"));
    const auto start = Clock::now();
    EXPECT_EQ(readPort(10, true), "de");
    EXPECT_GE(msSince(start), 150.0);
    EXPECT_LT(msSince(start), 1500.0);
}

// EV_RXCHAR reports bytes that arrived since the wait began: bytes left unread do not end the
// next wait.
TEST_F(PlatformPort, ReceiveEventForNewBytesOnly) {
    ASSERT_TRUE(ports().setCommMask(h, EV_RXCHAR));
    auto first = waitAsync();
    EXPECT_TRUE(stillBlocked(first));
    ASSERT_TRUE(line.write("x"));
    ASSERT_EQ(first.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(first.get(), std::make_pair(true, uint32_t{EV_RXCHAR}));

    auto second = waitAsync();
    EXPECT_TRUE(stillBlocked(second)) << "the unread byte ended the wait";
    ASSERT_TRUE(line.write("y"));
    ASSERT_EQ(second.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(second.get(), std::make_pair(true, uint32_t{EV_RXCHAR}));
    EXPECT_EQ(readPort(2, true), "xy");
}

TEST_F(PlatformPort, TransmitEmptyAfterAWrite) {
    ASSERT_TRUE(ports().setCommMask(h, EV_TXEMPTY));
    auto wait = waitAsync();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ports().write(h, "zz", 2, false), 2u);
    EXPECT_EQ(line.read(2), "zz");  // a pseudo-terminal counts what its other end has not read
    ASSERT_EQ(wait.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(wait.get(), std::make_pair(true, uint32_t{EV_TXEMPTY}));
}

// A mask change ends a pending wait with an empty set; a close ends waits and reads under way
// and the handle is dead afterwards, its value never given out again.
TEST_F(PlatformPort, MaskChangeAndCloseEndWhatWaits) {
    ASSERT_TRUE(ports().setCommMask(h, EV_RXCHAR));
    auto wait = waitAsync();
    EXPECT_TRUE(stillBlocked(wait));
    ASSERT_TRUE(ports().setCommMask(h, EV_RXCHAR | EV_TXEMPTY));
    ASSERT_EQ(wait.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(wait.get(), std::make_pair(true, uint32_t{0}));

    auto again = waitAsync();
    auto reading = std::async(std::launch::async, [this] { return readPort(4, true); });
    EXPECT_TRUE(stillBlocked(again));
    EXPECT_TRUE(stillBlocked(reading, 10));
    ASSERT_TRUE(ports().close(h));
    ASSERT_EQ(again.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(again.get(), std::make_pair(true, uint32_t{0}));
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(reading.get(), "");

    const Handle dead = h;
    h = ports().open(line.portName());
    ASSERT_NE(h, kInvalidHandle);
    EXPECT_NE(h, dead);
    Dcb dcb;
    EXPECT_FALSE(ports().getCommState(dead, dcb));
    EXPECT_NE(ports().lastError(), 0);
    EXPECT_NE(ports().errorText(ports().lastError()), "");
    EXPECT_EQ(ports().write(dead, "x", 1, false), 0u);
    EXPECT_FALSE(ports().close(dead));
}

TEST_F(PlatformPort, SecondOpenIsRefused) {
    EXPECT_EQ(ports().open(line.portName()), kInvalidHandle);
    EXPECT_NE(ports().lastError(), 0);
    EXPECT_EQ(ports().open("COM0"), kInvalidHandle);
}

}  // namespace
}  // namespace kestrova::serial
