#pragma once

// Line settings of a tty through termios2. Kept apart because <asm/termbits.h>, which
// termios2 needs, clashes with <termios.h>. Functions answer 0 or an errno value.

#include <cstdint>

#include "serial/platform/serial_platform.h"

namespace kestrova::serial {

struct LineSettings {
    uint32_t baud = 9600;
    uint8_t dataBits = 8;          // 5..8
    uint8_t parity = kParityNone;  // coded as the line record's Parity
    bool twoStopBits = false;      // with 5 data bits the line sends 1.5
    bool parityCheck = false;      // INPCK: a byte with a parity or framing error reads as NUL
    bool rtsCts = false;
    bool xonXoffOut = false;  // obey XON/XOFF received
    bool xonXoffIn = false;   // send XON/XOFF when the receive buffer fills
    char xonChar = 0x11;
    char xoffChar = 0x13;
};

// Raw mode: no echo, no line editing, no character translation, reads return at once.
int makeRaw(int fd);
int applyLineSettings(int fd, const LineSettings& s);
int readLineSettings(int fd, LineSettings& s);
// Whether the driver keeps data bits and parity (mark/space included). Pseudo-terminals
// force 8 data bits without parity.
bool driverKeepsFraming(int fd);

}  // namespace kestrova::serial
