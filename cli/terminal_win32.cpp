#include "cli/terminal.h"

#include <windows.h>

#include <QTimer>

#include "cli/report.h"

namespace kestrova::flash {

namespace {

HANDLE outputHandle() {
    return GetStdHandle(STD_OUTPUT_HANDLE);
}

// The console sends no signal when its window changes size: its visible window is looked at
// a few times a second, and a new size goes to the reporter.
class ConsoleSize : public QObject {
  public:
    explicit ConsoleSize(Reporter& reporter) : reporter_(reporter) {
        report();
        auto* timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this] { report(); });
        timer->start(kPollMs);
    }

  private:
    static constexpr int kPollMs = 250;
    void report() {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (!GetConsoleScreenBufferInfo(outputHandle(), &info))
            return;
        const int columns = info.srWindow.Right - info.srWindow.Left + 1;
        const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
        if (columns == columns_ && rows == rows_)
            return;
        columns_ = columns;
        rows_ = rows;
        reporter_.setTerminalSize(columns, rows);
    }
    Reporter& reporter_;
    int columns_ = -1;
    int rows_ = -1;
};

}  // namespace

bool prepareOutput() {
    // A write to a pipe whose reader is gone fails (no signal on Windows); the console shows
    // the messages' umlauts only when it is told they are UTF-8.
    SetConsoleOutputCP(CP_UTF8);
    return true;
}

bool outputIsTerminal() {
    // A console answers its mode; a file, a pipe or the NUL device does not.
    DWORD mode = 0;
    return GetConsoleMode(outputHandle(), &mode) != 0;
}

bool terminalCanDrawView() {
    // The view's escape sequences need the console's terminal mode (Windows 10 and later);
    // an older console gets plain lines.
    DWORD mode = 0;
    const HANDLE out = outputHandle();
    if (!GetConsoleMode(out, &mode))
        return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

std::unique_ptr<QObject> followTerminalSize(Reporter& reporter) {
    return std::make_unique<ConsoleSize>(reporter);
}

}  // namespace kestrova::flash
