#pragma once

// What both port I/O implementations keep of their open ports: the table that turns handles
// into ports, and the guard of one call on a port. A handle is never reused in a run, so a
// stale one cannot reach a newer port. Port has a mutex m, a condition variable cv, the flag
// closed and the count users; close sets closed and waits on cv until users is 0.

#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "serial/platform/serial_platform.h"

namespace kestrova::serial {

template <typename Port>
class PortTable {
  public:
    std::shared_ptr<Port> find(Handle h) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = ports_.find(h);
        return it == ports_.end() ? nullptr : it->second;
    }
    Handle add(std::shared_ptr<Port> port) {
        std::lock_guard<std::mutex> lock(mutex_);
        const Handle h = next_++;
        ports_[h] = std::move(port);
        return h;
    }
    // Removes the port from the table; null when the handle is unknown.
    std::shared_ptr<Port> take(Handle h) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = ports_.find(h);
        if (it == ports_.end())
            return nullptr;
        std::shared_ptr<Port> port = std::move(it->second);
        ports_.erase(it);
        return port;
    }
    std::vector<Handle> handles() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Handle> out;
        for (const auto& entry : ports_) out.push_back(entry.first);
        return out;
    }
    // Whether a port in the table satisfies pred.
    template <typename Pred>
    bool any(Pred pred) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : ports_)
            if (pred(*entry.second))
                return true;
        return false;
    }

  private:
    mutable std::mutex mutex_;
    std::unordered_map<Handle, std::shared_ptr<Port>> ports_;
    Handle next_ = 1;
};

// A call on an open port: keeps the port from finishing its close until the call is done. On
// a closed or unknown port it holds nothing and calls refused, which sets the platform's
// "bad handle" error.
template <typename Port>
class PortCall {
  public:
    PortCall(std::shared_ptr<Port> p, void (*refused)()) : p_(std::move(p)) {
        if (p_) {
            std::lock_guard<std::mutex> lock(p_->m);
            if (!p_->closed) {
                ++p_->users;
                return;
            }
        }
        refused();
        p_.reset();
    }
    ~PortCall() {
        if (!p_)
            return;
        std::lock_guard<std::mutex> lock(p_->m);
        // Only a close waits for the last call to end; waking the port's other waiters (its
        // writer) after every call would cost two thread switches per call for nothing.
        if (--p_->users == 0 && p_->closed)
            p_->cv.notify_all();
    }
    PortCall(const PortCall&) = delete;
    PortCall& operator=(const PortCall&) = delete;

    explicit operator bool() const { return static_cast<bool>(p_); }
    Port* operator->() const { return p_.get(); }
    Port& operator*() const { return *p_; }

  private:
    std::shared_ptr<Port> p_;
};

}  // namespace kestrova::serial
