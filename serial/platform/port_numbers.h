#pragma once

// Port numbers kept across runs: which device had which number. The port namespace decides
// the numbers; a store only keeps them (the serial component's store writes the user's
// configuration). Nothing here uses Qt.

#include <string>
#include <vector>

namespace kestrova::serial {

// One numbered device. identity says which device it is, whatever name the kernel gives it:
//   usb:<vendor>:<product>:<serial number>:<interface>   a USB adapter with a serial number
//   path:<name under /dev/serial/by-path>                 one without, by the socket it is in
//   usb-port:<USB interface in sysfs>                      the same where udev made no by-path
//   tty:<kernel name>                                      built-in UARTs and everything else
struct NumberedDevice {
    std::string identity;
    int number = 0;

    bool operator==(const NumberedDevice& o) const {
        return identity == o.identity && number == o.number;
    }
};

class PortNumberStore {
  public:
    virtual ~PortNumberStore() = default;

    // The stored entries, the device seen longest ago first. False when the store cannot be read or
    // does not hold entries as save() writes them; problem then says why, in German, for the log.
    virtual bool load(std::vector<NumberedDevice>& entries, std::string& problem) = 0;
    // Replaces the stored entries, so that a reader sees either the old or the new ones.
    virtual bool save(const std::vector<NumberedDevice>& entries, std::string& problem) = 0;
    // Where the entries are kept, as the log names it (a file path).
    virtual std::string location() const = 0;
};

// Empty when entries can serve as the numbering: every identity given and unique, every number
// within 1..99 and unique. Otherwise the first fault, in German.
std::string numberedDevicesFault(const std::vector<NumberedDevice>& entries);

}  // namespace kestrova::serial
