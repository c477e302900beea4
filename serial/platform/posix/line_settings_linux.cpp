/*
 * Reads and writes a tty's line settings with the TCGETS2 and TCSETS2 ioctls on termios2. Its
 * BOTHER flag lets c_ispeed and c_ospeed carry any baud rate instead of a fixed B-code. Each
 * setter first reads the current record, changes only the fields it owns and writes the whole
 * record back, so flags outside its masks survive. readLineSettings maps the flags back onto
 * LineSettings, and driverKeepsFraming tries a framing change and then restores the saved record.
 */
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <cerrno>

#include "serial/platform/posix/line_settings.h"

// <sys/ioctl.h> would pull in the libc termios definitions.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace kestrova::serial {
namespace {

// errno is taken right after the ioctl, before any other call can overwrite it.
int get(int fd, termios2& t) {
    return ioctl(fd, TCGETS2, &t) == 0 ? 0 : errno;
}
int set(int fd, const termios2& t) {
    return ioctl(fd, TCSETS2, &t) == 0 ? 0 : errno;
}

// Maps a fixed speed code to its rate, for drivers that leave c_ospeed at 0; any code missing from
// the table, BOTHER included, gives 0.
uint32_t legacySpeed(tcflag_t code) {
    struct Entry {
        tcflag_t code;
        uint32_t baud;
    };
    static const Entry table[] = {
        {B50, 50},       {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
        {B200, 200},     {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
        {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
        {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600},
    };
    for (const Entry& e : table)
        if (e.code == code)
            return e.baud;
    return 0;
}

}  // namespace

// Only input translation, output processing, echo, canonical input and signals are cleared; speed,
// size and parity stay as they were. VMIN 1 with VTIME 0 lets a read return once one byte is
// there, with no inter-byte timer.
int makeRaw(int fd) {
    termios2 t{};
    if (int e = get(fd, t))
        return e;
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                   IXANY | IUCLC | IMAXBEL);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    // CLOCAL makes the tty ignore modem control lines, so reading does not wait for carrier
    // detect; CREAD turns the receiver on.
    t.c_cflag |= CREAD | CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return set(fd, t);
}

int applyLineSettings(int fd, const LineSettings& s) {
    termios2 t{};
    if (int e = get(fd, t))
        return e;
    // INPCK and IGNPAR are cleared here as well, so a parity check is on only when parityCheck
    // asks for it below.
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                   IXANY | IUCLC | IMAXBEL | INPCK | IGNPAR);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    // Both speed fields (output in CBAUD, input shifted by IBSHIFT) are cleared before BOTHER is
    // set, so the rate comes only from c_ispeed and c_ospeed: 250000, which has no B-code, goes
    // through unchanged.
    t.c_cflag &=
        ~(CBAUD | (CBAUD << IBSHIFT) | CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
    t.c_cflag |= CREAD | CLOCAL | BOTHER;
    t.c_ispeed = s.baud;
    t.c_ospeed = s.baud;
    // Any dataBits value outside 5..7, 0 and 9 included, becomes CS8.
    switch (s.dataBits) {
        case 5:
            t.c_cflag |= CS5;
            break;
        case 6:
            t.c_cflag |= CS6;
            break;
        case 7:
            t.c_cflag |= CS7;
            break;
        default:
            t.c_cflag |= CS8;
            break;
    }
    if (s.twoStopBits)
        t.c_cflag |= CSTOPB;
    // With CMSPAR the parity bit is fixed: PARODD then sends mark (1), and without PARODD it sends
    // space (0).
    switch (s.parity) {
        case kParityOdd:
            t.c_cflag |= PARENB | PARODD;
            break;
        case kParityEven:
            t.c_cflag |= PARENB;
            break;
        case kParityMark:
            t.c_cflag |= PARENB | PARODD | CMSPAR;
            break;
        case kParitySpace:
            t.c_cflag |= PARENB | CMSPAR;
            break;
        default:
            break;
    }
    // With no parity there is nothing to check, so INPCK stays off even when parityCheck is set.
    if (s.parityCheck && s.parity != kParityNone)
        t.c_iflag |= INPCK;
    if (s.rtsCts)
        t.c_cflag |= CRTSCTS;
    if (s.xonXoffOut)
        t.c_iflag |= IXON;
    if (s.xonXoffIn)
        t.c_iflag |= IXOFF;
    t.c_cc[VSTART] = static_cast<cc_t>(s.xonChar);
    t.c_cc[VSTOP] = static_cast<cc_t>(s.xoffChar);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return set(fd, t);
}

int readLineSettings(int fd, LineSettings& s) {
    termios2 t{};
    if (int e = get(fd, t))
        return e;
    // When c_ospeed is 0 the rate comes from the legacy code in CBAUD; an unknown code leaves baud
    // at 0.
    s.baud = t.c_ospeed != 0 ? t.c_ospeed : legacySpeed(t.c_cflag & CBAUD);
    switch (t.c_cflag & CSIZE) {
        case CS5:
            s.dataBits = 5;
            break;
        case CS6:
            s.dataBits = 6;
            break;
        case CS7:
            s.dataBits = 7;
            break;
        default:
            s.dataBits = 8;
            break;
    }
    s.twoStopBits = (t.c_cflag & CSTOPB) != 0;
    if (!(t.c_cflag & PARENB))
        s.parity = kParityNone;
    else if (t.c_cflag & CMSPAR)
        s.parity = (t.c_cflag & PARODD) ? kParityMark : kParitySpace;
    else
        s.parity = (t.c_cflag & PARODD) ? kParityOdd : kParityEven;
    s.parityCheck = (t.c_iflag & INPCK) != 0;
    s.rtsCts = (t.c_cflag & CRTSCTS) != 0;
    s.xonXoffOut = (t.c_iflag & IXON) != 0;
    s.xonXoffIn = (t.c_iflag & IXOFF) != 0;
    s.xonChar = static_cast<char>(t.c_cc[VSTART]);
    s.xoffChar = static_cast<char>(t.c_cc[VSTOP]);
    return 0;
}

// Asks for 7 data bits with mark parity, reads the record back and compares the framing bits. The
// saved record is written back whatever the outcome, and a failing first read counts as not
// keeping.
bool driverKeepsFraming(int fd) {
    termios2 saved{};
    if (get(fd, saved))
        return false;
    termios2 t = saved;
    // All four framing bits are asked for at once, so a driver that drops any one of them fails
    // the comparison.
    const tcflag_t framing = CS7 | PARENB | PARODD | CMSPAR;
    t.c_cflag = (t.c_cflag & ~CSIZE) | framing;
    termios2 back{};
    const bool ok = set(fd, t) == 0 && get(fd, back) == 0 &&
                    (back.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR)) == framing;
    set(fd, saved);
    return ok;
}

}  // namespace kestrova::serial
