// What the device or the line can do wrong during a write: fall silent, send bytes without
// meaning in every mode, ask for a block again, ask for the first and last block, hang up. The
// window stays responsive, the log tells what happened and nothing that was served is lost.

#include <QGroupBox>
#include <QRegularExpression>

#include <sys/resource.h>

#include "tests/e2e/e2e_support.h"

using namespace kestrova;
using namespace kestrova::e2e;
using Kind = sim::Fault::Kind;

namespace {

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

QStringList withoutUnknown(const QStringList& log) {
    QStringList out;
    for (const QString& line : log)
        if (!line.startsWith("Unknown Command: "))
            out << line;
    return out;
}

}  // namespace

class TestE2eFaults : public QObject {
    Q_OBJECT
  public:
    TestE2eFaults(Environment& env, PtyLink& port) : env_(env), port_(port) {}

  private slots:
    void init() {
        QVERIFY(files_.emplace().isValid());
        env_.tap->clear();
        port_.drain();
    }

    // The device misbehaves during a write and still ends up with the whole firmware.
    void faultsDuringWrite_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("block");
        QTest::addColumn<int>("value");
        QTest::addColumn<int>("unknownLines");
        QTest::newRow("byte without meaning") << int(Kind::BadByte) << 30 << 5 << 1;
        QTest::newRow("done byte too early") << int(Kind::BadByte) << 40 << 1 << 1;
        QTest::newRow("garbage 3..10") << int(Kind::Garbage) << 50 << 16 << 16;
        QTest::newRow("request repeated") << int(Kind::Repeat) << 7 << 0 << 0;
        QTest::newRow("last block repeated") << int(Kind::Repeat) << 244 << 0 << 0;
    }
    void faultsDuringWrite() {
        QFETCH(int, kind);
        QFETCH(int, block);
        QFETCH(int, value);
        QFETCH(int, unknownLines);
        const Bytes firmware = sampleImage(21);
        RecordingSleeper sleeper;
        Tool tool(&sleeper);
        tool.loadRom(rom(firmware));
        sim::SimOptions options = simOptions(sim::StartMode::OnOpen);
        options.fault = {Kind(kind), block, value};
        sim::SimDevice device(options);
        device.start(port_.master());
        QVERIFY(tool.pick("COM1"));
        QVERIFY(waitDone(device));
        QTRY_VERIFY(tool.log().contains("Bootloader Beendet!"));

        QVERIFY(device.receivedImage() == deviceImage(firmware));
        QCOMPARE(device.badFrames(), 0);
        const QStringList log = tailFrom(tool.log(), "Bootloader Starten?");
        const QString request = requestLine(255 - block);
        if (Kind(kind) == Kind::Repeat) {
            // Served again, with the very same frame.
            QCOMPARE(device.blocksReceived(), kBlocks + 1);
            QCOMPARE(log.count(request), 2);
            QCOMPARE(log[log.indexOf(request) + 1], request);
            const std::vector<Bytes> frames = framesWritten(*env_.tap);
            QCOMPARE(int(frames.size()), kBlocks + 1);
            QVERIFY(frames[block] == frames[block + 1]);
            QVERIFY(unscrambleFrame(frames[block]));
            QStringList once = log;
            once.removeAt(log.indexOf(request));
            QCOMPARE(once, flashLog());
        } else {
            // Each byte without meaning gets its line, right before the request it preceded.
            QCOMPARE(device.blocksReceived(), kBlocks);
            QCOMPARE(withoutUnknown(log), flashLog());
            const int at = int(log.indexOf(request));
            QCOMPARE(int(log.filter(QRegularExpression("^Unknown Command: ")).size()),
                     unknownLines);
            for (int i = at - unknownLines; i < at; ++i)
                QVERIFY2(log[i].startsWith("Unknown Command: "), qPrintable(log[i]));
            if (Kind(kind) == Kind::BadByte)
                QCOMPARE(log[at - 1], QString("Unknown Command: %1").arg(value));
        }
        QVERIFY(tool.responsive());
        device.stop();
    }

    // Bytes without meaning in each transfer mode, sent by hand on the line. The buttons of the
    // single-block and read commands are disabled in the layout; their handlers are called.
    void garbageInEveryMode() {
        const Bytes firmware = sampleImage(22);
        RecordingSleeper sleeper;
        Tool tool(&sleeper);
        tool.tick("autowr", false);
        tool.loadRom(rom(firmware));
        QVERIFY(tool.pick("COM1"));
        auto* menu = child<QGroupBox>(tool.form(), "menu");

        // Idle: every byte is reported and nothing is answered.
        port_.write({0, 2, 3, 10, 100, 200});
        QTRY_COMPARE(
            tool.log().mid(tool.log().size() - 6),
            (QStringList{"Unknown Command: 0", "Unknown Command: 2", "Unknown Command: 3",
                         "Unknown Command: 10", "Unknown Command: 100", "Unknown Command: 200"}));
        QVERIFY(port_.read(1, 200).empty());

        // Write single block (blk 2).
        port_.write({254});
        QTRY_VERIFY(menu->isEnabled());
        tool.form().Button4Click();
        QCOMPARE(port_.read(2), (Bytes{0xA3, 253}));
        port_.write({0, 3, 10});
        QVERIFY(port_.read(1, 200).empty());
        port_.write({253});
        const std::optional<Bytes> plain = unscrambleFrame(port_.read(e2e::kFrameBytes));
        QVERIFY(plain);
        QVERIFY(wordsToBlock(*plain) == deviceBlock(firmware, 2));
        port_.write({2});
        QTRY_COMPARE(tool.log().mid(tool.log().size() - 5),
                     (QStringList{"Unknown Command: 0", "Unknown Command: 3", "Unknown Command: 10",
                                  requestLine(253), "FERTIG!"}));
        QCOMPARE(tool.form().dialogue().mode(), 0);

        // Read single block: 3073 bytes of anything are data, the next byte ends the mode.
        port_.write({254});
        QTRY_VERIFY(menu->isEnabled());
        tool.form().Button5Click();
        QCOMPARE(port_.read(2), (Bytes{0xA4, 253}));
        const int lines = int(tool.log().size());
        // In pieces as a line delivers them: bytes beyond the 255 that one receive event takes
        // wait for the next arrival.
        Bytes junk(e2e::kFrameBytes);
        for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = uint8_t(i * 7 + 1);
        junk.push_back(254);  // dropped: no menu prompt
        for (std::size_t at = 0; at < junk.size(); at += 128) {
            const std::size_t end = std::min(junk.size(), at + 128);
            port_.write(Bytes(junk.begin() + at, junk.begin() + end));
            QTRY_COMPARE(tool.form().dialogue().captureCount(), int(end));
        }
        QCOMPARE(tool.form().dialogue().mode(), 0);
        QVERIFY(!menu->isEnabled());
        port_.write({1});
        QTRY_COMPARE(tool.log().mid(lines), QStringList{"Bootloader Beendet!"});

        // Read all: the first byte only ends the mode.
        port_.write({254});
        QTRY_VERIFY(menu->isEnabled());
        tool.form().Button3Click();
        QCOMPARE(port_.read(1), Bytes{0xA2});
        port_.write({7});
        QTRY_COMPARE(tool.form().dialogue().mode(), 0);
        port_.write({3});
        QTRY_COMPARE(tool.log().mid(tool.log().size() - 3),
                     (QStringList{"Menü:", "Menü:", "Unknown Command: 3"}));
        QVERIFY(port_.read(1, 200).empty());
        QVERIFY(tool.responsive());
        QVERIFY(sleeper.pauses().empty());  // only "Write all" pauses
    }

    // The protocol asks for blocks through request bytes 11..255: the last and the first block,
    // beyond and within the loaded data; byte 10 asks for nothing.
    void firstAndLastBlock() {
        Bytes firmware = sampleImage(23);
        firmware.resize(2 * 4096);  // a firmware of two blocks: block 244 is beyond it
        RecordingSleeper sleeper;
        Tool tool(&sleeper);
        tool.loadRom(rom(firmware));
        QVERIFY(tool.pick("COM1"));
        port_.write({255});
        QCOMPARE(port_.read(1), Bytes{0x55});
        port_.write({254});
        QCOMPARE(port_.read(1), Bytes{0xA1});  // Timer2, 100 ms after the prompt

        port_.write({11});
        std::optional<Bytes> plain = unscrambleFrame(port_.read(e2e::kFrameBytes));
        QVERIFY(plain);
        QVERIFY(wordsToBlock(*plain) == Bytes(4096, 0));  // never loaded: the image's zeros
        port_.write({255});
        plain = unscrambleFrame(port_.read(e2e::kFrameBytes));
        QVERIFY(plain);
        QVERIFY(wordsToBlock(*plain) == deviceBlock(firmware, 0));
        port_.write({10});
        QVERIFY(port_.read(1, 200).empty());
        port_.write({2, 1});
        QTRY_COMPARE(tool.log().mid(tool.log().size() - 5),
                     (QStringList{"11 Anfrage Block: $7A000 -> $7A7FF ...",
                                  "255 Anfrage Block: $0000 -> $07FF ...", "Unknown Command: 10",
                                  "FERTIG!", "Bootloader Beendet!"}));
        QCOMPARE(sleeper.pauses(), std::vector<int>{3000});
    }

    // The device stops asking in the middle of a write.
    void silentDevice() {
        const Bytes firmware = sampleImage(24);
        RecordingSleeper sleeper;
        Tool tool(&sleeper);
        tool.loadRom(rom(firmware));
        sim::SimOptions options = simOptions(sim::StartMode::OnOpen);
        options.fault = {Kind::SilentAfter, 100, 0};
        sim::SimDevice device(options);
        device.start(port_.master());
        QVERIFY(tool.pick("COM1"));
        QVERIFY(waitState(device, sim::SimDevice::State::Silent));
        QTRY_COMPARE(tool.log().last(), requestLine(155));

        // The tool waits: no time-out, no frame sent again, the window stays usable.
        QTest::qWait(500);
        QCOMPARE(int(framesWritten(*env_.tap).size()), 101);
        QCOMPARE(tool.form().dialogue().mode(), 1);
        QCOMPARE(tailFrom(tool.log(), "Bootloader Starten?"), flashLog().mid(0, 2 + 101));
        QVERIFY(tool.ser().Active());
        QVERIFY(tool.responsive());
        QVERIFY(device.receivedImage() != deviceImage(firmware));
        device.stop();

        // The user chooses the port again, the device is switched off and on and greets:
        // the new greeting is answered, not taken as the request for block 0.
        QVERIFY(tool.pick("COM1"));
        QCOMPARE(tool.form().dialogue().mode(), 0);
        port_.write({255});
        QCOMPARE(port_.read(1, 2000), Bytes{0x55});
    }

    // The other end hangs up in the middle of a frame; a new device on the same name works.
    void hangUp() {
        const Bytes firmware = sampleImage(25);
        RecordingSleeper sleeper;
        Tool tool(&sleeper);
        tool.loadRom(rom(firmware));
        sim::SimOptions options = simOptions(sim::StartMode::OnOpen);
        options.fault = {Kind::HangUp, 120, 0};
        sim::SimDevice device(options);
        device.start(port_.master());
        QVERIFY(tool.pick("COM1"));
        QVERIFY(waitState(device, sim::SimDevice::State::HungUp));
        device.stop();
        port_.closeMaster();

        QTRY_COMPARE(tool.log().last(), requestLine(135));
        QCOMPARE(tailFrom(tool.log(), "Bootloader Starten?"), flashLog().mid(0, 2 + 121));
        // The vanished device is noticed: the port closes and leaves the selector.
        QTRY_VERIFY(!tool.entries().contains("COM1"));
        QVERIFY(!tool.ser().Active());
        QVERIFY(tool.responsive());
        // The event thread does not spin on the dead line.
        const double cpu = cpuSeconds();
        QTest::qWait(1000);
        QVERIFY2(cpuSeconds() - cpu < 0.5, "busy after the hang-up");

        // The new device is listed once its arrival is noticed.
        port_.replace();
        QTRY_VERIFY(tool.entries().contains("COM1"));
        QVERIFY(tool.pick("COM1"));
        QVERIFY(tool.ser().Active());
        port_.write({1});
        // Choosing the port again ended the broken write: the end message is understood.
        QTRY_COMPARE(tool.log().last(), QString("Bootloader Beendet!"));
        QVERIFY(tool.responsive());
    }

  private:
    QString rom(const Bytes& firmware) {
        const QString path = files_->filePath("firmware.rom");
        writeFile(path, romContainer(firmware));
        return path;
    }

    Environment& env_;
    PtyLink& port_;
    std::optional<QTemporaryDir> files_;
};

int main(int argc, char** argv) {
    return runE2e(argc, argv,
                  [](Environment& env, PtyLink& port) { return TestE2eFaults(env, port); });
}

#include "test_e2e_faults.moc"
