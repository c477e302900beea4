// Ports that come and go while the tool runs, and shutting the tool down in the middle of a
// write: the registry, the selector and the port object follow, nothing crashes or hangs, and
// no thread is left behind.

#include "tests/e2e/e2e_support.h"

using namespace kestrova;
using namespace kestrova::e2e;

namespace {

// Counts the registry's PortRemoved notices to the port object (its OnCOMRemoved event).
class RemovalCounter : public QObject {
  public:
    void removed(QObject*) { ++count; }
    std::atomic<int> count{0};
};

}  // namespace

class TestE2ePorts : public QObject {
    Q_OBJECT
  public:
    explicit TestE2ePorts(PtyLink& port) : port_(port) {}

  private slots:
    void init() {
        // Every test starts with COM1 present and listed.
        port_.restoreLink();
        QTRY_VERIFY(serial::COMManager->PortExists(1));
        port_.drain();
    }

    void hotPlugWhileOpen() {
        Tool tool;
        RemovalCounter removals;
        tool.ser().SetOnCOMRemoved(serial::TNotifyEvent(&removals, &RemovalCounter::removed));
        QVERIFY(tool.pick("COM1"));
        QVERIFY(tool.ser().Active());

        port_.removeLink();
        QTRY_COMPARE(removals.count.load(), 1);
        QVERIFY(!tool.ser().Active());
        QCOMPARE(tool.entries(), QStringList());
        QCOMPARE(tool.ser().COMPort(), 1);  // the object keeps its number
        QVERIFY(tool.responsive());

        port_.restoreLink();
        QTRY_COMPARE(tool.entries(), QStringList{"COM1"});
        QVERIFY(!tool.ser().Active());  // back, but closed until chosen
        QVERIFY(tool.pick("COM1"));
        QVERIFY(tool.ser().Active());

        // And the port works: the device's greeting is answered.
        port_.write({255});
        QCOMPARE(port_.read(1), Bytes{0x55});
        QTRY_VERIFY(tool.log().contains("Bootloader Starten?"));
        QCOMPARE(removals.count.load(), 1);
    }

    // The port's link vanishes while the device is fetching blocks.
    void linkRemovedMidTransfer() {
        Tool tool;
        tool.loadRom(writeRom());
        sim::SimDevice device(simOptions(sim::StartMode::OnOpen, /*pace=*/true));
        device.start(port_.master());
        QVERIFY(tool.pick("COM1"));
        QVERIFY(waitBlocks(device, 10));

        port_.removeLink();
        QTRY_VERIFY(!tool.ser().Active());
        QTRY_COMPARE(tool.entries(), QStringList());
        QVERIFY(tool.responsive());
        // The log keeps every request served, in order, up to where the line went away.
        const QStringList log = tailFrom(tool.log(), "Bootloader Starten?");
        QVERIFY(log.size() >= 2 + 10);
        QCOMPARE(log.mid(0, log.size()), flashLog().mid(0, log.size()));
        device.stop();

        port_.restoreLink();
        QTRY_COMPARE(tool.entries(), QStringList{"COM1"});
        QVERIFY(tool.pick("COM1"));
        QVERIFY(tool.ser().Active());
    }

    // Closing the window while the device fetches blocks ends everything cleanly.
    void closeWindowMidTransfer_data() {
        QTest::addColumn<int>("blocks");
        QTest::newRow("while the greeting is answered") << 0;
        QTest::newRow("after 20 blocks") << 20;
        QTest::newRow("after 120 blocks") << 120;
    }
    void closeWindowMidTransfer() {
        QFETCH(int, blocks);
        const QString rom = writeRom();
        {
            // Qt starts some threads of its own on first use; let them exist before counting.
            Tool warmUp;
        }
        const int threads = threadCount();
        const int fds = fdCount();
        {
            sim::SimDevice device(simOptions(sim::StartMode::OnOpen, /*pace=*/true));
            device.start(port_.master());
            Tool tool;
            tool.loadRom(rom);
            QVERIFY(tool.pick("COM1"));
            if (blocks == 0)
                QTRY_VERIFY(tool.log().contains("Bootloader Starten?"));
            else
                QVERIFY(waitBlocks(device, blocks));
            QVERIFY(tool.ser().EventThread() != nullptr);
            tool.form().close();
            tool.destroy();
            QVERIFY(device.blocksReceived() < kBlocks);
            device.stop();
        }
        QTest::qWait(50);
        QCOMPARE(threadCount(), threads);
        QCOMPARE(fdCount(), fds);
    }

  private:
    QString writeRom() {
        if (!files_ && !files_.emplace().isValid())
            qFatal("no temporary folder");
        const QString path = files_->filePath("firmware.rom");
        writeFile(path, romContainer(sampleImage(11)));
        return path;
    }

    PtyLink& port_;
    std::optional<QTemporaryDir> files_;
};

int main(int argc, char** argv) {
    return runE2e(argc, argv, [](Environment&, PtyLink& port) { return TestE2ePorts(port); });
}

#include "test_e2e_ports.moc"
