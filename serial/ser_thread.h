#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <thread>

#include "serial/Serial.h"

namespace kestrova::serial {

// Runs call on context's thread through Qt's event queue; dropped when context is destroyed
// first. The hand-over is visible to ThreadSanitizer.
void PostToObjectThread(QObject* context, std::function<void()> call);

// The event thread of one open port: waits for line events and delivers each completed wait
// to the object's handlers in a fixed order, on itself or, with SyncEventHandling, on the
// thread that owns the object. The object owns the thread and waits for it on Close.
// A plain std::thread rather than a QThread: its start and join are visible to
// ThreadSanitizer, so a clean run proves the hand-over between the threads.
class TSerThread {
  public:
    explicit TSerThread(TSerial* serial);
    ~TSerThread();  // waits for the body to end
    TSerThread(const TSerThread&) = delete;
    TSerThread& operator=(const TSerThread&) = delete;

    // Creates the platform thread; its body waits for Release, so the object can finish
    // opening (or undo the open) first. Throws std::system_error when no thread can be
    // created (thread limit), as std::thread does.
    void Start();
    // Lets the body run, at the priority the object had when the thread was made.
    void Release();
    // Waits for the body to end (not from the thread itself).
    void Join();
    bool Finished() const { return FFinished.load(std::memory_order_acquire); }
    // Waits at most ms for the body to end; true when it has.
    bool WaitFinished(int ms);
    // For a thread whose object is destroyed from one of its own deliveries: nobody is left
    // to wait for it, so it releases itself when its body has ended.
    void ReleaseWhenDone() { FSelfRelease.store(true, std::memory_order_release); }
    bool IsCurrentThread() const { return std::this_thread::get_id() == FThread.get_id(); }
    std::thread::id Id() const { return FThread.get_id(); }
    // Sets the terminate flag and drops a delivery that waits for the main thread; returns at
    // once. The pending platform wait is released by the caller (mask 0 or close).
    void Stop();
    bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
    // Pauses the calling thread for ms. On an event thread (in one of its handlers) the pause
    // ends as soon as that thread is stopped, so a Close, a removal or the destruction of the
    // port, which all stop it and wait for it, never sit out a handler's pause.
    static void Pause(int ms);
    // True while the owning thread runs a delivery of this thread: waiting for the thread then
    // would wait for the caller itself.
    bool DeliveringOnMainThread() const;
    TThreadPriority StartPriority() const { return FPriority; }

    // Test seam: called by Start just before the platform thread is created; a check that
    // throws stands for a failed creation. nullptr removes it.
    using StartCheck = void (*)();
    static void SetStartCheck(StartCheck check);

    void DeliverEvents();

  private:
    void Run();
    void ApplyPriority();

    // Hand-over of one delivery to the owning thread; shared with the queued call so that a
    // call that runs after the thread is gone finds a cancelled request.
    struct Handover {
        enum State { queued, running, done, cancelled };
        std::mutex lock;
        std::condition_variable changed;
        State state = done;
        bool raised = false;
    };

    // False when a handler raised.
    bool DeliverOnMainThread();

    std::atomic<bool> FTerminated{false};
    std::mutex FPauseLock;  // orders Stop against a pause that is about to wait
    std::condition_variable FPauseEnd;
    std::atomic<bool> FFinished{false};
    std::atomic<bool> FSelfRelease{false};
    uint32_t FEvents = 0;
    TSerial* const FSerial;
    const TThreadPriority FPriority;
    std::shared_ptr<Handover> FHandover;
    std::mutex FEndLock;
    std::condition_variable FEnded;
    bool FReleased = false;  // guarded by FEndLock
    std::thread FThread;
};

}  // namespace kestrova::serial
