#include "protocol/link/stop_signals.h"

#include <windows.h>

#include <mutex>

#include <QMetaObject>

namespace kestrova {

namespace {

// The object that receives the requests; the console calls the handler on a thread of its own.
std::mutex gLock;
StopSignals* gReceiver = nullptr;

// Time the close of the console window (or logoff, shutdown) leaves the program: the system
// ends the process when the handler returns, or on its own after about 5 s. Waiting here lets
// the event loop end the write and close the port first; the process ends as main returns.
constexpr DWORD kCloseGraceMs = 10000;

BOOL WINAPI onConsoleEvent(DWORD event) {
    {
        std::lock_guard<std::mutex> g(gLock);
        if (!gReceiver)
            return FALSE;
        StopSignals* receiver = gReceiver;
        // Queued to the receiver's thread; dropped if the receiver is gone by then.
        QMetaObject::invokeMethod(
            receiver, [receiver] { emit receiver->stopRequested(); }, Qt::QueuedConnection);
    }
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            return TRUE;
        default:
            Sleep(kCloseGraceMs);
            return TRUE;
    }
}

}  // namespace

StopSignals::StopSignals(QObject* parent) : QObject(parent) {
    {
        std::lock_guard<std::mutex> g(gLock);
        gReceiver = this;
    }
    ok_ = SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
}

StopSignals::~StopSignals() {
    std::lock_guard<std::mutex> g(gLock);
    if (gReceiver == this)
        gReceiver = nullptr;
}

}  // namespace kestrova
