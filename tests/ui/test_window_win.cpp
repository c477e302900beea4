// The window as a Windows program on a Wine COM port (under wine-com-port.sh, which names the
// port in KESTROVA_TEST_COM): it comes up on the windows platform, its first activation lists
// the port in the selector, and closing it, as its close box does, ends the program.

#include <QApplication>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include "serial/SerDlgs.h"
#include "serial/Serial.h"
#include "tests/support/widgets.h"
#include "ui/Unit1.h"
#include "ui/application.h"

using namespace kestrova;

int main(int argc, char** argv) {
    const char* com = std::getenv("KESTROVA_TEST_COM");
    if (!com) {
        std::fputs("KESTROVA_TEST_COM is not set: run this under wine-com-port.sh\n", stderr);
        return 2;
    }
    TApplication app(argc, argv);
    serial::SerialModule serialModule;
    TForm1 form;
    form.show();
    form.activateWindow();

    auto* box = testing::child<serial::TSerPortComboBox>(form, "SerPortComboBox1");
    if (!QTest::qWaitFor([&] { return box->findText(com) >= 0; }, 20000)) {
        QStringList listed;
        for (int i = 0; i < box->count(); ++i) listed << box->itemText(i);
        std::fprintf(stderr, "the selector does not list %s (it lists: %s)\n", com,
                     qPrintable(listed.join(", ")));
        return 1;
    }
    std::printf("the selector lists %s\n", com);

    // The last window closed ends the event loop with 0; a window that stays is an error.
    QTimer::singleShot(0, &form, &QWidget::close);
    QTimer::singleShot(15000, &app, [] {
        std::fputs("the program did not end when its window closed\n", stderr);
        QCoreApplication::exit(3);
    });
    const int rc = app.exec();
    if (rc == 0)
        std::puts("closing the window ended the program");
    return rc;
}
