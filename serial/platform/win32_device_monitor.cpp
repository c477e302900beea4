// Hot-plug on Windows: a hidden top-level window that receives the system's WM_DEVICECHANGE
// broadcasts for ports.

// Before windows.h, whose EV_ macros carry the values of the constants declared there.
#include "serial/platform/win32_directory.h"

#include <windows.h>
// After windows.h.
#include <dbt.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace kestrova::serial {
namespace {

class WindowMonitor : public DeviceMonitor {
  public:
    // The class name joins the process id and a count of monitors made, so each monitor registers
    // a class of its own. If registration fails, window_ stays null and callsBack refuses. The
    // window gets this monitor as its creation parameter, which procedure picks up.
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
    }
    ~WindowMonitor() override {
        if (window_)
            ::DestroyWindow(window_);
        if (registered_)
            ::UnregisterClassW(className_.c_str(), ::GetModuleHandleW(nullptr));
    }

    // No descriptor to poll: notices reach the owner only through the callback set by callsBack.
    int fd() const override { return -1; }
    bool callsBack(std::function<void()> ready) override {
        if (!window_)
            return false;
        ready_ = std::move(ready);
        return true;
    }
    // The swap hands over every queued notice and leaves the queue empty for the next ones.
    std::vector<DeviceNotice> readNotices() override {
        std::vector<DeviceNotice> out;
        out.swap(pending_);
        return out;
    }

  private:
    // WM_NCCREATE stores the monitor pointer from CreateWindowExW in the window's user data;
    // messages that arrive before it find no monitor and go to DefWindowProcW.
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_NCCREATE) {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
            ::SetWindowLongPtrW(window, GWLP_USERDATA,
                                reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<WindowMonitor*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        if (message == WM_DEVICECHANGE && self) {
            self->deviceChange(wParam, lParam);
            return TRUE;
        }
        return ::DefWindowProcW(window, message, wParam, lParam);
    }

    // Only port arrivals and completed removals that carry a broadcast header count. An arrival
    // after an arrival is not queued again, so arrival, arrival, removal leaves two notices.
    // ready_ still runs for the collapsed one.
    void deviceChange(WPARAM event, LPARAM data) {
        if ((event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) || !data)
            return;
        const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(data);
        if (header->dbch_devicetype != DBT_DEVTYP_PORT)
            return;
        // Consecutive equal notices say nothing more: the registry rescans once for them.
        if (pending_.empty() || pending_.back().event != event) {
            DeviceNotice n;
            n.message = WM_DEVICECHANGE;
            n.event = static_cast<uint16_t>(event);
            n.deviceType = header->dbch_devicetype;
            pending_.push_back(n);
        }
        if (ready_)
            ready_();
    }

    std::wstring className_;
    bool registered_ = false;
    HWND window_ = nullptr;
    std::function<void()> ready_;
    std::vector<DeviceNotice> pending_;
};

}  // namespace

// A monitor whose window could not be made is still returned; callsBack then answers false.
std::unique_ptr<DeviceMonitor> makeWindowMonitor() {
    return std::make_unique<WindowMonitor>();
}

}  // namespace kestrova::serial
