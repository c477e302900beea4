// "reload" and its reset of the device on a real pseudo-terminal: which loads may be followed by
// the reset, what the log says when a reopen of the reset fails, and that neither a reload nor
// an unplugged port waits out the pause after "FERTIG!".

#include <QElapsedTimer>

#include <functional>

#include "tests/e2e/e2e_support.h"

using namespace kestrova;
using namespace kestrova::e2e;

namespace {

const Bytes kReset = {0xFE, 0x0D, 0x52, 0x45, 0x53, 0x45, 0x54, 0x0D};

// The watched platform with one hook: afterReset runs once the reset command has been handed
// to the port, between the reset's two opens.
class ResetHookPlatform : public TapPlatform {
  public:
    using TapPlatform::TapPlatform;
    uint32_t write(serial::Handle h, const void* data, uint32_t count, bool wait) override {
        const uint32_t sent = TapPlatform::write(h, data, count, wait);
        const auto* p = static_cast<const uint8_t*>(data);
        if (afterReset && Bytes(p, p + count) == kReset)
            std::exchange(afterReset, nullptr)();
        return sent;
    }
    std::function<void()> afterReset;  // GUI thread only: the reset is sent from there
};

int resetsWritten(const TapPlatform& tap) {
    int n = 0;
    for (const auto& w : tap.writes()) n += w.bytes == kReset;
    return n;
}

QStringList refusals(Tool& tool) {
    return tool.log().filter(QString::fromUtf8("Gerät nicht zurückgesetzt"));
}

}  // namespace

class TestE2eReload : public QObject {
    Q_OBJECT
  public:
    TestE2eReload(ResetHookPlatform& tap, PtyLink& port, const QString& dir)
        : tap_(tap), port_(port), dir_(dir) {}

  private slots:
    void init() {
        port_.restoreLink();
        QTRY_VERIFY(serial::COMManager->PortExists(1));
        port_.drain();
        tap_.clear();
    }

    // A load that stopped at a failing line, or a file the compiler is still writing (no end
    // record yet), leaves no whole firmware: the device is not reset, so it does not greet and
    // get written with that image. One log line says why.
    void noResetAfterAnIncompleteLoad_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("why");
        const std::string whole = hexFile(sampleImage(7));
        const std::string firstLines = whole.substr(0, whole.find('\n', 4000) + 1);
        QTest::newRow("failing line")
            << QByteArray::fromStdString(firstLines + ":0000\n" + whole.substr(firstLines.size()))
            << QString::fromUtf8("fehlerhafte Zeile");
        QTest::newRow("no end record")
            << QByteArray::fromStdString(firstLines) << QString::fromUtf8("keine Ende-Markierung");
    }
    void noResetAfterAnIncompleteLoad() {
        QFETCH(QByteArray, content);
        QFETCH(QString, why);
        Tool tool(&sleeper_);
        QVERIFY(tool.pick("COM1"));
        const QString path = QDir(dir_).filePath("part.hex");
        writeFile(path, content.toStdString());
        tool.form().od()->SetFileName(QFile::encodeName(path).toStdString());
        tap_.clear();

        tool.click("Button11");

        QCOMPARE(resetsWritten(tap_), 0);
        QCOMPARE(port_.read(1, 200), Bytes{});
        const QStringList lines = refusals(tool);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].contains(why), qPrintable(lines[0]));
        QVERIFY(tool.ser().Active());

        // The whole file: the reset goes out, and the load's fresh log has no refusal.
        writeFile(path, hexFile(sampleImage(7)));
        tool.click("Button11");
        QCOMPARE(port_.read(kReset.size()), kReset);
        QCOMPARE(refusals(tool), QStringList());
    }

    // The port's link vanishes after the reset command went out at 115200 baud: the reopen at
    // 708923 baud fails, and the log names the port, its device and the reason.
    void failedReopenIsReported() {
        Tool tool(&sleeper_);
        QVERIFY(tool.pick("COM1"));
        const QString path = QDir(dir_).filePath("whole.hex");
        writeFile(path, hexFile(sampleImage(3)));
        tool.form().od()->SetFileName(QFile::encodeName(path).toStdString());
        tap_.afterReset = [this] { port_.removeLink(); };

        tool.click("Button11");

        QCOMPARE(resetsWritten(tap_), 1);
        QVERIFY(!tool.ser().Active());
        const QStringList lines = tool.log().filter(QString::fromUtf8("lässt sich nicht öffnen"));
        QCOMPARE(lines.size(), 1);
        const QString expected = QString::fromStdString("Port COM1 (" + port_.slavePath() + ")");
        QVERIFY2(lines[0].startsWith(expected), qPrintable(lines[0]));
        QVERIFY2(lines[0].contains(QString::fromStdString(
                     serial::platform().errorText(tool.ser().LastOpenError()))),
                 qPrintable(lines[0]));
        QVERIFY(tool.ser().LastOpenError() != 0);
    }

    // The pause after "FERTIG!" holds the event thread for 3000 ms. Unplugging the port, or a
    // reload that closes it for the reset, stops that thread and waits for it: the pause ends
    // at once and the window answers well before the pause would be over.
    void pauseEndsWhenThePortGoes_data() {
        QTest::addColumn<bool>("unplug");
        QTest::newRow("unplugged") << true;
        QTest::newRow("reload") << false;
    }
    void pauseEndsWhenThePortGoes() {
        QFETCH(bool, unplug);
        Tool tool;  // the real pause
        QVERIFY(child<QCheckBox>(tool.form(), "release")->isChecked());
        QVERIFY(tool.pick("COM1"));
        const QString path = QDir(dir_).filePath("whole.hex");
        writeFile(path, hexFile(sampleImage(5)));
        tool.form().od()->SetFileName(QFile::encodeName(path).toStdString());
        tool.form().Button2Click();
        QCOMPARE(port_.read(1), Bytes{0xA1});
        port_.write({2});
        QTRY_COMPARE(tool.status(), QString("FERTIG!"));

        QElapsedTimer gone;
        gone.start();
        qint64 limitMs = 1000;  // 200 ms are expected; the margin is for a loaded machine
        if (unplug) {
            port_.removeLink();
            QTRY_VERIFY_WITH_TIMEOUT(!tool.ser().Active(), 5000);
        } else {
            tool.click("Button11");  // sleeps 500 ms by itself before it closes the port
            limitMs += 500;
            QCOMPARE(port_.read(kReset.size()), kReset);
        }
        QVERIFY2(gone.elapsed() < limitMs,
                 qPrintable(QString("the GUI thread was held %1 ms").arg(gone.elapsed())));
        QVERIFY(tool.responsive(200));
        QTRY_VERIFY(tool.log().contains("FERTIG!"));
    }

  private:
    ResetHookPlatform& tap_;
    PtyLink& port_;
    QString dir_;
    RecordingSleeper sleeper_;
};

// As the other e2e programs, with the hooked platform in place of the plain watched one.
int main(int argc, char** argv) {
    QTemporaryDir portDir;
    QTemporaryDir fileDir;
    if (!portDir.isValid() || !fileDir.isValid())
        return 1;
    qputenv("KESTROVA_PORT_DIR", QFile::encodeName(portDir.path()));
    ResetHookPlatform tap(serial::platform());
    serial::setPlatform(&tap);
    int result = 0;
    {
        PtyLink port(portDir.path().toStdString(), 1);
        TApplication app(argc, argv);
        serial::SerialModule module;
        TestE2eReload test(tap, port, fileDir.path());
        result = QTest::qExec(&test, argc, argv);
    }
    serial::setPlatform(nullptr);
    return result;
}

#include "test_e2e_reload.moc"
