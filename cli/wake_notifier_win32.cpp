#include "cli/wake_notifier.h"

#include <windows.h>

#include <QWinEventNotifier>

namespace kestrova::flash {

// A manual-reset event, reset before woken() is emitted: a raise during the delivery sets it
// again and is not lost.
WakeNotifier::WakeNotifier(QObject* parent) : QObject(parent) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    handle_ = reinterpret_cast<qintptr>(event);
    auto* notifier = new QWinEventNotifier(event, this);
    connect(notifier, &QWinEventNotifier::activated, this, [this, event] {
        ResetEvent(event);
        emit woken();
    });
}

WakeNotifier::~WakeNotifier() {
    // The notifier (a child) stops waiting before the handle goes.
    qDeleteAll(children());
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void WakeNotifier::raise() {
    SetEvent(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace kestrova::flash
