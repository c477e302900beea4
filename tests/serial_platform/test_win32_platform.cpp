// What only Windows has: the directory from SERIALCOMM and the device-change window, and the
// port I/O against what real adapters' drivers answer (a recording driver).

// Before windows.h, whose EV_ macros carry the values of the constants declared there.
#include "serial/platform/platform_common.h"
#include "serial/platform/win32/win32_directory.h"
#include "serial/platform/win32/win32_platform.h"
#include "tests/support/recording_comm_win32.h"

#include <windows.h>
// After windows.h.
#include <dbt.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

namespace kestrova::serial {
namespace {

// The test's COM port (made for the run) is listed; the numbers around it are not, although
// GetDefaultCommConfig answers yes for every COM1..COM9 under Wine.
TEST(Win32Directory, ListsThePortsSerialCommNames) {
    const char* com = std::getenv("KESTROVA_TEST_COM");
    ASSERT_NE(com, nullptr) << "run through tests/support/wine-com-port.sh";
    const int number = portNumberFromName(com);
    ASSERT_GT(number, 0);
    Win32PortDirectory directory;
    EXPECT_TRUE(directory.probe(com));
    EXPECT_TRUE(directory.probe("\\\\.\\" + std::string(com)));
    EXPECT_FALSE(directory.probe("COM" + std::to_string(number == 1 ? 2 : number - 1)));
    EXPECT_FALSE(directory.probe("LPT1"));
    EXPECT_EQ(serialCommPorts().count(number), 1u);
    const PortInfo info = directory.portInfo(number);
    EXPECT_NE(info.devicePath, "");
    EXPECT_EQ(directory.portInfo(number == 99 ? 98 : number + 1).devicePath, "");
}

// Sends a device-change message to every top-level window of this thread, as the system
// sends one.
void sendDeviceChange(WPARAM event, const DEV_BROADCAST_HDR* header) {
    struct Message {
        WPARAM event;
        LPARAM data;
    } message{event, reinterpret_cast<LPARAM>(header)};
    ::EnumThreadWindows(
        ::GetCurrentThreadId(),
        [](HWND window, LPARAM m) -> BOOL {
            const auto* msg = reinterpret_cast<const Message*>(m);
            ::SendMessageW(window, WM_DEVICECHANGE, msg->event, msg->data);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&message));
}

void broadcast(WPARAM event, DWORD deviceType) {
    DEV_BROADCAST_PORT_W port{};
    port.dbcp_size = sizeof port;
    port.dbcp_devicetype = deviceType;
    sendDeviceChange(event, reinterpret_cast<const DEV_BROADCAST_HDR*>(&port));
}

// Runs this thread's messages until done() holds; false after 5 s.
template <class Done>
bool pumpUntil(Done done) {
    const ULONGLONG end = ::GetTickCount64() + 5000;
    while (!done()) {
        if (::GetTickCount64() > end)
            return false;
        MSG m;
        while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&m);
        ::Sleep(1);
    }
    return true;
}

// Windows refuses the open of a port that another program holds with "access denied", and
// that of a port whose device is being removed too: a port SERIALCOMM no longer lists is the
// latter, and its message says so.
TEST(Win32Directory, AccessDeniedAtOpenNamesTheLikelyCause) {
    const char* com = std::getenv("KESTROVA_TEST_COM");
    ASSERT_NE(com, nullptr) << "run through tests/support/wine-com-port.sh";
    testing::RecordingComm comm;
    comm.fail("CreateFile", ERROR_ACCESS_DENIED, -1);
    Win32SerialPlatform ports(comm);
    EXPECT_EQ(ports.open(com), kInvalidHandle);
    EXPECT_EQ(ports.errorText(ports.lastError()),
              "Zugriff verweigert (von einem anderen Programm belegt?)");
    EXPECT_EQ(ports.open("COM250"), kInvalidHandle);
    EXPECT_EQ(ports.errorText(ports.lastError()), "Zugriff verweigert (Gerät getrennt?)");
}

// A program started from a service or an SSH session gets no device broadcasts: a port that
// the serial drivers add to or take from SERIALCOMM reaches the owner all the same.
TEST(Win32Monitor, SerialCommChangesReachTheOwnerWithoutABroadcast) {
    Win32PortDirectory directory;
    auto monitor = directory.createDeviceMonitor();
    int ready = 0;
    ASSERT_TRUE(monitor->callsBack([&] { ++ready; }));
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr,
                                REG_OPTION_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const wchar_t name[] = L"\\Device\\KestrovaTest";
    const wchar_t port[] = L"COM177";
    for (const bool add : {true, false}) {
        ready = 0;
        if (add)
            ASSERT_EQ(::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(port),
                                       sizeof port),
                      ERROR_SUCCESS);
        else
            ASSERT_EQ(::RegDeleteValueW(key, name), ERROR_SUCCESS);
        ASSERT_TRUE(pumpUntil([&] { return ready > 0; })) << add;
        const std::vector<DeviceNotice> notices = monitor->readNotices();
        ASSERT_EQ(notices.size(), 1u) << add;
        EXPECT_EQ(notices[0].event, add ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE);
        EXPECT_EQ(directory.probe("COM177"), add);
    }
    ::RegCloseKey(key);
}

// An adapter pulled while its port is open: the driver keeps the port (and its SERIALCOMM
// entry) while the handle stays open. The failed call or the system's notice about the handle
// makes the port hang up: the directory stops listing it, the notice window tells the registry,
// and once the handle is closed the port is listed as SERIALCOMM lists it.
TEST(Win32Directory, DropsAPortWhoseOpenHandleHasGone) {
    const char* com = std::getenv("KESTROVA_TEST_COM");
    ASSERT_NE(com, nullptr) << "run through tests/support/wine-com-port.sh";
    const int number = portNumberFromName(com);
    Win32PortDirectory directory;
    for (const bool byNotice : {false, true}) {
        auto monitor = directory.createDeviceMonitor();
        int ready = 0;
        ASSERT_TRUE(monitor->callsBack([&] { ++ready; }));
        testing::RecordingComm comm;
        Win32SerialPlatform ports(comm);
        const Handle h = ports.open(com);
        ASSERT_NE(h, kInvalidHandle);
        ASSERT_TRUE(directory.probe(com));
        EXPECT_FALSE(ports.hungUp(h));
        if (byNotice) {
            DEV_BROADCAST_HANDLE going{};
            going.dbch_size = sizeof going;
            going.dbch_devicetype = DBT_DEVTYP_HANDLE;
            going.dbch_handle = comm.lastHandle();
            sendDeviceChange(DBT_DEVICEQUERYREMOVE,
                             reinterpret_cast<const DEV_BROADCAST_HDR*>(&going));
        } else {
            comm.fail("ClearCommError", ERROR_BAD_COMMAND);
        }
        EXPECT_TRUE(ports.hungUp(h)) << byNotice;
        EXPECT_EQ(serialCommPorts().count(number), 1u) << "SERIALCOMM still lists it";
        EXPECT_FALSE(directory.probe(com)) << byNotice;
        ASSERT_TRUE(pumpUntil([&] { return ready > 0; })) << byNotice;
        const std::vector<DeviceNotice> notices = monitor->readNotices();
        ASSERT_EQ(notices.size(), 1u) << byNotice;
        EXPECT_EQ(notices[0].event, DBT_DEVICEREMOVECOMPLETE);
        EXPECT_EQ(notices[0].deviceType, static_cast<uint32_t>(DBT_DEVTYP_PORT));
        ports.close(h);
        EXPECT_TRUE(directory.probe(com)) << byNotice;
    }
}

TEST(Win32Monitor, PortArrivalsAndRemovalsReachTheOwner) {
    Win32PortDirectory directory;
    auto monitor = directory.createDeviceMonitor();
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(monitor->fd(), -1);
    int ready = 0;
    ASSERT_TRUE(monitor->callsBack([&] { ++ready; }));

    broadcast(DBT_DEVICEARRIVAL, DBT_DEVTYP_PORT);
    broadcast(DBT_DEVICEARRIVAL, DBT_DEVTYP_PORT);
    broadcast(DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_PORT);
    broadcast(DBT_DEVICEARRIVAL, DBT_DEVTYP_VOLUME);    // not a port
    broadcast(DBT_DEVICEQUERYREMOVE, DBT_DEVTYP_PORT);  // not an arrival or removal
    EXPECT_EQ(ready, 3);
    const std::vector<DeviceNotice> notices = monitor->readNotices();
    ASSERT_EQ(notices.size(), 2u) << "equal notices in a row count once";
    EXPECT_EQ(notices[0].message, WM_DEVICECHANGE);
    EXPECT_EQ(notices[0].event, DBT_DEVICEARRIVAL);
    EXPECT_EQ(notices[0].deviceType, static_cast<uint32_t>(DBT_DEVTYP_PORT));
    EXPECT_EQ(notices[1].event, DBT_DEVICEREMOVECOMPLETE);
    EXPECT_TRUE(monitor->readNotices().empty());

    // Gone with its owner: no window is left to receive the next one.
    monitor.reset();
    broadcast(DBT_DEVICEARRIVAL, DBT_DEVTYP_PORT);
    EXPECT_EQ(ready, 3);
}

// The port I/O on a recording driver. The port numbers lie above 99, where the window's ports
// end and Windows' go on.
class Win32Driver : public ::testing::Test {
  protected:
    void SetUp() override { open(); }
    void TearDown() override {
        if (h_ != kInvalidHandle)
            ports_.close(h_);
    }
    void open() {
        h_ = ports_.open("COM201");
        ASSERT_NE(h_, kInvalidHandle) << ports_.errorText(ports_.lastError());
        Dcb line;
        line.BaudRate = 115200;
        line.Flags = DCB_fBinary;
        ASSERT_TRUE(ports_.setCommState(h_, line));
    }
    std::string lastErrorText() const { return ports_.errorText(ports_.lastError()); }
    std::vector<DWORD> purges() const {
        std::vector<DWORD> out;
        for (const auto& c : comm_.calls())
            if (c.name == "PurgeComm")
                out.push_back(c.a);
        return out;
    }

    testing::RecordingComm comm_;
    Win32SerialPlatform ports_{comm_};
    Handle h_ = kInvalidHandle;
};

// A failed call on an open port, and what it makes of the port: removal errors hang it up and
// name the vanished device, whatever call met them; others leave it open.
TEST(Win32DriverErrors, RemovalErrorsHangUpThePort) {
    const struct {
        DWORD code;
        bool gone;
        const char* text;
    } cases[] = {
        {ERROR_BAD_COMMAND, true, "Ein-/Ausgabefehler (Gerät getrennt?)"},
        {ERROR_GEN_FAILURE, true, "Ein-/Ausgabefehler (Gerät getrennt?)"},
        {ERROR_IO_DEVICE, true, "Ein-/Ausgabefehler (Gerät getrennt?)"},
        // What Wine answers once the line's device end is gone.
        {ERROR_NOT_READY, true, "Gerät nicht vorhanden (Gerät getrennt?)"},
        {ERROR_DEV_NOT_EXIST, true, "Gerät nicht vorhanden (Gerät getrennt?)"},
        {433 /* ERROR_NO_SUCH_DEVICE */, true, "Gerät nicht vorhanden (Gerät getrennt?)"},
        {ERROR_DEVICE_NOT_CONNECTED, true, "Gerät nicht vorhanden (Gerät getrennt?)"},
        {ERROR_DEVICE_REMOVED, true, "Gerät nicht vorhanden (Gerät getrennt?)"},
        // Not another program: the handle is ours, its device went.
        {ERROR_ACCESS_DENIED, true, "Zugriff verweigert (Gerät getrennt?)"},
        // The driver cancelled what it had: we did not.
        {ERROR_OPERATION_ABORTED, true, "Vorgang unterbrochen (Gerät getrennt?)"},
        {ERROR_INVALID_PARAMETER, false, "Einstellung wird nicht unterstützt"},
        {ERROR_SEM_TIMEOUT, false, "Zeitüberschreitung"},
    };
    for (const auto& c : cases) {
        for (const char* call : {"ClearCommError", "WriteFile", "WaitCommEvent"}) {
            testing::RecordingComm comm;
            Win32SerialPlatform ports(comm);
            const Handle h = ports.open("COM202");
            ASSERT_NE(h, kInvalidHandle);
            comm.fail(call, c.code, -1);
            const std::string what = std::string(call) + " " + std::to_string(c.code);
            uint32_t in = 0, out = 0, events = 0;
            if (std::string(call) == "ClearCommError") {
                EXPECT_FALSE(ports.clearCommError(h, in, out)) << what;
            } else if (std::string(call) == "WriteFile") {
                EXPECT_EQ(ports.write(h, "x", 1, true), 0u) << what;
            } else {
                // A wait the driver aborts is tried again (a line error is cleared first) a
                // few times before the device counts as gone.
                ASSERT_TRUE(ports.setCommMask(h, EV_RXCHAR));
                for (int i = 0; i <= Win32SerialPlatform::kDriverAbortRetries; ++i) {
                    EXPECT_FALSE(ports.waitCommEvent(h, events)) << what;
                    if (ports.hungUp(h))
                        break;
                }
            }
            EXPECT_EQ(ports.errorText(ports.lastError()), c.text) << what;
            EXPECT_EQ(ports.hungUp(h), c.gone) << what;
            EXPECT_TRUE(ports.close(h)) << what;
        }
    }
}

// The open leaves the line alone, and the first line record sets everything at once: DTR and
// RTS are never raised on the way (a pulse resets boards wired for auto-reset). A driver that
// refuses the time-outs still gives a port.
TEST(Win32DriverOpen, SetsTheLinesOnceAndSurvivesRefusedTimeouts) {
    testing::RecordingComm comm;
    comm.fail("SetCommTimeouts", ERROR_INVALID_PARAMETER, -1);
    Win32SerialPlatform ports(comm);
    const Handle h = ports.open("COM203");
    ASSERT_NE(h, kInvalidHandle) << ports.errorText(ports.lastError());
    Dcb line;
    line.BaudRate = 708923;
    line.StopBits = kTwoStopBits;
    line.Flags = DCB_fBinary | kDtrControlDisable | kRtsControlDisable;
    ASSERT_TRUE(ports.setCommState(h, line));
    std::vector<DCB> states;
    for (const auto& c : comm.calls())
        if (c.name == "SetCommState")
            states.push_back(c.dcb);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].BaudRate, 708923u);
    EXPECT_EQ(states[0].fDtrControl, static_cast<DWORD>(DTR_CONTROL_DISABLE));
    EXPECT_EQ(states[0].fRtsControl, static_cast<DWORD>(RTS_CONTROL_DISABLE));
    ports.close(h);
}

// Close after a finished write: nothing is purged (a purge may clear the adapter's FIFO with
// the tail of a reset command in it), and the close waits one character time per byte of the
// last write plus 2 ms. Close with writes it gives up on: those are purged, with no wait.
TEST_F(Win32Driver, CloseLetsTheAdapterFinishAndPurgesOnlyWhatItAbandoned) {
    comm_.setClock(1000);
    ASSERT_EQ(ports_.write(h_, "reset!!!", 8, true), 8u);
    ASSERT_TRUE(ports_.close(h_));
    h_ = kInvalidHandle;
    for (DWORD flags : purges()) EXPECT_EQ(flags & (PURGE_TXCLEAR | PURGE_TXABORT), 0u) << flags;
    std::vector<std::string> tail;
    std::vector<DWORD> sleeps;
    for (const auto& c : comm_.calls()) {
        if (c.name == "Sleep")
            sleeps.push_back(c.a);
        if (c.name == "Sleep" || c.name == "CloseHandle")
            tail.push_back(c.name);
    }
    // 8 characters of 10 bits at 115200 bit/s: 0.69 ms, a whole one, and 2 ms.
    EXPECT_EQ(sleeps, std::vector<DWORD>{3});
    EXPECT_EQ(tail, (std::vector<std::string>{"Sleep", "CloseHandle"}));

    open();
    comm_.holdWrites(true);
    ASSERT_EQ(ports_.write(h_, "never sent", 10, false), 10u);
    const size_t before = comm_.calls().size();
    ASSERT_TRUE(ports_.close(h_));
    h_ = kInvalidHandle;
    bool purged = false, slept = false;
    const auto calls = comm_.calls();
    for (size_t i = before; i < calls.size(); ++i) {
        purged = purged ||
                 (calls[i].name == "PurgeComm" && calls[i].a == (PURGE_TXABORT | PURGE_TXCLEAR));
        slept = slept || calls[i].name == "Sleep";
    }
    EXPECT_TRUE(purged);
    EXPECT_FALSE(slept);
}

// Abort-on-error: after a framing or overrun error the driver fails every transfer with
// "operation aborted" until ClearCommError. The write goes on after the error is cleared; one
// that the driver keeps aborting fails in the end, as a vanished device's does.
TEST_F(Win32Driver, DriverAbortsAreClearedAndTheRestSent) {
    comm_.fail("WriteFile", ERROR_OPERATION_ABORTED, 2);
    const int clears = comm_.count("ClearCommError");
    EXPECT_EQ(ports_.write(h_, "block", 5, true), 5u) << lastErrorText();
    EXPECT_EQ(comm_.written(), (std::vector<uint8_t>{'b', 'l', 'o', 'c', 'k'}));
    EXPECT_EQ(comm_.count("ClearCommError") - clears, 2);
    EXPECT_FALSE(ports_.hungUp(h_));

    comm_.fail("WriteFile", ERROR_OPERATION_ABORTED, -1);
    EXPECT_EQ(ports_.write(h_, "block", 5, true), 0u);
    EXPECT_EQ(lastErrorText(), "Vorgang unterbrochen (Gerät getrennt?)");
    EXPECT_TRUE(ports_.hungUp(h_));
}

// A waiting write whose time runs out just after the writer marked it issued and before the
// driver call started: the first cancel finds nothing, and a write that flow control holds
// (CTS low) would then never end. The cancel is repeated until the driver call has ended.
TEST_F(Win32Driver, AWriteOutOfTimeEndsThoughItsCancelCameFirst) {
    CommTimeouts t;
    t.WriteTotalTimeoutConstant = 20;
    ASSERT_TRUE(ports_.setCommTimeouts(h_, t));
    comm_.holdWrites(true);
    const int cancels = comm_.count("CancelIoEx");
    // Between the two steps: the driver call waits until the write's own cancel has gone by.
    comm_.before("WriteFile", [&] { comm_.waitForCalls("CancelIoEx", cancels + 1, 10000); });
    auto write = std::async(std::launch::async, [&] {
        const uint32_t n = ports_.write(h_, "frame", 5, true);
        return std::make_pair(n, ports_.lastError());
    });
    const bool ended = write.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ended)
        comm_.cancelIoEx(nullptr, nullptr);  // lets the stuck write go, so the test can end
    ASSERT_TRUE(ended) << "the write did not end after its time-out";
    const auto [sent, error] = write.get();
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(error, static_cast<int>(ERROR_TIMEOUT));
    EXPECT_FALSE(ports_.hungUp(h_)) << "our own cancel is no hang-up";
}

}  // namespace
}  // namespace kestrova::serial
