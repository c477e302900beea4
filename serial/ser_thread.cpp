#include "serial/ser_thread.h"

#include <algorithm>
#include <chrono>

#include <QMetaObject>

#include "serial/thread_priority.h"

namespace kestrova::serial {

namespace {

struct EventRow {
    uint32_t bit;
    TNotifyEvent (TSerial::*handler)() const;
};

// Delivery order; OnData follows OnRxChar and has its own test.
constexpr EventRow kRowsBeforeData[] = {
    {EV_BREAK, &TSerial::OnBreak},   {EV_CTS, &TSerial::OnCts},   {EV_DSR, &TSerial::OnDsr},
    {EV_ERR, &TSerial::OnError},     {EV_RING, &TSerial::OnRing}, {EV_RLSD, &TSerial::OnDcd},
    {EV_RXCHAR, &TSerial::OnRxChar},
};
constexpr EventRow kRowsAfterData[] = {
    {EV_RXFLAG, &TSerial::OnEventChar},
    {EV_TXEMPTY, &TSerial::OnTxEmpty},
};

// The event thread that the calling thread is, if any.
thread_local TSerThread* tCurrentThread = nullptr;

std::atomic<TSerThread::StartCheck> gStartCheck{nullptr};

// A call for the main thread travels through Qt's event queue, whose locks live in QtCore,
// which is not built with ThreadSanitizer: the sanitizer cannot see that the queued call was
// built before the main thread runs it, and now and then reports the call's captures as a
// race. The call is therefore built and posted under this lock, and the call takes the lock
// before it touches anything of its own. That orders the two in code the sanitizer sees; the
// lock is held only for the post, so the main thread never waits long for it.
std::mutex gPostLock;

}  // namespace

void PostToObjectThread(QObject* context, std::function<void()> call) {
    std::lock_guard<std::mutex> posting(gPostLock);
    QMetaObject::invokeMethod(
        context,
        [call = std::move(call)] {
            // Nothing of the call is read before this: see gPostLock.
            { std::lock_guard<std::mutex> posted(gPostLock); }
            call();
        },
        Qt::QueuedConnection);
}

void TSerThread::SetStartCheck(StartCheck check) {
    gStartCheck.store(check, std::memory_order_release);
}

TSerThread::TSerThread(TSerial* serial)
    : FSerial(serial),
      FPriority(serial->ThreadPriority()),
      FHandover(std::make_shared<Handover>()) {}

TSerThread::~TSerThread() {
    // A thread that was never released has nothing to deliver: it ends without running.
    bool released = false;
    {
        std::lock_guard<std::mutex> g(FEndLock);
        released = FReleased;
    }
    if (!released) {
        Stop();
        Release();
    }
    Join();
}

void TSerThread::Start() {
    if (StartCheck check = gStartCheck.load(std::memory_order_acquire))
        check();
    // The body reads FThread itself (IsCurrentThread), so it waits for the assignment too.
    std::lock_guard<std::mutex> started(FEndLock);
    FThread = std::thread([this] {
        {
            std::unique_lock<std::mutex> g(FEndLock);
            FEnded.wait(g, [this] { return FReleased; });
        }
        ApplyPriority();
        tCurrentThread = this;
        Run();
        tCurrentThread = nullptr;
        {
            std::lock_guard<std::mutex> g(FEndLock);
            FFinished.store(true, std::memory_order_release);
            FEnded.notify_all();
        }
        if (FSelfRelease.load(std::memory_order_acquire)) {
            FThread.detach();
            delete this;
        }
    });
}

void TSerThread::Release() {
    std::lock_guard<std::mutex> g(FEndLock);
    FReleased = true;
    FEnded.notify_all();
}

bool TSerThread::WaitFinished(int ms) {
    std::unique_lock<std::mutex> g(FEndLock);
    return FEnded.wait_for(g, std::chrono::milliseconds(ms), [&] { return Finished(); });
}

void TSerThread::Join() {
    if (FThread.joinable() && !IsCurrentThread())
        FThread.join();
}

void TSerThread::ApplyPriority() {
    ApplyThreadPriority(FPriority);
}

void TSerThread::Stop() {
    {
        std::lock_guard<std::mutex> g(FPauseLock);
        FTerminated.store(true, std::memory_order_release);
    }
    FPauseEnd.notify_all();
    std::lock_guard<std::mutex> g(FHandover->lock);
    if (FHandover->state == Handover::queued) {
        FHandover->state = Handover::cancelled;
        FHandover->changed.notify_all();
    }
}

void TSerThread::Pause(int ms) {
    TSerThread* self = tCurrentThread;
    if (!self) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    std::unique_lock<std::mutex> g(self->FPauseLock);
    self->FPauseEnd.wait_for(g, std::chrono::milliseconds(ms),
                             [self] { return self->Terminated(); });
}

bool TSerThread::DeliveringOnMainThread() const {
    std::lock_guard<std::mutex> g(FHandover->lock);
    return FHandover->state == Handover::running;
}

void TSerThread::Run() {
    try {
        while (!Terminated()) {
            uint32_t events = 0;
            // A failed wait (vanished device, closed handle) is tried again; the platform
            // paces the retries.
            if (!platform().waitCommEvent(FSerial->PlatformHandle(), events))
                continue;
            // Events that complete while the port closes are not delivered to a closed object.
            if (Terminated() || events == 0)
                continue;
            FEvents = events;
            if (FSerial->SyncEventHandling()) {
                if (!DeliverOnMainThread())
                    return;
            } else {
                DeliverEvents();
            }
        }
    } catch (...) {
        // A raising handler ends the thread silently; the port stays open.
    }
}

bool TSerThread::DeliverOnMainThread() {
    std::shared_ptr<Handover> h = FHandover;
    {
        std::lock_guard<std::mutex> g(h->lock);
        if (Terminated())
            return true;
        h->state = Handover::queued;
        h->raised = false;
    }
    // The object is the context: when it is gone, Qt drops the call; when it was closed, the
    // request was cancelled and the call does nothing.
    PostToObjectThread(FSerial, [h, this] {
        {
            std::lock_guard<std::mutex> g(h->lock);
            if (h->state != Handover::queued)
                return;
            h->state = Handover::running;
        }
        bool raised = false;
        try {
            DeliverEvents();
        } catch (...) {
            raised = true;
        }
        std::lock_guard<std::mutex> g(h->lock);
        h->raised = raised;
        h->state = Handover::done;
        h->changed.notify_all();
    });
    std::unique_lock<std::mutex> g(h->lock);
    h->changed.wait(g,
                    [&] { return h->state == Handover::done || h->state == Handover::cancelled; });
    return !h->raised;
}

void TSerThread::DeliverEvents() {
    if (!FSerial->EnableEvents())
        return;
    const uint32_t events = FEvents;
    auto deliver = [&](const EventRow& row) {
        if (!(events & row.bit) || Terminated())
            return;
        TNotifyEvent handler = (FSerial->*row.handler)();
        if (handler)
            handler(FSerial);
    };
    for (const EventRow& row : kRowsBeforeData) deliver(row);
    if ((events & EV_RXCHAR) && !Terminated()) {
        TNotifyEvent onData = FSerial->OnData();
        const int threshold = FSerial->DataSize();
        if (onData && threshold > 0 && FSerial->RxWaiting() >= static_cast<uint32_t>(threshold))
            onData(FSerial);
    }
    for (const EventRow& row : kRowsAfterData) deliver(row);
}

}  // namespace kestrova::serial
