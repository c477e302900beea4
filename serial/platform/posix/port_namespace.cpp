/*
 * Numbers serial ports COM1..COM99 in one of two ways. With a port folder (Options::portDir, or
 * else a listable KESTROVA_PORT_DIR), a number is the character device behind that folder's COM<n>
 * entry. Without one, scanSysfs lists the driver-bound ttys that are not UART placeholders and
 * gives each a lasting identity from its USB descriptors, its socket or its kernel name. numberFor
 * then hands out numbers that a PortNumberStore keeps across runs. Public calls do their work
 * under mutex_ and collect log lines in unsaid_, which sayCollected passes on only after the lock
 * is released.
 */
#include "serial/platform/posix/port_namespace.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>

#include "base/file_error.h"
#include "base/translate.h"
#include "serial/platform/platform_common.h"
#include "serial/platform/posix/device_monitor.h"

namespace kestrova::serial {
namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// "ttyS2" before "ttyS10": runs of digits compare by value.
bool naturalLess(const std::string& a, const std::string& b) {
    // Example: for "ttyS2" and "ttyS10" the names match up to "ttyS", then the digit runs "2" and
    // "10" are compared as numbers, so ttyS2 comes first.
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            size_t ie = i, je = j;
            while (ie < a.size() && isDigit(a[ie])) ++ie;
            while (je < b.size() && isDigit(b[je])) ++je;
            std::string na = a.substr(i, ie - i), nb = b.substr(j, je - j);
            // Leading zeros are stripped so that length decides first: a longer run is a larger
            // value. No conversion to an integer is needed, so long runs cannot overflow.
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
    // When one name runs out, the one with fewer characters left is the smaller, so a prefix sorts
    // first: "tty" comes before "ttyS".
    return a.size() - i < b.size() - j;
}

// Empty when the path or any link on it cannot be resolved; callers take empty to mean not found.
std::string realPath(const std::string& path) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf))
        return {};
    return buf;
}

std::string baseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Returns only the first line, with trailing spaces and line ends removed; a missing or unreadable
// file gives an empty string, which callers treat as absence.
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

std::vector<std::string> entriesOf(const std::string& dirPath) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(dirPath.c_str())) {
        while (const dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

// Why path is not a folder the program can list, or empty when it is one. An empty value (a
// script's unset variable) names no folder.
std::string notAReadableFolder(const std::string& path) {
    if (path.empty())
        return translate("serial", "leer");
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return errnoText(errno);
    if (!S_ISDIR(st.st_mode))
        return translate("serial", "kein Ordner");
    // stat alone would accept a folder without read permission; opening it shows that it can be
    // listed.
    DIR* dir = ::opendir(path.c_str());
    if (!dir)
        return errnoText(errno);
    ::closedir(dir);
    return {};
}

constexpr int kHighestPort = 99;

// The links from path to what it finally names (see PortInfo::linkChain).
void followLinks(const std::string& path, PortInfo& info) {
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {  // the kernel's own bound on nested links
        struct stat st;
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return;
        // Each hop adds device, inode and change time, so replacing any link on the way changes
        // linkChain even when it keeps its target name.
        const int64_t changed = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
        info.linkChain += std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "@" +
                          std::to_string(changed) + " ";
        // linkChangedNs keeps the newest change time of all the links on the way.
        info.linkChangedNs = std::max(info.linkChangedNs, changed);
        char target[PATH_MAX];
        const ssize_t n = ::readlink(at.c_str(), target, sizeof target);
        // A target that fills the whole buffer may be cut off, so the walk stops rather than
        // follow a truncated path.
        if (n <= 0 || n == ssize_t(sizeof target))
            return;
        const std::string next(target, static_cast<std::size_t>(n));
        // A relative target is resolved against the folder of the link that holds it, not the
        // working folder.
        at = next[0] == '/' ? next : at.substr(0, at.find_last_of('/') + 1) + next;
    }
}

}  // namespace

// Checks run in entry order and return at the first fault, so a number 0 is reported as out of
// range before a duplicate further down.
std::string numberedDevicesFault(const std::vector<NumberedDevice>& entries) {
    std::set<std::string> identities;
    std::set<int> numbers;
    for (const NumberedDevice& e : entries) {
        if (e.identity.empty())
            return translate("serial", "ein Eintrag nennt kein Gerät");
        if (e.number < 1 || e.number > kHighestPort)
            return fillIn(translate("serial", "Nummer von %1 liegt nicht in 1..99"), {e.identity});
        if (!identities.insert(e.identity).second)
            return fillIn(translate("serial", "%1 steht mehrfach darin"), {e.identity});
        if (!numbers.insert(e.number).second)
            return fillIn(translate("serial", "Nummer %1 ist mehrfach vergeben"),
                          {std::to_string(e.number)});
    }
    return {};
}

PortNamespace::PortNamespace(Options options) : options_(std::move(options)) {}

// An explicit portDir wins and is not checked; the variable counts only when it names a listable
// folder. Otherwise dir_ stays empty and numbering falls back to sysfs. Only start passes sayWhy,
// so that fallback is logged once per start and not on each lazy decision.
void PortNamespace::decide(bool sayWhy) {
    decided_ = true;
    dir_.clear();
    if (options_.portDir) {
        dir_ = *options_.portDir;
        return;
    }
    const char* env = std::getenv("KESTROVA_PORT_DIR");
    if (!env)
        return;
    const std::string why = notAReadableFolder(env);
    if (why.empty()) {
        dir_ = env;
        return;
    }
    if (sayWhy)
        unsaid_.push_back(fillIn(translate("serial",
                                           "KESTROVA_PORT_DIR nennt keinen lesbaren Ordner "
                                           "(„%1“: %2); die Ports werden nach den "
                                           "seriellen Geräten des Rechners nummeriert."),
                                 {env, why}));
}

// Same check as decide, worded for the user: for an empty value just the reason, since there is no
// name to put before it; otherwise "value: reason".
std::string PortNamespace::namedFolderProblem() const {
    if (options_.portDir)
        return {};
    const char* env = std::getenv("KESTROVA_PORT_DIR");
    if (!env)
        return {};
    const std::string why = notAReadableFolder(env);
    if (why.empty() || !*env)
        return why;
    return env + (": " + why);
}

// start always decides again; outside start the folder is decided once, on first use.
const std::string& PortNamespace::decidedDir() {
    if (!decided_)
        decide(false);
    return dir_;
}

// Resets the run state under the lock. The stored numbers are read only when sysfs numbering is in
// use. A store that cannot be read or fails numberedDevicesFault is not touched: storeUsable_
// stays false, so this run neither merges from it nor saves to it, and numbering starts empty.
void PortNamespace::start(const DirectoryStart& start) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        log_ = start.log;
        store_ = start.numbers;
        storeUsable_ = false;
        saveFailed_ = false;
        numbers_.clear();
        seen_.clear();
        decide(true);
        if (dir_.empty() && store_) {
            std::vector<NumberedDevice> kept;
            std::string problem;
            const bool loaded = store_->load(kept, problem);
            if (loaded)
                problem = numberedDevicesFault(kept);
            else if (problem.empty())
                problem = translate("serial", "nicht lesbar");
            if (problem.empty()) {
                numbers_ = std::move(kept);
                storeUsable_ = true;
            } else {
                unsaid_.push_back(
                    fillIn(translate("serial",
                                     "Gespeicherte Portnummern in „%1“ nicht verwendbar (%2); "
                                     "die Ports werden für diesen Lauf neu nummeriert, die "
                                     "Datei bleibt unverändert."),
                           {store_->location(), problem}));
            }
        }
    }
    // Logged only after the block above has released the lock.
    sayCollected();
}

// After stop, scans still number devices in memory but never load or save, and collected lines are
// dropped until the next start sets a log again.
void PortNamespace::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    log_ = nullptr;
    store_ = nullptr;
    storeUsable_ = false;
    unsaid_.clear();
}

// The lines are swapped out under the lock, so a line collected while logging runs waits for the
// next call and is not logged twice.
void PortNamespace::sayCollected() {
    std::vector<std::string> lines;
    std::function<void(const std::string&)> log;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines.swap(unsaid_);
        log = log_;
    }
    if (log)
        for (const std::string& line : lines) log(line);
}

std::string PortNamespace::portDir() {
    std::lock_guard<std::mutex> lock(mutex_);
    return decidedDir();
}

// Serial-core ports (built-in and PCI UARTs) publish the UART type they found in "type";
// 0 is PORT_UNKNOWN, a node the kernel made without a UART behind it (8250 makes as many as
// its nr_uarts). Kernels up to 6.4 put such a node on the serial8250 platform driver, later
// ones on the "port" driver of the serial-base bus: the attribute says it on both, and it
// needs no open, which would toggle DTR and RTS. USB adapters and modems have no "type".
bool PortNamespace::placeholder(const std::string& ttyName) const {
    return readAttribute(options_.sysRoot + "/class/tty/" + ttyName + "/type") == "0";
}

// The sysfs directory of the USB device that carries the tty (the one with the descriptors),
// or empty; interfaceDir gets the directory just below it, the tty's USB interface.
std::string PortNamespace::usbDevice(const std::string& ttyName, std::string* interfaceDir) const {
    // Walks up from the tty's resolved device folder one level at a time, staying strictly inside
    // sysRoot, until a folder has idVendor. Example: from .../1-2/1-2:1.0/ttyUSB0 it reaches
    // 1-2:1.0 and then 1-2, which has idVendor; below is then .../1-2:1.0.
    const std::string sysRoot = realPath(options_.sysRoot);
    std::string dir = realPath(options_.sysRoot + "/class/tty/" + ttyName + "/device");
    std::string below;
    while (!dir.empty() && !sysRoot.empty() && dir.size() > sysRoot.size() &&
           dir.compare(0, sysRoot.size(), sysRoot) == 0) {
        if (exists(dir + "/idVendor")) {
            if (interfaceDir)
                *interfaceDir = below;
            return dir;
        }
        below = dir;
        dir = dir.substr(0, dir.find_last_of('/'));
    }
    return {};
}

// Where a USB tty is plugged in: its name under /dev/serial/by-path (the first in name order
// when udev made several), else its USB interface in sysfs.
std::string PortNamespace::locationIdentity(const std::string& ttyName) const {
    const std::string node = realPath(options_.devRoot + "/" + ttyName);
    const std::string byPath = options_.devRoot + "/serial/by-path";
    std::vector<std::string> links = entriesOf(byPath);
    // Sorting makes the same link win on every scan when several lead to one node, so the identity
    // stays the same.
    std::sort(links.begin(), links.end());
    for (const std::string& link : links)
        if (!node.empty() && realPath(byPath + "/" + link) == node)
            return "path:" + link;
    std::string interfaceDir;
    if (usbDevice(ttyName, &interfaceDir).empty() || interfaceDir.empty())
        return {};
    // A nonzero port_number tells apart the ports that share one interface; port 0 gets no suffix.
    std::string id = "usb-port:" + baseName(interfaceDir);
    const std::string port = readAttribute(
        realPath(options_.sysRoot + "/class/tty/" + ttyName + "/device") + "/port_number");
    if (!port.empty() && port != "0")
        id += "-port" + port;
    return id;
}

// Prefers vendor, product and serial number, which follow the adapter to any socket. Without a
// serial number it uses the socket, and without a USB device the kernel name. Example: interface
// folder "1-2:1.0" gives the last field "1.0".
std::string PortNamespace::identityOf(const std::string& ttyName) const {
    std::string interfaceDir;
    const std::string usb = usbDevice(ttyName, &interfaceDir);
    if (usb.empty())
        return "tty:" + ttyName;
    const std::string serial = readAttribute(usb + "/serial");
    if (serial.empty()) {
        const std::string location = locationIdentity(ttyName);
        return location.empty() ? "tty:" + ttyName : location;
    }
    // "1-2:1.0" is interface 0 of configuration 1; an adapter with several ports has one
    // interface per port (FT2232, CP2105), or numbers them on one interface.
    const std::string base = baseName(interfaceDir);
    const auto colon = base.find(':');
    std::string id = "usb:" + readAttribute(usb + "/idVendor") + ":" +
                     readAttribute(usb + "/idProduct") + ":" + serial + ":" +
                     (colon == std::string::npos ? base : base.substr(colon + 1));
    const std::string port = readAttribute(
        realPath(options_.sysRoot + "/class/tty/" + ttyName + "/device") + "/port_number");
    if (!port.empty() && port != "0")
        id += "-port" + port;
    return id;
}

// A known identity keeps its number. A new one gets the lowest free number: with 1, 2 and 4 taken
// it gets 3. When all of 1..99 are taken, the first absent entry, the one seen longest ago, is
// removed and its number reused. When every numbered device is present, the answer is 0 and
// nothing is added.
int PortNamespace::numberFor(const std::string& identity, const std::set<std::string>& present,
                             bool& added) {
    // Entries are kept in the order their devices were last seen, oldest first: a known
    // device moves to the end when it is first seen in a run (saved with the next new one).
    for (auto it = numbers_.begin(); it != numbers_.end(); ++it) {
        if (it->identity != identity)
            continue;
        const NumberedDevice known = *it;
        // seen_ is cleared only by start, so each device moves to the end at most once per run.
        if (seen_.insert(identity).second) {
            numbers_.erase(it);
            numbers_.push_back(known);
        }
        return known.number;
    }
    std::set<int> taken;
    for (const NumberedDevice& e : numbers_) taken.insert(e.number);
    int n = 1;
    while (n <= kHighestPort && taken.count(n)) ++n;
    if (n > kHighestPort) {
        // All numbers given: the absent device seen longest ago gives its number up.
        auto oldest = std::find_if(numbers_.begin(), numbers_.end(), [&](const NumberedDevice& e) {
            return !present.count(e.identity);
        });
        if (oldest == numbers_.end())
            return 0;
        n = oldest->number;
        numbers_.erase(oldest);
    }
    numbers_.push_back(NumberedDevice{identity, n});
    seen_.insert(identity);
    added = true;
    return n;
}

// udev has handled a device when its database entry (data/c<major>:<minor>) exists.
bool PortNamespace::awaitingUdev(const std::string& ttyName) const {
    // Without udev's control socket no daemon runs, so nothing is waited for.
    if (!exists(options_.udevRoot + "/control"))
        return false;
    const std::string dev = readAttribute(options_.sysRoot + "/class/tty/" + ttyName + "/dev");
    // dev holds "major:minor", which names udev's database entry for the node.
    return !dev.empty() && !exists(options_.udevRoot + "/data/c" + dev);
}

// Takes entries that another program saved since the last read. A stored entry is taken only when
// neither its identity nor its number is in numbers_, so this run's own numbers win. Taken entries
// go to the front, as seen longer ago. A store that fails to load or check is skipped here without
// a log line.
void PortNamespace::takeStoredMeanwhile() {
    std::vector<NumberedDevice> stored;
    std::string problem;
    if (!store_->load(stored, problem) || !numberedDevicesFault(stored).empty())
        return;
    std::vector<NumberedDevice> theirs;
    for (const NumberedDevice& e : stored) {
        const bool clash =
            std::any_of(numbers_.begin(), numbers_.end(), [&](const NumberedDevice& mine) {
                return mine.identity == e.identity || mine.number == e.number;
            });
        if (!clash)
            theirs.push_back(e);
    }
    numbers_.insert(numbers_.begin(), theirs.begin(), theirs.end());
}

std::vector<PortNamespace::SysfsTty> PortNamespace::scanSysfs() {
    std::vector<SysfsTty> found;
    std::map<std::string, KnownTty> stillThere;
    const std::string classDir = options_.sysRoot + "/class/tty";
    for (const std::string& name : entriesOf(classDir)) {
        struct stat st;
        // The inode of the class entry tells a tty made again under the same name apart from the
        // one cached in known_.
        if (!exists(classDir + "/" + name + "/device/driver") ||
            ::stat((classDir + "/" + name).c_str(), &st) != 0)
            continue;
        // A probe of 99 numbers scans 99 times: what the attributes say is read once per node.
        KnownTty known;
        auto it = known_.find(name);
        // A different inode means the node was made again, maybe for another device, so nothing
        // cached for it is reused.
        if (it != known_.end() && it->second.node == st.st_ino) {
            known = it->second;
        } else {
            known.node = st.st_ino;
            known.placeholder = placeholder(name);
        }
        // An identity is worked out once per node. A USB tty without a serial number is skipped
        // while udev has not handled it yet, because its by-path link may be missing and its
        // identity would fall back to the sysfs socket or the kernel name. It is not cached, so
        // the next scan tries again.
        if (!known.placeholder && known.identity.empty()) {
            std::string interfaceDir;
            const std::string usb = usbDevice(name, &interfaceDir);
            if (!usb.empty() && readAttribute(usb + "/serial").empty() && awaitingUdev(name))
                continue;  // listed with udev's arrival notice
            known.identity = identityOf(name);
        }
        // Placeholders are cached as well, so their type is not read again, but they get no
        // number.
        stillThere[name] = known;
        if (!known.placeholder)
            found.push_back(SysfsTty{name, options_.devRoot + "/" + name, known.identity, 0});
    }
    // The swap drops cached ttys that are gone since the last scan.
    known_.swap(stillThere);
    // Natural name order fixes the order in which numbers are given out: devices that appear
    // together get free numbers with ttyUSB2 before ttyUSB10.
    std::sort(found.begin(), found.end(),
              [](const SysfsTty& a, const SysfsTty& b) { return naturalLess(a.name, b.name); });
    // Two present devices with one identity (clones that share a serial number) are told
    // apart by where they are plugged in, or else by name.
    std::set<std::string> present;
    for (SysfsTty& tty : found) {
        // The first tty in name order keeps the shared identity; a later one becomes its path: or
        // usb-port: location, or tty:<name> when that location is missing or already used.
        if (present.count(tty.identity)) {
            const std::string location = locationIdentity(tty.name);
            tty.identity =
                location.empty() || present.count(location) ? "tty:" + tty.name : location;
        }
        present.insert(tty.identity);
    }
    // Another program of the tool may have numbered devices since start: take its entries
    // before giving out a number, so both do not give one number to two devices.
    const bool anyNew = std::any_of(found.begin(), found.end(), [this](const SysfsTty& tty) {
        return std::none_of(numbers_.begin(), numbers_.end(),
                            [&](const NumberedDevice& e) { return e.identity == tty.identity; });
    });
    // The merge runs only when a number may be given out, so scanning known devices reads nothing
    // from the store.
    if (anyNew && store_ && storeUsable_)
        takeStoredMeanwhile();
    bool added = false;
    for (SysfsTty& tty : found) tty.number = numberFor(tty.identity, present, added);
    // Saved only when a number was added; a known device's move to the end stays in memory until
    // then. saveFailed_ makes a failing save be logged once per start.
    if (added && store_ && storeUsable_) {
        std::string problem;
        if (!store_->save(numbers_, problem) && !saveFailed_) {
            saveFailed_ = true;
            unsaid_.push_back(
                fillIn(translate("serial",
                                 "Portnummern lassen sich nicht in „%1“ speichern (%2); "
                                 "sie gelten nur bis zum Ende dieses Laufs."),
                       {store_->location(), problem}));
        }
    }
    return found;
}

// Numbers outside 1..99 never resolve. With a port folder, the entry counts only if it leads to a
// character device now; in sysfs mode a fresh scan looks the number up, and that scan may give out
// and save new numbers.
std::string PortNamespace::resolve(int number) {
    if (number < 1 || number > kHighestPort)
        return {};
    std::string path;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string& dir = decidedDir();
        if (!dir.empty()) {
            const std::string entry = dir + "/COM" + std::to_string(number);
            struct stat st;
            if (::stat(entry.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
                return {};
            return entry;
        }
        for (const SysfsTty& tty : scanSysfs())
            if (tty.number == number && exists(tty.devicePath))
                path = tty.devicePath;
    }
    sayCollected();
    return path;
}

void PortNamespace::describeFromSysfs(const std::string& ttyName, PortInfo& info) const {
    const std::string usb = usbDevice(ttyName, nullptr);
    if (usb.empty())
        return;
    info.vendorId = readAttribute(usb + "/idVendor");
    info.productId = readAttribute(usb + "/idProduct");
    info.product = readAttribute(usb + "/product");
    info.manufacturer = readAttribute(usb + "/manufacturer");
    info.serialNumber = readAttribute(usb + "/serial");
}

// With a port folder, the link chain is recorded, and when the final target sits directly under
// devRoot its USB description is read from sysfs by that name; a target in a subfolder of devRoot
// gets no description.
PortInfo PortNamespace::info(int number) {
    PortInfo info;
    if (number < 1 || number > kHighestPort)
        return info;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string dir = decidedDir();
        if (!dir.empty()) {
            const std::string entry = dir + "/COM" + std::to_string(number);
            info.devicePath = realPath(entry);
            followLinks(entry, info);
            // A link to a device that sysfs knows (directly or through /dev/serial/by-id)
            // gets that device's description.
            const std::string devRoot = realPath(options_.devRoot);
            if (!info.devicePath.empty() && !devRoot.empty() &&
                info.devicePath.compare(0, devRoot.size() + 1, devRoot + "/") == 0) {
                const std::string name = info.devicePath.substr(devRoot.size() + 1);
                if (name.find('/') == std::string::npos)
                    describeFromSysfs(name, info);
            }
            return info;
        }
        for (const SysfsTty& tty : scanSysfs()) {
            if (tty.number != number)
                continue;
            info.devicePath = tty.devicePath;
            describeFromSysfs(tty.name, info);
            break;
        }
    }
    sayCollected();
    return info;
}

// One scan's kernel names and numbers; ttys skipped while waiting for udev are left out.
std::map<std::string, int> PortNamespace::numbering() {
    std::map<std::string, int> out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const SysfsTty& tty : scanSysfs()) out[tty.name] = tty.number;
    }
    sayCollected();
    return out;
}

std::string PortNamespace::identity(const std::string& ttyName) {
    std::string id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const SysfsTty& tty : scanSysfs())
            if (tty.name == ttyName)
                id = tty.identity;
    }
    sayCollected();
    return id;
}

// A name that portNumberFromName rejects gives false without a scan.
bool PortNamespace::probe(const std::string& name) {
    const int n = portNumberFromName(name);
    return n >= 0 && !resolve(n).empty();
}

// A port folder is watched for changes to its entries; without one, tty events from udev bring
// about rescans.
std::unique_ptr<DeviceMonitor> PortNamespace::createDeviceMonitor() {
    const std::string dir = portDir();
    if (!dir.empty())
        return makeDirectoryMonitor(dir);
    return makeUdevMonitor(devRoot());
}

}  // namespace kestrova::serial
