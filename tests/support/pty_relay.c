/* The device end of a pseudo-terminal for tests that run under Wine, where a Windows program
 * cannot reach the master of a Linux pseudo-terminal. Makes one pseudo-terminal, prints
 * "<slave path> <tcp port>" on a line, and serves 127.0.0.1:<tcp port>. A connection's first
 * line says what it wants:
 *   "data"  the connection is the device end: bytes from it go to the master, bytes from the
 *           master go to it. Only one at a time; while none is connected, what the program
 *           writes is thrown away, so a test starts on an empty line.
 *   "line"  answers the line settings the program set, as "708923 8N2", and closes.
 *   "hangup" the device end goes away as an adapter pulled from its socket: the pseudo-terminal
 *           is closed, and the program's open slave hangs up. Nothing is served after that.
 * The slave is held open here as well, so the line does not hang up between the program's
 * opens. Runs until SIGTERM or SIGINT. */

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* <sys/ioctl.h> and <termios.h> would clash with <asm/termbits.h>. */
extern int ioctl(int fd, unsigned long request, ...);
extern int grantpt(int fd);
extern int unlockpt(int fd);
extern char* ptsname(int fd);

static volatile sig_atomic_t stopping;
static void onSignal(int sig) {
    (void)sig;
    stopping = 1;
}

static void describeLine(int master, char* out, size_t size) {
    struct termios2 t;
    if (ioctl(master, TCGETS2, &t) != 0) {
        snprintf(out, size, "?\n");
        return;
    }
    const int bits[] = {5, 6, 7, 8};
    const int data = bits[(t.c_cflag & CSIZE) >> 4];
    char parity = 'N';
    if (t.c_cflag & PARENB)
        parity = (t.c_cflag & CMSPAR) ? ((t.c_cflag & PARODD) ? 'M' : 'S')
                                      : ((t.c_cflag & PARODD) ? 'O' : 'E');
    snprintf(out, size, "%u %d%c%d\n", t.c_ospeed, data, parity, (t.c_cflag & CSTOPB) ? 2 : 1);
}

/* Reads the connection's first line; empty when it says nothing within a second. */
static void firstLine(int fd, char* line, size_t size) {
    size_t n = 0;
    while (n + 1 < size) {
        struct pollfd p = {fd, POLLIN, 0};
        char c;
        if (poll(&p, 1, 1000) <= 0 || read(fd, &c, 1) != 1 || c == '\n')
            break;
        line[n++] = c;
    }
    line[n] = '\0';
}

static void raw(int fd) {
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0)
        return;
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag |= CREAD | CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ioctl(fd, TCSETS2, &t);
}

int main(void) {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return perror("pseudo-terminal"), 1;
    const char* slavePath = ptsname(master);
    const int slave = open(slavePath, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0)
        return perror(slavePath), 1;
    raw(slave);

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 ||
        listen(listener, 4) != 0 || getsockname(listener, (struct sockaddr*)&addr, &len) != 0)
        return perror("socket"), 1;
    printf("%s %u\n", slavePath, ntohs(addr.sin_port));
    fflush(stdout);

    int client = -1;
    char buffer[4096];
    while (!stopping) {
        struct pollfd fds[3] = {{listener, POLLIN, 0}, {master, POLLIN, 0}, {client, POLLIN, 0}};
        if (poll(fds, client >= 0 ? 3 : 2, 200) < 0)
            continue;
        if (fds[0].revents & POLLIN) {
            const int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
            char what[32];
            if (fd >= 0)
                firstLine(fd, what, sizeof what);
            if (fd >= 0 && strcmp(what, "line") == 0) {
                char text[64];
                describeLine(master, text, sizeof text);
                (void)!write(fd, text, strlen(text));
                close(fd);
            } else if (fd >= 0 && strcmp(what, "hangup") == 0) {
                close(fd);
                if (client >= 0)
                    close(client);
                close(slave);
                close(master);
                /* Only the listener is left, for the program's end. */
                while (!stopping) pause();
                return 0;
            } else if (fd >= 0 && strcmp(what, "data") == 0) {
                if (client >= 0)
                    close(client);
                client = fd;
                continue;
            } else if (fd >= 0) {
                close(fd);
            }
        }
        if (fds[1].revents & POLLIN) {
            const ssize_t n = read(master, buffer, sizeof buffer);
            for (ssize_t done = 0; client >= 0 && n > 0 && done < n;) {
                const ssize_t w = write(client, buffer + done, (size_t)(n - done));
                if (w <= 0) {
                    close(client);
                    client = -1;
                }
                done += w > 0 ? w : 0;
            }
        }
        if (client >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = read(client, buffer, sizeof buffer);
            if (n <= 0) {
                close(client);
                client = -1;
                continue;
            }
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = write(master, buffer + done, (size_t)(n - done));
                if (w > 0) {
                    done += w;
                } else if (errno == EAGAIN) {
                    struct pollfd p = {master, POLLOUT, 0};
                    poll(&p, 1, 100);
                } else {
                    break;
                }
            }
        }
    }
    /* The caller closes the master only after Wine let go of the slave: wineserver takes the
     * terminal as its controlling one and would see the hang-up. */
    close(slave);
    close(master);
    return 0;
}
