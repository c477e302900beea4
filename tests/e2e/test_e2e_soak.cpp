// One hundred whole writes in a row through one window and one open port, each to a device that
// is switched on anew: every write is complete, and no descriptor or thread is left over.

#include "tests/e2e/e2e_support.h"

using namespace kestrova;
using namespace kestrova::e2e;

class TestE2eSoak : public QObject {
    Q_OBJECT
  public:
    explicit TestE2eSoak(PtyLink& port) : port_(port) {}

  private slots:
    void hundredWrites() {
        QTemporaryDir files;
        QVERIFY(files.isValid());
        const Bytes firmware = sampleImage(31);
        const QString path = files.filePath("firmware.rom");
        writeFile(path, romContainer(firmware));
        const Bytes expected = deviceImage(firmware);

        RecordingSleeper sleeper;
        Tool tool(&sleeper);
        tool.loadRom(path);
        QVERIFY(tool.pick("COM1"));
        const auto flash = [&](int round) {
            sim::SimDevice device(simOptions(sim::StartMode::Now));
            device.start(port_.master());
            if (!waitDone(device))
                return false;
            if (!QTest::qWaitFor([&] {
                    // The log is cleared after every tenth write.
                    return tool.logCount("Bootloader Beendet!") == (round - 1) % 10 + 1;
                }))
                return false;
            device.stop();
            return device.blocksReceived() == kBlocks && device.badFrames() == 0 &&
                   device.receivedImage() == expected;
        };

        // The first write brings up whatever the toolkit and the port start lazily.
        QVERIFY(flash(1));
        const int threads = threadCount();
        const int fds = fdCount();
        for (int round = 2; round <= 100; ++round) {
            QVERIFY2(flash(round), qPrintable(QStringLiteral("write %1").arg(round)));
            if (round % 10 == 0)
                tool.click("Button8");  // "Memo löschen": keeps the log small
        }
        QVERIFY(tool.responsive());
        QCOMPARE(threadCount(), threads);
        QCOMPARE(fdCount(), fds);
        QCOMPARE(int(sleeper.pauses().size()), 100);
        QVERIFY(tool.ser().Active());
    }

  private:
    PtyLink& port_;
};

int main(int argc, char** argv) {
    return runE2e(argc, argv, [](Environment&, PtyLink& port) { return TestE2eSoak(port); });
}

#include "test_e2e_soak.moc"
