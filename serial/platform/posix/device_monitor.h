#pragma once

// Sources of device-change notices for the port namespace.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "serial/platform/port_directory.h"

namespace kestrova::serial {

// Watches a port directory and the folders behind its COM<n> links: when ports come (an entry
// created, or the device behind a link appearing) an arrival notice (0x8000), when ports go (an
// entry deleted, or the device behind a link vanishing: an adapter unplugged, a pseudo-
// terminal's other end closed) a removal notice (0x8004). A port counts as present when its
// entry leads to a character device. A device removed and made again between two reads is not
// seen as a change.
std::unique_ptr<DeviceMonitor> makeDirectoryMonitor(const std::string& dir);

// Watches the tty subsystem through libudev: the "udev" group when a udev daemon runs (its
// events come after the node exists), else the kernel's own events, after which the monitor
// asks to be read again until the node under devRoot exists.
std::unique_ptr<DeviceMonitor> makeUdevMonitor(const std::string& devRoot);

// Arrivals that the kernel announced before udev made their device node: each is held until
// its node exists, or for giveUp at most.
class PendingArrivals {
  public:
    explicit PendingArrivals(std::chrono::milliseconds giveUp = std::chrono::seconds(5))
        : giveUp_(giveUp) {}
    void add(const std::string& node);
    // Removes and counts the arrivals whose node exists now or that waited too long.
    int takeDue();
    bool empty() const { return waiting_.empty(); }

  private:
    using Clock = std::chrono::steady_clock;
    struct Waiting {
        std::string node;
        Clock::time_point since;
    };
    std::chrono::milliseconds giveUp_;
    std::vector<Waiting> waiting_;
};

}  // namespace kestrova::serial
