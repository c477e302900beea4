// termios2 stays in this file: <asm/termbits.h> clashes with <termios.h>.
#include <asm/ioctls.h>
#include <asm/termbits.h>

#include "tests/ui/pty_speed.h"

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace kestrova::test {

LineSpeed lineSettingsOf(int ptyMaster) {
    struct termios2 t {};
    LineSpeed out;
    // On a pseudo-terminal's master these are the settings the slave's opener made.
    if (ioctl(ptyMaster, TCGETS2, &t) != 0)
        return out;
    out.baud = static_cast<int>(t.c_ospeed);
    out.dataBits = (t.c_cflag & CSIZE) == CS8 ? 8 : (t.c_cflag & CSIZE) == CS7 ? 7 : 0;
    out.twoStopBits = (t.c_cflag & CSTOPB) != 0;
    out.parity = (t.c_cflag & PARENB) != 0;
    return out;
}

}  // namespace kestrova::test
