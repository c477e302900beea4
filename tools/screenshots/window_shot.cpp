// The window in the middle of a write, for the documentation: the window on the platform Qt is
// given (offscreen in tools/screenshots.sh), with the port folder KESTROVA_PORT_DIR names. It
// loads the firmware as "ROM laden" does, chooses the port as the selector does, and once the
// device has asked for half of its blocks, grabs the window to a PNG. Exit 1 when the write does
// not get there within a minute.
//
//   window-shot FIRMWARE.rom COMn OUT.png

#include <QFontDatabase>
#include <QImage>
#include <QPainter>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <optional>

#include "serial/SerDlgs.h"
#include "serial/Serial.h"
#include "ui/Unit1.h"
#include "ui/application.h"

namespace {

constexpr int kHalfWay = 245 / 2;  // the block request that counts as the middle of the write
constexpr int kGiveUpMs = 60000;
constexpr QSize kWindow(720, 420);  // the picture's size, caption bar included
constexpr int kCaption = 26;

// The window as the desktop shows it: its caption (the status line) in a bar above the grabbed
// client area, in few colours, so the PNG stays small.
QImage picture(QWidget& form) {
    const QImage client = form.grab().toImage();
    QImage image(client.width(), client.height() + kCaption, QImage::Format_RGB32);
    image.fill(QColor(0xDE, 0xDE, 0xDE));
    QPainter painter(&image);
    painter.fillRect(0, 0, image.width(), kCaption, QColor(0x3C, 0x4A, 0x5E));
    painter.setPen(Qt::white);
    QFont font = QFontDatabase::systemFont(QFontDatabase::TitleFont);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(QRect(10, 0, image.width() - 20, kCaption), Qt::AlignVCenter,
                     form.windowTitle());
    painter.drawImage(0, kCaption, client);
    painter.end();
    return image.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither);
}

// The block a status line of a block request names ("131 Anfrage Block: $3C000 -> ..."), or -1.
int requestedBlock(const QString& title) {
    const int at = title.indexOf(QStringLiteral(" Anfrage Block"));
    if (at <= 0)
        return -1;
    bool ok = false;
    const int byte = title.left(at).toInt(&ok);
    return ok ? 255 - byte : -1;
}

}  // namespace

int main(int argc, char** argv) {
    kestrova::TApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: window-shot FIRMWARE.rom COMn OUT.png\n");
        return 2;
    }
    const QString firmware = QString::fromLocal8Bit(argv[1]);
    const QString port = QString::fromLocal8Bit(argv[2]);
    const QString out = QString::fromLocal8Bit(argv[3]);

    kestrova::serial::SerialModule serialModule;
    kestrova::TForm1 form;
    form.resize(kWindow.width(), kWindow.height() - kCaption);
    form.show();
    QEvent activation(QEvent::WindowActivate);
    QApplication::sendEvent(&form, &activation);

    form.od()->SetScript(
        [&](const kestrova::TOpenDialog&) -> std::optional<QString> { return firmware; });
    form.findChild<QPushButton*>(QStringLiteral("Button1"))->click();
    auto* selector =
        form.findChild<kestrova::serial::TSerPortComboBox*>(QStringLiteral("SerPortComboBox1"));
    const int index = selector->findText(port);
    if (index < 0) {
        std::fprintf(stderr, "window-shot: %s is not in the port list\n", argv[2]);
        return 1;
    }
    selector->setCurrentIndex(index);
    emit selector->activated(index);

    int result = 1;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (requestedBlock(form.windowTitle()) < kHalfWay)
            return;
        if (picture(form).save(out))
            result = 0;
        else
            std::fprintf(stderr, "window-shot: cannot write %s\n", argv[3]);
        app.quit();
    });
    poll.start(20);
    QTimer::singleShot(kGiveUpMs, &app, [&] {
        std::fprintf(stderr, "window-shot: the write did not reach its middle (status line: %s)\n",
                     qPrintable(form.windowTitle()));
        app.quit();
    });
    app.exec();
    return result;
}
