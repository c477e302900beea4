#include "serial/Serial.h"
#include "ui/Unit1.h"
#include "ui/application.h"

int main(int argc, char** argv) {
    kestrova::TApplication app(argc, argv);
    // The port registry exists before the window's port object and selector, and outlives them.
    kestrova::serial::SerialModule serialModule;
    kestrova::TForm1 Form1;
    Form1.show();
    // Ask for activation too: the first activation lists the ports and uncovers the selector,
    // and a desktop without a window manager would never activate the window by itself.
    Form1.activateWindow();
    return app.exec();
}
