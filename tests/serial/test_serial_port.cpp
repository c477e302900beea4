// Open, close, transfers and the event thread on the fake platform.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "serial/ser_thread.h"
#include "tests/serial/serial_test_support.h"
#include "tests/serial/thread_level.h"

namespace kestrova::serial {
namespace {

using testing::FakePortsTest;
using testing::pumpUntil;
using testing::Recorder;
using Op = FakeSerialPlatform::Op;
using Strings = std::vector<std::string>;

// Scanning up to 99 registers the fake's ports 3 and 12 at registry indexes 0 and 1, as the
// OwnerAt checks below show. Clearing the recorded calls afterwards leaves each test with only its
// own platform calls.
class SerialOpen : public FakePortsTest {
  protected:
    void SetUp() override {
        FakePortsTest::SetUp();
        COMManager->ScanPorts(99);
        fake.clearCalls();
    }
    // This returns the newest recorded call with that op name, or a default Call when there is
    // none.
    FakeSerialPlatform::Call lastCall(const std::string& op) {
        FakeSerialPlatform::Call found;
        for (const auto& c : fake.calls())
            if (c.op == op)
                found = c;
        return found;
    }
};

// Port 0 is rejected before any platform call, and SetActive(true) cannot open it either.
TEST_F(SerialOpen, PortZeroTouchesNothing) {
    TSerial ser;
    ser.SetCOMPort(0);
    EXPECT_FALSE(ser.Open());
    ser.SetActive(true);
    EXPECT_FALSE(ser.Active());
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(SerialOpen, StepsInOrderWithoutHandlers) {
    const struct {
        int port;
        const char* device;
    } cases[] = {{3, "COM3"}, {12, "\\\\.\\COM12"}};
    // Port 12 was registered under its device path, so Open must pass that exact name to the
    // platform.
    for (const auto& c : cases) {
        fake.clearCalls();
        TSerial ser;
        ser.SetCOMPort(c.port);
        ASSERT_TRUE(ser.Open()) << c.device;
        // With no handler, the open is these four calls in this order, and the event mask ends up
        // 0.
        EXPECT_EQ(fake.callNames(), (Strings{"open", "setupComm", "setCommState", "setCommMask"}));
        EXPECT_EQ(lastCall("open").name, c.device);
        EXPECT_EQ(lastCall("setupComm").a, 16384u);
        EXPECT_EQ(lastCall("setCommMask").a, 0u);
        EXPECT_EQ(ser.EventThread(), nullptr) << "no handler: no thread";
        EXPECT_TRUE(ser.Active());
        EXPECT_EQ(ser.LastOpenError(), 0);
        EXPECT_FALSE(ser.Open()) << "already open";

        fake.clearCalls();
        ser.Close();
        // Close clears the event mask before it closes the handle, and the repeated Close below
        // must add no calls to these two.
        EXPECT_EQ(fake.callNames(), (Strings{"setCommMask", "close"}));
        EXPECT_FALSE(ser.Active());
        ser.Close();
        EXPECT_EQ(fake.calls().size(), 2u) << "Close on a closed object does nothing";
    }
}

// Each case changes some properties and checks the line record passed to setCommState. The flag
// word starts at 0x0001 and each setting adds its own bits; for example, RTS on adds 0x1000 and
// DTR on adds 0x0010.
TEST_F(SerialOpen, LineRecordFromProperties) {
    const struct {
        const char* name;
        std::function<void(TSerial&)> set;
        uint32_t flags;
        uint32_t baud;
        uint8_t byteSize, parity, stopBits;
    } cases[] = {
        {"defaults", [](TSerial&) {}, 0x0001, 9600, 8, 0, 0},
        {"window line",
         [](TSerial& s) {
             s.SetBaudrate(708923);
             s.SetStopBits(sb_2);
         },
         0x0001, 708923, 8, 0, 2},
        {"even parity", [](TSerial& s) { s.SetParityBit(even); }, 0x0003, 9600, 8, 2, 0},
        {"5 bits mark 1.5",
         [](TSerial& s) {
             s.SetDataBits(db_5);
             s.SetParityBit(mark);
             s.SetStopBits(sb_15);
         },
         0x0003, 9600, 5, 3, 1},
        {"rts/cts",
         [](TSerial& s) {
             s.SetHandshakeRtsCts(true);
             s.SetRTSActive(true);
         },
         0x2005, 9600, 8, 0, 0},
        {"rts on", [](TSerial& s) { s.SetRTSActive(true); }, 0x1001, 9600, 8, 0, 0},
        {"dtr on", [](TSerial& s) { s.SetDTRActive(true); }, 0x0011, 9600, 8, 0, 0},
        {"dtr/dsr",
         [](TSerial& s) {
             s.SetHandshakeDtrDsr(true);
             s.SetDTRActive(true);
         },
         0x0029, 9600, 8, 0, 0},
        {"xon/xoff", [](TSerial& s) { s.SetHandshakeXOnXOff(true); }, 0x0301, 9600, 8, 0, 0},
        {"continue on xoff", [](TSerial& s) { s.SetContinueOnXOff(true); }, 0x0081, 9600, 8, 0, 0},
        {"error char", [](TSerial& s) { s.SetUseErrorChar(true); }, 0x0401, 9600, 8, 0, 0},
        {"null", [](TSerial& s) { s.SetEliminateNullChar(true); }, 0x0801, 9600, 8, 0, 0},
        {"abort", [](TSerial& s) { s.SetAbortOnError(true); }, 0x4001, 9600, 8, 0, 0},
    };
    // Calls are not cleared between cases. Each TSerial closes as it leaves scope, and lastCall
    // picks the setCommState of this case's Open.
    for (const auto& c : cases) {
        TSerial ser;
        c.set(ser);
        ASSERT_TRUE(ser.Open()) << c.name;
        const Dcb d = lastCall("setCommState").dcb;
        EXPECT_EQ(d.DCBlength, 28u) << c.name;
        EXPECT_EQ(d.Flags, c.flags) << c.name;
        EXPECT_EQ(d.BaudRate, c.baud) << c.name;
        EXPECT_EQ(d.ByteSize, c.byteSize) << c.name;
        EXPECT_EQ(d.Parity, c.parity) << c.name;
        EXPECT_EQ(d.StopBits, c.stopBits) << c.name;
        // The buffer limits and special characters stay the same whatever property the case sets.
        EXPECT_EQ(d.XonLim, 512) << c.name;
        EXPECT_EQ(d.XoffLim, 8192) << c.name;
        EXPECT_EQ(d.XonChar, 17);
        EXPECT_EQ(d.XoffChar, 19);
        EXPECT_EQ(d.ErrorChar, '?');
        EXPECT_EQ(d.EofChar, 26);
        EXPECT_EQ(d.EvtChar, 13);
    }
}

// No call is made when both time-outs are 0. Otherwise the read interval and read constant take
// the receive time-out, and the write constant takes the transmit time-out. A direction's
// multiplier follows the rate: 33 at 300 Bd, 200 at 50 Bd, and 1 at 9600 Bd and above. A direction
// without a time-out keeps all its fields at 0.
TEST_F(SerialOpen, TimeoutsOnlyWhenOneIsSet) {
    const struct {
        int baud, rec, trm;
        bool applied;
        CommTimeouts t;
    } cases[] = {
        {9600, 0, 0, false, {}},
        {9600, 100, 0, true, {100, 1, 100, 0, 0}},
        {300, 100, 0, true, {100, 33, 100, 0, 0}},
        {708923, 0, 50, true, {0, 0, 0, 1, 50}},
        {115200, 20, 30, true, {20, 1, 20, 1, 30}},
        {50, 5, 5, true, {5, 200, 5, 200, 5}},
    };
    for (const auto& c : cases) {
        fake.clearCalls();
        TSerial ser;
        ser.SetBaudrate(c.baud);
        ser.SetRecTimeOut(c.rec);
        ser.SetTrmTimeOut(c.trm);
        ASSERT_TRUE(ser.Open());
        EXPECT_EQ(fake.count("setCommTimeouts"), c.applied ? 1 : 0) << c.baud;
        if (!c.applied)
            continue;
        const CommTimeouts t = lastCall("setCommTimeouts").timeouts;
        EXPECT_EQ(t.ReadIntervalTimeout, c.t.ReadIntervalTimeout) << c.baud;
        EXPECT_EQ(t.ReadTotalTimeoutMultiplier, c.t.ReadTotalTimeoutMultiplier) << c.baud;
        EXPECT_EQ(t.ReadTotalTimeoutConstant, c.t.ReadTotalTimeoutConstant) << c.baud;
        EXPECT_EQ(t.WriteTotalTimeoutMultiplier, c.t.WriteTotalTimeoutMultiplier) << c.baud;
        EXPECT_EQ(t.WriteTotalTimeoutConstant, c.t.WriteTotalTimeoutConstant) << c.baud;
    }
}

// OnRxChar and OnData both map to EV_RXCHAR, and with all ten handlers on one object the mask is
// 0x01FF. Each ser in the loop closes port 3 again as it leaves scope, which lets all open the
// port afterwards.
TEST_F(SerialOpen, EventMaskFromHandlersAssignedAtOpen) {
    Recorder r;
    const struct {
        const char* name;
        void (TSerial::*set)(TNotifyEvent);
        void (Recorder::*op)(QObject*);
        uint32_t bit;
    } cases[] = {
        {"OnRxChar", &TSerial::SetOnRxChar, &Recorder::RxChar, EV_RXCHAR},
        {"OnData", &TSerial::SetOnData, &Recorder::Data, EV_RXCHAR},
        {"OnEventChar", &TSerial::SetOnEventChar, &Recorder::EventChar, EV_RXFLAG},
        {"OnTxEmpty", &TSerial::SetOnTxEmpty, &Recorder::TxEmpty, EV_TXEMPTY},
        {"OnCts", &TSerial::SetOnCts, &Recorder::Cts, EV_CTS},
        {"OnDsr", &TSerial::SetOnDsr, &Recorder::Dsr, EV_DSR},
        {"OnDcd", &TSerial::SetOnDcd, &Recorder::Dcd, EV_RLSD},
        {"OnBreak", &TSerial::SetOnBreak, &Recorder::Break, EV_BREAK},
        {"OnError", &TSerial::SetOnError, &Recorder::Error, EV_ERR},
        {"OnRing", &TSerial::SetOnRing, &Recorder::Ring, EV_RING},
    };
    TSerial all;
    for (const auto& c : cases) {
        TSerial ser;
        (ser.*c.set)(TNotifyEvent(&r, c.op));
        (all.*c.set)(TNotifyEvent(&r, c.op));
        ASSERT_TRUE(ser.Open()) << c.name;
        EXPECT_EQ(lastCall("setCommMask").a, c.bit) << c.name;
        EXPECT_NE(ser.EventThread(), nullptr) << c.name;
    }
    // The priority set before Open is the one the event thread starts with.
    all.SetThreadPriority(tpHighest);
    ASSERT_TRUE(all.Open());
    EXPECT_EQ(lastCall("setCommMask").a, 0x01FFu);
    EXPECT_EQ(all.EventThread()->StartPriority(), tpHighest);
}

// Each platform step of Open fails in turn with its own error code. Close is recorded for every
// step after a successful open, and no ownership, thread or writable handle is left behind.
TEST_F(SerialOpen, EveryFailurePointClosesTheHandleAgain) {
    const struct {
        Op op;
        const char* name;
        int error;
    } cases[] = {
        {Op::Open, "open", 16},
        {Op::SetupComm, "setupComm", 5},
        {Op::SetCommState, "setCommState", 22},
        {Op::SetCommMask, "setCommMask", 5},
    };
    Recorder r;
    for (const auto& c : cases) {
        fake.clearCalls();
        fake.injectFailure(c.op, c.error);
        TSerial ser;
        ser.SetOnRxChar(TNotifyEvent(&r, &Recorder::RxChar));
        ser.SetRecTimeOut(10);
        EXPECT_FALSE(ser.Open()) << c.name;
        EXPECT_FALSE(ser.Active()) << c.name;
        EXPECT_EQ(ser.LastOpenError(), c.error) << c.name;
        EXPECT_EQ(fake.openCount(), 0) << c.name;
        EXPECT_EQ(fake.count("close"), c.op == Op::Open ? 0 : 1) << c.name;
        EXPECT_EQ(ser.EventThread(), nullptr) << c.name;
        EXPECT_EQ(COMManager->OwnerAt(0), nullptr) << c.name;
        EXPECT_EQ(ser.SendData("x", 1), 0u) << c.name;
        EXPECT_EQ(fake.count("write"), 0) << c.name;
    }

    // Unlike the four steps above, a failing setCommTimeouts leaves Open successful.
    fake.injectFailure(Op::SetCommTimeouts);
    TSerial ser;
    ser.SetRecTimeOut(10);
    EXPECT_TRUE(ser.Open()) << "failing time-outs do not fail Open";
}

// The first object keeps the registry entry of port 3 at index 0, while the second object's open
// is refused.
TEST_F(SerialOpen, SecondObjectOnSamePortFails) {
    TSerial first, second;
    ASSERT_TRUE(first.Open());
    EXPECT_FALSE(second.Open());
    EXPECT_EQ(second.LastOpenError(), 16);  // EBUSY
    EXPECT_EQ(COMManager->OwnerAt(0), &first);
}

// The registry entry of the port actually opened is released, also after COMPort changed.
TEST_F(SerialOpen, CloseReleasesTheEntryOfTheOpenedPort) {
    TSerial ser;
    Recorder removed;
    ser.SetOnCOMRemoved(TNotifyEvent(&removed, &Recorder::Removed));
    ASSERT_TRUE(ser.Open());
    // OpenedPort records the port in use at Open, so changing COMPort afterwards does not redirect
    // Close to port 12's entry. The object then owns port 12, so dropping COM3 must not notify it.
    EXPECT_EQ(ser.OpenedPort(), 3);
    ser.SetCOMPort(12);
    ser.Close();
    EXPECT_EQ(COMManager->OwnerAt(0), nullptr);
    ASSERT_TRUE(ser.Open());  // now on 12
    EXPECT_EQ(COMManager->OwnerAt(1), &ser);
    fake.removePort("COM3");
    COMManager->Rescan();
    EXPECT_EQ(removed.size(), 0u) << "COM3 is no longer this object's";
    EXPECT_TRUE(ser.Active());
}

TEST_F(SerialOpen, PortRemovedReleasesHandleAndFiresEachTime) {
    TSerial ser;
    Recorder removed, rx;
    ser.SetOnCOMRemoved(TNotifyEvent(&removed, &Recorder::Removed));
    ser.SetOnRxChar(TNotifyEvent(&rx, &Recorder::RxChar));
    ASSERT_TRUE(ser.Open());
    const Handle h = ser.PlatformHandle();
    // Waiting until the event thread is blocked in its wait makes PortRemoved stop a running
    // thread rather than one that is still starting.
    ASSERT_TRUE(fake.waitForWaiters(1));
    ser.PortRemoved();
    EXPECT_FALSE(ser.Active());
    EXPECT_FALSE(fake.isOpen(h));
    EXPECT_EQ(ser.EventThread(), nullptr);
    EXPECT_EQ(ser.PlatformHandle(), kInvalidHandle);
    EXPECT_EQ(ser.SendData("x", 1), 0u);
    EXPECT_EQ(ser.ReceiveString(), "");
    // A second PortRemoved on the closed object still fires OnCOMRemoved, so the count reaches 2,
    // with the object as sender.
    ser.PortRemoved();
    EXPECT_EQ(removed.size(), 2u);
    EXPECT_EQ(removed.lastSender(), &ser);
    EXPECT_TRUE(ser.Open()) << "the object can open again";
}

// ---- transfers

using Transfers = SerialOpen;

// QueueStatus must overwrite both 9s with 0, and WaitForTxEmpty reports false on a closed port; no
// call reaches the platform.
TEST_F(Transfers, ClosedPortMovesNothing) {
    TSerial ser;
    char buf[8];
    uint32_t rx = 9, tx = 9;
    EXPECT_EQ(ser.SendData("abc", 3), 0u);
    EXPECT_EQ(ser.ReceiveData(buf, 8), 0u);
    EXPECT_EQ(ser.SendString("abc"), 0u);
    EXPECT_EQ(ser.ReceiveString(), "");
    EXPECT_EQ(ser.RxWaiting(), 0u);
    ser.QueueStatus(rx, tx);
    EXPECT_EQ(rx + tx, 0u);
    EXPECT_FALSE(ser.WaitForTxEmpty(10));
    EXPECT_TRUE(fake.calls().empty());
}

// Only the NT platform with SyncWait uses waiting writes and reads. With SyncWait a read asks for
// the whole buffer of 255; without it, a read asks only for the bytes waiting, 5 here, and an
// empty queue still leads to a read of 0 bytes.
TEST_F(Transfers, ReadsAndWritesOnAnOpenPort) {
    const struct {
        const char* name;
        bool nt, syncWait;
        bool writeWaits, readWaits;
    } cases[] = {
        {"NT, SyncWait", true, true, true, true},
        {"NT, no SyncWait", true, false, false, false},
        {"plain, SyncWait", false, true, false, false},
        {"plain, no SyncWait", false, false, false, false},
    };
    for (const auto& c : cases) {
        // setNT is set again in each case because the fake keeps it. The fake's written bytes are
        // not cleared either, so the four cases add up to hello and ab four times.
        fake.setNT(c.nt);
        TSerial ser;
        ser.SetSyncWait(c.syncWait);
        ASSERT_TRUE(ser.Open()) << c.name;
        fake.clearCalls();
        EXPECT_EQ(ser.SendData("hello", 5), 5u) << c.name;
        EXPECT_EQ(lastCall("write").wait, c.writeWaits) << c.name;
        EXPECT_EQ(ser.SendString("ab"), 2u) << c.name;
        EXPECT_EQ(lastCall("write").wait, c.writeWaits) << c.name;
        EXPECT_EQ(ser.SendString(""), 0u) << c.name;
        EXPECT_EQ(fake.count("write"), 2) << c.name;

        fake.pushReceived("12345");
        char buf[255];
        EXPECT_EQ(ser.ReceiveData(buf, 0), 0u) << c.name;
        EXPECT_EQ(fake.count("read"), 0) << "count 0 makes no call";
        EXPECT_EQ(ser.ReceiveData(buf, 255), 5u) << c.name;
        EXPECT_EQ(lastCall("read").a, c.syncWait ? 255u : 5u) << c.name;
        EXPECT_EQ(lastCall("read").wait, c.readWaits) << c.name;
        EXPECT_EQ(std::string(buf, 5), "12345");
        EXPECT_EQ(ser.ReceiveData(buf, 255), 0u) << c.name;
        if (!c.syncWait) {
            EXPECT_EQ(lastCall("read").a, 0u) << "a read of 0 bytes is made";
        }

        fake.pushReceived("xyz");
        EXPECT_EQ(ser.ReceiveString(), "xyz") << c.name;
        const int reads = fake.count("read");
        EXPECT_EQ(ser.ReceiveString(), "") << c.name;
        EXPECT_EQ(fake.count("read"), reads) << "nothing waiting: no read";
    }
    const std::vector<uint8_t> written = fake.written();
    EXPECT_EQ(std::string(written.begin(), written.end()), "helloabhelloabhelloabhelloab");
}

// QueueStatus reports the fake's receive count and output queue. WaitForTxEmpty(5) is false while
// 7 bytes remain and true once the queue is empty. A failing ClearCommError gives zeros for both.
TEST_F(Transfers, QueueStatusAndDrain) {
    TSerial ser;
    ASSERT_TRUE(ser.Open());
    uint32_t rx = 9, tx = 9;
    ser.QueueStatus(rx, tx);
    EXPECT_EQ(rx, 0u);
    EXPECT_EQ(tx, 0u);
    fake.pushReceived("ab");
    fake.setOutQueue(7);
    ser.QueueStatus(rx, tx);
    EXPECT_EQ(rx, 2u);
    EXPECT_EQ(tx, 7u);
    EXPECT_EQ(ser.RxWaiting(), 2u);
    EXPECT_FALSE(ser.WaitForTxEmpty(5));
    fake.setOutQueue(0);
    EXPECT_TRUE(ser.WaitForTxEmpty(5));
    fake.injectFailure(Op::ClearCommError);
    ser.QueueStatus(rx, tx);
    EXPECT_EQ(rx + tx, 0u);
}

// Sends from two threads while the main thread closes and opens: every call either reaches
// the open port whole or returns 0.
TEST_F(Transfers, SendsFromOtherThreadsWhileOpeningAndClosing) {
    // With SyncWait off, no send waits. Two senders loop while the main thread closes and reopens
    // 50 times. sent adds up only what SendString returned, so equality with the fake's written
    // size shows that no block was partly written or lost, and a multiple of 64 shows that each
    // call returned 0 or 64.
    TSerial ser;
    ser.SetSyncWait(false);
    ASSERT_TRUE(ser.Open());
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> sent{0};
    auto sender = [&] {
        const std::string block(64, 'x');
        while (!stop) sent += ser.SendString(block);
    };
    std::thread a(sender), b(sender);
    for (int i = 0; i < 50; ++i) {
        ser.Close();
        ASSERT_TRUE(ser.Open());
    }
    stop = true;
    a.join();
    b.join();
    EXPECT_EQ(fake.written().size(), sent.load());
    EXPECT_EQ(sent % 64, 0u);
}

// The event thread cannot be created (thread limit): the error leaves Open, and the object
// is closed as after any failed open, so Close and destruction return at once.
TEST_F(SerialOpen, ThreadStartFailureLeavesThePortClosed) {
    // While a NoThreads object exists, every event-thread start throws EAGAIN. Its destructor
    // removes the check, so leaving the inner scope allows threads again.
    struct NoThreads {
        NoThreads() {
            TSerThread::SetStartCheck(
                [] { throw std::system_error(EAGAIN, std::generic_category(), "thread limit"); });
        }
        ~NoThreads() { TSerThread::SetStartCheck(nullptr); }
    };
    Recorder r;
    {
        TSerial ser;
        ser.SetOnRxChar(TNotifyEvent(&r, &Recorder::RxChar));
        {
            NoThreads limit;
            // Open lets the exception out instead of returning false, yet LastOpenError still
            // takes the code.
            EXPECT_THROW(ser.Open(), std::system_error);
        }
        EXPECT_FALSE(ser.Active());
        EXPECT_EQ(ser.EventThread(), nullptr);
        EXPECT_EQ(ser.PlatformHandle(), kInvalidHandle);
        EXPECT_EQ(ser.OpenedPort(), 0);
        EXPECT_EQ(ser.LastOpenError(), EAGAIN);
        EXPECT_EQ(fake.openCount(), 0) << "the port's handle was closed again";
        EXPECT_EQ(COMManager->OwnerAt(0), nullptr) << "the registry was never told";
        EXPECT_EQ(ser.SendString("x"), 0u) << "inactive transfers";
        ser.Close();

        // Once threads can be made again, the same object opens and delivers.
        ASSERT_TRUE(ser.Open());
        EXPECT_EQ(COMManager->OwnerAt(0), &ser);
        ASSERT_TRUE(fake.waitForWaiters(1));
        fake.pushEvents(EV_RXCHAR);
        EXPECT_TRUE(r.waitFor(1));
        ser.Close();
    }
    // Without a handler no thread is made, so the limit does not matter.
    TSerial plain;
    NoThreads limit;
    EXPECT_TRUE(plain.Open());
    plain.Close();
}

// ---- event thread

class EventThread : public SerialOpen {
  protected:
    // Waits until the thread has delivered the set pushed last and waits again.
    void deliver(uint32_t events) {
        // The thread must already be blocked in waitCommEvent when this is called. The pushed set
        // ends that call; one more waitCommEvent call plus a blocked waiter show that the thread
        // delivered the set and is waiting again. So when this returns, any handlers on the event
        // thread have run.
        const int waits = fake.count("waitCommEvent");
        fake.pushEvents(events);
        ASSERT_TRUE(fake.waitForCalls("waitCommEvent", waits + 1));
        ASSERT_TRUE(fake.waitForWaiters(1));
    }
    Recorder r;
};

TEST_F(EventThread, OneDeliveryInTheFixedOrder) {
    TSerial ser;
    ser.SetOnBreak(TNotifyEvent(&r, &Recorder::Break));
    ser.SetOnCts(TNotifyEvent(&r, &Recorder::Cts));
    ser.SetOnDsr(TNotifyEvent(&r, &Recorder::Dsr));
    ser.SetOnError(TNotifyEvent(&r, &Recorder::Error));
    ser.SetOnRing(TNotifyEvent(&r, &Recorder::Ring));
    ser.SetOnDcd(TNotifyEvent(&r, &Recorder::Dcd));
    ser.SetOnRxChar(TNotifyEvent(&r, &Recorder::RxChar));
    ser.SetOnData(TNotifyEvent(&r, &Recorder::Data));
    ser.SetOnEventChar(TNotifyEvent(&r, &Recorder::EventChar));
    ser.SetOnTxEmpty(TNotifyEvent(&r, &Recorder::TxEmpty));
    // DataSize 1, with the single byte pushed below, makes OnData due in every case. The byte is
    // never read, so it stays waiting for all three sets.
    ser.SetDataSize(1);
    ASSERT_TRUE(ser.Open());
    ASSERT_TRUE(fake.waitForWaiters(1));
    fake.pushReceived("a");

    // Handlers run in one fixed order whatever bits are set, with Data right after RxChar because
    // both come from EV_RXCHAR.
    const struct {
        uint32_t events;
        Strings order;
    } cases[] = {
        {EV_RXCHAR | EV_TXEMPTY, {"RxChar", "Data", "TxEmpty"}},
        {EV_ERR | EV_RXCHAR | EV_BREAK, {"Break", "Error", "RxChar", "Data"}},
        {0x01FF,
         {"Break", "Cts", "Dsr", "Error", "Ring", "Dcd", "RxChar", "Data", "EventChar", "TxEmpty"}},
    };
    for (const auto& c : cases) {
        r.clear();
        deliver(c.events);
        EXPECT_EQ(r.log(), c.order);
        // Without SyncEventHandling, every handler runs on the event thread and gets the TSerial
        // as sender.
        EXPECT_EQ(r.lastThread(), ser.EventThread()->Id());
        EXPECT_EQ(r.lastSender(), &ser);
    }
}

// OnData runs only when DataSize is above 0 and at least DataSize bytes are waiting after OnRxChar
// has run. So 9 of 10 stays silent, 10 and 50 fire, and an OnRxChar that reads everything leaves 0
// waiting, so OnData is skipped.
TEST_F(EventThread, OnDataThreshold) {
    const struct {
        const char* name;
        int dataSize;
        int waiting;
        bool rxCharReadsAll;
        bool withRxChar;
        bool called;
    } cases[] = {
        {"DataSize 0", 0, 100, false, true, false},
        {"9 of 10", 10, 9, false, true, false},
        {"10 of 10", 10, 10, false, true, true},
        {"50 of 10", 10, 50, false, true, true},
        {"OnRxChar reads everything", 10, 50, true, true, false},
        {"only OnData assigned", 5, 5, false, false, true},
    };
    for (const auto& c : cases) {
        Recorder rec;
        TSerial ser;
        // The action reads on the event thread right after RxChar is recorded, before the OnData
        // check.
        if (c.rxCharReadsAll)
            rec.action = [&](const std::string&) { ser.ReceiveString(); };
        if (c.withRxChar)
            ser.SetOnRxChar(TNotifyEvent(&rec, &Recorder::RxChar));
        ser.SetOnData(TNotifyEvent(&rec, &Recorder::Data));
        ser.SetDataSize(c.dataSize);
        ser.SetSyncWait(false);
        ASSERT_TRUE(ser.Open()) << c.name;
        // Each case waits for a blocked waiter before pushing bytes, so the bytes are queued
        // before deliver pushes EV_RXCHAR.
        ASSERT_TRUE(fake.waitForWaiters(1));
        fake.pushReceived(std::string(static_cast<size_t>(c.waiting), 'z'));
        deliver(EV_RXCHAR);
        const Strings log = rec.log();
        EXPECT_EQ(std::count(log.begin(), log.end(), "Data"), c.called ? 1 : 0) << c.name;
        EXPECT_EQ(std::count(log.begin(), log.end(), "RxChar"), c.withRxChar ? 1 : 0) << c.name;
        ser.ReceiveString();  // leaves the fake's receive queue empty for the next case
        ser.Close();
    }
}

// The event thread runs at the priority its port object had when it opened.
TEST_F(EventThread, RunsAtTheObjectsPriority) {
    // Each entry pairs a priority with the level currentThreadLevel should report. level is
    // written on the event thread and read here, hence the mutex.
    for (const testing::ExpectedLevel& c : testing::expectedThreadLevels()) {
        std::string level;
        std::mutex levelMutex;
        Recorder rec;
        rec.action = [&](const std::string&) {
            std::lock_guard<std::mutex> lock(levelMutex);
            level = testing::currentThreadLevel();
        };
        TSerial ser;
        ser.SetThreadPriority(c.priority);
        ser.SetOnRxChar(TNotifyEvent(&rec, &Recorder::RxChar));
        ASSERT_TRUE(ser.Open());
        // A change while it runs does not reach the running thread.
        ser.SetThreadPriority(c.priority == tpNormal ? tpLowest : tpNormal);
        ASSERT_TRUE(fake.waitForWaiters(1));
        fake.pushEvents(EV_RXCHAR);
        ASSERT_TRUE(rec.waitFor(1));
        ser.Close();
        std::lock_guard<std::mutex> lock(levelMutex);
        EXPECT_EQ(level, c.level) << int(c.priority);
    }
}

// With EnableEvents false, the event still ends the wait but no handler runs, and nothing is kept
// for later.
TEST_F(EventThread, EnableEventsDropsDeliveriesWhileFalse) {
    TSerial ser;
    ser.SetOnRxChar(TNotifyEvent(&r, &Recorder::RxChar));
    ser.SetEnableEvents(false);
    ASSERT_TRUE(ser.Open());
    ASSERT_TRUE(fake.waitForWaiters(1));
    deliver(EV_RXCHAR);
    EXPECT_EQ(r.size(), 0u);
    ser.SetEnableEvents(true);
    EXPECT_EQ(r.size(), 0u) << "dropped events are not delivered later";
    deliver(EV_RXCHAR);
    EXPECT_EQ(r.log(), Strings{"RxChar"});
}

// The event mask is fixed at Open, so an OnRxChar set afterwards is not delivered. A handler
// replaced while the port is open is used from the next delivery on, and an empty TNotifyEvent
// silences TxEmpty while its mask bit remains.
TEST_F(EventThread, HandlersAreReadAtTheirCall) {
    TSerial ser;
    ser.SetOnTxEmpty(TNotifyEvent(&r, &Recorder::TxEmpty));
    ASSERT_TRUE(ser.Open());
    ASSERT_TRUE(fake.waitForWaiters(1));
    ser.SetOnRxChar(TNotifyEvent(&r, &Recorder::RxChar));  // not in the mask until next Open
    deliver(EV_RXCHAR | EV_TXEMPTY);
    EXPECT_EQ(r.log(), Strings{"TxEmpty"});

    Recorder other;
    ser.SetOnTxEmpty(TNotifyEvent(&other, &Recorder::TxEmpty));
    deliver(EV_TXEMPTY);
    EXPECT_EQ(other.log(), Strings{"TxEmpty"});
    ser.SetOnTxEmpty(TNotifyEvent());
    deliver(EV_TXEMPTY);
    EXPECT_EQ(other.size(), 1u);
    EXPECT_EQ(r.size(), 1u);
}

// One failed wait is queued before the events. The thread must wait again rather than stop, so the
// RxChar still arrives.
TEST_F(EventThread, FailedWaitIsRetried) {
    TSerial ser;
    ser.SetOnRxChar(TNotifyEvent(&r, &Recorder::RxChar));
    ASSERT_TRUE(ser.Open());
    ASSERT_TRUE(fake.waitForWaiters(1));
    fake.pushWaitFailure();
    fake.pushEvents(EV_RXCHAR);
    ASSERT_TRUE(r.waitFor(1));
    EXPECT_EQ(r.log(), Strings{"RxChar"});
}

// A throwing handler ends the event thread in both delivery modes, and pumpUntil runs the event
// loop so that the main-thread case can deliver. The port stays open and writable, and after Close
// and Open a new thread delivers again.
TEST_F(EventThread, RaisingHandlerEndsTheThreadAndPortStaysOpen) {
    const struct {
        const char* name;
        bool sync;
    } cases[] = {{"on the event thread", false}, {"on the main thread", true}};
    for (const auto& c : cases) {
        Recorder raiser, after;
        raiser.action = [](const std::string&) { throw std::runtime_error("handler"); };
        TSerial ser;
        ser.SetSyncEventHandling(c.sync);
        ser.SetOnRxChar(TNotifyEvent(&raiser, &Recorder::RxChar));
        ser.SetOnTxEmpty(TNotifyEvent(&after, &Recorder::TxEmpty));
        ASSERT_TRUE(ser.Open()) << c.name;
        ASSERT_TRUE(fake.waitForWaiters(1));
        // RxChar runs before TxEmpty, so the throw comes first and TxEmpty never runs.
        fake.pushEvents(EV_RXCHAR | EV_TXEMPTY);
        ASSERT_TRUE(pumpUntil([&] { return ser.EventThread()->Finished(); })) << c.name;
        EXPECT_EQ(raiser.size(), 1u) << c.name;
        EXPECT_EQ(after.size(), 0u) << "no further handler runs";
        EXPECT_TRUE(ser.Active()) << c.name;
        EXPECT_EQ(ser.SendData("x", 1), 1u) << c.name;

        ser.Close();
        // The action is cleared so that the second delivery only records.
        raiser.action = nullptr;
        ASSERT_TRUE(ser.Open());
        ASSERT_TRUE(fake.waitForWaiters(1));
        fake.pushEvents(EV_RXCHAR);
        ASSERT_TRUE(pumpUntil([&] { return raiser.size() == 2; })) << c.name;
        ser.Close();
    }
}

// Close while the thread is blocked must leave no blocked waiter and no thread, run no handler,
// and record setCommMask first and close last.
TEST_F(EventThread, CloseWhileWaiting) {
    TSerial ser;
    ser.SetOnRxChar(TNotifyEvent(&r, &Recorder::RxChar));
    ASSERT_TRUE(ser.Open());
    ASSERT_TRUE(fake.waitForWaiters(1));
    ASSERT_NE(ser.EventThread(), nullptr);
    fake.clearCalls();
    ser.Close();
    EXPECT_EQ(ser.EventThread(), nullptr);
    EXPECT_EQ(fake.waitersBlocked(), 0);
    EXPECT_EQ(r.size(), 0u);
    const Strings calls = fake.callNames();
    EXPECT_EQ(calls.front(), "setCommMask");
    EXPECT_EQ(calls.back(), "close");
}

// With SyncEventHandling, the handlers run on the main thread from its event loop, so the test
// pumps it; order and thread are both checked.
TEST_F(EventThread, MainThreadDelivery) {
    TSerial ser;
    ser.SetSyncEventHandling(true);
    ser.SetOnRxChar(TNotifyEvent(&r, &Recorder::RxChar));
    ser.SetOnTxEmpty(TNotifyEvent(&r, &Recorder::TxEmpty));
    ASSERT_TRUE(ser.Open());
    ASSERT_TRUE(fake.waitForWaiters(1));
    fake.pushEvents(EV_RXCHAR | EV_TXEMPTY);
    ASSERT_TRUE(pumpUntil([&] { return r.size() == 2; }));
    EXPECT_EQ(r.log(), (Strings{"RxChar", "TxEmpty"}));
    EXPECT_EQ(r.lastThread(), std::this_thread::get_id());
}

// The event thread waits for the main thread, which is in Close: Close must not wait for
// it in turn, and the queued delivery must not reach the closed object.
TEST_F(EventThread, CloseWithAMainThreadDeliveryQueued) {
    TSerial ser;
    ser.SetSyncEventHandling(true);
    ser.SetOnRxChar(TNotifyEvent(&r, &Recorder::RxChar));
    ASSERT_TRUE(ser.Open());
    ASSERT_TRUE(fake.waitForWaiters(1));
    fake.pushEvents(EV_RXCHAR);
    ASSERT_TRUE(fake.waitForCalls("waitCommEvent", 1));
    while (fake.waitersBlocked() > 0) std::this_thread::yield();
    // Close runs while the thread has taken the events and is no longer blocked, so its delivery
    // to the main thread is pending. Close must return, and the processEvents after it must find
    // nothing to hand to r.
    ser.Close();
    QCoreApplication::processEvents();
    EXPECT_EQ(r.size(), 0u);
}

TEST_F(EventThread, DestroyWithAMainThreadDeliveryQueued) {
    auto ser = std::make_unique<TSerial>();
    ser->SetSyncEventHandling(true);
    ser->SetOnRxChar(TNotifyEvent(&r, &Recorder::RxChar));
    ASSERT_TRUE(ser->Open());
    ASSERT_TRUE(fake.waitForWaiters(1));
    fake.pushEvents(EV_RXCHAR);
    while (fake.waitersBlocked() > 0) std::this_thread::yield();
    // Destruction replaces Close in the same pending state: the queued delivery must not reach the
    // destroyed object's handler.
    ser.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(r.size(), 0u);
}

// A handler that closes its own port: Close cannot wait for the thread it runs on (or that
// waits for it); nothing more is delivered, and the next Open works.
TEST_F(EventThread, HandlerClosesItsOwnPort) {
    // The handler closes the port from inside RxChar, so TxEmpty of the same delivery must not
    // run. The reopened port then delivers TxEmpty to the same recorder as its second entry.
    const struct {
        const char* name;
        bool sync;
    } cases[] = {{"on the event thread", false}, {"on the main thread", true}};
    for (const auto& c : cases) {
        Recorder rec;
        TSerial ser;
        std::atomic<bool> closed{false};
        rec.action = [&](const std::string& name) {
            if (name != "RxChar")
                return;
            ser.Close();
            closed = true;
        };
        ser.SetSyncEventHandling(c.sync);
        ser.SetOnRxChar(TNotifyEvent(&rec, &Recorder::RxChar));
        ser.SetOnTxEmpty(TNotifyEvent(&rec, &Recorder::TxEmpty));
        ASSERT_TRUE(ser.Open()) << c.name;
        ASSERT_TRUE(fake.waitForWaiters(1));
        fake.pushEvents(EV_RXCHAR | EV_TXEMPTY);
        ASSERT_TRUE(pumpUntil([&] { return closed.load(); })) << c.name;
        EXPECT_FALSE(ser.Active());
        EXPECT_EQ(rec.log(), Strings{"RxChar"}) << c.name;
        ASSERT_TRUE(ser.Open()) << c.name;
        ASSERT_TRUE(fake.waitForWaiters(1));
        fake.pushEvents(EV_TXEMPTY);
        ASSERT_TRUE(pumpUntil([&] { return rec.size() == 2; })) << c.name;
        ser.Close();
    }
}

// The object is destroyed from one of its own deliveries: nobody can wait for the thread,
// which then releases itself; later handlers of that delivery do not run.
TEST_F(EventThread, HandlerDestroysItsOwnObject) {
    // The handler deletes the TSerial from inside RxChar. Afterwards no handle stays open, the
    // registry entry of port 3 is free, and TxEmpty of that delivery never runs.
    const struct {
        const char* name;
        bool sync;
    } cases[] = {{"on the event thread", false}, {"on the main thread", true}};
    for (const auto& c : cases) {
        Recorder rec;
        auto* ser = new TSerial;
        std::atomic<bool> destroyed{false};
        rec.action = [&](const std::string& name) {
            if (name != "RxChar")
                return;
            delete ser;
            destroyed = true;
        };
        ser->SetSyncEventHandling(c.sync);
        ser->SetOnRxChar(TNotifyEvent(&rec, &Recorder::RxChar));
        ser->SetOnTxEmpty(TNotifyEvent(&rec, &Recorder::TxEmpty));
        ASSERT_TRUE(ser->Open()) << c.name;
        ASSERT_TRUE(fake.waitForWaiters(1));
        fake.pushEvents(EV_RXCHAR | EV_TXEMPTY);
        ASSERT_TRUE(pumpUntil([&] { return destroyed.load(); })) << c.name;
        EXPECT_EQ(rec.log(), Strings{"RxChar"}) << c.name;
        EXPECT_EQ(fake.openCount(), 0) << c.name;
        EXPECT_EQ(COMManager->OwnerAt(0), nullptr) << c.name;
    }
}

}  // namespace
}  // namespace kestrova::serial
