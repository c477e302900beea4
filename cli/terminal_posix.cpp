#include "cli/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <cerrno>

#include "cli/report.h"

namespace kestrova::flash {

namespace {

// SIGWINCH as a call on the main thread: the handler writes a byte to a pipe the event loop
// watches, and the terminal's new size goes to the reporter.
class TerminalSize : public QObject {
  public:
    TerminalSize(int fd, Reporter& reporter) : fd_(fd), reporter_(reporter) {
        report();
        if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        struct sigaction action {};
        action.sa_handler = [](int) {
            const char byte = 1;
            [[maybe_unused]] ssize_t n = ::write(pipe_[1], &byte, 1);
        };
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGWINCH, &action, nullptr);
        auto* notifier = new QSocketNotifier(pipe_[0], QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this] {
            char buffer[16];
            while (::read(pipe_[0], buffer, sizeof buffer) > 0) {
            }
            report();
        });
    }

  private:
    void report() {
        winsize size{};
        if (::ioctl(fd_, TIOCGWINSZ, &size) == 0)
            reporter_.setTerminalSize(size.ws_col, size.ws_row);
    }
    static inline int pipe_[2] = {-1, -1};
    int fd_;
    Reporter& reporter_;
};

}  // namespace

bool prepareOutput() {
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
    // A descriptor 0, 1 or 2 left closed would be the number of the next file opened (a port,
    // an event descriptor), and what is meant for standard output would go there.
    bool outputOpen = true;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        outputOpen = outputOpen && fd != STDOUT_FILENO;
        const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
    return outputOpen;
}

bool outputIsTerminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

bool terminalCanDrawView() {
    // A terminal that cannot move its cursor gets plain lines, and so does one whose kind is
    // not known (TERM unset or empty, as under a service manager or a bare `script`).
    const QString term = qEnvironmentVariable("TERM");
    return !term.isEmpty() && term != QLatin1String("dumb");
}

std::unique_ptr<QObject> followTerminalSize(Reporter& reporter) {
    return std::make_unique<TerminalSize>(STDOUT_FILENO, reporter);
}

}  // namespace kestrova::flash
