// What only Windows has: the directory from SERIALCOMM and the device-change window.

// Before windows.h, whose EV_ macros carry the values of the constants declared there.
#include "serial/platform/platform_common.h"
#include "serial/platform/win32_directory.h"

#include <windows.h>
// After windows.h.
#include <dbt.h>
#include <gtest/gtest.h>

#include <cstdlib>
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
// broadcasts one.
void broadcast(WPARAM event, DWORD deviceType) {
    DEV_BROADCAST_PORT_W port{};
    port.dbcp_size = sizeof port;
    port.dbcp_devicetype = deviceType;
    struct Message {
        WPARAM event;
        LPARAM data;
    } message{event, reinterpret_cast<LPARAM>(&port)};
    ::EnumThreadWindows(
        ::GetCurrentThreadId(),
        [](HWND window, LPARAM m) -> BOOL {
            const auto* msg = reinterpret_cast<const Message*>(m);
            ::SendMessageW(window, WM_DEVICECHANGE, msg->event, msg->data);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&message));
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

}  // namespace
}  // namespace kestrova::serial
