/*
 * Numbers the machine's serial ttys as COM ports and describes them from sysfs, or defers to a
 * named port folder of COM<n> entries. In sysfs mode every lookup first rescans class/tty under
 * the mutex: scanSysfs drops ttys without a driver and serial8250 nodes without a UART, sorts the
 * rest naturally and gives each new name the lowest number not used before in this run. numbers_
 * and used_ only grow, so a tty that leaves and returns keeps its number. In folder mode resolve
 * and info read the entry directly and take no lock.
 */
#include "serial/platform/port_namespace.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "serial/platform/device_monitor.h"
#include "serial/platform/platform_common.h"

namespace kestrova::serial {
namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// "ttyS2" before "ttyS10": runs of digits compare by value.
bool naturalLess(const std::string& a, const std::string& b) {
    // Compares digit runs by value after stripping leading zeros: for ttyS2 against ttyS10 the
    // runs 2 and 10 differ in length, so ttyS2 sorts first; ttyS02 and ttyS2 tie on the run and
    // comparison goes on.
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            size_t ie = i, je = j;
            while (ie < a.size() && isDigit(a[ie])) ++ie;
            while (je < b.size() && isDigit(b[je])) ++je;
            std::string na = a.substr(i, ie - i), nb = b.substr(j, je - j);
            na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
            nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
            if (na.size() != nb.size())
                return na.size() < nb.size();
            if (na != nb)
                return na < nb;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // When one name is a prefix of the other, the one with fewer characters left sorts first.
    return a.size() - i < b.size() - j;
}

std::string realPath(const std::string& path) {
    char buf[PATH_MAX];
    // Empty on any failure, including a path that does not exist, which callers take as unknown.
    if (!::realpath(path.c_str(), buf))
        return {};
    return buf;
}

std::string baseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string readAttribute(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line))
        return {};
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// A serial8250 node without a UART: its open fails with EIO, or TIOCGSERIAL says PORT_UNKNOWN.
// A node that cannot be asked (no permission, held by another program) counts as real.
bool askTiocgserial(const std::string& devicePath) {
    const int fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // An open that fails with EIO marks a node without a UART; any other failure counts as a real
    // port.
    if (fd < 0)
        return errno == EIO;
    struct serial_struct info {};
    // A failing ioctl counts as real too; only a successful answer of PORT_UNKNOWN marks a
    // placeholder.
    const bool unknown = ::ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type == PORT_UNKNOWN;
    ::close(fd);
    return unknown;
}

}  // namespace

PortNamespace::PortNamespace(Options options) : options_(std::move(options)) {
    // Without a caller's test, placeholders are detected by opening the node.
    if (!options_.isPlaceholder)
        options_.isPlaceholder = askTiocgserial;
}

std::string PortNamespace::portDir() const {
    // A set option, even an empty one, overrides the environment; KESTROVA_PORT_DIR counts only
    // when it names an existing directory.
    if (options_.portDir)
        return *options_.portDir;
    const char* env = std::getenv("KESTROVA_PORT_DIR");
    if (!env || !*env)
        return {};
    struct stat st;
    if (::stat(env, &st) != 0 || !S_ISDIR(st.st_mode))
        return {};
    return env;
}

bool PortNamespace::placeholder(const std::string& name, const std::string& devicePath,
                                const std::string& driver) {
    // Only serial8250 nodes are tested, and each name's answer is cached for the object's
    // lifetime, so isPlaceholder runs at most once per name.
    if (driver != "serial8250")
        return false;
    auto it = placeholderCache_.find(name);
    if (it != placeholderCache_.end())
        return it->second;
    const bool result = options_.isPlaceholder(devicePath);
    placeholderCache_[name] = result;
    return result;
}

std::vector<PortNamespace::SysfsTty> PortNamespace::scanSysfs() {
    std::vector<SysfsTty> found;
    const std::string classDir = options_.sysRoot + "/class/tty";
    if (DIR* dir = ::opendir(classDir.c_str())) {
        while (const dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            const std::string driverLink = classDir + "/" + name + "/device/driver";
            if (!exists(driverLink))
                continue;
            const std::string driver = baseName(realPath(driverLink));
            const std::string devicePath = options_.devRoot + "/" + name;
            if (placeholder(name, devicePath, driver))
                continue;
            found.push_back(SysfsTty{name, devicePath});
        }
        ::closedir(dir);
    }
    std::sort(found.begin(), found.end(),
              [](const SysfsTty& a, const SysfsTty& b) { return naturalLess(a.name, b.name); });
    // Numbers follow the sorted order, so at the first scan ttyS0, ttyS1 and ttyUSB0 take 1, 2 and
    // 3; a tty seen later takes the lowest number not in used_.
    for (const SysfsTty& tty : found) {
        if (numbers_.count(tty.name))
            continue;
        int n = 1;
        while (n <= 99 && used_.count(n)) ++n;
        // Once all 99 numbers are used, the remaining ttys stay unnumbered.
        if (n > 99)
            break;
        numbers_[tty.name] = n;
        used_.insert(n);
    }
    return found;
}

std::string PortNamespace::resolve(int number) {
    if (number < 1 || number > 99)
        return {};
    const std::string dir = portDir();
    if (!dir.empty()) {
        const std::string entry = dir + "/COM" + std::to_string(number);
        struct stat st;
        // stat follows the entry's link, so the entry counts only when its target is a character
        // device that exists now.
        if (::stat(entry.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
            return {};
        return entry;
    }
    // Rescans under the mutex so the numbering and the placeholder cache change from one thread at
    // a time.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const SysfsTty& tty : scanSysfs()) {
        auto it = numbers_.find(tty.name);
        if (it != numbers_.end() && it->second == number)
            return exists(tty.devicePath) ? tty.devicePath : std::string();
    }
    return {};
}

void PortNamespace::describeFromSysfs(const std::string& ttyName, PortInfo& info) const {
    const std::string sysRoot = realPath(options_.sysRoot);
    std::string dir = realPath(options_.sysRoot + "/class/tty/" + ttyName + "/device");
    // Up from the tty's device to the USB device that carries the descriptors.
    while (!dir.empty() && !sysRoot.empty() && dir.size() > sysRoot.size() &&
           dir.compare(0, sysRoot.size(), sysRoot) == 0) {
        // Stops at the first directory with idVendor; the walk never climbs to sysRoot itself, so
        // a tty with no USB ancestor keeps its fields empty.
        if (exists(dir + "/idVendor")) {
            info.vendorId = readAttribute(dir + "/idVendor");
            info.productId = readAttribute(dir + "/idProduct");
            info.product = readAttribute(dir + "/product");
            info.manufacturer = readAttribute(dir + "/manufacturer");
            info.serialNumber = readAttribute(dir + "/serial");
            return;
        }
        dir = dir.substr(0, dir.find_last_of('/'));
    }
}

PortInfo PortNamespace::info(int number) {
    PortInfo info;
    if (number < 1 || number > 99)
        return info;
    const std::string dir = portDir();
    if (!dir.empty()) {
        info.devicePath = realPath(dir + "/COM" + std::to_string(number));
        // A link to a device that sysfs knows (directly or through /dev/serial/by-id)
        // gets that device's description.
        const std::string devRoot = realPath(options_.devRoot);
        // Only a target directly under devRoot, such as /dev/ttyUSB0, gives a tty name to look up;
        // deeper targets keep just the device path.
        if (!info.devicePath.empty() && !devRoot.empty() &&
            info.devicePath.compare(0, devRoot.size() + 1, devRoot + "/") == 0) {
            const std::string name = info.devicePath.substr(devRoot.size() + 1);
            if (name.find('/') == std::string::npos)
                describeFromSysfs(name, info);
        }
        return info;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    scanSysfs();
    // The device path is built from the tty name even when the node is absent now; a number no tty
    // holds gives an empty PortInfo.
    for (const auto& [name, n] : numbers_) {
        if (n != number)
            continue;
        info.devicePath = options_.devRoot + "/" + name;
        describeFromSysfs(name, info);
        break;
    }
    return info;
}

std::map<std::string, int> PortNamespace::numbering() {
    std::lock_guard<std::mutex> lock(mutex_);
    scanSysfs();
    return numbers_;
}

bool PortNamespace::probe(const std::string& name) {
    // portNumberFromName already bounds the number by 99, and resolve answers empty for an absent
    // port.
    const int n = portNumberFromName(name);
    return n >= 0 && !resolve(n).empty();
}

std::unique_ptr<DeviceMonitor> PortNamespace::createDeviceMonitor() {
    const std::string dir = portDir();
    // The monitor follows the mode in use when it is made: the folder when one is named, otherwise
    // the one for devRoot.
    if (!dir.empty())
        return makeDirectoryMonitor(dir);
    return makeUdevMonitor(devRoot());
}

}  // namespace kestrova::serial
