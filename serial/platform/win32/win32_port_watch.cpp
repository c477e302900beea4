// Which ports' devices have gone while a handle was open, and the notice windows told of it.

// Before windows.h, whose EV_ macros carry the values of the constants declared there.
#include "serial/platform/win32/win32_port_watch.h"

#include <dbt.h>

#include <algorithm>
#include <list>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace kestrova::serial::portwatch {
namespace {

struct Watch {
    HANDLE handle;
    int number;
    std::function<void()> gone;
    HDEVNOTIFY notice;
};

std::mutex gLock;
std::vector<HWND> gWindows;  // guarded by gLock
std::set<int> gGone;         // guarded by gLock
std::list<Watch> gWatches;   // guarded by gLock

}  // namespace

void addWindow(HWND window) {
    std::lock_guard<std::mutex> lock(gLock);
    gWindows.push_back(window);
}

void removeWindow(HWND window) {
    std::lock_guard<std::mutex> lock(gLock);
    gWindows.erase(std::remove(gWindows.begin(), gWindows.end(), window), gWindows.end());
}

void* watch(HANDLE handle, int number, std::function<void()> gone) {
    std::lock_guard<std::mutex> lock(gLock);
    HDEVNOTIFY notice = nullptr;
    if (!gWindows.empty()) {
        // The documented way to learn that the device behind a handle is going: the notices
        // arrive at the window as WM_DEVICECHANGE with a DEV_BROADCAST_HANDLE.
        DEV_BROADCAST_HANDLE filter{};
        filter.dbch_size = sizeof filter;
        filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
        filter.dbch_handle = handle;
        notice =
            ::RegisterDeviceNotificationW(gWindows.front(), &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    }
    gWatches.push_back(Watch{handle, number, std::move(gone), notice});
    return &gWatches.back();
}

void unwatch(void* token) {
    HDEVNOTIFY notice = nullptr;
    {
        std::lock_guard<std::mutex> lock(gLock);
        const auto it = std::find_if(gWatches.begin(), gWatches.end(),
                                     [&](const Watch& w) { return &w == token; });
        if (it == gWatches.end())
            return;
        notice = it->notice;
        gWatches.erase(it);
    }
    if (notice)
        ::UnregisterDeviceNotification(notice);
}

void portGone(int number) {
    std::vector<HWND> windows;
    {
        std::lock_guard<std::mutex> lock(gLock);
        if (!gGone.insert(number).second)
            return;
        windows = gWindows;
    }
    for (HWND window : windows)
        ::PostMessageW(window, kPortGoneMessage, static_cast<WPARAM>(number), 0);
}

void portClosed(int number) {
    std::lock_guard<std::mutex> lock(gLock);
    const bool stillOpen = std::any_of(gWatches.begin(), gWatches.end(),
                                       [&](const Watch& w) { return w.number == number; });
    if (!stillOpen)
        gGone.erase(number);
}

bool isGone(int number) {
    std::lock_guard<std::mutex> lock(gLock);
    return gGone.count(number) != 0;
}

void handleGoing(HANDLE handle) {
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard<std::mutex> lock(gLock);
        for (const Watch& w : gWatches)
            if (w.handle == handle)
                calls.push_back(w.gone);
    }
    for (const auto& call : calls) call();
}

}  // namespace kestrova::serial::portwatch
