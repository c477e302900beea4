#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "serial/platform/posix/device_monitor.h"
#include "serial/platform/posix/port_namespace.h"
#include "serial/platform/posix/posix_platform.h"
#include "tests/serial_platform/platform_test_support.h"
#include "tests/serial_platform/sysfs_tree.h"

namespace kestrova::serial {
namespace {

namespace fs = std::filesystem;
using test::SysfsTree;
using test::TempDir;
using test::writeFile;

PortNamespace::Options dirOptions(const std::string& dir) {
    PortNamespace::Options o;
    o.portDir = dir;
    return o;
}

// Polls a monitor until it has notices or a second passed.
std::vector<DeviceNotice> awaitNotices(DeviceMonitor& m) {
    std::vector<DeviceNotice> all;
    for (int i = 0; i < 20 && all.empty(); ++i) {
        pollfd p{m.fd(), POLLIN, 0};
        ::poll(&p, 1, 50);
        for (const DeviceNotice& n : m.readNotices()) all.push_back(n);
    }
    return all;
}

TEST(PortDirectory, EntriesLeadingToCharacterDevicesArePresent) {
    TempDir dir;
    writeFile(dir / "plain-file", "x");
    fs::create_symlink("/dev/null", dir / "COM1");
    fs::create_symlink(dir / "does-not-exist", dir / "COM2");
    fs::create_symlink(dir / "plain-file", dir / "COM3");
    fs::create_directory(dir / "COM4");
    fs::create_symlink("/dev/null", dir / "COM12");
    fs::create_symlink("/dev/null", dir / "COM07");
    fs::create_symlink("/dev/null", dir / "ttyX");
    PortNamespace platform(dirOptions(dir.path()));

    const struct {
        const char* name;
        bool present;
    } cases[] = {
        {"COM1", true},  {"\\\\.\\COM1", true}, {"COM2", false}, {"COM3", false},
        {"COM4", false}, {"COM5", false},       {"COM12", true}, {"\\\\.\\COM12", true},
        {"COM7", false}, {"ttyX", false},       {"COM0", false}, {"COM100", false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform.probe(c.name), c.present) << c.name;
    EXPECT_EQ(platform.portInfo(12).devicePath, "/dev/null");
    EXPECT_EQ(platform.portInfo(5).devicePath, "");
}

// Collects what the namespace says for the log.
struct LogLines {
    std::vector<std::string> lines;
    DirectoryStart start(PortNumberStore* numbers = nullptr) {
        DirectoryStart s;
        s.numbers = numbers;
        s.log = [this](const std::string& line) { lines.push_back(line); };
        return s;
    }
};

// Scoped KESTROVA_PORT_DIR.
class PortDirVariable {
  public:
    explicit PortDirVariable(const std::string& value) { set(value); }
    ~PortDirVariable() { ::unsetenv("KESTROVA_PORT_DIR"); }
    void set(const std::string& value) { ::setenv("KESTROVA_PORT_DIR", value.c_str(), 1); }
};

// The variable is read once, at start, for the namespace and its monitor alike; a later
// change means nothing until the next start. A name that is no readable folder is said once.
TEST(PortDirectory, VariableDecidedOnceAtStartAndAFolderThatIsNoneIsSaid) {
    TempDir dir;
    TempDir other;
    SysfsTree tree;
    writeFile(dir / "plain-file", "x");
    fs::create_symlink("/dev/null", dir / "COM9");
    fs::create_symlink("/dev/null", other / "COM8");
    PortNamespace::Options o = tree.options();
    o.portDir.reset();

    {
        PortDirVariable variable(dir.path());
        PortNamespace names(o);
        EXPECT_EQ(names.namedFolderProblem(), "");
        LogLines log;
        names.start(log.start());
        variable.set(other.path());
        EXPECT_TRUE(names.probe("COM9"));
        EXPECT_FALSE(names.probe("COM8"));
        auto monitor = names.createDeviceMonitor();
        fs::create_symlink("/dev/null", dir / "COM5");
        EXPECT_EQ(awaitNotices(*monitor).size(), 1u) << "the monitor watches the folder of start";
        EXPECT_TRUE(log.lines.empty());
        names.start(log.start());
        EXPECT_TRUE(names.probe("COM8"));
        EXPECT_FALSE(names.probe("COM9"));
    }

    const struct {
        std::string value;
        const char* why;
    } notFolders[] = {
        {dir / "missing", "nicht gefunden"},
        {dir / "plain-file", "kein Ordner"},
        {"", "leer"},  // a script's variable that was never given a value
    };
    for (const auto& c : notFolders) {
        PortDirVariable variable(c.value);
        tree.addUart(SysfsTree::Layout::SerialBase, "ttyS0", 1, 4, true);
        PortNamespace names(o);
        // Asked before the start, as a program that must not fall back does.
        const std::string problem = names.namedFolderProblem();
        EXPECT_EQ(problem.rfind(c.value.empty() ? "" : c.value + ": ", 0), 0u) << problem;
        EXPECT_NE(problem.find(c.why), std::string::npos) << problem;
        LogLines log;
        names.start(log.start());
        variable.set(dir.path());  // too late: decided
        EXPECT_EQ(names.portDir(), "");
        EXPECT_TRUE(names.probe("COM1")) << "the machine's devices are numbered instead";
        EXPECT_FALSE(names.probe("COM9"));
        ASSERT_EQ(log.lines.size(), 1u) << c.value;
        EXPECT_NE(log.lines[0].find("KESTROVA_PORT_DIR"), std::string::npos) << log.lines[0];
        EXPECT_NE(log.lines[0].find(c.value), std::string::npos) << log.lines[0];
        EXPECT_NE(log.lines[0].find(c.why), std::string::npos) << log.lines[0];
        EXPECT_NE(log.lines[0].find("nach den seriellen Geräten des Rechners nummeriert"),
                  std::string::npos)
            << log.lines[0];
        tree.unplugAll();
    }

    // Unset: sysfs, silently; an empty option forces sysfs whatever the variable says.
    PortDirVariable variable("");
    ::unsetenv("KESTROVA_PORT_DIR");
    PortNamespace names(o);
    EXPECT_EQ(names.namedFolderProblem(), "");
    LogLines log;
    names.start(log.start());
    EXPECT_EQ(names.portDir(), "");
    EXPECT_TRUE(log.lines.empty());
    variable.set(dir.path());
    PortNamespace sysfsOnly(tree.options());
    sysfsOnly.start(log.start());
    EXPECT_FALSE(sysfsOnly.probe("COM9"));
    EXPECT_TRUE(log.lines.empty());
}

using Layout = SysfsTree::Layout;

// Records every open of a file in a folder (inotify IN_OPEN).
class OpenWatch {
  public:
    explicit OpenWatch(const std::string& dir) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
    }
    ~OpenWatch() { ::close(fd_); }
    // Names of the files opened since the last call; folders listed are not counted.
    std::vector<std::string> opened() {
        std::vector<std::string> names;
        alignas(inotify_event) char buf[4096];
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
            for (ssize_t pos = 0; pos < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + pos);
                pos += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                if (ev->len > 0 && !(ev->mask & IN_ISDIR))
                    names.push_back(ev->name);
            }
        }
        return names;
    }

  private:
    int fd_ = -1;
};

// Placeholder ttyS nodes (serial core type 0) are left out on both kernel layouts, by their
// sysfs attribute alone: no node under /dev is opened (an open toggles DTR and RTS).
TEST(Sysfs, PlaceholdersLeftOutOnBothLayoutsWithoutOpeningAnything) {
    for (Layout layout : {Layout::Serial8250, Layout::SerialBase}) {
        SCOPED_TRACE(layout == Layout::Serial8250 ? "serial8250 (6.1)" : "serial-base (6.5+)");
        SysfsTree tree;
        tree.addUart(layout, "ttyS0", 1, 4, true);   // the board's UART, described by firmware
        tree.addUart(layout, "ttyS1", 1, 4, false);  // one serial8250 found itself
        tree.addUart(layout, "ttyS2", 2, 0, false);  // placeholders: no UART
        tree.addUart(layout, "ttyS10", 10, 0, false);
        tree.addUsb("ttyUSB0", 2, "A50285BI");
        tree.addUsb("ttyACM0", 3, "");
        tree.addVirtual("tty0");  // no device: no serial port
        OpenWatch watch(tree.dev());

        PortNamespace names(tree.options());
        EXPECT_EQ(names.numbering(),
                  (std::map<std::string, int>{
                      {"ttyACM0", 1}, {"ttyS0", 2}, {"ttyS1", 3}, {"ttyUSB0", 4}}));
        for (int n = 1; n <= 99; ++n) names.probe("COM" + std::to_string(n));
        EXPECT_EQ(names.resolve(2), tree.dev() + "/ttyS0");
        EXPECT_EQ(names.resolve(5), "");
        EXPECT_EQ(watch.opened(), std::vector<std::string>{});
    }
}

// Which device a number belongs to, whatever name the kernel gives it.
TEST(Sysfs, IdentityOfEachKindOfDevice) {
    SysfsTree tree;
    tree.addUart(Layout::SerialBase, "ttyS0", 1, 4, true);
    tree.addUsb("ttyUSB0", 2, "A50285BI");
    tree.addUsb("ttyUSB1", 4, "FT4ABC", 0, "6010");  // two ports of one FT2232
    tree.addUsb("ttyUSB2", 4, "FT4ABC", 1, "6010");
    tree.addUsb("ttyUSB3", 5, "");  // no serial number, udev named its socket
    tree.byPath("pci-0000:00:14.0-usb-0:5:1.0-port0", "ttyUSB3");
    tree.byPath("pci-0000:00:14.0-usbv2-0:5:1.0-port0", "ttyUSB3");
    tree.addUsb("ttyACM0", 6, "");      // no serial number and no udev
    tree.addUsb("ttyUSB4", 7, "0001");  // two clones with one serial number
    tree.addUsb("ttyUSB5", 8, "0001");
    tree.byPath("pci-0000:00:14.0-usb-0:8:1.0-port0", "ttyUSB5");

    PortNamespace names(tree.options());
    const std::map<std::string, std::string> expected = {
        {"ttyS0", "tty:ttyS0"},
        {"ttyUSB0", "usb:0403:6001:A50285BI:1.0"},
        {"ttyUSB1", "usb:0403:6010:FT4ABC:1.0"},
        {"ttyUSB2", "usb:0403:6010:FT4ABC:1.1"},
        {"ttyUSB3", "path:pci-0000:00:14.0-usb-0:5:1.0-port0"},
        {"ttyACM0", "usb-port:1-6:1.0"},
        {"ttyUSB4", "usb:0403:6001:0001:1.0"},
        {"ttyUSB5", "path:pci-0000:00:14.0-usb-0:8:1.0-port0"},
    };
    for (const auto& [tty, id] : expected) EXPECT_EQ(names.identity(tty), id) << tty;
}

// While udev runs, an adapter without serial number is keyed by the by-path name udev gives
// it: it is listed once udev has handled it, not before under another identity.
TEST(Sysfs, AdapterWithoutSerialNumberWaitsForUdevWhileUdevRuns) {
    SysfsTree tree;
    tree.udevRuns();
    tree.addUsb("ttyUSB0", 2, "A50285BI");
    tree.addUsb("ttyUSB1", 3, "");
    PortNamespace names(tree.options());
    EXPECT_EQ(names.numbering(), (std::map<std::string, int>{{"ttyUSB0", 1}}));
    tree.udevHandled(3);
    tree.byPath("pci-0000:00:14.0-usb-0:3:1.0-port0", "ttyUSB1");
    EXPECT_EQ(names.numbering(), (std::map<std::string, int>{{"ttyUSB0", 1}, {"ttyUSB1", 2}}));
    EXPECT_EQ(names.identity("ttyUSB1"), "path:pci-0000:00:14.0-usb-0:3:1.0-port0");
}

// An in-memory number store that counts its saves and can refuse.
class MemoryStore : public PortNumberStore {
  public:
    bool load(std::vector<NumberedDevice>& out, std::string& problem) override {
        if (!readable) {
            problem = "kaputt";
            return false;
        }
        out = entries;
        return true;
    }
    bool save(const std::vector<NumberedDevice>& in, std::string& problem) override {
        ++saves;
        if (!writable) {
            problem = "schreibgeschützt";
            return false;
        }
        entries = in;
        return true;
    }
    std::string location() const override { return "/home/u/.config/kestrova/kestrova.conf"; }

    std::vector<NumberedDevice> entries;
    bool readable = true;
    bool writable = true;
    int saves = 0;
};

// Two runs in a row: numbers follow the adapters, not the order they were plugged in.
TEST(SysfsNumbers, AdaptersKeepTheirNumbersAcrossRunsWhateverTheirNames) {
    SysfsTree tree;
    MemoryStore store;
    LogLines log;
    tree.addUsb("ttyUSB0", 2, "A50285BI");  // with serial number
    tree.addUsb("ttyUSB1", 3, "");          // without
    tree.byPath("pci-0000:00:14.0-usb-0:3:1.0-port0", "ttyUSB1");
    {
        PortNamespace names(tree.options());
        names.start(log.start(&store));
        EXPECT_EQ(names.numbering(), (std::map<std::string, int>{{"ttyUSB0", 1}, {"ttyUSB1", 2}}));
        for (int n = 1; n <= 99; ++n) names.probe("COM" + std::to_string(n));
        EXPECT_EQ(store.saves, 1) << "saved once, when the devices were numbered";
        names.stop();
    }
    // Next day: the adapter without serial number is plugged in first, into the same socket,
    // and the other one into another socket.
    tree.unplugAll();
    tree.addUsb("ttyUSB0", 3, "");
    tree.byPath("pci-0000:00:14.0-usb-0:3:1.0-port0", "ttyUSB0");
    tree.addUsb("ttyUSB1", 4, "A50285BI");
    PortNamespace names(tree.options());
    names.start(log.start(&store));
    EXPECT_EQ(names.numbering(), (std::map<std::string, int>{{"ttyUSB0", 2}, {"ttyUSB1", 1}}));
    EXPECT_EQ(names.resolve(1), tree.dev() + "/ttyUSB1");
    EXPECT_EQ(store.saves, 1) << "nothing new, nothing written";
    EXPECT_TRUE(log.lines.empty());
}

// New devices take the lowest number that no stored device and no present one has; a device
// that was numbered in this run keeps its number through unplug and replug, and another
// adapter that takes its kernel name gets a number of its own.
TEST(SysfsNumbers, NewDevicesTakeTheLowestFreeNumber) {
    SysfsTree tree;
    MemoryStore store;
    store.entries = {{"usb:0403:6001:OLD1:1.0", 1}, {"usb:0403:6001:OLD3:1.0", 3}};
    LogLines log;
    tree.addUsb("ttyUSB0", 2, "NEW-A");
    PortNamespace names(tree.options());
    names.start(log.start(&store));
    EXPECT_EQ(names.numbering(), (std::map<std::string, int>{{"ttyUSB0", 2}}));
    tree.addUsb("ttyUSB1", 3, "OLD3");
    tree.addUsb("ttyACM0", 4, "NEW-B");
    EXPECT_EQ(names.numbering(),
              (std::map<std::string, int>{{"ttyACM0", 4}, {"ttyUSB0", 2}, {"ttyUSB1", 3}}));

    tree.unplug("ttyUSB0");
    tree.addUsb("ttyUSB0", 5, "NEW-C");  // another adapter under the name of the first
    EXPECT_EQ(names.numbering(),
              (std::map<std::string, int>{{"ttyACM0", 4}, {"ttyUSB0", 5}, {"ttyUSB1", 3}}));
    tree.addUsb("ttyUSB2", 2, "NEW-A");  // the first one back, under another name
    EXPECT_EQ(names.numbering(),
              (std::map<std::string, int>{
                  {"ttyACM0", 4}, {"ttyUSB0", 5}, {"ttyUSB1", 3}, {"ttyUSB2", 2}}));
    EXPECT_EQ(store.saves, 3);
    EXPECT_EQ(store.entries.size(), 5u);
    EXPECT_TRUE(log.lines.empty());
}

// The window and the command-line flasher at once, on one store: a device the other one
// numbered meanwhile keeps its number, and no number goes to two devices.
TEST(SysfsNumbers, TwoProgramsAtOnceDoNotGiveOneNumberTwice) {
    SysfsTree tree;
    MemoryStore store;
    LogLines log;
    PortNamespace window(tree.options());
    PortNamespace flasher(tree.options());
    window.start(log.start(&store));
    flasher.start(log.start(&store));
    tree.addUsb("ttyUSB0", 2, "A");
    EXPECT_EQ(window.numbering(), (std::map<std::string, int>{{"ttyUSB0", 1}}));
    tree.addUsb("ttyUSB1", 3, "B");
    EXPECT_EQ(flasher.numbering(), (std::map<std::string, int>{{"ttyUSB0", 1}, {"ttyUSB1", 2}}));
    EXPECT_EQ(window.numbering(), (std::map<std::string, int>{{"ttyUSB0", 1}, {"ttyUSB1", 2}}));
    EXPECT_EQ(store.entries.size(), 2u);
    EXPECT_EQ(numberedDevicesFault(store.entries), "");
}

// All 99 numbers held: the absent device seen longest ago gives its number up; with all 99
// present, a 100th device gets none.
TEST(SysfsNumbers, WhenNumbersRunOutTheLongestAbsentDeviceGivesItsNumberUp) {
    SysfsTree tree;
    MemoryStore store;
    for (int n = 1; n <= 99; ++n)
        store.entries.push_back(
            {"usb:0403:6001:S" + std::to_string(n) + ":1.0", (n + 40) % 99 + 1});
    // The first entries are the longest unseen; the first of them is present now.
    tree.addUsb("ttyUSB0", 2, "S1");
    tree.addUsb("ttyUSB1", 3, "BRAND-NEW");
    LogLines log;
    PortNamespace names(tree.options());
    names.start(log.start(&store));
    EXPECT_EQ(names.numbering(), (std::map<std::string, int>{{"ttyUSB0", 42}, {"ttyUSB1", 43}}));
    ASSERT_EQ(store.entries.size(), 99u);
    EXPECT_EQ(store.entries.back(), (NumberedDevice{"usb:0403:6001:BRAND-NEW:1.0", 43}));
    for (const NumberedDevice& e : store.entries) EXPECT_NE(e.identity, "usb:0403:6001:S2:1.0");
    EXPECT_EQ(numberedDevicesFault(store.entries), "");
}

TEST(SysfsNumbers, ManyDevicesPresentAtOnceNeverShareANumber) {
    SysfsTree tree;
    for (int i = 0; i < 100; ++i)
        tree.addUsb("ttyUSB" + std::to_string(i), i + 1, "D" + std::to_string(i));
    PortNamespace names(tree.options());
    std::set<int> numbers;
    int unnumbered = 0;
    for (const auto& [tty, n] : names.numbering()) {
        if (n == 0)
            ++unnumbered;
        else
            EXPECT_TRUE(numbers.insert(n).second) << tty;
    }
    EXPECT_EQ(numbers.size(), 99u);
    EXPECT_EQ(unnumbered, 1);
    EXPECT_EQ(names.numbering().at("ttyUSB99"), 0) << "the last in name order waits";
}

// A store that cannot be read, or holds entries that cannot be a numbering, is ignored with
// one line: the ports are numbered afresh and the store is not overwritten. A store that
// refuses to save is said once.
TEST(SysfsNumbers, UnusableStoreIsSaidOnceAndLeftAlone) {
    const struct {
        const char* what;
        bool readable;
        std::vector<NumberedDevice> entries;
        const char* reason;
    } cases[] = {
        {"unreadable", false, {}, "kaputt"},
        {"number twice", true, {{"tty:ttyS0", 5}, {"tty:ttyS1", 5}}, "Nummer 5 ist mehrfach"},
        {"device twice", true, {{"tty:ttyS0", 5}, {"tty:ttyS0", 6}}, "tty:ttyS0 steht mehrfach"},
        {"out of range", true, {{"tty:ttyS0", 100}}, "liegt nicht in 1..99"},
        {"zero", true, {{"tty:ttyS0", 0}}, "liegt nicht in 1..99"},
        {"no device", true, {{"", 4}}, "kein Gerät"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SysfsTree tree;
        tree.addUsb("ttyUSB0", 2, "A50285BI");
        MemoryStore store;
        store.readable = c.readable;
        store.entries = c.entries;
        LogLines log;
        PortNamespace names(tree.options());
        names.start(log.start(&store));
        EXPECT_EQ(names.numbering(), (std::map<std::string, int>{{"ttyUSB0", 1}}));
        EXPECT_EQ(store.saves, 0);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_NE(log.lines[0].find(store.location()), std::string::npos) << log.lines[0];
        EXPECT_NE(log.lines[0].find(c.reason), std::string::npos) << log.lines[0];
    }

    SysfsTree tree;
    tree.addUsb("ttyUSB0", 2, "A50285BI");
    MemoryStore store;
    store.writable = false;
    LogLines log;
    PortNamespace names(tree.options());
    names.start(log.start(&store));
    EXPECT_EQ(names.numbering(), (std::map<std::string, int>{{"ttyUSB0", 1}}));
    tree.addUsb("ttyUSB1", 3, "B");
    EXPECT_EQ(names.numbering(), (std::map<std::string, int>{{"ttyUSB0", 1}, {"ttyUSB1", 2}}));
    EXPECT_EQ(store.saves, 2);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("schreibgeschützt"), std::string::npos) << log.lines[0];
}

// A USB tree in sysfs: the tty's description comes from the USB device above it.
TEST(Sysfs, PortInfoWalksUpToTheUsbDevice) {
    SysfsTree tree;
    tree.addUart(Layout::Serial8250, "ttyS0", 1, 4, true);
    tree.addUsb("ttyUSB0", 2, "A123");
    PortNamespace names(tree.options());
    const PortInfo usb = names.portInfo(2);
    EXPECT_EQ(usb.devicePath, tree.dev() + "/ttyUSB0");
    EXPECT_EQ(usb.vendorId, "0403");
    EXPECT_EQ(usb.productId, "6001");
    EXPECT_EQ(usb.product, "FT232R USB UART");
    EXPECT_EQ(usb.manufacturer, "FTDI");
    EXPECT_EQ(usb.serialNumber, "A123");
    const PortInfo uart = names.portInfo(1);
    EXPECT_EQ(uart.devicePath, tree.dev() + "/ttyS0");
    EXPECT_EQ(uart.vendorId, "");
    EXPECT_EQ(names.portInfo(3).devicePath, "");
}

TEST(DirectoryMonitor, CreatedAndRemovedLinksGiveNotices) {
    TempDir dir;
    PortNamespace platform(dirOptions(dir.path()));
    auto monitor = platform.createDeviceMonitor();
    ASSERT_GE(monitor->fd(), 0);

    fs::create_symlink("/dev/null", dir / "COM5");
    auto notices = awaitNotices(*monitor);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].message, 0x0219);
    EXPECT_EQ(notices[0].event, 0x8000);
    EXPECT_EQ(notices[0].deviceType, 3u);

    writeFile(dir / "notes.txt", "not a port");
    fs::remove(dir / "COM5");
    notices = awaitNotices(*monitor);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].event, 0x8004);

    fs::create_symlink("/dev/null", dir / "staging");
    fs::rename(dir / "staging", dir / "COM6");
    notices = awaitNotices(*monitor);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].event, 0x8000);
}

// Devices behind the COM links coming and going while the links stay: a pseudo-terminal
// stands in for the adapter, a folder "dev" for /dev with its by-id links.
struct LinkBench {
    // dev/ttyUSB0 standing in for the adapter's node.
    void plugNode() { fs::create_symlink(pty.slavePath(), dev / "ttyUSB0"); }
    // dev/serial/by-id/usb-FTDI-if00 -> ../../ttyUSB0, as udev links an adapter.
    void plugById() {
        fs::create_directories(dev / "serial/by-id");
        fs::create_symlink("../../ttyUSB0", dev / "serial/by-id/usb-FTDI-if00");
    }

    TempDir ports;
    TempDir dev;
    test::Pty pty;
};

TEST(DirectoryMonitor, DeviceVanishingOrAppearingBehindALinkIsNoticed) {
    const uint16_t kArrival = 0x8000, kRemoval = 0x8004;
    using Step = std::function<void(LinkBench&)>;
    const struct Case {
        const char* what;
        Step before;       // before the monitor starts
        std::string link;  // COM1's target below dev/; empty: the pseudo-terminal itself
        Step change;
        uint16_t event;
    } cases[] = {
        {"other end of a pseudo-terminal closed", nullptr, "",
         [](LinkBench& b) { b.pty.closeMaster(); }, kRemoval},
        {"adapter node removed", [](LinkBench& b) { b.plugNode(); }, "ttyUSB0",
         [](LinkBench& b) { fs::remove(b.dev / "ttyUSB0"); }, kRemoval},
        {"by-id link removed with its folder",
         [](LinkBench& b) {
             b.plugNode();
             b.plugById();
         },
         "serial/by-id/usb-FTDI-if00", [](LinkBench& b) { fs::remove_all(b.dev / "serial"); },
         kRemoval},
        {"node behind a by-id link removed",
         [](LinkBench& b) {
             b.plugNode();
             b.plugById();
         },
         "serial/by-id/usb-FTDI-if00", [](LinkBench& b) { fs::remove(b.dev / "ttyUSB0"); },
         kRemoval},
        {"link made before its node", nullptr, "ttyUSB0", [](LinkBench& b) { b.plugNode(); },
         kArrival},
        {"link made before its by-id folder exists", [](LinkBench& b) { b.plugNode(); },
         "serial/by-id/usb-FTDI-if00", [](LinkBench& b) { b.plugById(); }, kArrival},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LinkBench b;
        ASSERT_GE(b.pty.master(), 0);
        if (c.before)
            c.before(b);
        fs::create_symlink(c.link.empty() ? b.pty.slavePath() : b.dev / c.link, b.ports / "COM1");
        PortNamespace names(dirOptions(b.ports.path()));
        auto monitor = names.createDeviceMonitor();
        ASSERT_GE(monitor->fd(), 0);
        const bool arrives = c.event == kArrival;
        EXPECT_EQ(names.probe("COM1"), !arrives);

        c.change(b);
        const auto notices = awaitNotices(*monitor);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].event, c.event);
        EXPECT_EQ(names.probe("COM1"), arrives);
    }
}

TEST(DirectoryMonitor, ChangesBesideTheLinkedDevicesAreQuiet) {
    LinkBench b;
    b.plugNode();
    fs::create_symlink(b.dev / "ttyUSB0", b.ports / "COM1");
    auto monitor = makeDirectoryMonitor(b.ports.path());
    ASSERT_GE(monitor->fd(), 0);
    test::Pty other;
    fs::create_symlink(other.slavePath(), b.dev / "ttyUSB1");  // an adapter no entry names
    writeFile(b.ports / "notes.txt", "not a port");
    EXPECT_TRUE(awaitNotices(*monitor).empty());
    fs::remove(b.dev / "ttyUSB0");
    const auto notices = awaitNotices(*monitor);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].event, 0x8004);
}

// The port folder deleted or moved away, then made again at its path: the new folder is
// watched, and a link made in it is listed.
TEST(DirectoryMonitor, PortFolderMadeAgainIsWatched) {
    const struct Case {
        const char* what;
        std::function<void(const fs::path&)> takeAway;
    } cases[] = {
        {"deleted", [](const fs::path& ports) { fs::remove_all(ports); }},
        {"moved away", [](const fs::path& ports) { fs::rename(ports, ports.string() + ".old"); }},
        {"deleted with its parent",
         [](const fs::path& ports) { fs::remove_all(ports.parent_path()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir parent;
        const fs::path ports = fs::path(parent.path()) / "lab" / "ports";
        // Empty at first: a watch the monitor drops for a link's folder reports back late,
        // and that late event would bring it back by chance.
        fs::create_directories(ports);
        PortNamespace names(dirOptions(ports.string()));
        auto monitor = names.createDeviceMonitor();
        ASSERT_GE(monitor->fd(), 0);
        // Read only when a watch fired (a read looks at the folder afresh), each step to its
        // end before the next.
        const auto readWhileWatched = [&monitor](int firstWaitMs) {
            std::vector<DeviceNotice> all;
            pollfd p{monitor->fd(), POLLIN, 0};
            for (int waitMs = firstWaitMs; ::poll(&p, 1, waitMs) > 0; waitMs = 100)
                for (const DeviceNotice& n : monitor->readNotices()) all.push_back(n);
            return all;
        };

        c.takeAway(ports);
        EXPECT_TRUE(readWhileWatched(100).empty());
        fs::create_directories(ports);
        EXPECT_TRUE(readWhileWatched(100).empty());
        fs::create_symlink("/dev/null", ports / "COM2");
        auto notices = readWhileWatched(1000);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].event, 0x8000);
        EXPECT_TRUE(names.probe("COM2"));

        // And the new folder stays watched.
        fs::remove(ports / "COM2");
        notices = readWhileWatched(1000);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].event, 0x8004);
    }
}

TEST(DirectoryMonitor, MissingDirectoryGivesMonitorThatCannotStart) {
    auto monitor = makeDirectoryMonitor("/nonexistent/kestrova");
    EXPECT_EQ(monitor->fd(), -1);
    EXPECT_TRUE(monitor->readNotices().empty());
    EXPECT_EQ(monitor->retryAfterMs(), -1);
}

TEST(PendingArrivals, HeldUntilTheNodeExistsOrTooLong) {
    TempDir dev;
    PendingArrivals pending(std::chrono::milliseconds(60));
    pending.add(dev / "ttyUSB0");
    pending.add(dev / "ttyACM0");
    EXPECT_EQ(pending.takeDue(), 0);
    writeFile(dev / "ttyUSB0", "");
    EXPECT_EQ(pending.takeDue(), 1);
    EXPECT_FALSE(pending.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_EQ(pending.takeDue(), 1);  // reported anyway, the registry then rescans
    EXPECT_TRUE(pending.empty());
}

TEST(UdevMonitor, QuietWithoutEvents) {
    TempDir dev;
    auto monitor = makeUdevMonitor(dev.path());
    if (monitor->fd() < 0)
        GTEST_SKIP() << "no netlink access here";
    EXPECT_TRUE(monitor->readNotices().empty());
    EXPECT_EQ(monitor->retryAfterMs(), -1);
}

}  // namespace
}  // namespace kestrova::serial
