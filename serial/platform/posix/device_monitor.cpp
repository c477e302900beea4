#include "serial/platform/posix/device_monitor.h"

#include <dirent.h>
#include <libudev.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "serial/platform/platform_common.h"

namespace kestrova::serial {
namespace {

namespace fs = std::filesystem;

constexpr uint16_t kArrival = 0x8000;
constexpr uint16_t kRemoval = 0x8004;

DeviceNotice notice(uint16_t event) {
    DeviceNotice n;
    n.event = event;
    return n;
}

// Consecutive equal notices say nothing more: the registry rescans once for them.
void append(std::vector<DeviceNotice>& out, uint16_t event) {
    if (out.empty() || out.back().event != event)
        out.push_back(notice(event));
}

class NullMonitor : public DeviceMonitor {
  public:
    int fd() const override { return -1; }
    std::vector<DeviceNotice> readNotices() override { return {}; }
};

// Watches a port directory and, behind each COM<n> entry, every folder its chain of links
// passes through (/dev/serial/by-id, /dev, /dev/pts, ...): unplugging an adapter or closing a
// pseudo-terminal's other end removes the node behind a link that itself stays, and a link may
// be made before its device exists. Any change there makes the monitor look at the entries
// again; a notice goes out when the set of present ports (entries that lead to a character
// device, as the namespace decides) changed: a removal when ports went, an arrival when ports
// came. A folder on the way that does not exist yet is watched through its nearest ancestor.
// So is the port directory itself once it is deleted or moved away: when a folder appears at
// its path again, that one is watched and listed.
class DirectoryMonitor : public DeviceMonitor {
  public:
    explicit DirectoryMonitor(const std::string& dir) : dir_(absolutePath(dir)) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0)
            return;
        portWd_ = ::inotify_add_watch(fd_, dir_.c_str(), kWatchMask);
        if (portWd_ < 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        present_ = settle();
    }
    ~DirectoryMonitor() override {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int fd() const override { return fd_; }

    std::vector<DeviceNotice> readNotices() override {
        std::vector<DeviceNotice> out;
        if (fd_ < 0)
            return out;
        alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0)
                break;
            for (ssize_t pos = 0; pos < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + pos);
                pos += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                if (ev->mask & IN_IGNORED)
                    forgetWatch(ev->wd);
                else if ((ev->mask & IN_MOVE_SELF) && ev->wd == portWd_)
                    dropPortWatch();  // the watch follows the folder, away from its path
            }
        }
        const std::set<int> now = settle();
        const bool went = std::any_of(present_.begin(), present_.end(),
                                      [&](int port) { return !now.count(port); });
        const bool came =
            std::any_of(now.begin(), now.end(), [&](int port) { return !present_.count(port); });
        present_ = now;
        if (went)
            append(out, kRemoval);
        if (came)
            append(out, kArrival);
        return out;
    }

  private:
    static constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    // A chain longer than this is a loop; the kernel gives up at 40 as well.
    static constexpr int kMaxLinkHops = 40;

    // A relative folder's ancestors are found from the folder the program started in.
    static std::string absolutePath(const std::string& dir) {
        std::error_code ec;
        const fs::path path = fs::absolute(dir, ec);
        return ec ? dir : path.string();
    }

    // The port numbers whose entry leads to a character device.
    std::set<int> presentPorts() const {
        std::set<int> ports;
        DIR* d = ::opendir(dir_.c_str());
        if (!d)
            return ports;
        while (const dirent* e = ::readdir(d)) {
            const int n = portNumberFromName(e->d_name);
            if (n < 0 || std::strncmp(e->d_name, "COM", 3) != 0)
                continue;
            struct stat st;
            const std::string entry = dir_ + "/" + e->d_name;
            if (::stat(entry.c_str(), &st) == 0 && S_ISCHR(st.st_mode))
                ports.insert(n);
        }
        ::closedir(d);
        return ports;
    }

    // The folder to watch for changes of path: its own folder, or, while that is missing, the
    // nearest ancestor that exists (its creation is a change there).
    static std::string watchFolderFor(const std::string& path) {
        const fs::path parent = fs::path(path).parent_path();
        char real[PATH_MAX];
        if (::realpath(parent.c_str(), real))
            return real;
        for (fs::path p = parent.lexically_normal(); p.has_relative_path(); p = p.parent_path()) {
            if (::realpath(p.parent_path().c_str(), real))
                return real;
        }
        return "/";
    }

    // Every folder that the links behind the COM entries pass through, up to their device.
    std::set<std::string> foldersBehindEntries() const {
        std::set<std::string> folders;
        DIR* d = ::opendir(dir_.c_str());
        if (!d)
            return folders;
        while (const dirent* e = ::readdir(d)) {
            if (portNumberFromName(e->d_name) < 0 || std::strncmp(e->d_name, "COM", 3) != 0)
                continue;
            std::string path = dir_ + "/" + e->d_name;
            for (int hop = 0; hop < kMaxLinkHops; ++hop) {
                char target[PATH_MAX];
                const ssize_t len = ::readlink(path.c_str(), target, sizeof target - 1);
                if (len <= 0)
                    break;
                std::string next(target, static_cast<size_t>(len));
                if (next[0] != '/')
                    next = fs::path(path).parent_path().string() + "/" + next;
                folders.insert(watchFolderFor(next));
                path = next;
            }
        }
        ::closedir(d);
        return folders;
    }

    // Watches the port directory, or while there is none at its path its nearest ancestor,
    // and exactly the folders behind the entries. Answers whether the set changed.
    bool rearm() {
        bool changed = false;
        if (portWd_ < 0) {
            portWd_ = ::inotify_add_watch(fd_, dir_.c_str(), kWatchMask);
            changed = portWd_ >= 0;
        }
        std::set<std::string> wanted = foldersBehindEntries();
        if (portWd_ < 0)
            wanted.insert(watchFolderFor(dir_));
        for (auto it = watches_.begin(); it != watches_.end();) {
            if (wanted.count(it->first)) {
                ++it;
                continue;
            }
            const int wd = it->second;
            it = watches_.erase(it);
            changed = true;
            // One folder reached by two paths has one watch descriptor.
            const bool shared =
                wd == portWd_ || std::any_of(watches_.begin(), watches_.end(),
                                             [&](const auto& w) { return w.second == wd; });
            if (!shared)
                ::inotify_rm_watch(fd_, wd);
        }
        for (const std::string& folder : wanted) {
            if (watches_.count(folder))
                continue;
            const int wd = ::inotify_add_watch(fd_, folder.c_str(), kWatchMask);
            if (wd < 0)
                continue;  // unreadable folder: its changes stay unseen, the rest still works
            watches_[folder] = wd;
            changed = true;
        }
        return changed;
    }

    // Arms the watches until they match the links as they are, then reads the present ports:
    // what changes after that reaches a watch and brings the monitor back.
    std::set<int> settle() {
        for (int i = 0; i < 4 && rearm(); ++i) {
        }
        return presentPorts();
    }

    void forgetWatch(int wd) {
        if (wd == portWd_)
            portWd_ = -1;
        for (auto it = watches_.begin(); it != watches_.end();)
            it = it->second == wd ? watches_.erase(it) : std::next(it);
    }

    void dropPortWatch() {
        const int wd = portWd_;
        forgetWatch(wd);
        ::inotify_rm_watch(fd_, wd);
    }

    std::string dir_;
    int fd_ = -1;
    int portWd_ = -1;
    std::map<std::string, int> watches_;  // folder behind the entries -> watch descriptor
    std::set<int> present_;
};

class UdevMonitor : public DeviceMonitor {
  public:
    explicit UdevMonitor(std::string devRoot) : devRoot_(std::move(devRoot)) {
        udev_ = ::udev_new();
        if (!udev_)
            return;
        struct stat st;
        kernelGroup_ = ::stat("/run/udev/control", &st) != 0;
        monitor_ = ::udev_monitor_new_from_netlink(udev_, kernelGroup_ ? "kernel" : "udev");
        if (!monitor_ ||
            ::udev_monitor_filter_add_match_subsystem_devtype(monitor_, "tty", nullptr) < 0 ||
            ::udev_monitor_enable_receiving(monitor_) < 0) {
            return;
        }
        fd_ = ::udev_monitor_get_fd(monitor_);
    }
    ~UdevMonitor() override {
        if (monitor_)
            ::udev_monitor_unref(monitor_);
        if (udev_)
            ::udev_unref(udev_);
    }
    int fd() const override { return fd_; }
    int retryAfterMs() const override { return pending_.empty() ? -1 : kRetryMs; }

    std::vector<DeviceNotice> readNotices() override {
        std::vector<DeviceNotice> out;
        if (fd_ < 0)
            return out;
        while (udev_device* dev = ::udev_monitor_receive_device(monitor_)) {
            const char* action = ::udev_device_get_action(dev);
            const char* name = ::udev_device_get_sysname(dev);
            if (action && name) {
                if (std::strcmp(action, "add") == 0) {
                    if (kernelGroup_)
                        pending_.add(devRoot_ + "/" + name);
                    else
                        append(out, kArrival);
                } else if (std::strcmp(action, "remove") == 0) {
                    append(out, kRemoval);
                }
            }
            ::udev_device_unref(dev);
        }
        // Kernel events come before udev made the node: report the arrival once it exists.
        if (pending_.takeDue() > 0)
            append(out, kArrival);
        return out;
    }

  private:
    static constexpr int kRetryMs = 50;

    std::string devRoot_;
    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    bool kernelGroup_ = false;
    int fd_ = -1;
    PendingArrivals pending_;
};

}  // namespace

void PendingArrivals::add(const std::string& node) {
    waiting_.push_back(Waiting{node, Clock::now()});
}

int PendingArrivals::takeDue() {
    int due = 0;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        struct stat st;
        if (::stat(it->node.c_str(), &st) == 0 || Clock::now() - it->since >= giveUp_) {
            ++due;
            it = waiting_.erase(it);
        } else {
            ++it;
        }
    }
    return due;
}

std::unique_ptr<DeviceMonitor> makeDirectoryMonitor(const std::string& dir) {
    auto m = std::make_unique<DirectoryMonitor>(dir);
    if (m->fd() < 0)
        return std::make_unique<NullMonitor>();
    return m;
}

std::unique_ptr<DeviceMonitor> makeUdevMonitor(const std::string& devRoot) {
    auto m = std::make_unique<UdevMonitor>(devRoot);
    if (m->fd() < 0)
        return std::make_unique<NullMonitor>();
    return m;
}

}  // namespace kestrova::serial
