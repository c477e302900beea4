// termios2 lives in <asm/termbits.h>, which clashes with <termios.h>: kept in this file alone.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "tools/sim_transport.h"

namespace kestrova::sim {

// Reads through TCGETS2 rather than tcgetattr, so a rate set with BOTHER comes back as an exact
// number in c_ospeed and c_ispeed instead of as a Bxxx speed code.
bool readLineSettings(int fd, LineSettings& settings) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return false;
    settings.baud = t.c_ospeed;
    // A zero input speed means the input follows the output, so it is reported as the output rate:
    // ospeed 708923 with ispeed 0 gives inputBaud 708923, and text() then prints no " in " part.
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
        // Any size field other than CS5 to CS7 reads as 8 data bits.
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
    // Only ICANON and ECHO are checked, so a line that still has ISIG or OPOST set reads as raw.
    settings.raw = (t.c_lflag & (ICANON | ECHO)) == 0;
    return true;
}

// Starts from the line's current termios, so any flag not named below keeps its value.
bool writeLineSettings(int fd, const LineSettings& settings) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return false;
    if (settings.raw) {
        t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
        t.c_oflag &= ~OPOST;
        t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
    }
    // Comes after the raw block, which cleared IXON and IXOFF, so a raw line can still ask for
    // XON/XOFF.
    if (settings.xonXoff)
        t.c_iflag |= IXON | IXOFF;
    // Every field set below is cleared first, so each call replaces size, parity, speed codes,
    // stop bits and RTS/CTS rather than adding to them.
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CBAUD | CIBAUD | CSTOPB | CRTSCTS);
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    // A dataBits outside 5..8 gives CS8 instead of indexing past the table.
    t.c_cflag |=
        (settings.dataBits >= 5 && settings.dataBits <= 8 ? sizes[settings.dataBits - 5] : CS8);
    switch (settings.parity) {
        case 'O':
            t.c_cflag |= PARENB | PARODD;
            break;
        case 'E':
            t.c_cflag |= PARENB;
            break;
        case 'M':
            t.c_cflag |= PARENB | CMSPAR | PARODD;
            break;
        case 'S':
            t.c_cflag |= PARENB | CMSPAR;
            break;
        // Any other letter, 'N' included, leaves parity off.
        default:
            break;
    }
    if (settings.stopBits == 2)
        t.c_cflag |= CSTOPB;
    if (settings.rtsCts)
        t.c_cflag |= CRTSCTS;
    // BOTHER makes the kernel take c_ospeed as a plain number.
    t.c_cflag |= CLOCAL | CREAD | BOTHER;
    t.c_ospeed = settings.baud;
    t.c_ispeed = settings.baud;
    if (settings.inputBaud != 0 && settings.inputBaud != settings.baud) {
        t.c_cflag |= BOTHER << IBSHIFT;  // a zero input field means "as the output"
        t.c_ispeed = settings.inputBaud;
    }
    return ioctl(fd, TCSETS2, &t) == 0;
}

}  // namespace kestrova::sim
