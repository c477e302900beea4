#pragma once

#include <QObject>

namespace kestrova::flash {

// Wakes the thread that made this object from any other thread: raise() may be called from
// anywhere, woken() follows on the owner's event loop, once for one or more raises. No Qt
// object crosses the threads, so ThreadSanitizer sees the hand-over of whatever the caller
// guards with its own lock. One implementation per system: an eventfd the event loop watches
// (wake_notifier_posix.cpp), an event object (wake_notifier_win32.cpp).
class WakeNotifier : public QObject {
    Q_OBJECT
  public:
    explicit WakeNotifier(QObject* parent = nullptr);
    ~WakeNotifier() override;
    WakeNotifier(const WakeNotifier&) = delete;
    WakeNotifier& operator=(const WakeNotifier&) = delete;

    void raise();

  signals:
    void woken();

  private:
    qintptr handle_ = -1;  // the eventfd, or the event object's handle
};

}  // namespace kestrova::flash
