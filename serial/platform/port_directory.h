#pragma once

// The port directory: which port numbers exist, what device and USB identity each has, and
// the source of device-change notices. The port namespace serves it on Linux, the Windows
// directory (win32_directory.cpp) on Windows; the recording fake serves it in tests. Opening and
// using a port is the port I/O layer's (serial_platform.h). Nothing here uses Qt.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "serial/platform/port_numbers.h"

namespace kestrova::serial {

// The port numbers the registry and the window know: COM1..COM99. Windows gives new adapters
// numbers up to kHighestWindowsPortNumber; the flasher takes every number its directory gives.
constexpr int kHighestPortNumber = 99;
constexpr int kHighestWindowsPortNumber = 256;

// What the selector shows beside a port's short name.
struct PortInfo {
    std::string devicePath;  // e.g. /dev/ttyUSB0, or the COM<n> entry's target
    std::string product;
    std::string manufacturer;
    std::string serialNumber;
    std::string vendorId;   // USB vendor id, 4 hex digits, empty when unknown
    std::string productId;  // USB product id
    // The symbolic links that lead from the port's entry to its device (a port folder's COM<n>
    // link, a /dev/serial/by-id name, ...), each by file identity and change time: a link made
    // or turned anew changes it. Empty when no link leads there (the machine's own numbering,
    // Windows). linkChangedNs: the newest change time among them.
    std::string linkChain;
    int64_t linkChangedNs = 0;
};

// A device-change notice, as the registry expects it.
struct DeviceNotice {
    uint16_t message = 0x0219;  // WM_DEVICECHANGE
    uint16_t event = 0;         // 0x8000 arrival, 0x8004 removal complete
    uint32_t deviceType = 3;    // DBT_DEVTYP_PORT
};

// Source of device-change notices, each platform's own: a descriptor on Linux, a window's
// messages on Windows. The owner first offers a callback (callsBack); a monitor that takes it
// calls it on the owner's (main) thread whenever notices wait. Otherwise the owner watches
// fd() for readability on its own event loop. Either way it then calls readNotices(). A
// monitor that could not be started refuses the callback and answers fd() -1; it never
// reports anything.
class DeviceMonitor {
  public:
    virtual ~DeviceMonitor() = default;
    virtual int fd() const = 0;
    virtual bool callsBack(std::function<void()> ready) {
        (void)ready;
        return false;
    }
    virtual std::vector<DeviceNotice> readNotices() = 0;
    // Milliseconds after which the owner should call readNotices() again although fd() was
    // not readable (a device node that is announced before it exists); -1 for no retry.
    virtual int retryAfterMs() const { return -1; }
};

// What the registry gives its directory when it starts.
struct DirectoryStart {
    // Where port numbers are kept across runs; null keeps them for this run only.
    PortNumberStore* numbers = nullptr;
    // Says one German line in the program's log; may be called from any thread.
    std::function<void(const std::string&)> log;
};

class PortDirectory {
  public:
    virtual ~PortDirectory() = default;

    // The registry's start, before its first probe and before it asks for a monitor: the
    // directory decides here, once, where its ports come from, and loads the numbers kept.
    virtual void start(const DirectoryStart&) {}
    // When the user named a port folder (KESTROVA_PORT_DIR) that cannot be used, what and why
    // ("<folder>: <reason>"); empty when none is named or it can be used. start() falls back to
    // the machine's own numbering then; a program that must not fall back asks first.
    virtual std::string namedFolderProblem() const { return {}; }
    // The registry's end: what start() was given is no longer valid.
    virtual void stop() {}

    // Whether a port device of that name ("COM3", "COM12" or "\\.\COM12") is present,
    // without opening it.
    virtual bool probe(const std::string& name) = 0;
    // Device path and description of port number n (1..highestPort()); empty fields when
    // unknown.
    virtual PortInfo portInfo(int number) = 0;
    // The highest port number this directory can give.
    virtual int highestPort() const { return kHighestPortNumber; }
    // Whether serial numbers are to be compared without case: Windows reports them in upper
    // case.
    virtual bool serialNumbersFoldCase() const { return false; }
    // A German line of advice for the user about the adapter behind port n (how to make it
    // faster), the first time it is asked for that adapter in this run; empty otherwise.
    virtual std::string adapterAdvice(int number) {
        (void)number;
        return {};
    }
    // A source of device-change notices; never null (may be a monitor that cannot start).
    virtual std::unique_ptr<DeviceMonitor> createDeviceMonitor() = 0;
};

// The directory the serial component uses. By default the machine's own (machine.h): on Linux
// the port namespace the POSIX port I/O opens its ports through; tests may install another
// for a scope.
PortDirectory& portDirectory();
void setPortDirectory(PortDirectory* d);  // nullptr restores the machine's

}  // namespace kestrova::serial
