// termios2 clashes with <termios.h>: kept in this file alone.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "slave_line.h"

namespace kestrova::testing {

// termios2 with BOTHER lets c_ispeed and c_ospeed hold any integer rate, such as 708923.
bool setRawLine(int fd, uint32_t baud, int stopBits) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return false;
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // CBAUD is cleared before BOTHER is set, so no earlier standard rate bits remain.
    t.c_cflag &= ~(CSIZE | PARENB | CBAUD | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD | BOTHER;
    if (stopBits == 2)
        t.c_cflag |= CSTOPB;
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    // VMIN 1 with VTIME 0: a blocking read returns once at least one byte is there.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return ioctl(fd, TCSETS2, &t) == 0;
}

}  // namespace kestrova::testing
