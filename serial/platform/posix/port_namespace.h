#pragma once

// Maps the port numbers 1..99 to device nodes. With a port directory (KESTROVA_PORT_DIR),
// port n is the entry COM<n> when it leads to a character device. Otherwise the machine's
// serial ttys from sysfs are numbered: a device keeps the number it had in earlier runs (kept
// in a number store, by the device's identity, not its kernel name), and a new device takes
// the lowest number that no device known to the store or seen in this run has. It serves the
// port directory of the machine.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "serial/platform/port_directory.h"
#include "serial/platform/port_numbers.h"

namespace kestrova::serial {

class PortNamespace : public PortDirectory {
  public:
    struct Options {
        std::string sysRoot = "/sys";
        std::string devRoot = "/dev";
        // The port directory. Unset: KESTROVA_PORT_DIR, read at start() (or at first use
        // when nothing starts the namespace); an empty string selects the sysfs numbering
        // whatever the environment says.
        std::optional<std::string> portDir;
        // udev's run-time folder: while udev runs, a USB adapter without serial number is
        // listed once udev has handled it (its by-path name is its identity).
        std::string udevRoot = "/run/udev";
    };

    explicit PortNamespace(Options options);

    // Reads KESTROVA_PORT_DIR once for the namespace and its monitor, and the numbers kept in
    // start.numbers. Says in start.log when the variable names no readable folder or the
    // numbers cannot be used.
    void start(const DirectoryStart& start) override;
    std::string namedFolderProblem() const override;
    void stop() override;

    // The port directory in use; empty when sysfs numbers the ports.
    std::string portDir();
    std::string devRoot() const { return options_.devRoot; }

    // Device node of port n when it is present now, else empty.
    std::string resolve(int number);
    PortInfo info(int number);

    // The port directory: a COM name is present when its number resolves; the monitor
    // watches the port directory when there is one, else the tty subsystem.
    bool probe(const std::string& name) override;
    PortInfo portInfo(int number) override { return info(number); }
    std::unique_ptr<DeviceMonitor> createDeviceMonitor() override;

    // Sysfs numbering as it stands after a fresh scan: present tty name -> port number.
    std::map<std::string, int> numbering();
    // The identity under which a present tty's number is kept.
    std::string identity(const std::string& ttyName);

  private:
    struct SysfsTty {
        std::string name;        // ttyUSB0
        std::string devicePath;  // <devRoot>/ttyUSB0
        std::string identity;
        int number = 0;  // 0 when all 99 are held by present devices
    };

    // All with mutex_ held.
    const std::string& decidedDir();
    void decide(bool sayWhy);
    std::vector<SysfsTty> scanSysfs();  // numbers new devices and saves them
    bool placeholder(const std::string& ttyName) const;
    bool awaitingUdev(const std::string& ttyName) const;
    std::string usbDevice(const std::string& ttyName, std::string* interfaceDir) const;
    std::string locationIdentity(const std::string& ttyName) const;
    std::string identityOf(const std::string& ttyName) const;
    void takeStoredMeanwhile();
    int numberFor(const std::string& identity, const std::set<std::string>& present, bool& added);
    void describeFromSysfs(const std::string& ttyName, PortInfo& info) const;
    // Says the lines collected meanwhile, outside the lock.
    void sayCollected();

    Options options_;
    std::mutex mutex_;
    bool decided_ = false;
    std::string dir_;
    std::vector<NumberedDevice> numbers_;  // last seen longest ago first
    std::set<std::string> seen_;           // identities seen since start()
    PortNumberStore* store_ = nullptr;
    bool storeUsable_ = false;
    bool saveFailed_ = false;
    std::function<void(const std::string&)> log_;
    std::vector<std::string> unsaid_;
    // What a scan found out about each tty, while that tty (the same sysfs node) stays.
    struct KnownTty {
        unsigned long node = 0;  // inode of its sysfs directory
        bool placeholder = false;
        std::string identity;  // empty until known
    };
    std::map<std::string, KnownTty> known_;
};

}  // namespace kestrova::serial
