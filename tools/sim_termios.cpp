// termios2 lives in <asm/termbits.h>, which clashes with <termios.h>: kept in this file alone.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "tools/sim_device.h"

namespace kestrova::sim {

bool readLineSettings(int fd, LineSettings& settings) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return false;
    settings.baud = t.c_ospeed;
    settings.inputBaud = t.c_ispeed != 0 ? t.c_ispeed : t.c_ospeed;
    switch (t.c_cflag & CSIZE) {
        case CS5:
            settings.dataBits = 5;
            break;
        case CS6:
            settings.dataBits = 6;
            break;
        case CS7:
            settings.dataBits = 7;
            break;
        default:
            settings.dataBits = 8;
            break;
    }
    if (!(t.c_cflag & PARENB)) {
        settings.parity = 'N';
    } else if (t.c_cflag & CMSPAR) {
        settings.parity = (t.c_cflag & PARODD) ? 'M' : 'S';
    } else {
        settings.parity = (t.c_cflag & PARODD) ? 'O' : 'E';
    }
    settings.stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
    settings.rtsCts = (t.c_cflag & CRTSCTS) != 0;
    settings.xonXoff = (t.c_iflag & (IXON | IXOFF)) != 0;
    settings.raw = (t.c_lflag & (ICANON | ECHO)) == 0;
    return true;
}

}  // namespace kestrova::sim
