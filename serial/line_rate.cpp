// The check of the rate an adapter really runs after an open, shared by the window and the
// command-line flasher: several USB drivers (cp210x, pl2303) set the nearest rate their chip
// can make and report that rate back instead of failing the request.

#include <cstdlib>

#include "base/translate.h"
#include "serial/Serial.h"

namespace kestrova::serial {

std::string LineRateWarning(int port, const std::string& device, uint32_t requested,
                            uint32_t actual) {
    if (requested == 0 || actual == 0)
        return {};  // nothing asked for, or nothing read back
    const int64_t diff = static_cast<int64_t>(actual) - static_cast<int64_t>(requested);
    if (std::llabs(diff) * 100 <= static_cast<int64_t>(requested) * 2)
        return {};
    // The deviation in tenths of a percent, rounded half away from zero.
    const int64_t tenths =
        (diff * 1000 + (diff < 0 ? -1 : 1) * static_cast<int64_t>(requested) / 2) /
        static_cast<int64_t>(requested);
    const int64_t whole = std::llabs(tenths) / 10;
    // Sign, whole percent and tenth: "-2,5 %" in German.
    const std::string percent = fillIn(
        translate("serial", "%1%2,%3 %"),
        {tenths < 0 ? "-" : "+", std::to_string(whole), std::to_string(std::llabs(tenths) % 10)});
    const std::initializer_list<std::string> parts{std::to_string(port), std::to_string(actual),
                                                   std::to_string(requested), percent, device};
    if (device.empty())
        return fillIn(translate("serial",
                                "Port COM%1 läuft mit %2 statt %3 Baud (%4): die "
                                "Übertragung kann mit diesem Adapter fehlschlagen."),
                      parts);
    return fillIn(translate("serial",
                            "Port COM%1 (%5) läuft mit %2 statt %3 Baud (%4): die "
                            "Übertragung kann mit diesem Adapter fehlschlagen."),
                  parts);
}

std::string LineRateWarning(const TSerial& ser) {
    if (!ser.Active())
        return {};
    Dcb dcb;
    if (platform().getCommState(ser.PlatformHandle(), dcb)) {
        const std::string warning =
            LineRateWarning(ser.OpenedPort(), ser.DevicePath(),
                            static_cast<uint32_t>(ser.Baudrate()), dcb.BaudRate);
        if (!warning.empty())
            return warning;
    }
    return portDirectory().adapterAdvice(ser.OpenedPort());
}

}  // namespace kestrova::serial
