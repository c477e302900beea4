#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "serial/platform/device_monitor.h"
#include "serial/platform/port_namespace.h"
#include "serial/platform/posix_platform.h"
#include "tests/serial_platform/platform_test_support.h"

namespace kestrova::serial {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

PortNamespace::Options dirOptions(const std::string& dir) {
    PortNamespace::Options o;
    o.portDir = dir;
    return o;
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

TEST(PortDirectory, EnvironmentChosenAtEachUseAndEmptyOptionForcesSysfs) {
    TempDir dir;
    TempDir sys;
    fs::create_symlink("/dev/null", dir / "COM9");
    PortNamespace::Options o;
    o.sysRoot = sys.path();
    PortNamespace fromEnv(o);
    o.portDir = std::string();
    PortNamespace sysfsOnly(o);

    ::unsetenv("KESTROVA_PORT_DIR");
    EXPECT_FALSE(fromEnv.probe("COM9"));
    ::setenv("KESTROVA_PORT_DIR", dir.path().c_str(), 1);
    EXPECT_TRUE(fromEnv.probe("COM9"));
    EXPECT_FALSE(sysfsOnly.probe("COM9"));
    ::setenv("KESTROVA_PORT_DIR", (dir / "missing").c_str(), 1);
    EXPECT_FALSE(fromEnv.probe("COM9"));
    ::unsetenv("KESTROVA_PORT_DIR");
}

// A sysfs tree in a temporary folder: class/tty/<name>/device/driver links, USB descriptors
// two levels above a USB tty's device, and the nodes under dev/.
class SysfsTree : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tmp / "sys/class/tty");
        fs::create_directories(tmp / "dev");
        for (const char* driver : {"serial8250", "ftdi_sio", "cdc_acm"})
            fs::create_directories(tmp / (std::string("sys/bus/drivers/") + driver));
    }

    void addTty(const std::string& name, const std::string& driver, bool usb = false) {
        const std::string device = usb ? tmp / ("sys/devices/usb1/1-" + name + "/1-1:1.0/" + name)
                                       : tmp / ("sys/devices/platform/" + name);
        fs::create_directories(device);
        if (usb) {
            const std::string usbDev = tmp / ("sys/devices/usb1/1-" + name);
            writeFile(usbDev + "/idVendor", "0403\n");
            writeFile(usbDev + "/idProduct", "6001\n");
            writeFile(usbDev + "/product", "FT232R USB UART\n");
            writeFile(usbDev + "/manufacturer", "FTDI\n");
            writeFile(usbDev + "/serial", "A123" + name + "\n");
        }
        fs::create_symlink(tmp / ("sys/bus/drivers/" + driver), device + "/driver");
        plug(name, device);
    }
    void plug(const std::string& name, const std::string& device) {
        fs::create_directories(tmp / ("sys/class/tty/" + name));
        fs::create_symlink(device, tmp / ("sys/class/tty/" + name + "/device"));
        writeFile(tmp / ("dev/" + name), "");
    }
    void unplug(const std::string& name) {
        fs::remove_all(tmp / ("sys/class/tty/" + name));
        fs::remove(tmp / ("dev/" + name));
    }

    PortNamespace::Options options() {
        PortNamespace::Options o;
        o.sysRoot = tmp / "sys";
        o.devRoot = tmp / "dev";
        o.portDir = std::string();
        o.isPlaceholder = [this](const std::string& path) {
            ++asked[path];
            return path.size() >= 5 && path.substr(path.size() - 5) == "ttyS1";
        };
        return o;
    }

    TempDir tmp;
    std::map<std::string, int> asked;
};

TEST_F(SysfsTree, NumbersInNameOrderSkippingPlaceholdersAndDriverless) {
    addTty("ttyS0", "serial8250");
    addTty("ttyS1", "serial8250");
    addTty("ttyS10", "serial8250");
    addTty("ttyS2", "serial8250");
    addTty("ttyUSB0", "ftdi_sio", true);
    addTty("ttyACM0", "cdc_acm");
    fs::create_directories(tmp / "sys/class/tty/tty0");  // virtual console: no device
    fs::create_directories(tmp / "sys/class/tty/console");

    PortNamespace names(options());
    EXPECT_EQ(names.numbering(),
              (std::map<std::string, int>{
                  {"ttyACM0", 1}, {"ttyS0", 2}, {"ttyS2", 3}, {"ttyS10", 4}, {"ttyUSB0", 5}}));
    EXPECT_EQ(names.resolve(5), tmp / "dev/ttyUSB0");
    EXPECT_EQ(names.resolve(6), "");
    // Only serial8250 nodes are asked, and each once.
    EXPECT_EQ(asked, (std::map<std::string, int>{{tmp / "dev/ttyS0", 1},
                                                 {tmp / "dev/ttyS1", 1},
                                                 {tmp / "dev/ttyS10", 1},
                                                 {tmp / "dev/ttyS2", 1}}));
}

TEST_F(SysfsTree, ArrivalsTakeLowestNeverUsedNumberAndReplugKeepsIt) {
    addTty("ttyS0", "serial8250");
    addTty("ttyUSB0", "ftdi_sio", true);
    addTty("ttyUSB1", "ftdi_sio", true);
    PortNamespace platform(options());
    ASSERT_TRUE(platform.probe("COM1"));
    ASSERT_TRUE(platform.probe("COM2"));
    ASSERT_TRUE(platform.probe("COM3"));

    unplug("ttyUSB0");
    EXPECT_FALSE(platform.probe("COM2"));
    EXPECT_TRUE(platform.probe("COM3"));
    addTty("ttyACM0", "cdc_acm");  // sorts first, but numbers are kept: it gets 4
    EXPECT_TRUE(platform.probe("COM4"));
    EXPECT_FALSE(platform.probe("COM2"));
    plug("ttyUSB0", tmp / "sys/devices/usb1/1-ttyUSB0/1-1:1.0/ttyUSB0");
    EXPECT_TRUE(platform.probe("COM2"));
    EXPECT_EQ(
        platform.numbering(),
        (std::map<std::string, int>{{"ttyS0", 1}, {"ttyUSB0", 2}, {"ttyUSB1", 3}, {"ttyACM0", 4}}));
}

TEST_F(SysfsTree, PortInfoWalksUpToTheUsbDevice) {
    addTty("ttyS0", "serial8250");
    addTty("ttyUSB0", "ftdi_sio", true);
    PortNamespace platform(options());
    const PortInfo usb = platform.portInfo(2);
    EXPECT_EQ(usb.devicePath, tmp / "dev/ttyUSB0");
    EXPECT_EQ(usb.vendorId, "0403");
    EXPECT_EQ(usb.productId, "6001");
    EXPECT_EQ(usb.product, "FT232R USB UART");
    EXPECT_EQ(usb.manufacturer, "FTDI");
    EXPECT_EQ(usb.serialNumber, "A123ttyUSB0");
    const PortInfo uart = platform.portInfo(1);
    EXPECT_EQ(uart.devicePath, tmp / "dev/ttyS0");
    EXPECT_EQ(uart.vendorId, "");
    EXPECT_EQ(platform.portInfo(3).devicePath, "");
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
