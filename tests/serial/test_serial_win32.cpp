// The serial component on Windows' own port directory (a Wine COM port that SERIALCOMM lists,
// made by wine-com-port.sh) with the port I/O on a recording driver, which answers as a real
// adapter's driver does once the adapter is pulled.

// Before windows.h, whose EV_ macros carry the values of the constants declared there.
#include "serial/platform/win32/win32_platform.h"
#include "tests/serial/serial_test_support.h"
#include "tests/support/recording_comm_win32.h"

#include <windows.h>

#include <cstdlib>

#include "serial/platform/platform_common.h"
#include "serial/platform/win32/win32_directory.h"

namespace kestrova::serial {
namespace {

using testing::pumpUntil;
using testing::Recorder;

// The adapter behind an open port is pulled; its driver keeps the port in SERIALCOMM while the
// handle is open, and Windows sends no broadcast before that. The failed call hangs the port
// up: the registry drops it, the holder counts as closed (OnCOMRemoved) and its handle is
// released, so Windows can take the adapter away and bring it back.
TEST(WinRegistry, DropsAndReleasesAPortWhoseHandleHungUp) {
    const char* com = std::getenv("KESTROVA_TEST_COM");
    ASSERT_NE(com, nullptr) << "run through tests/support/wine-com-port.sh";
    const int number = portNumberFromName(com);
    ::kestrova::testing::RecordingComm comm;
    Win32SerialPlatform ports(comm);
    setPlatform(&ports);
    {
        SerialModule module;
        COMManager->ScanPorts(99);
        ASSERT_TRUE(COMManager->PortExists(number));
        Recorder recorder;
        TSerial ser;
        ser.SetCOMPort(number);
        ser.SetOnRxChar(TNotifyEvent(&recorder, &Recorder::RxChar));
        ser.SetOnCOMRemoved(TNotifyEvent(&recorder, &Recorder::Removed));
        ASSERT_TRUE(ser.Open());
        const int closes = comm.count("CloseHandle");

        comm.fail("ClearCommError", ERROR_GEN_FAILURE, -1);
        EXPECT_EQ(ser.RxWaiting(), 0u);
        EXPECT_TRUE(pumpUntil([&] { return !ser.Active(); }, 10000));
        EXPECT_FALSE(COMManager->PortExists(number));
        EXPECT_EQ(serialCommPorts().count(number), 1u) << "SERIALCOMM still lists it";
        EXPECT_EQ(recorder.log(), std::vector<std::string>{"Removed"});
        EXPECT_EQ(comm.count("CloseHandle"), closes + 1) << "the handle is released";
    }
    setPlatform(nullptr);
}

}  // namespace
}  // namespace kestrova::serial
