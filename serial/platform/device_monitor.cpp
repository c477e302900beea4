/*
 * Turns device changes into arrival and removal notices for the port registry. NullMonitor reports
 * nothing. DirectoryMonitor watches a directory through a non-blocking inotify descriptor for
 * COM-named entries, and UdevMonitor listens for tty events from udev or, without it, from the
 * kernel. Both real monitors are read through fd() and merge runs of equal events into one. Kernel
 * arrivals wait in PendingArrivals until the device node exists or a time limit passes; meanwhile
 * retryAfterMs asks to be read again.
 */
#include "serial/platform/device_monitor.h"

#include <libudev.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

#include "serial/platform/platform_common.h"

namespace kestrova::serial {
namespace {

constexpr uint16_t kArrival = 0x8000;
constexpr uint16_t kRemoval = 0x8004;

DeviceNotice notice(uint16_t event) {
    DeviceNotice n;
    n.event = event;
    return n;
}

// Consecutive equal notices say nothing more: the registry rescans once for them.
void append(std::vector<DeviceNotice>& out, uint16_t event) {
    // Arrival, arrival, removal becomes arrival, removal.
    if (out.empty() || out.back().event != event)
        out.push_back(notice(event));
}

class NullMonitor : public DeviceMonitor {
public:
    // A descriptor of -1 marks a monitor with nothing to watch.
    int fd() const override { return -1; }
    std::vector<DeviceNotice> readNotices() override { return {}; }
};

class DirectoryMonitor : public DeviceMonitor {
public:
    explicit DirectoryMonitor(const std::string& dir) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0)
            return;
        // Creations and moves into the directory count as arrivals, deletions and moves out as
        // removals. If the watch fails, the descriptor is closed so fd() reports failure.
        if (::inotify_add_watch(fd_, dir.c_str(),
                                IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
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
        // Room for sixteen events that each carry the longest possible name.
        alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
        // Reads until the non-blocking descriptor is empty, so one call drains every queued event.
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0)
                break;
            for (ssize_t pos = 0; pos < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + pos);
                pos += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                // Only named entries that carry a port number and start with COM count.
                if (ev->len == 0 || portNumberFromName(ev->name) < 0)
                    continue;
                if (std::strncmp(ev->name, "COM", 3) != 0)
                    continue;
                if (ev->mask & (IN_CREATE | IN_MOVED_TO))
                    append(out, kArrival);
                if (ev->mask & (IN_DELETE | IN_MOVED_FROM))
                    append(out, kRemoval);
            }
        }
        return out;
    }

private:
    int fd_ = -1;
};

class UdevMonitor : public DeviceMonitor {
public:
    explicit UdevMonitor(std::string devRoot) : devRoot_(std::move(devRoot)) {
        udev_ = ::udev_new();
        if (!udev_)
            return;
        struct stat st;
        // Without /run/udev/control, udev is taken as absent and raw kernel events are read
        // instead.
        kernelGroup_ = ::stat("/run/udev/control", &st) != 0;
        monitor_ = ::udev_monitor_new_from_netlink(udev_, kernelGroup_ ? "kernel" : "udev");
        // On any failure fd_ stays -1, and makeUdevMonitor then returns a NullMonitor.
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
    // Asks for another read every 50 ms while arrivals still wait for their node.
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
                    // A kernel add is held until its node under devRoot_ appears; a removal is
                    // reported at once.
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

// Counts and drops each waiting node that now exists or has waited at least giveUp_. However many
// are due, readNotices turns them into a single arrival.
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

// Callers always get a monitor object, never null.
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
