// The window on a pseudo-terminal that KESTROVA_PORT_DIR names COM1: the chosen port opens at
// 708923 baud 8N2, the device's bytes are answered, and "reload" puts the reset command on the
// line and leaves the port open at the protocol's rate again.

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "serial/SerDlgs.h"
#include "serial/Serial.h"
#include "tests/support/pty.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/ui_test_support.h"
#include "ui/Unit1.h"
#include "ui/application.h"

using namespace kestrova;
using namespace kestrova::test;
using kestrova::testing::PortDir;
using kestrova::testing::Pty;

namespace {

// Collects everything the tool writes, across the closes and reopens of the slave side.
class MasterReader {
  public:
    explicit MasterReader(int fd) : fd_(fd) {
        // Non-blocking: the slave may be reopened between poll and read, and a blocking read
        // would then wait for bytes that never come.
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        thread_ = std::thread([this] { run(); });
    }
    ~MasterReader() {
        stop_ = true;
        thread_.join();
    }
    std::vector<uint8_t> bytes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }

  private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0)
                continue;
            uint8_t buffer[256];
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                bytes_.insert(bytes_.end(), buffer, buffer + n);
            } else {
                usleep(2000);  // no slave open at the moment (EIO), or nothing after all
            }
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<uint8_t> bytes_;
    std::thread thread_;
};

}  // namespace

class TestWindowPty : public QObject {
    Q_OBJECT
  public:
    explicit TestWindowPty(Pty& pty) : pty_(pty) {}

  private slots:
    void chooseGreetAndReload() {
        RecordingSleeper sleeper;
        TForm1 form(nullptr, &sleeper);
        MasterReader reader(pty_.master());
        QEvent activation(QEvent::WindowActivate);
        QApplication::sendEvent(&form, &activation);
        auto* box = child<serial::TSerPortComboBox>(form, "SerPortComboBox1");
        QCOMPARE(box->count(), 1);
        QCOMPARE(box->itemText(0), QString("COM1"));
        QVERIFY(!form.ser()->Active());

        box->setCurrentIndex(0);
        emit box->activated(0);
        QVERIFY(form.ser()->Active());
        sim::LineSettings line = pty_.line();
        QCOMPARE(line.baud, 708923u);
        QCOMPARE(line.dataBits, 8);
        QCOMPARE(line.stopBits, 2);
        QCOMPARE(line.parity, 'N');

        const uint8_t greeting = 255;
        QVERIFY(pty_.write({greeting}));
        QTRY_VERIFY(logLines(form).contains("Bootloader Starten?"));
        QTRY_COMPARE(reader.bytes(), std::vector<uint8_t>{0x55});

        const QString hex = QString::fromStdString(files_.file("one.hex"));
        writeFile(hex, kOneWordHex);
        form.od()->SetFileName(hex.toStdString());
        QVERIFY(child<QCheckBox>(form, "reloadreset")->isChecked());
        child<QPushButton>(form, "Button11")->click();
        QCOMPARE(form.windowTitle(), QString("Letzte Adresse: $000001"));
        QTRY_COMPARE(reader.bytes(),
                     (std::vector<uint8_t>{0x55, 0xFE, 0x0D, 0x52, 0x45, 0x53, 0x45, 0x54, 0x0D}));
        QVERIFY(form.ser()->Active());
        line = pty_.line();
        QCOMPARE(line.baud, 708923u);
        QCOMPARE(line.stopBits, 2);
    }

  private:
    Pty& pty_;
    kestrova::testing::TempDir files_;
};

int main(int argc, char** argv) {
    // The port folder is read when the registry starts; the tool is the slave's only user.
    PortDir ports;
    Pty pty;
    if (!pty.ok() || !ports.link(1, pty))
        return 1;

    TApplication app(argc, argv);
    int result = 0;
    {
        serial::SerialModule module;
        TestWindowPty test(pty);
        result = QTest::qExec(&test, argc, argv);
    }
    return result;
}

#include "test_window_pty.moc"
