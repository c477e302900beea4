/*
 * Tests the POSIX serial platform against a real pseudo-terminal. The fixture links COM3 in a
 * temporary port directory to the slave side and opens it through PosixSerialPlatform; the tests
 * drive the master through test::Pty to feed and read bytes. They cover exclusive opens, the
 * low-latency serial flag through a fake flags driver, line records that read back or are refused,
 * read and write time-outs, and comm-event waits run on a second thread by waitAsync. Tests that
 * close the fixture's handle reset h to kInvalidHandle or replace it with a new open handle, so
 * TearDown only closes a live one.
 */
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <thread>

#include "serial/platform/fake/fake_platform.h"
#include "serial/platform/posix/line_settings.h"
#include "serial/platform/posix/posix_platform.h"
#include "tests/serial_platform/platform_test_support.h"

namespace kestrova::serial {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::msSince;

// COM3 in a temporary port directory leads to the slave of a pseudo-terminal whose master
// the test drives.
class PtyPort : public ::testing::Test {
  protected:
    // The symlink is what lets the platform find the slave under the name COM3 through portDir. An
    // ASSERT here ends the test before its body runs and prints the platform's error text.
    void SetUp() override {
        ASSERT_FALSE(pty.slavePath().empty());
        fs::create_symlink(pty.slavePath(), dir / "COM3");
        PortNamespace::Options o;
        o.portDir = dir.path();
        platform = std::make_unique<PosixSerialPlatform>(o);
        h = platform->open("COM3");
        ASSERT_NE(h, kInvalidHandle) << platform->errorText(platform->lastError());
    }
    // Skips the close when SetUp failed before the platform existed or the open failed, and when a
    // test closed h itself and reset it.
    void TearDown() override {
        if (platform && h != kInvalidHandle)
            platform->close(h);
    }

    // Runs a wait on another thread.
    std::future<std::pair<bool, uint32_t>> waitAsync() {
        // std::launch::async forces a real thread, so the wait can block while the test thread
        // writes, changes the mask or closes. The future of std::async blocks in its destructor,
        // so every test must end each wait it starts.
        return std::async(std::launch::async, [this] {
            // A non-zero start value, so a result of 0 shows that the wait really wrote the
            // events.
            uint32_t events = 0xDEAD;
            const bool ok = platform->waitCommEvent(h, events);
            return std::make_pair(ok, events);
        });
    }
    // True when the wait is still blocked after a moment.
    template <typename F>
    static bool stillBlocked(F& f, int ms = 100) {
        // A timeout status means the future was not ready within ms milliseconds, which is 100 by
        // default.
        return f.wait_for(std::chrono::milliseconds(ms)) == std::future_status::timeout;
    }

    // Declared before platform, so the directory and the pseudo-terminal are built before the
    // platform and destroyed after it.
    test::TempDir dir;
    test::Pty pty;
    std::unique_ptr<PosixSerialPlatform> platform;
    Handle h = kInvalidHandle;
};

// The low-latency flag: the open sets it where the driver takes it and the close clears it
// again; a driver that refuses, or a flag the user set already, leaves everything as it was,
// and the port works the same in every case.
TEST(LowLatency, SetByTheOpenWhereTheDriverTakesItAndClearedByTheClose) {
    // A flag the open must pass through unchanged, so a write of the whole flag word that dropped
    // it would show in flags().
    const int kOwn = ASYNC_SKIP_TEST;  // a flag of the driver's own, kept throughout
    const int kLow = ASYNC_LOW_LATENCY;
    // before is the flag word at the start, getError and setError are the errors the fake returns
    // on reading or writing it, and the two lists hold each flag word written. Take "driver takes
    // it": the open writes kOwn|kLow and the close writes kOwn, so the word ends equal to before.
    const struct {
        const char* what;
        int before;
        int getError;
        int setError;
        std::vector<int> atOpen;   // changes the open made
        std::vector<int> atClose;  // every change by the end
    } cases[] = {
        {"driver takes it", kOwn, 0, 0, {kOwn | kLow}, {kOwn | kLow, kOwn}},
        {"set by the user already", kOwn | kLow, 0, 0, {}, {}},
        {"no serial flags (pseudo-terminal)", 0, ENOTTY, 0, {}, {}},
        {"driver will not change them", kOwn, 0, EINVAL, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        test::Pty pty;
        ASSERT_FALSE(pty.slavePath().empty());
        fs::create_symlink(pty.slavePath(), dir / "COM3");
        PortNamespace::Options o;
        o.portDir = dir.path();
        PosixSerialPlatform platform(o);
        // The fake must be installed before the open, because the open is where the flag is read
        // and set.
        FakeTtySerialFlags driver(c.before);
        driver.refuse(c.getError, c.setError);
        platform.setSerialFlags(&driver);

        const Handle h = platform.open("COM3");
        ASSERT_NE(h, kInvalidHandle) << platform.errorText(platform.lastError());
        EXPECT_EQ(driver.changes(), c.atOpen);
        // A non-standard rate with two stop bits shows that the port still takes line records and
        // carries bytes, whatever happened to the flag.
        Dcb dcb;
        dcb.BaudRate = 708923;
        dcb.StopBits = kTwoStopBits;
        EXPECT_TRUE(platform.setCommState(h, dcb));
        EXPECT_EQ(platform.write(h, "U", 1, true), 1u);
        EXPECT_EQ(pty.readText(1), "U");
        EXPECT_TRUE(platform.close(h));
        EXPECT_EQ(driver.changes(), c.atClose);
        // In every case the driver's flags end as they began.
        EXPECT_EQ(driver.flags(), c.before);
    }
}

TEST_F(PtyPort, OpenIsExclusiveUntilClosed) {
    EXPECT_EQ(platform->open("COM3"), kInvalidHandle);
    EXPECT_EQ(platform->lastError(), EBUSY);
    PortNamespace::Options o;
    o.portDir = dir.path();
    PosixSerialPlatform other(o);
    EXPECT_EQ(other.open("\\\\.\\COM3"), kInvalidHandle);
    EXPECT_EQ(other.lastError(), EBUSY);

    ASSERT_TRUE(platform->close(h));
    const Handle again = other.open("\\\\.\\COM3");
    EXPECT_NE(again, kInvalidHandle);
    EXPECT_TRUE(other.close(again));

    // The old handle stays dead; a new one never takes its value.
    const Handle fresh = platform->open("COM3");
    ASSERT_NE(fresh, kInvalidHandle);
    EXPECT_NE(fresh, h);
    Dcb dcb;
    // Once closed, the old handle fails every call with EBADF: getCommState, write and close
    // alike.
    EXPECT_FALSE(platform->getCommState(h, dcb));
    EXPECT_EQ(platform->lastError(), EBADF);
    EXPECT_EQ(platform->write(h, "x", 1, false), 0u);
    EXPECT_FALSE(platform->close(h));
    // Hands the live handle to TearDown.
    h = fresh;
}

// Whether the tty at path is marked exclusive. A program without root rights is refused at
// open then; root gets in and asks the flag.
bool markedExclusive(const std::string& path) {
    // O_NOCTTY keeps the tty from becoming this process's controlling terminal, and O_NONBLOCK
    // keeps the open from waiting on the line.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // Without root rights an exclusive tty refuses the open with EBUSY, so that error counts as
    // marked.
    if (fd < 0)
        return errno == EBUSY;
    int exclusive = 0;
    // TIOCGEXCL stores non-zero in exclusive when the flag is set; a failed ioctl counts as not
    // marked.
    const bool asked = ::ioctl(fd, TIOCGEXCL, &exclusive) == 0;
    ::close(fd);
    return asked && exclusive != 0;
}

// A refused open undoes only what it did: the holder's exclusive flag stays, so other
// programs are still kept out, for every further try.
TEST_F(PtyPort, RefusedOpenKeepsTheHolderExclusive) {
    // The fixture's open must already have marked the slave exclusive.
    ASSERT_TRUE(markedExclusive(pty.slavePath()));
    PortNamespace::Options o;
    o.portDir = dir.path();
    PosixSerialPlatform second(o);
    // Two tries show that the first refused open did not clear the holder's flag on its way out.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(second.open("COM3"), kInvalidHandle);
        EXPECT_EQ(second.lastError(), EBUSY);
        EXPECT_TRUE(markedExclusive(pty.slavePath()));
    }
    ASSERT_TRUE(platform->close(h));
    h = kInvalidHandle;
    EXPECT_FALSE(markedExclusive(pty.slavePath())) << "the holder's close clears its flag";
}

TEST_F(PtyPort, MissingPortFailsToOpen) {
    // No COM4 link exists in the port directory, hence ENOENT. LPT1 must also fail, but its error
    // is not checked.
    EXPECT_EQ(platform->open("COM4"), kInvalidHandle);
    EXPECT_EQ(platform->lastError(), ENOENT);
    EXPECT_EQ(platform->open("LPT1"), kInvalidHandle);
}

TEST_F(PtyPort, SettingsReadBack) {
    // Probes a separate descriptor of the slave, so the check does not depend on the port's own
    // settings.
    const bool framingKept = [&] {
        // Pseudo-terminals force 8 data bits without parity: other framings are accepted
        // there but read back only from drivers that keep them.
        const int fd = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        const bool ok = fd >= 0 && driverKeepsFraming(fd);
        if (fd >= 0)
            ::close(fd);
        return ok;
    }();
    // Parity and stop bits are the record's codes (parity 0 to 4, stop 0 to 2). Only the flow bits
    // in the mask below are compared on read-back.
    const struct {
        uint32_t baud;
        uint8_t size, parity, stop;
        uint32_t flags;
    } cases[] = {
        {708923, 8, 0, 2, DCB_fBinary},
        {115200, 8, 0, 0, DCB_fBinary},
        {9600, 7, 2, 0, DCB_fBinary | DCB_fParity},
        {300, 7, 1, 2, DCB_fBinary | DCB_fParity},
        {19200, 6, 0, 0, DCB_fBinary},
        {1200, 5, 0, 1, DCB_fBinary},
        {57600, 8, 0, 0, DCB_fBinary | DCB_fOutX | DCB_fInX},
        {921600, 8, 0, 0, DCB_fBinary | DCB_fOutxCtsFlow | 0x2000},
        {9600, 8, 3, 0, DCB_fBinary},
        {9600, 8, 4, 0, DCB_fBinary},
    };
    for (const auto& c : cases) {
        Dcb dcb;
        dcb.BaudRate = c.baud;
        dcb.ByteSize = c.size;
        dcb.Parity = c.parity;
        dcb.StopBits = c.stop;
        dcb.Flags = c.flags;
        dcb.XonChar = 0x11;
        dcb.XoffChar = 0x13;
        dcb.XonLim = 2048;
        // Every record must be accepted, even on a driver that forces 8N framing.
        ASSERT_TRUE(platform->setCommState(h, dcb)) << c.baud << " " << platform->lastError();
        // On such a driver the accepted framing is not read back, so only the 8-bit, no-parity
        // records are compared.
        if (!framingKept && (c.size != 8 || c.parity != 0))
            continue;
        Dcb back;
        ASSERT_TRUE(platform->getCommState(h, back));
        EXPECT_EQ(back.BaudRate, c.baud);
        EXPECT_EQ(back.ByteSize, c.size) << c.baud;
        EXPECT_EQ(back.Parity, c.parity) << c.baud;
        EXPECT_EQ(back.StopBits, c.stop) << c.baud;
        EXPECT_EQ(back.Flags & (DCB_fOutX | DCB_fInX | DCB_fOutxCtsFlow | DCB_RtsControlMask),
                  c.flags & (DCB_fOutX | DCB_fInX | DCB_fOutxCtsFlow | DCB_RtsControlMask))
            << c.baud;
        // XonLim is kept by the platform rather than by the tty, since it must read back unchanged
        // for every case.
        EXPECT_EQ(back.XonLim, 2048);
    }
}

// Each record must fail with EINVAL, including the bit rate 0 and out-of-range parity and stop
// codes.
TEST_F(PtyPort, SettingsLinuxCannotDoAreRefused) {
    const struct {
        const char* what;
        uint32_t baud;
        uint8_t size, parity, stop;
        uint32_t flags;
    } cases[] = {
        {"4 data bits", 9600, 4, 0, 0, DCB_fBinary},
        {"9 data bits", 9600, 9, 0, 0, DCB_fBinary},
        {"1.5 stop bits at 8 data bits", 9600, 8, 0, 1, DCB_fBinary},
        {"2 stop bits at 5 data bits", 9600, 5, 0, 2, DCB_fBinary},
        {"DSR flow", 9600, 8, 0, 0, DCB_fBinary | DCB_fOutxDsrFlow},
        {"DTR handshake", 9600, 8, 0, 0, DCB_fBinary | 0x20},
        {"RTS toggle", 9600, 8, 0, 0, DCB_fBinary | 0x3000},
        {"bit rate 0", 0, 8, 0, 0, DCB_fBinary},
        {"parity 5", 9600, 8, 5, 0, DCB_fBinary},
        {"stop bits 3", 9600, 8, 0, 3, DCB_fBinary},
    };
    // A good record set first makes the final read-back prove that no refused record changed the
    // port.
    Dcb good;
    good.BaudRate = 115200;
    ASSERT_TRUE(platform->setCommState(h, good));
    for (const auto& c : cases) {
        Dcb dcb;
        dcb.BaudRate = c.baud;
        dcb.ByteSize = c.size;
        dcb.Parity = c.parity;
        dcb.StopBits = c.stop;
        dcb.Flags = c.flags;
        EXPECT_FALSE(platform->setCommState(h, dcb)) << c.what;
        EXPECT_EQ(platform->lastError(), EINVAL) << c.what;
    }
    Dcb back;
    ASSERT_TRUE(platform->getCommState(h, back));
    EXPECT_EQ(back.BaudRate, 115200u);  // nothing of a refused record reached the port
}

TEST_F(PtyPort, BytesBothWaysUntranslated) {
    // The explicit length keeps the bytes after the embedded \x00, which a C-string constructor
    // would stop at. CR, LF, the control bytes and the XON/XOFF characters must pass both ways
    // unchanged.
    const std::string binary("\r\n\x03\x04\x11\x13\x00\xff text", 14);
    EXPECT_EQ(platform->write(h, binary.data(), static_cast<uint32_t>(binary.size()), true),
              binary.size());
    EXPECT_EQ(pty.readText(binary.size()), binary);

    pty.write(binary);
    uint32_t in = 0, out = 0;
    // Polls the input count for up to about half a second (100 tries, 5 ms apart) until every byte
    // has reached the receive queue.
    for (int i = 0; i < 100 && in < binary.size(); ++i) {
        ASSERT_TRUE(platform->clearCommError(h, in, out));
        if (in < binary.size())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(in, binary.size());
    EXPECT_EQ(out, 0u);
    char buf[64] = {};
    // A short read takes 5 bytes; the next read must return the rest, so the queue keeps what a
    // read left.
    EXPECT_EQ(platform->read(h, buf, 5, false), 5u);
    EXPECT_EQ(platform->read(h, buf + 5, sizeof buf - 5, false), binary.size() - 5);
    EXPECT_EQ(std::string(buf, binary.size()), binary);
    // A non-waiting read of an empty queue returns 0 at once.
    EXPECT_EQ(platform->read(h, buf, sizeof buf, false), 0u);
}

// Bytes left unread by an earlier holder are not delivered to the next one.
TEST_F(PtyPort, OpenStartsWithAnEmptyReceiveQueue) {
    // Two bytes that the first holder sees queued and never reads.
    pty.write(std::string("\xff\xfe", 2));
    uint32_t in = 0, out = 0;
    for (int i = 0; i < 100 && in < 2; ++i) {
        ASSERT_TRUE(platform->clearCommError(h, in, out));
        if (in < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(in, 2u);
    ASSERT_TRUE(platform->close(h));
    h = platform->open("COM3");
    ASSERT_NE(h, kInvalidHandle);
    ASSERT_TRUE(platform->clearCommError(h, in, out));
    // The reopen starts with nothing queued, although the two bytes reached the earlier handle.
    EXPECT_EQ(in, 0u);
    pty.write("x");
    char c = 0;
    // Polls for up to about half a second until the fresh byte arrives, proving the new handle
    // still receives.
    for (int i = 0; i < 100 && platform->read(h, &c, 1, false) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(c, 'x');
}

TEST_F(PtyPort, ReadTimeouts) {
    CommTimeouts t;
    // Only a total constant: with no bytes the read returns 0 after about 80 ms; the check allows
    // 75 for timer granularity.
    t.ReadTotalTimeoutConstant = 80;
    ASSERT_TRUE(platform->setCommTimeouts(h, t));
    char buf[16];
    auto start = Clock::now();
    EXPECT_EQ(platform->read(h, buf, 4, true), 0u);
    EXPECT_GE(msSince(start), 75);
    EXPECT_EQ(platform->lastError(), ETIMEDOUT);

    // The interval ends a read once bytes stop coming.
    t = CommTimeouts{};
    t.ReadIntervalTimeout = 30;
    ASSERT_TRUE(platform->setCommTimeouts(h, t));
    pty.write("abc");
    EXPECT_EQ(platform->read(h, buf, sizeof buf, true), 3u);
    EXPECT_EQ(std::string(buf, 3), "abc");

    // MAXDWORD interval with zero totals: what waits, at once.
    t.ReadIntervalTimeout = 0xFFFFFFFF;
    ASSERT_TRUE(platform->setCommTimeouts(h, t));
    EXPECT_EQ(platform->read(h, buf, sizeof buf, true), 0u);

    // All zero: waits for the whole count.
    ASSERT_TRUE(platform->setCommTimeouts(h, CommTimeouts{}));
    // The 50 ms gap makes the read span two arrivals, so returning after "12" would fail the
    // count.
    std::thread sender([&] {
        pty.write("12");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pty.write("345");
    });
    EXPECT_EQ(platform->read(h, buf, 5, true), 5u);
    EXPECT_EQ(std::string(buf, 5), "12345");
    sender.join();
}

TEST_F(PtyPort, CloseEndsReadThatWaitsWithoutTimeouts) {
    // With all-zero time-outs the read waits without end, so only the close from the test thread
    // can end it.
    auto reading = std::async(std::launch::async, [&] {
        char buf[8];
        return platform->read(h, buf, sizeof buf, true);
    });
    ASSERT_TRUE(stillBlocked(reading));
    ASSERT_TRUE(platform->close(h));
    h = kInvalidHandle;
    // Two seconds bound the wake-up; a hang here would otherwise block in the future's destructor.
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(reading.get(), 0u);
}

// Byte i is (7·i + seed) mod 256. For seed 1 that gives 1, 8, 15, ..., so lost, doubled or
// reordered bytes change the text.
std::string pattern(size_t n, uint8_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) & 0xff);
    return s;
}

TEST_F(PtyPort, QueuedWriteReturnsAtOnceAndArrivesIntact) {
    const std::string frame = pattern(3073, 1);
    std::string copy = frame;
    EXPECT_EQ(platform->write(h, copy.data(), 3073, false), 3073u);
    // If the platform still read from copy after write returned, the master would receive X's
    // instead of frame.
    copy.assign(copy.size(), 'X');  // the caller's buffer is free at once
    const std::string more = pattern(3073, 2);
    EXPECT_EQ(platform->write(h, more.data(), 3073, false), 3073u);
    EXPECT_EQ(pty.readText(2 * 3073), frame + more);
    EXPECT_TRUE(platform->drain(h, 2000));
    // Non-zero start values, so the call must overwrite out with the real count of 0.
    uint32_t in = 1, out = 1;
    ASSERT_TRUE(platform->clearCommError(h, in, out));
    EXPECT_EQ(out, 0u);
}

TEST_F(PtyPort, ConcurrentWritersNeverInterleaveInsideACall) {
    constexpr int kCalls = 40;
    constexpr size_t kSize = 700;
    // Blocks from one writer use 'A' to 'H' and from the other 'a' to 'h'. One writer queues and
    // returns, the other waits, so both paths run at once.
    auto writer = [&](char tag, bool wait) {
        for (int i = 0; i < kCalls; ++i) {
            const std::string block(kSize, static_cast<char>(tag + (i % 8)));
            EXPECT_EQ(platform->write(h, block.data(), kSize, wait), kSize);
        }
    };
    std::thread a(writer, 'A', false);
    std::thread b(writer, 'a', true);
    // Reading while the writers run keeps the pseudo-terminal's buffer from filling; 2·40·700 =
    // 56000 bytes within 5 s.
    const std::string all = pty.readText(2 * kCalls * kSize, 5000);
    a.join();
    b.join();
    ASSERT_EQ(all.size(), 2 * kCalls * kSize);
    // Each block is kSize long, so if no call interleaved, every kSize-aligned slice holds a
    // single character.
    for (size_t pos = 0; pos < all.size(); pos += kSize)
        EXPECT_EQ(all.substr(pos, kSize), std::string(kSize, all[pos])) << "block at " << pos;
}

TEST_F(PtyPort, WriteTimeoutEndsWaitingWriteOnStalledLine) {
    CommTimeouts t;
    t.WriteTotalTimeoutConstant = 100;
    ASSERT_TRUE(platform->setCommTimeouts(h, t));
    // Nobody reads the master: the pseudo-terminal's buffer fills and the line stalls.
    const std::string big(1 << 20, 'z');
    // 1 MiB is far more than the pseudo-terminal buffers, so the waiting write runs into the 100
    // ms total.
    const uint32_t sent = platform->write(h, big.data(), static_cast<uint32_t>(big.size()), true);
    EXPECT_LT(sent, big.size());
    EXPECT_EQ(platform->lastError(), ETIMEDOUT);
    // A drain with a 20 ms budget on the stalled line fails with the same time-out error.
    EXPECT_FALSE(platform->drain(h, 20));
    EXPECT_EQ(platform->lastError(), ETIMEDOUT);
    // Only what was reported went out; the rest of that call was dropped.
    EXPECT_EQ(pty.readText(big.size(), 200).size(), sent);
}

TEST_F(PtyPort, CloseWithStalledOutputReturns) {
    const std::string big(1 << 20, 'q');
    // A queued write accepts the whole 1 MiB at once, although nothing reads it.
    EXPECT_EQ(platform->write(h, big.data(), static_cast<uint32_t>(big.size()), false), big.size());
    auto start = Clock::now();
    EXPECT_TRUE(platform->close(h));
    h = kInvalidHandle;
    EXPECT_LT(msSince(start), 5000);  // bounded by the flush budget, not by the reader
}

TEST_F(PtyPort, WaitWokenByData) {
    ASSERT_TRUE(platform->setCommMask(h, EV_RXCHAR));
    auto waiting = waitAsync();
    ASSERT_TRUE(stillBlocked(waiting));
    pty.write("U");
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), std::make_pair(true, static_cast<uint32_t>(EV_RXCHAR)));

    // Bytes already reported and not read do not end the next wait; new ones do.
    waiting = waitAsync();
    ASSERT_TRUE(stillBlocked(waiting));
    pty.write("V");
    EXPECT_EQ(waiting.get(), std::make_pair(true, static_cast<uint32_t>(EV_RXCHAR)));
    char buf[4];
    // Neither the earlier "U" nor the "V" was read, so both are still queued.
    EXPECT_EQ(platform->read(h, buf, sizeof buf, false), 2u);
}

TEST_F(PtyPort, DataBeforeTheWaitIsReported) {
    ASSERT_TRUE(platform->setCommMask(h, EV_RXCHAR));
    pty.write("early");
    // Gives the byte time to reach the slave before the wait starts, so the test shows that data
    // already queued ends a wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint32_t events = 0;
    EXPECT_TRUE(platform->waitCommEvent(h, events));
    EXPECT_EQ(events, static_cast<uint32_t>(EV_RXCHAR));
}

TEST_F(PtyPort, WaitEndedByMaskChangeAndByClose) {
    ASSERT_TRUE(platform->setCommMask(h, EV_RXCHAR));
    auto waiting = waitAsync();
    ASSERT_TRUE(stillBlocked(waiting));
    // A mask change ends the pending wait with success and no events; a close does the same below.
    ASSERT_TRUE(platform->setCommMask(h, 0));
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), std::make_pair(true, 0u));

    waiting = waitAsync();
    ASSERT_TRUE(stillBlocked(waiting));
    ASSERT_TRUE(platform->close(h));
    h = kInvalidHandle;
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), std::make_pair(true, 0u));
}

TEST_F(PtyPort, HangUpFailsTheWait) {
    ASSERT_TRUE(platform->setCommMask(h, EV_RXCHAR));
    auto waiting = waitAsync();
    ASSERT_TRUE(stillBlocked(waiting));
    // Closing the master hangs up the slave, and the pending wait then fails.
    pty.closeMaster();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_FALSE(waiting.get().first);

    uint32_t events = 0;
    auto start = Clock::now();
    // Every further wait on the hung-up port fails with EIO, and so does the write below.
    EXPECT_FALSE(platform->waitCommEvent(h, events));
    EXPECT_EQ(platform->lastError(), EIO);
    // The failed wait lingered instead of returning at once (a retrying caller does not spin).
    EXPECT_GE(msSince(start), 40);
    EXPECT_EQ(platform->write(h, "x", 1, true), 0u);
}

TEST_F(PtyPort, TxEmptyReportedOncePerDrain) {
    ASSERT_TRUE(platform->setCommMask(h, EV_TXEMPTY));
    const std::string frame = pattern(3073, 9);
    ASSERT_EQ(platform->write(h, frame.data(), 3073, false), 3073u);
    auto waiting = waitAsync();
    // The transmit queue can only empty once the master has read every byte.
    EXPECT_EQ(pty.readText(3073), frame);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), std::make_pair(true, static_cast<uint32_t>(EV_TXEMPTY)));

    waiting = waitAsync();
    EXPECT_TRUE(stillBlocked(waiting));  // no new transition: no report, no spin
    // Setting the mask again ends the blocked wait with no events; its return value is not
    // checked.
    platform->setCommMask(h, EV_TXEMPTY);
    EXPECT_EQ(waiting.get(), std::make_pair(true, 0u));
}

TEST_F(PtyPort, UnmaskedDataDoesNotEndTheWait) {
    ASSERT_TRUE(platform->setCommMask(h, EV_TXEMPTY));
    auto waiting = waitAsync();
    // Received bytes while only EV_TXEMPTY is masked must leave the wait blocked.
    pty.write("ignored");
    EXPECT_TRUE(stillBlocked(waiting));
    platform->setCommMask(h, 0);
    EXPECT_EQ(waiting.get(), std::make_pair(true, 0u));
}

TEST_F(PtyPort, EventThreadAndWritersTogether) {
    // The shape the serial component uses: an event thread that waits and reads while the
    // GUI thread writes, then a close from the GUI thread.
    ASSERT_TRUE(platform->setCommMask(h, EV_RXCHAR | EV_TXEMPTY));
    std::atomic<bool> stop{false};
    std::atomic<size_t> received{0};
    // A failed wait loops back to check stop. After an EV_RXCHAR wake, the thread reads without
    // waiting until a read returns 0; other events just loop.
    std::thread events([&] {
        while (!stop) {
            uint32_t ev = 0;
            if (!platform->waitCommEvent(h, ev))
                continue;
            char buf[256];
            if (!(ev & EV_RXCHAR))
                continue;
            while (const uint32_t n = platform->read(h, buf, sizeof buf, false)) received += n;
        }
    });
    // Sends back whatever the master received, so every byte written returns to the port as input;
    // 20 blocks of 100 bytes make the 2000.
    std::thread echo([&] {
        const std::string got = pty.readText(20 * 100, 3000);
        pty.write(got);
    });
    for (int i = 0; i < 20; ++i) {
        const std::string block = pattern(100, static_cast<uint8_t>(i));
        EXPECT_EQ(platform->write(h, block.data(), 100, false), 100u);
    }
    echo.join();
    // Allows up to 2 s for the echoed bytes to reach the event thread.
    for (int i = 0; i < 200 && received < 2000; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(received.load(), 2000u);
    // Close ends the pending wait; later waits on the dead handle fail until the thread stops.
    stop = true;
    EXPECT_TRUE(platform->close(h));
    h = kInvalidHandle;
    events.join();
}

}  // namespace
}  // namespace kestrova::serial
