#include "protocol/link/stop_signals_win32.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <QMetaObject>

#include "protocol/link/stop_signals.h"

namespace kestrova {

namespace {

// The object that receives the requests; the console calls the handler on a thread of its own,
// and the session window runs on a thread of its own.
std::mutex gLock;
StopSignals* gReceiver = nullptr;
// Set once the receiver is gone: the program has written its results.
HANDLE gFinished = nullptr;

// How long the end of the console or the session is held up at most: Windows ends the process
// on its own after about 5 s (the console) or asks the user (the session) anyway.
constexpr DWORD kEndGraceMs = 20000;

// Queued to the receiver's thread; dropped if the receiver is gone by then. False when there
// is no receiver.
bool post(ConsoleStop what) {
    std::lock_guard<std::mutex> g(gLock);
    if (!gReceiver)
        return false;
    StopSignals* receiver = gReceiver;
    QMetaObject::invokeMethod(
        receiver,
        [receiver, what] {
            if (what == ConsoleStop::EndNow)
                emit receiver->endNow();
            else
                emit receiver->stopRequested();
        },
        Qt::QueuedConnection);
    return true;
}

// The system ends the process once the handler (or the session window) returns: the program
// cuts what is under way, writes its results, and only then is let go.
void endAndWait() {
    if (post(ConsoleStop::EndNow))
        ::WaitForSingleObject(gFinished, kEndGraceMs);
}

BOOL WINAPI onConsoleEvent(DWORD event) {
    if (consoleStopOf(event) == ConsoleStop::Stop)
        return post(ConsoleStop::Stop) ? TRUE : FALSE;
    endAndWait();
    return TRUE;
}

// A program that has a window (the flasher's hidden ones included) gets logoff and shutdown as
// window messages, not as console events: a hidden top-level window on a thread of its own
// takes them, so it can wait while the program's own thread finishes.
class SessionWindow {
  public:
    SessionWindow() {
        std::mutex started;
        std::condition_variable ready;
        bool up = false;
        thread_ = std::thread([&] { run(started, ready, up); });
        std::unique_lock<std::mutex> lock(started);
        ready.wait(lock, [&] { return up; });
    }
    ~SessionWindow() {
        if (window_)
            ::PostMessageW(window_, WM_CLOSE, 0, 0);
        thread_.join();
    }

  private:
    void run(std::mutex& started, std::condition_variable& ready, bool& up) {
        const std::wstring name = sessionWindowClass();
        WNDCLASSW wc{};
        wc.lpfnWndProc = &SessionWindow::procedure;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.lpszClassName = name.c_str();
        const bool registered = ::RegisterClassW(&wc) != 0;
        // Top-level (message-only windows get no session messages) and never shown.
        HWND window = registered ? ::CreateWindowExW(0, name.c_str(), L"", WS_OVERLAPPED, 0, 0, 0,
                                                     0, nullptr, nullptr, wc.hInstance, nullptr)
                                 : nullptr;
        {
            std::lock_guard<std::mutex> lock(started);
            window_ = window;
            up = true;
            ready.notify_all();
        }
        MSG m;
        while (window && ::GetMessageW(&m, nullptr, 0, 0) > 0) ::DispatchMessageW(&m);
        if (registered)
            ::UnregisterClassW(name.c_str(), wc.hInstance);
    }

    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        switch (message) {
            case WM_QUERYENDSESSION:
                return TRUE;  // the user's wish: the program ends with the session
            case WM_ENDSESSION:
                // After this returns the process may end at any moment.
                if (wParam)
                    endAndWait();
                return 0;
            case WM_CLOSE:
                ::DestroyWindow(window);
                return 0;
            case WM_DESTROY:
                ::PostQuitMessage(0);
                return 0;
            default:
                return ::DefWindowProcW(window, message, wParam, lParam);
        }
    }

    std::thread thread_;
    HWND window_ = nullptr;
};

SessionWindow* gSession = nullptr;

}  // namespace

ConsoleStop consoleStopOf(DWORD event) {
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? ConsoleStop::Stop
                                                              : ConsoleStop::EndNow;
}

std::wstring sessionWindowClass() {
    return L"KestrovaSessionEnd-" + std::to_wstring(::GetCurrentProcessId());
}

StopSignals::StopSignals(QObject* parent) : QObject(parent) {
    {
        std::lock_guard<std::mutex> g(gLock);
        gReceiver = this;
        if (!gFinished)
            gFinished = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ::ResetEvent(gFinished);
    }
    ok_ = SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
    gSession = new SessionWindow;
}

StopSignals::~StopSignals() {
    {
        std::lock_guard<std::mutex> g(gLock);
        if (gReceiver == this)
            gReceiver = nullptr;
    }
    // A console or session end waiting for the program is let go: Windows ends the process.
    ::SetEvent(gFinished);
    delete gSession;
    gSession = nullptr;
}

}  // namespace kestrova
