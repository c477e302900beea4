#pragma once

// The port directory on Windows. The ports that exist are the ones the serial drivers list
// in HKLM\HARDWARE\DEVICEMAP\SERIALCOMM (read with the registry API; nothing is opened, and
// unlike GetDefaultCommConfig under Wine, it names no port that is not there), up to COM256,
// less those whose device has gone while this process holds them open (win32_port_watch.h).
// Each port's description and USB identity come from SetupAPI where the system keeps them
// (Wine keeps none: the fields stay empty). Hot-plug notices come from a hidden top-level
// window that receives WM_DEVICECHANGE, and from a watch on SERIALCOMM for programs that get no
// device broadcasts (a service, a scheduled task, an SSH session). Windows keeps COM numbers
// with their adapters itself: there is no number store and no port folder here.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "serial/platform/port_directory.h"

namespace kestrova::serial {

class Win32PortDirectory : public PortDirectory {
  public:
    bool probe(const std::string& name) override;
    PortInfo portInfo(int number) override;
    int highestPort() const override { return kHighestWindowsPortNumber; }
    bool serialNumbersFoldCase() const override { return true; }
    // FTDI adapters hold short answers up to their latency timer (16 ms by default), which a
    // program cannot change on Windows: the user is told how, once per adapter and run.
    std::string adapterAdvice(int number) override;
    std::unique_ptr<DeviceMonitor> createDeviceMonitor() override;

  private:
    std::mutex mutex_;
    std::set<std::string> advised_;  // adapters told about, by identity
};

// The ports SERIALCOMM lists now: COM number -> the driver's device name ("\Device\Serial0").
std::map<int, std::string> serialCommPorts();

// What the system keeps about port `number`: the driver's device name, the adapter's product
// (the text the USB device reports, else the port's friendly name), its maker and USB
// identity; latencyMs is an FTDI adapter's latency timer, -1 when unknown.
struct PortDescription {
    PortInfo info;
    int latencyMs = -1;
};
PortDescription describePort(int number);

// A monitor of port arrivals and removals: a hidden top-level window of the calling thread
// (top-level, because message-only windows get no device broadcasts) that turns
// WM_DEVICECHANGE with DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE for DBT_DEVTYP_PORT into
// notices and calls its owner back. It also watches SERIALCOMM (a change there is a notice,
// also when no broadcast comes), takes the system's notices about open port handles, and
// turns a port gone under an open handle into a removal notice (win32_port_watch.h). Its
// messages arrive through the thread's event loop.
std::unique_ptr<DeviceMonitor> makeWindowMonitor();

}  // namespace kestrova::serial
