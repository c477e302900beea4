// The demo's parts together: the kestrova-sim program on a port folder, the sample ROM that the
// build makes, and the window. After the write the program's --out file equals sample.bin.

#include <QProcess>

#include "tests/e2e/e2e_support.h"

using namespace kestrova;
using namespace kestrova::e2e;

// Runs the kestrova-sim program as a child process on a link in the port folder, then drives the
// tool window: it loads the sample ROM, picks COM1 and waits for the end message. After that it
// checks that the program exited with code 0, that its received file holds exactly kFirmwareBytes
// and matches sample.bin, and that the log from "Bootloader Starten?" onward equals flashLog().
// The environment is held by reference, so it must outlive the test object.
class TestE2eDemo : public QObject {
    Q_OBJECT
  public:
    explicit TestE2eDemo(Environment& env) : env_(env) {}

  private slots:
    void sampleThroughTheSimProgram() {
        const QString dir = QString::fromStdString(env_.portDir.path());
        const QString received = dir + "/received.bin";
        QProcess device;
        // Only the child's error output is passed through to the test's own error output.
        device.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        device.start(KESTROVA_SIM_PATH, {"--link", dir + "/COM1", "--once", "--out", received});
        QVERIFY(device.waitForStarted());
        // The tool is built only after the link exists, so the check below sees COM1 in its
        // selector.
        QTRY_VERIFY(QFile::exists(dir + "/COM1"));

        RecordingSleeper sleeper;
        Tool tool(&sleeper);
        QCOMPARE(tool.entries(), QStringList{"COM1"});
        tool.loadRom(KESTROVA_SAMPLE_DIR "/sample.rom");
        QVERIFY(tool.pick("COM1"));
        QTRY_VERIFY_WITH_TIMEOUT(tool.log().contains("Bootloader Beendet!"), 30000);
        // With --once the program ends by itself after the write, so waiting up to 10 s for it to
        // stop is enough.
        QVERIFY(QTest::qWaitFor([&] { return device.state() == QProcess::NotRunning; }, 10000));
        QCOMPARE(device.exitCode(), 0);

        QFile got(received), want(KESTROVA_SAMPLE_DIR "/sample.bin");
        QVERIFY(got.open(QIODevice::ReadOnly) && want.open(QIODevice::ReadOnly));
        // Checking the size first gives a clearer failure than the content comparison below when
        // the file is short.
        QCOMPARE(got.size(), qint64(kFirmwareBytes));
        QVERIFY(got.readAll() == want.readAll());
        QCOMPARE(tailFrom(tool.log(), "Bootloader Starten?"), flashLog());
    }

  private:
    Environment& env_;
};

int main(int argc, char** argv) {
    return runE2e(argc, argv, [](Environment& env) { return TestE2eDemo(env); });
}

#include "test_e2e_demo.moc"
