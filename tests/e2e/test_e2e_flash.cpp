// A whole firmware write through the window, a pseudo-terminal and the simulated device, and
// "reload" with the device reset and the automatic reload.

#include <sys/stat.h>

#include "tests/e2e/e2e_support.h"

using namespace kestrova;
using namespace kestrova::e2e;

class TestE2eFlash : public QObject {
    Q_OBJECT
  public:
    TestE2eFlash(Environment& env, PtyLink& port) : env_(env), port_(port) {}

  private slots:
    void init() {
        QVERIFY(files_.emplace().isValid());
        env_.tap->clear();
    }

    void wholeWrite_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("autoWrite");
        QTest::newRow("ROM container") << "firmware.rom" << true;
        QTest::newRow("HEX file") << "firmware.hex" << true;
        QTest::newRow("ROM, Write all by hand") << "firmware.rom" << false;
    }
    void wholeWrite() {
        QFETCH(QString, file);
        QFETCH(bool, autoWrite);
        const Bytes firmware = sampleImage(7);
        const QString path = files_->filePath(file);
        if (file.endsWith(".rom"))
            writeFile(path, romContainer(firmware));
        else
            writeFile(path, hexFile(firmware));

        RecordingSleeper sleeper;
        Tool tool(&sleeper);
        tool.tick("autowr", autoWrite);
        // Right after start the selector shows the port, but the port stays closed.
        QCOMPARE(tool.entries(), QStringList{"COM1"});
        QVERIFY(!tool.ser().Active());

        sim::SimDevice device(simOptions(sim::StartMode::OnDemand));
        device.start(port_.master());
        QVERIFY(tool.pick("COM1"));
        QVERIFY(tool.ser().Active());
        if (file.endsWith(".rom"))
            tool.loadRom(path);
        else
            tool.loadHex(path);
        QCOMPARE(tool.image(), firmware);

        device.powerOn();
        if (!autoWrite) {
            QTRY_VERIFY(tool.log().contains("Menü:"));
            QTest::qWait(400);  // several Timer2 intervals: nothing starts by itself
            QVERIFY(device.commandsSeen().empty());
            QVERIFY(!tool.form().Timer2()->isActive());
            QTRY_VERIFY(child<QPushButton>(tool.form(), "Button2")->isEnabled());
            tool.click("Button2");
        }
        QVERIFY(waitDone(device));
        QTRY_COMPARE(tool.status(), QString("Bootloader Beendet!"));
        QTRY_COMPARE(tailFrom(tool.log(), "Bootloader Starten?"), flashLog());

        QCOMPARE(device.blocksReceived(), kBlocks);
        QCOMPARE(device.badFrames(), 0);
        QCOMPARE(device.shortFrames(), 0);
        QVERIFY(device.receivedImage() == deviceImage(firmware));
        QVERIFY(device.greetingAnswered());
        QCOMPARE(device.commandsSeen(), Bytes{0xA1});
        QVERIFY(device.bytesOutsideProtocol().empty());
        QVERIFY(!device.lineSettingsSeen().empty());
        QCOMPARE(QString::fromStdString(device.lineSettingsSeen().back().text()),
                 QString("708923 8N2"));
        // The pause after "FERTIG!" with "release after write" ticked.
        QCOMPARE(sleeper.pauses(), std::vector<int>{3000});
        device.stop();
    }

    // "reload" loads the file again and restarts the device with the reset command at
    // 115200 baud; the port is then back at 708923 and the device's new greeting is served.
    void reloadWithReset() {
        const Bytes first = sampleImage(1), second = sampleImage(2);
        const QString path = files_->filePath("firmware.hex");
        writeFile(path, hexFile(first));

        RecordingSleeper sleeper;
        Tool tool(&sleeper);
        tool.tick("release", false);
        sim::SimDevice device(simOptions(sim::StartMode::OnDemand));
        device.start(port_.master());
        QVERIFY(tool.pick("COM1"));
        tool.loadHex(path);
        device.powerOn();
        QVERIFY(waitDone(device));
        QTRY_VERIFY(tool.log().contains("Bootloader Beendet!"));
        QVERIFY(device.receivedImage() == deviceImage(first));

        writeFile(path, hexFile(second));
        env_.tap->clear();
        QVERIFY(child<QCheckBox>(tool.form(), "reloadreset")->isChecked());
        tool.click("Button11");
        QCOMPARE(tool.image(), second);
        QVERIFY(tool.ser().Active());
        QCOMPARE(tool.ser().Baudrate(), 708923);

        const Bytes reset{0xFE, 0x0D, 0x52, 0x45, 0x53, 0x45, 0x54, 0x0D};
        const auto writes = env_.tap->writes();
        QVERIFY(!writes.empty());
        QCOMPARE(writes.front().bytes, reset);
        QCOMPARE(writes.front().baud, 115200u);
        QCOMPARE(sleeper.pauses(), std::vector<int>{500});

        // The device restarts, greets again and takes the reloaded firmware.
        QTRY_COMPARE_WITH_TIMEOUT(device.resets(), 1, 5000);
        Bytes outside;
        for (const auto& b : device.bytesOutsideProtocol()) outside.push_back(b.value);
        QCOMPARE(outside, reset);
        QTRY_COMPARE_WITH_TIMEOUT(device.blocksReceived(), 2 * kBlocks, 30000);
        QVERIFY(device.receivedImage() == deviceImage(second));
        QTRY_COMPARE(tool.logCount("Bootloader Beendet!"), 1);  // the reload cleared the log
        QCOMPARE(QString::fromStdString(device.lineSettingsSeen().back().text()),
                 QString("708923 8N2"));
        for (const auto& w : env_.tap->writes())
            if (w.bytes != reset)
                QCOMPARE(w.baud, 708923u);
        device.stop();
    }

    // With "Auto reload HEX on change" ticked the file is loaded again when its date stamp
    // changes, not while it is missing, and again once it is back.
    void automaticReload() {
        const QString path = files_->filePath("firmware.hex");
        writeFile(path, hexFile(sampleImage(3)));
        RecordingSleeper sleeper;
        Tool tool(&sleeper);
        tool.tick("reloadreset", false);
        tool.loadHex(path);
        QCOMPARE(tool.image(), sampleImage(3));
        tool.tick("autoreload", true);
        QTest::qWait(700);  // a tick with the stamp unchanged loads nothing
        QCOMPARE(tool.logCount(QString("Lade :  ") + path), 1);
        tool.form().store().image()[0] ^= 0xFF;  // marks the image: a reload repairs it

        // Touched: a new date stamp (DOS stamps step in 2 seconds).
        const auto later = [&](int seconds) {
            struct timespec t[2] = {{time(nullptr) + seconds, 0}, {time(nullptr) + seconds, 0}};
            QCOMPARE(utimensat(AT_FDCWD, QFile::encodeName(path).constData(), t, 0), 0);
        };
        later(10);
        QTRY_COMPARE_WITH_TIMEOUT(tool.image(), sampleImage(3), 3000);

        QVERIFY(QFile::remove(path));
        QTest::qWait(1200);  // two ticks: the missing file is noted, nothing is loaded
        QCOMPARE(tool.image(), sampleImage(3));
        QCOMPARE(tool.form().store().hex().fileDateStamp, -1);

        writeFile(path, hexFile(sampleImage(4)));
        later(20);
        QTRY_COMPARE_WITH_TIMEOUT(tool.image(), sampleImage(4), 3000);
        QVERIFY(tool.responsive());
        QVERIFY(sleeper.pauses().empty());  // no reset without "Reset on reload"
        QVERIFY(env_.tap->writes().empty());
    }

  private:
    Environment& env_;
    PtyLink& port_;
    std::optional<QTemporaryDir> files_;
};

int main(int argc, char** argv) {
    return runE2e(argc, argv,
                  [](Environment& env, PtyLink& port) { return TestE2eFlash(env, port); });
}

#include "test_e2e_flash.moc"
