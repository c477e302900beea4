// The serial component on the POSIX platform, with a pseudo-terminal as the port: the test
// drives the master end as the device would.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>

#include "serial/platform/posix/line_settings.h"
#include "serial/ser_thread.h"
#include "tests/serial/serial_test_support.h"
#include "tests/support/pty.h"

namespace kestrova::serial {
namespace {

using kestrova::testing::PortDir;
using kestrova::testing::Pty;
using testing::pumpUntil;
using testing::Recorder;
using Strings = std::vector<std::string>;

class PtyPort : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        ASSERT_TRUE(ports.link(3, pty.slavePath()));
        setPlatform(nullptr);
        module = std::make_unique<SerialModule>();
        ASSERT_TRUE(COMManager->PortExists(3));
    }
    void TearDown() override { module.reset(); }

    // The main window's line: 708923 baud, 8 data bits, no parity, 2 stop bits, no waiting.
    void windowLine(TSerial& ser) {
        ser.SetCOMPort(3);
        ser.SetBaudrate(708923);
        ser.SetStopBits(sb_2);
        ser.SetSyncWait(false);
    }

    Pty pty{Pty::Slave::Held};
    PortDir ports;
    std::unique_ptr<SerialModule> module;
};

TEST_F(PtyPort, BytesBothWaysAtTheWindowLine) {
    TSerial ser;
    windowLine(ser);
    ASSERT_TRUE(ser.Open()) << platform().errorText(ser.LastOpenError());
    Dcb dcb;
    ASSERT_TRUE(platform().getCommState(ser.PlatformHandle(), dcb));
    EXPECT_EQ(dcb.BaudRate, 708923u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, 0);
    EXPECT_EQ(dcb.StopBits, 2);
    EXPECT_EQ(ser.DevicePath().empty(), false);

    EXPECT_EQ(ser.SendData("\x55\xA1", 2), 2u);
    EXPECT_EQ(pty.readText(2), "\x55\xA1");

    char buf[255];
    EXPECT_EQ(ser.ReceiveData(buf, sizeof buf), 0u) << "nothing waiting: returns at once";
    ASSERT_TRUE(pty.write(std::string("\xFF\xFE\x00\x01", 4)));
    ASSERT_TRUE(pumpUntil([&] { return ser.RxWaiting() == 4; }));
    EXPECT_EQ(ser.ReceiveData(buf, 3), 3u) << "no more than asked";
    EXPECT_EQ(ser.RxWaiting(), 1u);
    EXPECT_EQ(ser.ReceiveData(buf + 3, sizeof buf - 3), 1u);
    EXPECT_EQ(std::string(buf, 4), std::string("\xFF\xFE\x00\x01", 4));
    ser.Close();
}

TEST_F(PtyPort, ReceiveEventOnEitherThread) {
    const struct {
        const char* name;
        bool sync;
    } cases[] = {{"event thread", false}, {"main thread", true}};
    for (const auto& c : cases) {
        Recorder r;
        TSerial ser;
        windowLine(ser);
        ser.SetSyncEventHandling(c.sync);
        ser.SetOnRxChar(TNotifyEvent(&r, &Recorder::RxChar));
        ASSERT_TRUE(ser.Open()) << c.name;
        ASSERT_TRUE(pty.write("A"));
        ASSERT_TRUE(pumpUntil([&] { return r.size() >= 1; })) << c.name;
        if (c.sync)
            EXPECT_EQ(r.lastThread(), std::this_thread::get_id()) << c.name;
        else
            EXPECT_EQ(r.lastThread(), ser.EventThread()->Id()) << c.name;
        EXPECT_EQ(ser.ReceiveString(), "A") << c.name;
        ser.Close();
    }
}

TEST_F(PtyPort, SecondObjectCannotOpenTheSamePort) {
    TSerial first, second;
    windowLine(first);
    windowLine(second);
    ASSERT_TRUE(first.Open());
    EXPECT_FALSE(second.Open());
    EXPECT_NE(second.LastOpenError(), 0);
    first.Close();
    EXPECT_TRUE(second.Open()) << "free again after Close";
}

TEST_F(PtyPort, CloseEndsAPendingWait) {
    Recorder r;
    TSerial ser;
    windowLine(ser);
    ser.SetOnRxChar(TNotifyEvent(&r, &Recorder::RxChar));
    ASSERT_TRUE(ser.Open());
    ASSERT_NE(ser.EventThread(), nullptr);
    ser.Close();
    EXPECT_EQ(ser.EventThread(), nullptr);
    EXPECT_EQ(r.size(), 0u);
}

// A handler on the event thread answers each byte while the main thread sends a whole frame:
// the frame arrives in one piece and the answers around it.
TEST_F(PtyPort, SendsFromBothThreadsStayWhole) {
    TSerial ser;
    windowLine(ser);
    Recorder r;
    r.action = [&](const std::string&) {
        const std::string in = ser.ReceiveString();
        ser.SendString(std::string(in.size(), 'U'));
    };
    ser.SetOnRxChar(TNotifyEvent(&r, &Recorder::RxChar));
    ASSERT_TRUE(ser.Open());

    std::string frame(3073, '\0');
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<char>('a' + i % 26);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(pty.write("x"));
    EXPECT_EQ(ser.SendData(frame.data(), static_cast<uint32_t>(frame.size())), 3073u);
    const std::string got = pty.readText(3073 + 20);
    ASSERT_EQ(got.size(), 3073u + 20u);
    const size_t at = got.find('a');
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(got.substr(at, frame.size()), frame);
    std::string answers = got.substr(0, at) + got.substr(at + frame.size());
    EXPECT_EQ(answers, std::string(20, 'U'));
    ser.Close();
}

// A handler closes the port while the main thread closes it too: exactly one of them stops
// the event thread and releases the port; the other returns once the port is closed. Each
// round lets the two race at a slightly different moment.
TEST_F(PtyPort, HandlerAndMainThreadCloseTogether) {
    constexpr int kRounds = 300;
    for (int round = 0; round < kRounds; ++round) {
        TSerial ser;
        windowLine(ser);
        std::atomic<bool> inHandler{false};
        std::atomic<bool> handlerClosed{false};
        Recorder r;
        r.action = [&](const std::string&) {
            inHandler = true;
            ser.Close();
            handlerClosed = true;
        };
        ser.SetOnRxChar(TNotifyEvent(&r, &Recorder::RxChar));
        ASSERT_TRUE(ser.Open()) << "round " << round << ": "
                                << platform().errorText(ser.LastOpenError());
        ASSERT_TRUE(pty.write("R"));
        while (!inHandler) std::this_thread::yield();
        for (int spin = 0; spin < round % 7 * 50; ++spin) std::this_thread::yield();
        ser.Close();
        EXPECT_FALSE(ser.Active()) << "round " << round;
        EXPECT_EQ(ser.EventThread(), nullptr) << "round " << round;
        EXPECT_EQ(ser.PlatformHandle(), kInvalidHandle) << "round " << round;
        EXPECT_EQ(COMManager->OwnerAt(COMManager->IndexOfPort(3)), nullptr) << "round " << round;
        // The port was released: another object can take it at once.
        TSerial other;
        windowLine(other);
        EXPECT_TRUE(other.Open()) << "round " << round;
        other.Close();
        ASSERT_TRUE(pumpUntil([&] { return handlerClosed.load(); })) << "round " << round;
        if (HasFailure())
            return;
    }
}

// Line options that termios can express reach the line; those it cannot are refused at
// Open, not ignored. With parity checking a byte with a parity error is passed as received,
// unless the error character replaces it, and Linux can only replace it with NUL.
TEST_F(PtyPort, LineOptionsLinuxCannotHonourAreRefused) {
    const struct {
        const char* what;
        std::function<void(TSerial&)> set;
        bool opens;
        bool inpck;
    } cases[] = {
        {"parity checking", [](TSerial& s) { s.SetParityBit(even); }, true, false},
        {"error character NUL",
         [](TSerial& s) {
             s.SetParityBit(even);
             s.SetUseErrorChar(true);
             s.SetErrorChar('\0');
         },
         true, true},
        {"error character without parity checking", [](TSerial& s) { s.SetUseErrorChar(true); },
         true, false},
        {"error character '?'",
         [](TSerial& s) {
             s.SetParityBit(odd);
             s.SetUseErrorChar(true);
         },
         false, false},
        {"dropping NUL bytes", [](TSerial& s) { s.SetEliminateNullChar(true); }, false, false},
        {"abort on error", [](TSerial& s) { s.SetAbortOnError(true); }, false, false},
    };
    for (const auto& c : cases) {
        TSerial ser;
        windowLine(ser);
        c.set(ser);
        ASSERT_EQ(ser.Open(), c.opens) << c.what;
        if (c.opens) {
            LineSettings line;
            ASSERT_EQ(readLineSettings(pty.slave(), line), 0) << c.what;
            EXPECT_EQ(line.parityCheck, c.inpck) << c.what;
            ser.Close();
            continue;
        }
        EXPECT_EQ(ser.LastOpenError(), EINVAL) << c.what;
        EXPECT_EQ(platform().errorText(ser.LastOpenError()), "Einstellung wird nicht unterstützt")
            << c.what;
        EXPECT_EQ(COMManager->OwnerAt(COMManager->IndexOfPort(3)), nullptr) << c.what;
        TSerial other;
        windowLine(other);
        EXPECT_TRUE(other.Open()) << c.what << ": the refused open released the port";
    }
}

TEST_F(PtyPort, OtherEndHangsUpMidStream) {
    TSerial ser;
    windowLine(ser);
    std::atomic<int> seen{0};
    Recorder r;
    r.action = [&](const std::string&) { seen += static_cast<int>(ser.ReceiveString().size()); };
    ser.SetOnRxChar(TNotifyEvent(&r, &Recorder::RxChar));
    ASSERT_TRUE(ser.Open());
    ASSERT_TRUE(pty.write("12345"));
    ASSERT_TRUE(pumpUntil([&] { return seen.load() == 5; }));
    pty.closeMaster();
    EXPECT_EQ(ser.SendData("late", 4) <= 4u, true);
    char buf[16];
    EXPECT_EQ(ser.ReceiveData(buf, sizeof buf), 0u);
    ser.Close();
    EXPECT_FALSE(ser.Active());
}

TEST_F(PtyPort, PortLinksComingAndGoing) {
    Recorder removed, listener;
    COMManager->ScanPorts(99);
    COMManager->AddListener(TListener(&listener, &Recorder::Listener));
    ASSERT_TRUE(COMManager->MsgWindow()->Watching());

    Pty second{Pty::Slave::Held};
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(ports.link(12, second.slavePath()));
    ASSERT_TRUE(pumpUntil([] { return COMManager->PortExists(12); }));

    TSerial ser;
    windowLine(ser);
    ser.SetCOMPort(12);  // opened as \\.\COM12
    ser.SetOnCOMRemoved(TNotifyEvent(&removed, &Recorder::Removed));
    ser.SetOnRxChar(TNotifyEvent(&removed, &Recorder::RxChar));
    ASSERT_TRUE(ser.Open());
    EXPECT_EQ(COMManager->OwnerAt(COMManager->IndexOfPort(12)), &ser);

    ASSERT_TRUE(ports.unlink(12));
    ASSERT_TRUE(pumpUntil([&] { return removed.size() == 1; }));
    EXPECT_EQ(removed.log(), Strings{"Removed"});
    EXPECT_FALSE(ser.Active());
    EXPECT_FALSE(COMManager->PortExists(12));
    EXPECT_EQ(ser.EventThread(), nullptr);
    COMManager->RemoveListener(TListener(&listener, &Recorder::Listener));
    EXPECT_GE(listener.size(), 2u);
}

// The link stays while the device behind it goes: the holder is told and the entry leaves
// the list, as when the link itself goes.
TEST_F(PtyPort, HolderToldWhenTheOtherEndCloses) {
    Recorder removed;
    COMManager->ScanPorts(99);
    ASSERT_TRUE(COMManager->MsgWindow()->Watching());
    TSerial ser;
    windowLine(ser);
    ser.SetOnCOMRemoved(TNotifyEvent(&removed, &Recorder::Removed));
    ser.SetOnRxChar(TNotifyEvent(&removed, &Recorder::RxChar));
    ASSERT_TRUE(ser.Open());

    pty.closeMaster();
    ASSERT_TRUE(pumpUntil([&] { return removed.size() == 1; }));
    EXPECT_EQ(removed.log(), Strings{"Removed"});
    EXPECT_FALSE(ser.Active());
    EXPECT_FALSE(COMManager->PortExists(3));
    EXPECT_EQ(ser.EventThread(), nullptr);
    EXPECT_TRUE(std::filesystem::is_symlink(ports.entry(3)));
}

// An open port names the device its open reached, also once its link leads elsewhere; closed,
// it names what the link leads to now.
TEST_F(PtyPort, OpenPortNamesTheDeviceItReached) {
    TSerial ser;
    windowLine(ser);
    ASSERT_TRUE(ser.Open());
    EXPECT_EQ(ser.DevicePath(), pty.slavePath());
    Pty next{Pty::Slave::Held};
    ASSERT_TRUE(next.ok());
    ASSERT_TRUE(ports.unlink(3));
    ASSERT_TRUE(ports.link(3, next.slavePath()));
    EXPECT_EQ(ser.DevicePath(), pty.slavePath());
    ser.Close();
    EXPECT_EQ(ser.DevicePath(), next.slavePath());
}

TEST_F(PtyPort, LinkMadeBeforeItsDeviceJoinsOnceTheDeviceExists) {
    COMManager->ScanPorts(99);
    ASSERT_TRUE(COMManager->MsgWindow()->Watching());
    // Beside the entries, not made yet.
    const std::string node = std::filesystem::path(ports.entry(5)).parent_path() / "ttyUSB0";
    ASSERT_TRUE(ports.link(5, node));
    Pty adapter;
    ASSERT_TRUE(adapter.ok());
    QCoreApplication::processEvents();
    EXPECT_FALSE(COMManager->PortExists(5));

    std::filesystem::create_symlink(adapter.slavePath(), node);
    ASSERT_TRUE(pumpUntil([] { return COMManager->PortExists(5); }));
    TSerial ser;
    windowLine(ser);
    ser.SetCOMPort(5);
    EXPECT_TRUE(ser.Open());
}

}  // namespace
}  // namespace kestrova::serial
