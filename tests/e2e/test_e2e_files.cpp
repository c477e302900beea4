// Bad firmware files chosen through the window's dialog: each is reported in the log, the window
// stays usable, and the image changes only as the load describes (a HEX load fills with 0xFF
// first; a failed ROM read leaves the image as it was).

#include <sys/stat.h>

#include "tests/e2e/e2e_support.h"

using namespace kestrova;
using namespace kestrova::e2e;

namespace {

enum Setup { HugeLine, Garbage, Vanishes, OneByteOver, Folder, NotWholeBlocks };

}  // namespace

class TestE2eFiles : public QObject {
    Q_OBJECT
  private slots:
    void init() { QVERIFY(files_.emplace().isValid()); }

    void badFile_data() {
        QTest::addColumn<bool>("rom");
        QTest::addColumn<int>("setup");
        QTest::addColumn<QStringList>("expected");  // texts in the last lines of the log
        const QString open = "kann nicht geöffnet werden", read = "kann nicht gelesen werden";
        QTest::newRow("HEX, a line of a megabyte")
            << false << int(HugeLine) << QStringList{"Zeilenlänge stimmt nicht", "Zeile Nr. 1"};
        QTest::newRow("HEX, binary garbage")
            << false << int(Garbage) << QStringList{"Zeile ist kein Intel Hex", "Zeile Nr. 1"};
        QTest::newRow("HEX, vanishes after the dialog")
            << false << int(Vanishes) << QStringList{open};
        QTest::newRow("HEX, a folder") << false << int(Folder) << QStringList{open};
        QTest::newRow("ROM, vanishes after the dialog")
            << true << int(Vanishes) << QStringList{open};
        QTest::newRow("ROM, a folder") << true << int(Folder) << QStringList{read};
        QTest::newRow("ROM, one byte over the buffer")
            << true << int(OneByteOver) << QStringList{read};
        QTest::newRow("ROM, not whole blocks") << true << int(NotWholeBlocks) << QStringList{read};
    }
    void badFile() {
        QFETCH(bool, rom);
        QFETCH(int, setup);
        QFETCH(QStringList, expected);
        RecordingSleeper sleeper;
        Tool tool(&sleeper);
        const Bytes firmware = sampleImage(41);
        const QString good = files_->filePath("good.rom");
        writeFile(good, romContainer(firmware));
        tool.loadRom(good);
        QCOMPARE(tool.image(), firmware);

        const QString path = files_->filePath(rom ? "bad.rom" : "bad.hex");
        const QByteArray native = QFile::encodeName(path);
        switch (Setup(setup)) {
            case HugeLine:
                writeFile(path, ":" + std::string(1 << 20, '0') + "\n:00000001FF\n");
                break;
            case Garbage: {
                Bytes junk(1 << 16);
                uint32_t x = 99;
                for (auto& b : junk) b = uint8_t((x = x * 1103515245u + 12345u) >> 16);
                junk[0] = 0;  // not ':' and not the Ctrl-Z that ends a text
                writeFile(path, junk);
                break;
            }
            case Vanishes:
                if (rom)
                    writeFile(path, romContainer(firmware));
                else
                    writeFile(path, hexFile(firmware));
                break;
            case Folder:
                QVERIFY(QDir().mkdir(path));
                break;
            case OneByteOver: {
                // Sparse: 256 MiB + 1 byte without the disk space.
                const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                QVERIFY(fd >= 0);
                QCOMPARE(::ftruncate(fd, off_t(kRomBufferSize) + 1), 0);
                ::close(fd);
                break;
            }
            case NotWholeBlocks:
                writeFile(path, Bytes(1000, 0x5A));
                break;
        }
        // The dialog returns the path; the file then goes before the handler reads it.
        tool.form().od()->SetScript([&](const TOpenDialog&) {
            if (Setup(setup) == Vanishes)
                QFile::remove(path);
            return std::optional<QString>(path);
        });
        const long hwm = vmHwmKiB();
        tool.click(rom ? "Button1" : "Button7");

        QTRY_VERIFY(tool.log().size() >= expected.size());
        const QStringList log = tool.log();
        const QStringList tail = log.mid(log.size() - expected.size());
        for (int i = 0; i < expected.size(); ++i)
            QVERIFY2(tail[i].contains(expected[i]), qPrintable(tail[i]));
        if (expected.size() == 1) {
            // A file failure names the file and is also the status line.
            QVERIFY2(tail[0].contains(path), qPrintable(tail[0]));
            QCOMPARE(tool.status(), tail[0]);
        }
        if (rom) {
            QCOMPARE(tool.image(), firmware);
        } else {
            QVERIFY(log.contains(QString("Lade :  ") + path));
            QCOMPARE(tool.image(), Bytes(kFirmwareBytes, 0xFF));
        }
        QVERIFY(vmHwmKiB() - hwm < 64 * 1024);
        QVERIFY(tool.responsive());
        // And the window still loads a good file.
        tool.loadRom(good);
        QCOMPARE(tool.image(), firmware);
    }

    // Ten million lines are read with bounded memory and all of them count: the word stored by
    // the record after them arrives.
    void tenMillionLines() {
        const QString path = files_->filePath("long.hex");
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            const QByteArray empty(":0000000000\n");  // a data record without data
            const QByteArray chunk = empty.repeated(100000);
            for (int i = 0; i < 100; ++i) QCOMPARE(file.write(chunk), qint64(chunk.size()));
            file.write(":0400000000020400F6\n:00000001FF\n");
        }
        RecordingSleeper sleeper;
        Tool tool(&sleeper);
        tool.loadHex(path);  // the first load touches the 16 MiB fill
        const long hwm = vmHwmKiB();
        tool.form().store().image()[0] = 0x11;
        tool.loadHex(path);
        const long grown = vmHwmKiB() - hwm;
        QVERIFY2(grown < 64 * 1024, qPrintable(QStringLiteral("%1 KiB").arg(grown)));
        const Bytes image = tool.image();
        QCOMPARE(Bytes(image.begin(), image.begin() + 5), (Bytes{0x00, 0x02, 0x04, 0x00, 0xFF}));
        QVERIFY(!tool.log().join('\n').contains("Zeile Nr."));
        QVERIFY(tool.responsive());
    }

  private:
    std::optional<QTemporaryDir> files_;
};

int main(int argc, char** argv) {
    return runE2e(argc, argv, [](Environment&) { return TestE2eFiles(); });
}

#include "test_e2e_files.moc"
