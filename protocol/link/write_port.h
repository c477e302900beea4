#pragma once

#include <cstdint>
#include <string>

#include "protocol/bootloader_io.h"
#include "serial/Serial.h"

namespace kestrova {

constexpr int32_t kProtocolBaudrate = 708923;  // 9216000 div 13
constexpr int32_t kResetBaudrate = 115200;
// 0xFE, CR, "RESET", CR: makes a running device restart into its bootloader.
extern const uint8_t kResetCommand[8];

// The settings of a port that runs the write: 708923 baud 8N2, no flow control, 16 KiB queues,
// the receive handler on the event thread. Assigned in the window's stored order; the port
// number and the handlers are left to the caller.
void applyWriteSettings(serial::TSerial& ser);

// Closes the port, sends the reset command at 115200 baud, waits until it has left the port
// (Close would drop it) and closes again at the write's rate. The port is left closed. False
// when the port could not be opened at 115200 baud: nothing was sent then. The exception of an
// event thread that cannot be started leaves it as it leaves Open, with the write's rate set.
bool sendResetCommand(serial::TSerial& ser);

// The dialogue's port: the three transfers of a port object.
class SerialBootloaderPort : public BootloaderPort {
  public:
    explicit SerialBootloaderPort(serial::TSerial& ser) : ser_(ser) {}
    uint32_t RxWaiting() override { return ser_.RxWaiting(); }
    uint32_t ReceiveData(void* buffer, uint32_t count) override {
        return ser_.ReceiveData(buffer, count);
    }
    uint32_t SendData(const void* buffer, uint32_t count) override {
        return ser_.SendData(buffer, count);
    }

  private:
    serial::TSerial& ser_;
};

// "Port COM3 (/dev/ttyUSB0) lässt sich nicht öffnen: <reason>", from the port's last failed
// Open; the reason for "permission denied" names the dialout group. knownDevice stands in for
// the device when the port no longer leads to one (its link went away meanwhile).
std::string openFailureText(const serial::TSerial& ser, const std::string& knownDevice = {});

}  // namespace kestrova
