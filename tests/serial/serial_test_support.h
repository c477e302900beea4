/*
 * Shared helpers for the serial tests. pumpUntil runs the main thread's Qt event loop while it
 * polls a condition, so deliveries queued to the main thread get a chance to run. Recorder has one
 * handler per event. Each handler appends its name under a mutex, remembers the calling thread and
 * sender, and wakes anyone blocked in waitFor. FakePortsTest installs a single FakeSerialPlatform
 * as both platform and port directory, then builds the SerialModule, and TearDown undoes this in
 * reverse order.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <QCoreApplication>

#include "serial/Serial.h"
#include "serial/platform/fake/fake_platform.h"

namespace kestrova::serial::testing {

// Runs the main thread's event loop until pred holds or timeoutMs passed.
inline bool pumpUntil(const std::function<bool()>& pred, int timeoutMs = 2000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The predicate is tested before the clock, so a condition that already holds returns true
    // even with a timeout of 0.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        // Processing events for up to 10 ms runs queued main-thread work, and the 1 ms sleep keeps
        // the loop from spinning when nothing is pending.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Records which handler ran, on which thread, in order; any thread may call it.
class Recorder : public QObject {
  public:
    // Runs after the handler's name was recorded, on the handler's thread. Set it before Open.
    std::function<void(const std::string&)> action;

    void Break(QObject* s) { add("Break", s); }
    void Cts(QObject* s) { add("Cts", s); }
    void Dsr(QObject* s) { add("Dsr", s); }
    void Error(QObject* s) { add("Error", s); }
    void Ring(QObject* s) { add("Ring", s); }
    void Dcd(QObject* s) { add("Dcd", s); }
    void RxChar(QObject* s) { add("RxChar", s); }
    void EventChar(QObject* s) { add("EventChar", s); }
    void TxEmpty(QObject* s) { add("TxEmpty", s); }
    void Data(QObject* s) { add("Data", s); }
    void Removed(QObject* s) { add("Removed", s); }
    void Listener() { add("Listener", nullptr); }

    std::vector<std::string> log() const {
        std::lock_guard<std::mutex> g(lock_);
        return log_;
    }
    size_t size() const {
        std::lock_guard<std::mutex> g(lock_);
        return log_.size();
    }
    std::thread::id lastThread() const {
        std::lock_guard<std::mutex> g(lock_);
        return lastThread_;
    }
    QObject* lastSender() const {
        std::lock_guard<std::mutex> g(lock_);
        return lastSender_;
    }
    // This blocks the calling thread without running the event loop, so deliveries queued to that
    // same thread cannot arrive while it waits; pumpUntil covers that case.
    bool waitFor(size_t n, int timeoutMs = 2000) const {
        std::unique_lock<std::mutex> g(lock_);
        return changed_.wait_for(g, std::chrono::milliseconds(timeoutMs),
                                 [&] { return log_.size() >= n; });
    }
    // Only the names are cleared; lastThread and lastSender keep the values of the previous call.
    void clear() {
        std::lock_guard<std::mutex> g(lock_);
        log_.clear();
    }

  private:
    void add(const std::string& name, QObject* sender) {
        {
            std::lock_guard<std::mutex> g(lock_);
            log_.push_back(name);
            lastThread_ = std::this_thread::get_id();
            lastSender_ = sender;
            changed_.notify_all();
        }
        // The action runs outside the lock, so it may query this Recorder, close or delete the
        // port, or throw into the handler's caller.
        if (action)
            action(name);
    }

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<std::string> log_;
    std::thread::id lastThread_;
    QObject* lastSender_ = nullptr;
};

// The registry on a fake platform that holds ports 3 and 12; port 12 answers only under its
// device path, as some drivers do.
class FakePortsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake.addPort("COM3");
        fake.addPort("\\\\.\\COM12");
        setPlatform(&fake);
        setPortDirectory(&fake);
        module = std::make_unique<SerialModule>();
    }
    void TearDown() override {
        // The module is reset first so that its teardown still reaches the fake platform.
        module.reset();
        setPlatform(nullptr);
        setPortDirectory(nullptr);
    }

    FakeSerialPlatform fake;
    std::unique_ptr<SerialModule> module;
};

}  // namespace kestrova::serial::testing
