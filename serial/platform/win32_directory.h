#pragma once

// The port directory on Windows. The ports that exist are the ones the serial drivers list
// in HKLM\HARDWARE\DEVICEMAP\SERIALCOMM (read with the registry API; nothing is opened, and
// unlike GetDefaultCommConfig under Wine, it names no port that is not there). Each port's
// description and USB identity come from SetupAPI where the system keeps them (Wine keeps
// none: the fields stay empty). Hot-plug notices come from a hidden top-level window that
// receives WM_DEVICECHANGE. Windows keeps COM numbers with their adapters itself: there is no
// number store and no port folder here.

#include <map>
#include <memory>
#include <string>

#include "serial/platform/port_directory.h"

namespace kestrova::serial {

class Win32PortDirectory : public PortDirectory {
  public:
    bool probe(const std::string& name) override;
    PortInfo portInfo(int number) override;
    std::unique_ptr<DeviceMonitor> createDeviceMonitor() override;
};

// The ports SERIALCOMM lists now: COM number -> the driver's device name ("\Device\Serial0").
std::map<int, std::string> serialCommPorts();

// A monitor of port arrivals and removals: a hidden top-level window of the calling thread
// (top-level, because message-only windows get no device broadcasts) that turns
// WM_DEVICECHANGE with DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE for DBT_DEVTYP_PORT into
// notices and calls its owner back. Its messages arrive through the thread's event loop.
std::unique_ptr<DeviceMonitor> makeWindowMonitor();

}  // namespace kestrova::serial
