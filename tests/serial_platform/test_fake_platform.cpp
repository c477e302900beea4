/*
 * Checks the in-memory FakeSerialPlatform that the serial code's tests run their port I/O on.
 * Ports exist only under the exact names the test registers, every call is recorded with its
 * arguments, and failures can be injected per operation, either once or until cleared. Received
 * bytes, wait events and device notices are queued by the test and handed out by read,
 * waitCommEvent and the device monitor's pollable descriptor. Each test starts from a fresh fake
 * holding the two ports that SetUp registers.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <cerrno>
#include <future>
#include <thread>

#include "serial/platform/fake/fake_platform.h"
#include "serial/platform/platform_common.h"

namespace kestrova::serial {
namespace {

using Op = FakeSerialPlatform::Op;

class FakePlatformTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake.addPort("COM3");
        // Registered under the device-path spelling: only that exact spelling probes, so plain
        // "COM12" fails with ENOENT further down.
        fake.addPort("\\\\.\\COM12");
    }
    FakeSerialPlatform fake;
};

TEST_F(FakePlatformTest, NamesMatchExactlyAndOpenIsExclusive) {
    EXPECT_TRUE(fake.probe("COM3"));
    EXPECT_TRUE(fake.probe("\\\\.\\COM12"));
    EXPECT_FALSE(fake.probe("COM12"));
    EXPECT_EQ(fake.lastError(), ENOENT);

    const Handle h = fake.open("COM3");
    ASSERT_NE(h, kInvalidHandle);
    // A name that is already open is refused with EBUSY, while a name never registered is refused
    // with ENOENT, so the two errors tell the cases apart.
    EXPECT_EQ(fake.open("COM3"), kInvalidHandle);
    EXPECT_EQ(fake.lastError(), EBUSY);
    EXPECT_EQ(fake.open("COM4"), kInvalidHandle);
    EXPECT_EQ(fake.lastError(), ENOENT);
    EXPECT_TRUE(fake.close(h));
    // Closing the same handle twice fails the second time with EBADF.
    EXPECT_FALSE(fake.close(h));
    EXPECT_EQ(fake.lastError(), EBADF);
    const Handle again = fake.open("COM3");
    EXPECT_NE(again, kInvalidHandle);
    // Reopening gives a new handle value, so a stale handle from before the close cannot act on
    // the new open.
    EXPECT_NE(again, h);
}

TEST_F(FakePlatformTest, RecordsCallsWithTheirArguments) {
    const Handle h = fake.open("COM3");
    ASSERT_TRUE(fake.setupComm(h, 4096, 2048));
    Dcb dcb;
    ASSERT_TRUE(parseModeText("baud=9600 parity=N data=8 stop=1", dcb));
    // Fields changed after parsing must show up in the recorded call and in appliedDcb, so the
    // fake keeps the record exactly as it was passed to setCommState.
    dcb.BaudRate = 708923;
    dcb.StopBits = 2;
    ASSERT_TRUE(fake.setCommState(h, dcb));
    CommTimeouts t;
    t.ReadIntervalTimeout = 100;
    t.ReadTotalTimeoutMultiplier = 1;
    ASSERT_TRUE(fake.setCommTimeouts(h, t));
    ASSERT_TRUE(fake.setCommMask(h, EV_RXCHAR | EV_TXEMPTY));
    EXPECT_EQ(fake.write(h, "abc", 3, false), 3u);

    // Records come in call order, open first. Each record uses only the fields that apply to its
    // call: name for open, a and b for sizes and the mask, dcb, timeouts, and data with the wait
    // flag for write.
    const auto calls = fake.calls();
    ASSERT_EQ(fake.callNames(),
              (std::vector<std::string>{"open", "setupComm", "setCommState", "setCommTimeouts",
                                        "setCommMask", "write"}));
    EXPECT_EQ(calls[0].name, "COM3");
    EXPECT_EQ(calls[1].handle, h);
    EXPECT_EQ(calls[1].a, 4096u);
    EXPECT_EQ(calls[1].b, 2048u);
    EXPECT_EQ(calls[2].dcb.BaudRate, 708923u);
    EXPECT_EQ(calls[2].dcb.StopBits, 2);
    EXPECT_EQ(calls[3].timeouts.ReadIntervalTimeout, 100u);
    EXPECT_EQ(calls[4].a, static_cast<uint32_t>(EV_RXCHAR | EV_TXEMPTY));
    EXPECT_EQ(calls[5].data, (std::vector<uint8_t>{'a', 'b', 'c'}));
    EXPECT_FALSE(calls[5].wait);
    EXPECT_EQ(fake.written(), (std::vector<uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(fake.appliedDcb(h).BaudRate, 708923u);
    EXPECT_EQ(fake.mask(h), static_cast<uint32_t>(EV_RXCHAR | EV_TXEMPTY));
}

TEST_F(FakePlatformTest, InjectedFailuresCountDown) {
    // Without a count, an injected failure hits only the next call: the second open succeeds.
    fake.injectFailure(Op::Open, EACCES);
    EXPECT_EQ(fake.open("COM3"), kInvalidHandle);
    EXPECT_EQ(fake.lastError(), EACCES);
    const Handle h = fake.open("COM3");
    ASSERT_NE(h, kInvalidHandle);

    // A count of -1 keeps failing every call until clearFailure removes the failure.
    fake.injectFailure(Op::SetCommState, EINVAL, -1);
    Dcb dcb;
    EXPECT_FALSE(fake.setCommState(h, dcb));
    EXPECT_FALSE(fake.setCommState(h, dcb));
    EXPECT_EQ(fake.lastError(), EINVAL);
    fake.clearFailure(Op::SetCommState);
    EXPECT_TRUE(fake.setCommState(h, dcb));

    fake.injectFailure(Op::Write);
    // A failed write leaves nothing in written().
    EXPECT_EQ(fake.write(h, "x", 1, false), 0u);
    EXPECT_TRUE(fake.written().empty());
    uint32_t in = 1, out = 1;
    fake.injectFailure(Op::ClearCommError);
    EXPECT_FALSE(fake.clearCommError(h, in, out));
}

TEST_F(FakePlatformTest, ReceiveQueueFeedsReadAndQueueStatus) {
    const Handle h = fake.open("COM3");
    // pushReceived fills the in-queue count that clearCommError reports, and setOutQueue sets its
    // out count: 5 bytes in and 7 out here.
    fake.pushReceived(std::string("hello"));
    fake.setOutQueue(7);
    uint32_t in = 0, out = 0;
    ASSERT_TRUE(fake.clearCommError(h, in, out));
    EXPECT_EQ(in, 5u);
    EXPECT_EQ(out, 7u);
    char buf[8] = {};
    EXPECT_EQ(fake.read(h, buf, 3, false), 3u);
    EXPECT_EQ(std::string(buf, 3), "hel");
    // Only 2 of the 5 bytes remain after the 3-byte read, so a waiting read of 8 returns those 2.
    EXPECT_EQ(fake.read(h, buf, 8, true), 2u);
    EXPECT_EQ(fake.receivedLeft(), 0u);
}

TEST_F(FakePlatformTest, WaitReportsMaskedEventsAndEndsOnMaskChangeOrClose) {
    const Handle h = fake.open("COM3");
    fake.setCommMask(h, EV_RXCHAR | EV_TXEMPTY);
    // Events outside the mask are dropped: EV_BREAK alone wakes nothing, and the next push is
    // reported with EV_CTS stripped.
    fake.pushEvents(EV_BREAK);  // not in the mask: dropped
    fake.pushEvents(EV_RXCHAR | EV_TXEMPTY | EV_CTS);
    uint32_t events = 0;
    EXPECT_TRUE(fake.waitCommEvent(h, events));
    EXPECT_EQ(events, static_cast<uint32_t>(EV_RXCHAR | EV_TXEMPTY));

    auto waitAsync = [&] {
        return std::async(std::launch::async, [&] {
            // Starts at 0xFFFF so a wait that ends without setting the events would show; the
            // expected 0 proves the fake cleared them.
            uint32_t ev = 0xFFFF;
            const bool ok = fake.waitCommEvent(h, ev);
            return std::make_pair(ok, ev);
        });
    };
    auto pending = waitAsync();
    // Makes sure the async thread is inside waitCommEvent before the mask changes; otherwise
    // setCommMask could land first and the wait would block.
    ASSERT_TRUE(fake.waitForWaiters(1));
    fake.setCommMask(h, EV_RXCHAR);
    // A mask change ends the pending wait as a success with an empty event set.
    EXPECT_EQ(pending.get(), std::make_pair(true, 0u));

    pending = waitAsync();
    ASSERT_TRUE(fake.waitForWaiters(1));
    fake.pushEvents(EV_RXCHAR);
    EXPECT_EQ(pending.get(), std::make_pair(true, static_cast<uint32_t>(EV_RXCHAR)));

    pending = waitAsync();
    ASSERT_TRUE(fake.waitForWaiters(1));
    fake.close(h);
    // Closing ends a pending wait the same way; afterwards the handle is dead and waits on it fail
    // with EBADF.
    EXPECT_EQ(pending.get(), std::make_pair(true, 0u));
    EXPECT_FALSE(fake.waitCommEvent(h, events));
    EXPECT_EQ(fake.lastError(), EBADF);
}

TEST_F(FakePlatformTest, WaitFailuresScriptedInjectedAndOnVanishedPort) {
    const Handle h = fake.open("COM3");
    fake.setCommMask(h, EV_RXCHAR);
    // One scripted failure is queued ahead of the events: the first wait fails with EIO and the
    // next one returns the pushed EV_RXCHAR.
    fake.pushWaitFailure(EIO);
    fake.pushEvents(EV_RXCHAR);
    uint32_t events = 0;
    EXPECT_FALSE(fake.waitCommEvent(h, events));
    EXPECT_EQ(fake.lastError(), EIO);
    EXPECT_TRUE(fake.waitCommEvent(h, events));
    EXPECT_EQ(events, static_cast<uint32_t>(EV_RXCHAR));

    fake.injectFailure(Op::Wait, ENXIO);
    EXPECT_FALSE(fake.waitCommEvent(h, events));
    EXPECT_EQ(fake.lastError(), ENXIO);

    auto pending = std::async(std::launch::async, [&] {
        uint32_t ev = 0;
        return fake.waitCommEvent(h, ev);
    });
    ASSERT_TRUE(fake.waitForWaiters(1));
    // Removing the port while a wait is pending makes the wait fail. Afterwards the name no longer
    // probes and reads return 0, yet the handle still closes successfully.
    fake.removePort("COM3");
    EXPECT_FALSE(pending.get());
    EXPECT_FALSE(fake.probe("COM3"));
    EXPECT_EQ(fake.read(h, &events, 1, false), 0u);
    EXPECT_TRUE(fake.close(h));
}

TEST_F(FakePlatformTest, MonitorTurnsReadableForPushedNotices) {
    auto monitor = fake.createDeviceMonitor();
    ASSERT_GE(monitor->fd(), 0);
    pollfd p{monitor->fd(), POLLIN, 0};
    // A zero poll timeout shows the descriptor is not readable before any notice is pushed.
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    fake.pushNotice(0x8000);
    // The second argument sets deviceType. Without it the notice gets 3, as the first notice
    // shows, and the first notice carries message 0x0219.
    fake.pushNotice(0x8004, 5);
    EXPECT_EQ(::poll(&p, 1, 0), 1);
    const auto notices = monitor->readNotices();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].message, 0x0219);
    EXPECT_EQ(notices[0].event, 0x8000);
    EXPECT_EQ(notices[0].deviceType, 3u);
    EXPECT_EQ(notices[1].event, 0x8004);
    EXPECT_EQ(notices[1].deviceType, 5u);
    // readNotices drains the queue, so the descriptor is not readable any more.
    EXPECT_EQ(::poll(&p, 1, 0), 0);

    // A failing monitor is still returned as an object, with fd -1 rather than a null pointer.
    fake.setMonitorFails(true);
    EXPECT_EQ(fake.createDeviceMonitor()->fd(), -1);
}

}  // namespace
}  // namespace kestrova::serial
