#pragma once

// A sysfs and /dev tree in a temporary folder, laid out as the kernel lays out serial ttys:
// class/tty/<name> links to the tty's own directory below its parent device, whose "device"
// link leads to that parent and its "driver" link into bus/. USB ttys sit below their
// interface, below the USB device that carries the descriptors; /dev/serial/by-path links
// name where an adapter is plugged in.

#include <filesystem>
#include <fstream>
#include <string>

#include "serial/platform/posix/port_namespace.h"
#include "tests/serial_platform/platform_test_support.h"

namespace kestrova::serial::test {

class SysfsTree {
  public:
    // The two layouts of built-in UARTs: up to kernel 6.4 a port hangs directly below its
    // device (a PNP node, or the serial8250 platform device for the placeholders); from 6.5
    // on below a serial-base controller and port device, driven by "port".
    enum class Layout { Serial8250, SerialBase };

    SysfsTree() {
        std::filesystem::create_directories(root / "sys/class/tty");
        std::filesystem::create_directories(root / "dev/serial/by-path");
    }

    std::string sys() const { return root / "sys"; }
    std::string dev() const { return root / "dev"; }
    PortNamespace::Options options() const {
        PortNamespace::Options o;
        o.sysRoot = sys();
        o.devRoot = dev();
        o.portDir = std::string();
        o.udevRoot = root / "run/udev";
        return o;
    }

    // A built-in UART; uartType as the serial core writes it (0: no UART, 4: 16550A).
    // pnp: a port the firmware described (00:0<index>), else one of serial8250's own.
    void addUart(Layout layout, const std::string& name, int index, int uartType, bool pnp) {
        std::string parent = pnp ? "pnp0/00:0" + std::to_string(index) : "platform/serial8250";
        std::string driver = pnp ? "bus/pnp/drivers/serial" : "bus/platform/drivers/serial8250";
        if (layout == Layout::SerialBase) {
            const std::string ctrl = pnp ? "00:0" + std::to_string(index) + ":0" : "serial8250:0";
            parent += "/" + ctrl + "/" + ctrl + "." + std::to_string(pnp ? 0 : index);
            driver = "bus/serial-base/drivers/port";
        }
        const std::string ttyDir = addTty(name, parent, driver);
        writeFile(ttyDir + "/type", std::to_string(uartType) + "\n");
    }

    // A USB adapter on bus 1, port usbPort: ttyUSB<n> of a usb-serial driver below its port
    // device, or ttyACM<n> directly below the interface. An empty serial: none in the
    // descriptors.
    void addUsb(const std::string& name, int usbPort, const std::string& serial,
                int interfaceNumber = 0, const std::string& product = "6001") {
        const std::string usbDev = "pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(usbPort);
        const std::string usbDir = root / ("sys/devices/" + usbDev);
        std::filesystem::create_directories(usbDir);
        writeFile(usbDir + "/idVendor", "0403\n");
        writeFile(usbDir + "/idProduct", product + "\n");
        writeFile(usbDir + "/product", "FT232R USB UART\n");
        writeFile(usbDir + "/manufacturer", "FTDI\n");
        if (!serial.empty())
            writeFile(usbDir + "/serial", serial + "\n");
        writeFile(usbDir + "/devnum", "7\n");
        const std::string iface =
            usbDev + "/1-" + std::to_string(usbPort) + ":1." + std::to_string(interfaceNumber);
        std::string ttyDir;
        if (name.rfind("ttyACM", 0) == 0) {
            ttyDir = addTty(name, iface, "bus/usb/drivers/cdc_acm");
        } else {
            ttyDir = addTty(name, iface + "/" + name, "bus/usb-serial/drivers/ftdi_sio");
            writeFile(root / ("sys/devices/" + iface + "/" + name + "/port_number"), "0\n");
        }
        writeFile(ttyDir + "/dev", "188:" + std::to_string(usbPort) + "\n");
    }

    // udev runs, and has handled the adapter on USB port usbPort (or not yet).
    void udevRuns() { writeFile(root / "run/udev/control", ""); }
    void udevHandled(int usbPort) {
        writeFile(root / ("run/udev/data/c188:" + std::to_string(usbPort)), "I:1\n");
    }

    // The by-path link udev makes for an adapter.
    void byPath(const std::string& link, const std::string& name) {
        std::filesystem::create_symlink("../../" + name, root / ("dev/serial/by-path/" + link));
    }

    // The adapter is pulled: its tty, node and by-path links go; its sysfs directory with
    // the descriptors stays behind for a later addUsb on the same port.
    void unplug(const std::string& name) {
        std::filesystem::remove(root / ("sys/class/tty/" + name));
        std::filesystem::remove(root / ("dev/" + name));
        for (const auto& e : std::filesystem::directory_iterator(root / "dev/serial/by-path"))
            if (std::filesystem::read_symlink(e.path()).filename() == name)
                std::filesystem::remove(e.path());
    }
    void unplugAll() {
        for (const auto& e : std::filesystem::directory_iterator(root / "sys/class/tty"))
            unplug(e.path().filename());
        std::filesystem::remove_all(root / "sys/devices");
    }

    // A tty without a parent device: a virtual console.
    void addVirtual(const std::string& name) {
        const std::string ttyDir = root / ("sys/devices/virtual/tty/" + name);
        std::filesystem::create_directories(ttyDir);
        std::filesystem::create_symlink(ttyDir, root / ("sys/class/tty/" + name));
        writeFile(root / ("dev/" + name), "");
    }

    TempDir root;

  private:
    std::string addTty(const std::string& name, const std::string& parent,
                       const std::string& driver) {
        const std::string parentDir = root / ("sys/devices/" + parent);
        const std::string ttyDir = parentDir + "/tty/" + name;
        std::filesystem::create_directories(ttyDir);
        std::filesystem::create_directories(root / ("sys/" + driver));
        std::error_code ec;  // several ttys may share a parent
        std::filesystem::create_symlink(root / ("sys/" + driver), parentDir + "/driver", ec);
        std::filesystem::remove(ttyDir + "/device");  // plugged in again
        std::filesystem::create_symlink(parentDir, ttyDir + "/device");
        std::filesystem::create_symlink(ttyDir, root / ("sys/class/tty/" + name));
        writeFile(root / ("dev/" + name), "");
        return ttyDir;
    }
};

}  // namespace kestrova::serial::test
