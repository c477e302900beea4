#include <cstdio>
#include <cstring>

#include "program_info.h"
#include "protocol/link/stop_signals.h"
#include "serial/Serial.h"
#include "ui/Unit1.h"
#include "ui/application.h"
#include "ui/starting_terminal.h"

namespace {

const char kUsage[] =
    "usage: kestrova [Qt options]\n"
    "\n"
    "Opens the window of the Kestrova bootloader tool. KESTROVA_PORT_DIR names a folder of\n"
    "COM<n> links to use as the port list. See kestrova(1).\n"
    "\n"
    "  --version  print the version and exit\n"
    "  --help     this text\n";

}  // namespace

int main(int argc, char** argv) {
    // Answered before the application object exists, so they work without a display; on the
    // terminal that started the program, which a window program on Windows has to join.
    for (int i = 1; i < argc; ++i) {
        const bool asks = std::strcmp(argv[i], "--version") == 0 ||
                          std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0;
        if (asks)
            kestrova::useStartingTerminal();
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("kestrova %s\n", KESTROVA_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    // Names the user's settings file and ties the window to its desktop entry and icon.
    QCoreApplication::setOrganizationName(KESTROVA_SETTINGS_ORGANIZATION);
    QCoreApplication::setApplicationName(KESTROVA_SETTINGS_APPLICATION);
    QCoreApplication::setApplicationVersion(KESTROVA_VERSION);
    QGuiApplication::setDesktopFileName(KESTROVA_APP_ID);
    kestrova::TApplication app(argc, argv);
    // The port registry exists before the window's port object and selector, and outlives them.
    kestrova::serial::SerialModule serialModule;
    // Ctrl-C in the terminal, SIGTERM (a session ending) or SIGHUP (its terminal closed), and on
    // Windows the session's end (logoff, shutdown), close the window as its close box does: the
    // port is closed and its adapter left as it was found. Made before the window, so that the
    // end of a Windows session waits until the window and its port are gone.
    kestrova::StopSignals stopSignals;
    kestrova::TForm1 Form1;
    QObject::connect(&stopSignals, &kestrova::StopSignals::stopRequested, &Form1, &QWidget::close);
    QObject::connect(&stopSignals, &kestrova::StopSignals::endNow, &Form1, &QWidget::close);
    Form1.show();
    // Ask for activation too: the first activation lists the ports and uncovers the selector,
    // and a desktop without a window manager would never activate the window by itself.
    Form1.activateWindow();
    return app.exec();
}
