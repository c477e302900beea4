#include "cli/terminal.h"

#include <windows.h>

#include <cstdlib>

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

namespace {

// The console belongs to the cmd.exe or PowerShell that started the program and serves the
// programs after it: its code page and terminal mode go back as they were when this one ends.
UINT gOutputCodePage = 0;  // 0: not changed
DWORD gOutputMode = 0;
bool gModeChanged = false;

void restoreConsole() {
    if (gModeChanged)
        SetConsoleMode(outputHandle(), gOutputMode);
    if (gOutputCodePage != 0)
        SetConsoleOutputCP(gOutputCodePage);
}

}  // namespace

bool prepareOutput() {
    // A write to a pipe whose reader is gone fails (no signal on Windows); the console shows
    // the messages' umlauts only when it is told they are UTF-8.
    gOutputCodePage = GetConsoleOutputCP();
    if (gOutputCodePage != 0 && gOutputCodePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8))
        std::atexit(restoreConsole);
    else
        gOutputCodePage = 0;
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
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING)
        return true;
    if (!SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING))
        return false;
    if (!gModeChanged && gOutputCodePage == 0)
        std::atexit(restoreConsole);
    gOutputMode = mode;
    gModeChanged = true;
    return true;
}

std::unique_ptr<QObject> followTerminalSize(Reporter& reporter) {
    return std::make_unique<ConsoleSize>(reporter);
}

}  // namespace kestrova::flash
