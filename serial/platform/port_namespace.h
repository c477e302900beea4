#pragma once

// Maps the port numbers 1..99 to device nodes. With a port directory (KESTROVA_PORT_DIR),
// port n is the entry COM<n> when it leads to a character device. Otherwise the machine's
// serial ttys from sysfs are numbered in name order at the first scan; later arrivals take
// the lowest number not used before in this run, and a device keeps its number across
// unplug and replug. It serves the port directory of the machine.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "serial/platform/port_directory.h"

namespace kestrova::serial {

class PortNamespace : public PortDirectory {
public:
    struct Options {
        std::string sysRoot = "/sys";
        std::string devRoot = "/dev";
        // Whether a serial8250 node has no UART behind it (left out then). The default opens
        // the node and asks TIOCGSERIAL for PORT_UNKNOWN; a node it cannot open is kept.
        std::function<bool(const std::string& devicePath)> isPlaceholder;
        // The port directory. Unset: KESTROVA_PORT_DIR, read at every use; an empty string
        // selects the sysfs numbering whatever the environment says.
        std::optional<std::string> portDir;
    };

    explicit PortNamespace(Options options);

    // The port directory in use; empty when sysfs numbers the ports.
    std::string portDir() const;
    std::string devRoot() const { return options_.devRoot; }

    // Device node of port n when it is present now, else empty.
    std::string resolve(int number);
    PortInfo info(int number);

    // The port directory: a COM name is present when its number resolves; the monitor
    // watches the port directory when there is one, else the tty subsystem.
    bool probe(const std::string& name) override;
    PortInfo portInfo(int number) override { return info(number); }
    std::unique_ptr<DeviceMonitor> createDeviceMonitor() override;

    // Sysfs numbering as it stands after a fresh scan: tty name -> port number, present or not.
    std::map<std::string, int> numbering();

private:
    struct SysfsTty {
        std::string name;        // ttyUSB0
        std::string devicePath;  // <devRoot>/ttyUSB0
    };
    std::vector<SysfsTty> scanSysfs();  // with mutex_ held; numbers new names
    bool placeholder(const std::string& name, const std::string& devicePath,
                     const std::string& driver);
    void describeFromSysfs(const std::string& ttyName, PortInfo& info) const;

    Options options_;
    std::mutex mutex_;
    std::map<std::string, int> numbers_;
    std::set<int> used_;
    std::map<std::string, bool> placeholderCache_;
};

}  // namespace kestrova::serial
