// Hot-plug on Windows: a hidden top-level window that receives the system's WM_DEVICECHANGE
// broadcasts for ports and its notices about open port handles, and a watch on SERIALCOMM for
// programs that get no broadcasts.

// Before windows.h, whose EV_ macros carry the values of the constants declared there.
#include "serial/platform/win32/win32_directory.h"
#include "serial/platform/win32/win32_port_watch.h"

#include <windows.h>
// After windows.h.
#include <dbt.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kestrova::serial {
namespace {

// SERIALCOMM changed (posted by the registry watch's wait, which runs on a pool thread).
constexpr UINT kSerialCommChanged = WM_APP + 0x2A5;

class WindowMonitor : public DeviceMonitor {
  public:
    WindowMonitor() {
        static std::atomic<unsigned> made{0};
        className_ = L"KestrovaDeviceChange-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                     std::to_wstring(++made);
        WNDCLASSW wc{};
        wc.lpfnWndProc = &WindowMonitor::procedure;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.lpszClassName = className_.c_str();
        if (!::RegisterClassW(&wc))
            return;
        registered_ = true;
        // Never shown: without WS_VISIBLE the window stays hidden.
        window_ = ::CreateWindowExW(0, className_.c_str(), L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                    nullptr, wc.hInstance, this);
        if (!window_)
            return;
        portwatch::addWindow(window_);
        watchSerialComm();
    }
    ~WindowMonitor() override {
        if (wait_)
            ::UnregisterWaitEx(wait_, INVALID_HANDLE_VALUE);  // returns once no callback runs
        if (key_)
            ::RegCloseKey(key_);
        if (changed_)
            ::CloseHandle(changed_);
        if (window_) {
            portwatch::removeWindow(window_);
            ::DestroyWindow(window_);
        }
        if (registered_)
            ::UnregisterClassW(className_.c_str(), ::GetModuleHandleW(nullptr));
    }

    int fd() const override { return -1; }
    bool callsBack(std::function<void()> ready) override {
        if (!window_)
            return false;
        ready_ = std::move(ready);
        return true;
    }
    std::vector<DeviceNotice> readNotices() override {
        std::vector<DeviceNotice> out;
        out.swap(pending_);
        return out;
    }

  private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_NCCREATE) {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
            ::SetWindowLongPtrW(window, GWLP_USERDATA,
                                reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<WindowMonitor*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self && message == WM_DEVICECHANGE) {
            self->deviceChange(wParam, lParam);
            return TRUE;
        }
        if (self && message == portwatch::kPortGoneMessage) {
            self->notice(DBT_DEVICEREMOVECOMPLETE);
            return 0;
        }
        if (self && message == kSerialCommChanged) {
            self->serialCommChanged();
            return 0;
        }
        return ::DefWindowProcW(window, message, wParam, lParam);
    }

    void deviceChange(WPARAM event, LPARAM data) {
        if (!data)
            return;
        const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(data);
        if (header->dbch_devicetype == DBT_DEVTYP_HANDLE) {
            // The device behind an open port handle is going: the handle must be let go of,
            // or Windows can neither remove nor bring back the adapter.
            if (event == DBT_DEVICEQUERYREMOVE || event == DBT_DEVICEREMOVEPENDING ||
                event == DBT_DEVICEREMOVECOMPLETE)
                portwatch::handleGoing(
                    reinterpret_cast<const DEV_BROADCAST_HANDLE*>(data)->dbch_handle);
            return;
        }
        if ((event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) ||
            header->dbch_devicetype != DBT_DEVTYP_PORT)
            return;
        notice(static_cast<uint16_t>(event));
    }

    void notice(uint16_t event) {
        // Consecutive equal notices say nothing more: the registry rescans once for them.
        if (pending_.empty() || pending_.back().event != event) {
            DeviceNotice n;
            n.message = WM_DEVICECHANGE;
            n.event = event;
            n.deviceType = DBT_DEVTYP_PORT;
            pending_.push_back(n);
        }
        if (ready_)
            ready_();
    }

    // A program started from a service, a scheduled task or an SSH session gets no device
    // broadcasts, but the serial drivers list their ports in SERIALCOMM: a change below
    // HARDWARE\DEVICEMAP (SERIALCOMM, or the key itself appearing) is compared with the list
    // as it was. The notification is asked for on this (the main) thread, which lives as long
    // as the window, and a pool thread's wait on its event posts the news to the window.
    void watchSerialComm() {
        ports_ = serialCommPorts();
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP", 0, KEY_NOTIFY, &key_) !=
            ERROR_SUCCESS) {
            key_ = nullptr;
            return;
        }
        changed_ = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!changed_ || !armSerialCommWatch() ||
            !::RegisterWaitForSingleObject(&wait_, changed_, &WindowMonitor::serialCommSignalled,
                                           window_, INFINITE, WT_EXECUTEDEFAULT))
            wait_ = nullptr;
    }
    bool armSerialCommWatch() {
        return ::RegNotifyChangeKeyValue(key_, TRUE,
                                         REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET,
                                         changed_, TRUE) == ERROR_SUCCESS;
    }
    static void CALLBACK serialCommSignalled(void* window, BOOLEAN) {
        ::PostMessageW(static_cast<HWND>(window), kSerialCommChanged, 0, 0);
    }
    void serialCommChanged() {
        armSerialCommWatch();
        const std::map<int, std::string> now = serialCommPorts();
        const bool went = std::any_of(ports_.begin(), ports_.end(),
                                      [&](const auto& port) { return !now.count(port.first); });
        const bool came = std::any_of(now.begin(), now.end(),
                                      [&](const auto& port) { return !ports_.count(port.first); });
        ports_ = now;
        if (went)
            notice(DBT_DEVICEREMOVECOMPLETE);
        if (came)
            notice(DBT_DEVICEARRIVAL);
    }

    std::wstring className_;
    bool registered_ = false;
    HWND window_ = nullptr;
    std::function<void()> ready_;
    std::vector<DeviceNotice> pending_;
    HKEY key_ = nullptr;
    HANDLE changed_ = nullptr;
    HANDLE wait_ = nullptr;
    std::map<int, std::string> ports_;  // SERIALCOMM as the last look found it
};

}  // namespace

std::unique_ptr<DeviceMonitor> makeWindowMonitor() {
    return std::make_unique<WindowMonitor>();
}

}  // namespace kestrova::serial
