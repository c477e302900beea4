/* Makes the slaves of pseudo-terminals answer like a UART, for programs run under Wine in the
 * tests (loaded with LD_PRELOAD). A pseudo-terminal has no modem lines and no serial record:
 * Wine's serial layer then ends every event wait at once and refuses the modem calls. Here,
 * for pseudo-terminal slaves only:
 *   - TIOCMGET answers the lines a device at the other end would show (CTS, DSR and carrier
 *     up) with the DTR and RTS the program set through TIOCMSET, TIOCMBIS and TIOCMBIC;
 *   - TIOCGSERIAL and TIOCSSERIAL keep a serial record, and a custom divisor with B38400
 *     (how Wine sets a rate outside its table) becomes that rate on the pseudo-terminal
 *     through termios2, where the other end can read it; tcgetattr then shows B38400 again,
 *     as on a UART with a custom divisor. The base clock is 708923 x 3029,
 *     the largest multiple of the device's line rate below 2^31, so that rate comes out
 *     exact; other rates come out as near as a divisor allows, as on a real UART.
 * Every other call, and every call on anything but a pseudo-terminal slave, goes through. */

#define _GNU_SOURCE
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <dlfcn.h>
#include <errno.h>
#include <linux/serial.h>
#include <pthread.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

/* <sys/ioctl.h> and <termios.h> would clash with <asm/termbits.h>. */
struct termios;
#define TIOCM_LE 0x001
#define TIOCM_DTR 0x002
#define TIOCM_RTS 0x004
#define TIOCM_CTS 0x020
#define TIOCM_CAR 0x040
#define TIOCM_DSR 0x100

enum { kBaudBase = 708923 * 3029, kMaxTtys = 64 };

struct Tty {
    dev_t dev;
    int lines;         /* DTR and RTS as the program set them */
    int flags;         /* the serial record's flags */
    int customDivisor; /* 0: none */
};

static struct Tty ttys[kMaxTtys];
static int ttyCount;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

typedef int (*IoctlFn)(int, unsigned long, ...);
typedef int (*TcsetattrFn)(int, int, const struct termios*);
typedef int (*TcgetattrFn)(int, struct termios*);

/* The start of the C library's struct termios (x86-64 and the other Linux ABIs). */
struct LibcTermios {
    unsigned iflag, oflag, cflag, lflag;
};

static IoctlFn realIoctl(void) {
    static IoctlFn fn;
    if (!fn)
        fn = (IoctlFn)dlsym(RTLD_NEXT, "ioctl");
    return fn;
}

/* UNIX 98 pseudo-terminal slaves have majors 136..143. */
static int isPtySlave(int fd, dev_t* dev) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return 0;
    if (major(st.st_rdev) < 136 || major(st.st_rdev) > 143)
        return 0;
    *dev = st.st_rdev;
    return 1;
}

/* With lock held. A new terminal starts with DTR and RTS up, as an open raises them. */
static struct Tty* ttyOf(dev_t dev) {
    for (int i = 0; i < ttyCount; ++i)
        if (ttys[i].dev == dev)
            return &ttys[i];
    struct Tty* t = &ttys[ttyCount < kMaxTtys ? ttyCount++ : kMaxTtys - 1];
    memset(t, 0, sizeof *t);
    t->dev = dev;
    t->lines = TIOCM_DTR | TIOCM_RTS;
    return t;
}

/* Puts the custom rate on the terminal when its divisor is in force and B38400 selects it. */
static void applyCustomRate(int fd, const struct Tty* t) {
    struct termios2 tio;
    if (!(t->flags & ASYNC_SPD_CUST) || t->customDivisor <= 0 ||
        realIoctl()(fd, TCGETS2, &tio) != 0 || (tio.c_cflag & CBAUD) != B38400)
        return;
    const unsigned rate = (unsigned)((kBaudBase + t->customDivisor / 2) / t->customDivisor);
    tio.c_cflag = (tio.c_cflag & ~(CBAUD | (CBAUD << IBSHIFT))) | BOTHER;
    tio.c_ispeed = rate;
    tio.c_ospeed = rate;
    realIoctl()(fd, TCSETS2, &tio);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    dev_t dev;
    switch (request) {
        case TIOCMGET:
        case TIOCMSET:
        case TIOCMBIS:
        case TIOCMBIC:
        case TIOCGSERIAL:
        case TIOCSSERIAL:
            if (isPtySlave(fd, &dev))
                break;
            /* fall through */
        default:
            return realIoctl()(fd, request, arg);
    }
    if (!arg) {
        errno = EFAULT;
        return -1;
    }
    pthread_mutex_lock(&lock);
    struct Tty* t = ttyOf(dev);
    const int own = TIOCM_DTR | TIOCM_RTS;
    switch (request) {
        case TIOCMGET:
            *(int*)arg = t->lines | TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;
            break;
        case TIOCMSET:
            t->lines = *(int*)arg & own;
            break;
        case TIOCMBIS:
            t->lines |= *(int*)arg & own;
            break;
        case TIOCMBIC:
            t->lines &= ~(*(int*)arg & own);
            break;
        case TIOCGSERIAL: {
            struct serial_struct* s = arg;
            memset(s, 0, sizeof *s);
            s->type = PORT_16550A;
            s->xmit_fifo_size = 16;
            s->baud_base = kBaudBase;
            s->flags = t->flags;
            s->custom_divisor = t->customDivisor;
            break;
        }
        case TIOCSSERIAL: {
            const struct serial_struct* s = arg;
            t->flags = s->flags;
            t->customDivisor = s->custom_divisor;
            applyCustomRate(fd, t);
            break;
        }
    }
    pthread_mutex_unlock(&lock);
    return 0;
}

int tcsetattr(int fd, int when, const struct termios* tio) {
    static TcsetattrFn real;
    if (!real)
        real = (TcsetattrFn)dlsym(RTLD_NEXT, "tcsetattr");
    const int r = real(fd, when, tio);
    dev_t dev;
    if (r == 0 && isPtySlave(fd, &dev)) {
        pthread_mutex_lock(&lock);
        applyCustomRate(fd, ttyOf(dev));
        pthread_mutex_unlock(&lock);
    }
    return r;
}

int tcgetattr(int fd, struct termios* tio) {
    static TcgetattrFn real;
    if (!real)
        real = (TcgetattrFn)dlsym(RTLD_NEXT, "tcgetattr");
    const int r = real(fd, tio);
    dev_t dev;
    struct termios2 now;
    if (r == 0 && isPtySlave(fd, &dev) && realIoctl()(fd, TCGETS2, &now) == 0 &&
        (now.c_cflag & CBAUD) == BOTHER) {
        struct LibcTermios* t = (struct LibcTermios*)tio;
        t->cflag = (t->cflag & ~(CBAUD | (CBAUD << IBSHIFT))) | B38400;
    }
    return r;
}
