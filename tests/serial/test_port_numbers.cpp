// Port numbers across runs: the registry on a fake sysfs tree, started twice in a row on one
// configuration file, as two runs of the program are; and the settings store on its own.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include "serial/Serial.h"
#include "serial/port_number_settings.h"
#include "tests/serial_platform/sysfs_tree.h"

namespace kestrova::serial {
namespace {

using test::SysfsTree;

QByteArray contents(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

ino_t inode(const QString& path) {
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_ino;
}

void writeText(const QString& path, const QByteArray& text) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

// One run of the program: the machine's namespace on the tree, the registry started with the
// settings file as its number store, every number probed as the window's activation does.
class ProgramRun {
  public:
    ProgramRun(const SysfsTree& tree, const QString& settingsFile) : names_(tree.options()) {
        setPortDirectory(&names_);
        module_ =
            std::make_unique<SerialModule>(std::make_unique<SettingsPortNumbers>(settingsFile));
        COMManager->SetOnLog([this](const std::string& line) { log.push_back(line); });
        COMManager->ScanPorts(99);
    }
    ~ProgramRun() {
        module_.reset();
        setPortDirectory(nullptr);
    }
    // "COM<n>=<device>" for every listed port.
    std::vector<std::string> ports() const {
        std::vector<std::string> out;
        for (int i = 0; i < COMManager->Count(); ++i) {
            const std::string path = COMManager->Info(i).devicePath;
            out.push_back(COMManager->Name(i) + "=" + path.substr(path.find_last_of('/') + 1));
        }
        return out;
    }

    std::vector<std::string> log;

  private:
    PortNamespace names_;
    std::unique_ptr<SerialModule> module_;
};

class PortNumbers : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QTemporaryDir dir;
    const QString file = dir.filePath("kestrova.conf");
};

// The adapter with a serial number and the one without keep their numbers when the second
// run finds them plugged in the other order; the second run writes nothing.
TEST_F(PortNumbers, TwoRunsWithThePlugOrderSwapped) {
    writeText(file, "[Fenster]\nBreite=640\n");  // what else the user keeps there stays
    SysfsTree tree;
    tree.addUart(SysfsTree::Layout::SerialBase, "ttyS0", 1, 4, true);
    tree.addUsb("ttyUSB0", 2, "A50285BI");
    tree.addUsb("ttyUSB1", 3, "");
    tree.byPath("pci-0000:00:14.0-usb-0:3:1.0-port0", "ttyUSB1");
    {
        ProgramRun first(tree, file);
        EXPECT_EQ(first.ports(),
                  (std::vector<std::string>{"COM1=ttyS0", "COM2=ttyUSB0", "COM3=ttyUSB1"}));
        EXPECT_EQ(first.log, std::vector<std::string>{});
    }
    const QByteArray afterFirst = contents(file);
    const ino_t written = inode(file);
    QSettings kept(file, QSettings::IniFormat);
    EXPECT_EQ(kept.value("Fenster/Breite").toInt(), 640);
    EXPECT_EQ(kept.value("PortNumbers/size").toInt(), 3);

    tree.unplugAll();
    tree.addUsb("ttyUSB0", 3, "");  // same socket, plugged in first
    tree.byPath("pci-0000:00:14.0-usb-0:3:1.0-port0", "ttyUSB0");
    tree.addUsb("ttyUSB1", 4, "A50285BI");  // another socket
    tree.addUart(SysfsTree::Layout::SerialBase, "ttyS0", 1, 4, true);
    {
        ProgramRun second(tree, file);
        EXPECT_EQ(second.ports(),
                  (std::vector<std::string>{"COM1=ttyS0", "COM2=ttyUSB1", "COM3=ttyUSB0"}));
        EXPECT_EQ(second.log, std::vector<std::string>{});
    }
    EXPECT_EQ(contents(file), afterFirst);
    EXPECT_EQ(inode(file), written) << "a run that numbers nothing new leaves the file alone";

    // A third run with a new adapter: it takes the lowest number not stored, and the file is
    // replaced as a whole (a new file renamed over the old one), never rewritten in place.
    tree.unplug("ttyS0");
    tree.addUsb("ttyACM0", 5, "NEU");
    {
        ProgramRun third(tree, file);
        EXPECT_EQ(third.ports(),
                  (std::vector<std::string>{"COM2=ttyUSB1", "COM3=ttyUSB0", "COM4=ttyACM0"}));
    }
    EXPECT_NE(inode(file), written);
    QSettings after(file, QSettings::IniFormat);
    EXPECT_EQ(after.value("PortNumbers/size").toInt(), 4);
    EXPECT_EQ(after.value("Fenster/Breite").toInt(), 640);
}

// A file the store cannot use: one German line naming it, the ports numbered afresh, the file
// left as it is, no crash.
TEST_F(PortNumbers, MalformedOrUnreadableFileIsSaidOnceAndLeftAlone) {
    const struct {
        const char* what;
        QByteArray text;
        const char* reason;
    } cases[] = {
        {"size missing", "[PortNumbers]\n1\\device=tty:ttyS0\n1\\number=1\n", "size"},
        {"size no number", "[PortNumbers]\nsize=zwei\n", "size"},
        {"entry without number", "[PortNumbers]\nsize=1\n1\\device=tty:ttyS0\n", "Eintrag 1"},
        {"number not a number", "[PortNumbers]\nsize=1\n1\\device=tty:ttyS0\n1\\number=x\n",
         "Eintrag 1"},
        {"number twice",
         "[PortNumbers]\nsize=2\n1\\device=tty:ttyS0\n1\\number=1\n2\\device=tty:ttyS1\n"
         "2\\number=1\n",
         "mehrfach"},
        {"number out of range", "[PortNumbers]\nsize=1\n1\\device=tty:ttyS0\n1\\number=120\n",
         "1..99"},
        {"list instead of device", "[PortNumbers]\nsize=1\n1\\device=a,b\n1\\number=2\n",
         "Eintrag 1"},
        // Not text: QSettings would read these bytes as U+FFFD (or a NUL as a line's end) and
        // a save would write that back.
        {"binary", QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xc3\x28", 18), "Textdatei"},
        {"not UTF-8", "[Fenster]\nName=M\xfcller\n", "Textdatei"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeText(file, c.text);
        SysfsTree tree;
        tree.addUsb("ttyUSB0", 2, "A50285BI");
        {
            ProgramRun run(tree, file);
            EXPECT_EQ(run.ports(), std::vector<std::string>{"COM1=ttyUSB0"});
            ASSERT_EQ(run.log.size(), 1u);
            EXPECT_NE(run.log[0].find(file.toStdString()), std::string::npos) << run.log[0];
            EXPECT_NE(run.log[0].find(c.reason), std::string::npos) << run.log[0];
        }
        EXPECT_EQ(contents(file), c.text);
    }

    // A folder where the file should be: it can be neither read nor written.
    QFile::remove(file);
    ASSERT_TRUE(QDir().mkpath(file));
    SysfsTree tree;
    tree.addUsb("ttyUSB0", 2, "A50285BI");
    ProgramRun run(tree, file);
    EXPECT_EQ(run.ports(), std::vector<std::string>{"COM1=ttyUSB0"});
    ASSERT_EQ(run.log.size(), 1u);
    EXPECT_NE(run.log[0].find(file.toStdString()), std::string::npos) << run.log[0];
}

// The registry keeps what it says until the program sets a handler: a port folder that is no
// folder, said at start, reaches a log that exists only later.
TEST(RegistryLog, LinesBeforeTheHandlerAreKeptForIt) {
    QTemporaryDir dir;
    const QByteArray missing = QFile::encodeName(dir.filePath("keine-ports"));
    ::setenv("KESTROVA_PORT_DIR", missing.constData(), 1);
    {
        SerialModule module{std::unique_ptr<PortNumberStore>()};
        std::vector<std::string> log;
        COMManager->SetOnLog([&log](const std::string& line) { log.push_back(line); });
        ASSERT_EQ(log.size(), 1u);
        EXPECT_NE(log[0].find(missing.toStdString()), std::string::npos) << log[0];
        EXPECT_NE(log[0].find("nummeriert"), std::string::npos) << log[0];
        COMManager->SetOnLog(nullptr);
    }
    ::unsetenv("KESTROVA_PORT_DIR");
}

// The store on its own: what save writes, load reads back in order; no file is no entries.
TEST_F(PortNumbers, StoreReadsBackWhatItWrote) {
    SettingsPortNumbers store(file);
    std::vector<NumberedDevice> entries;
    std::string problem;
    EXPECT_TRUE(store.load(entries, problem)) << problem;
    EXPECT_TRUE(entries.empty());
    const std::vector<NumberedDevice> written = {
        {"usb:0403:6001:A50285BI:1.0", 7},
        {"path:pci-0000:00:14.0-usb-0:3:1.0-port0", 2},
        {"tty:ttyS0", 1},
    };
    ASSERT_TRUE(store.save(written, problem)) << problem;
    EXPECT_TRUE(store.load(entries, problem)) << problem;
    EXPECT_EQ(entries, written);
    ASSERT_TRUE(store.save({written[2]}, problem)) << problem;
    EXPECT_TRUE(store.load(entries, problem)) << problem;
    EXPECT_EQ(entries, std::vector<NumberedDevice>{written[2]});
    EXPECT_EQ(store.location(), file.toStdString());
}

}  // namespace
}  // namespace kestrova::serial
