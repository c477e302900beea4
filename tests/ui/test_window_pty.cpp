// The window on a pseudo-terminal that KESTROVA_PORT_DIR names COM1: the chosen port opens at
// 708923 baud 8N2, the device's bytes are answered, and "reload" puts the reset command on the
// line and leaves the port open at the protocol's rate again.

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "serial/SerDlgs.h"
#include "serial/Serial.h"
#include "tests/ui/pty_speed.h"
#include "tests/ui/ui_test_support.h"
#include "ui/Unit1.h"
#include "ui/application.h"

using namespace kestrova;
using namespace kestrova::test;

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
    TestWindowPty(int master, QTemporaryDir& dir) : master_(master), dir_(dir) {}

  private slots:
    void chooseGreetAndReload() {
        RecordingSleeper sleeper;
        TForm1 form(nullptr, &sleeper);
        MasterReader reader(master_);
        QEvent activation(QEvent::WindowActivate);
        QApplication::sendEvent(&form, &activation);
        auto* box = child<serial::TSerPortComboBox>(form, "SerPortComboBox1");
        QCOMPARE(box->count(), 1);
        QCOMPARE(box->itemText(0), QString("COM1"));
        QVERIFY(!form.ser()->Active());

        box->setCurrentIndex(0);
        emit box->activated(0);
        QVERIFY(form.ser()->Active());
        LineSpeed line = lineSettingsOf(master_);
        QCOMPARE(line.baud, 708923);
        QCOMPARE(line.dataBits, 8);
        QVERIFY(line.twoStopBits);
        QVERIFY(!line.parity);

        const uint8_t greeting = 255;
        QCOMPARE(write(master_, &greeting, 1), ssize_t(1));
        QTRY_VERIFY(logLines(form).contains("Bootloader Starten?"));
        QTRY_COMPARE(reader.bytes(), std::vector<uint8_t>{0x55});

        const QString hex = dir_.filePath("one.hex");
        writeFile(hex, kOneWordHex);
        form.od()->SetFileName(hex.toStdString());
        QVERIFY(child<QCheckBox>(form, "reloadreset")->isChecked());
        child<QPushButton>(form, "Button11")->click();
        QCOMPARE(form.windowTitle(), QString("Letzte Adresse: $000001"));
        QTRY_COMPARE(reader.bytes(),
                     (std::vector<uint8_t>{0x55, 0xFE, 0x0D, 0x52, 0x45, 0x53, 0x45, 0x54, 0x0D}));
        QVERIFY(form.ser()->Active());
        line = lineSettingsOf(master_);
        QCOMPARE(line.baud, 708923);
        QVERIFY(line.twoStopBits);
    }

  private:
    int master_;
    QTemporaryDir& dir_;
};

int main(int argc, char** argv) {
    QTemporaryDir dir;
    int master = -1, slave = -1;
    if (!dir.isValid() || openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return 1;
    const QByteArray slavePath = ptsname(master);
    close(slave);  // the tool is the slave's only user
    if (symlink(slavePath.constData(), QFile::encodeName(dir.filePath("COM1")).constData()) != 0)
        return 1;
    // The port namespace is read when the registry starts.
    qputenv("KESTROVA_PORT_DIR", QFile::encodeName(dir.path()));

    TApplication app(argc, argv);
    int result = 0;
    {
        serial::SerialModule module;
        TestWindowPty test(master, dir);
        result = QTest::qExec(&test, argc, argv);
    }
    close(master);
    return result;
}

#include "test_window_pty.moc"
