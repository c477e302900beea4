#pragma once

// A recording port I/O and port directory for unit tests of the serial component: a set of
// present port names, a thread-safe log of every call, injectable failures, scripted wait
// results, a receive queue and a capture of written bytes. Install it with setPlatform(&fake)
// and setPortDirectory(&fake). Built for the tests only.
//
// Names are matched exactly: a fake holding "\\.\COM12" answers the probe of "\\.\COM12" but
// not of "COM12", so the component's choice of name can be tested.
//
// The wait, the receive queue and the written bytes belong to the fake as a whole, not to a
// handle: tests normally open one port. Script per handle with the Handle overloads when two
// ports are open at once.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "serial/platform/port_directory.h"
#include "serial/platform/posix/posix_platform.h"
#include "serial/platform/serial_platform.h"

namespace kestrova::serial {

class FakeDeviceMonitor;

class FakeSerialPlatform : public SerialPlatform, public PortDirectory {
  public:
    enum class Op {
        Probe,
        Open,
        SetupComm,
        SetCommState,
        GetCommState,
        SetCommTimeouts,
        SetCommMask,
        Wait,
        Read,
        Write,
        ClearCommError,
        Drain,
        Close,
    };

    // One recorded call. Fields that the operation does not use keep their defaults.
    struct Call {
        std::string op;    // the method name: "open", "setCommState", "waitCommEvent", ...
        std::string name;  // probe, open
        Handle handle = kInvalidHandle;  // operations on a handle
        uint32_t a = 0;             // setupComm rx, setCommMask mask, read/write count, drain ms
        uint32_t b = 0;             // setupComm tx
        bool wait = false;          // read, write
        Dcb dcb;                    // setCommState
        CommTimeouts timeouts;      // setCommTimeouts
        std::vector<uint8_t> data;  // write: the bytes given
    };

    FakeSerialPlatform();
    ~FakeSerialPlatform() override;

    // Scripting.
    void addPort(const std::string& name);
    // Removes a port; handles open on it fail from then on (a pending wait at once, false, EIO)
    // until they are closed, as a vanished device does.
    void removePort(const std::string& name);
    void setPortInfo(int number, const PortInfo& info);
    void setNT(bool nt);
    // The directory gives port numbers up to n (Windows: 256) and compares serial numbers
    // without case (as Windows does), instead of Linux's 99 and exact serial numbers.
    void setHighestPort(int n);
    void setSerialNumbersFoldCase(bool fold);

    // Makes the operation fail with the errno value: for the next `times` calls, or with
    // times -1 until clearFailure. A failing wait returns false without consuming events.
    void injectFailure(Op op, int error = 5 /* EIO */, int times = 1);
    void clearFailure(Op op);

    // Event sets for waitCommEvent, in order. A wait reports the front set ANDed with the
    // handle's mask; a set with nothing in the mask is dropped and the wait goes on, as a
    // device reports only masked events. The handle-less form feeds any waiting handle.
    // A failing wait (scripted, injected, vanished port, bad handle) first pauses 20 ms
    // unless the mask changes or the handle closes, like the POSIX platform's 50 ms.
    void pushEvents(uint32_t events);
    void pushEvents(Handle h, uint32_t events);
    // The next wait (of any handle) returns false with that errno value.
    void pushWaitFailure(int error = 5 /* EIO */);

    // The rate the driver reports back (getCommState) when `requested` was set: USB adapters
    // such as cp210x and pl2303 run the nearest rate they can make.
    void setDriverRate(uint32_t requested, uint32_t actual);

    // Bytes that read serves and clearCommError counts as waiting.
    void pushReceived(const std::vector<uint8_t>& bytes);
    void pushReceived(const std::string& bytes);
    // What clearCommError reports as not yet on the line.
    void setOutQueue(uint32_t bytes);

    // Sends a notice to every monitor made by createDeviceMonitor (its fd turns readable, or
    // its owner's callback is called on this thread).
    void pushNotice(uint16_t event, uint32_t deviceType = 3);
    // Monitors made from now on cannot start (fd -1, no callback).
    void setMonitorFails(bool fails);
    // Monitors made from now on call their owner back instead of offering a descriptor, as
    // the Windows one does.
    void setMonitorCallsBack(bool callsBack);

    // Inspection.
    std::vector<Call> calls() const;
    std::vector<std::string> callNames() const;  // op of every call, in order
    int count(const std::string& op) const;
    void clearCalls();
    std::vector<uint8_t> written() const;  // every byte written, in order
    void clearWritten();
    size_t receivedLeft() const;
    bool isOpen(Handle h) const;
    int openCount() const;
    uint32_t mask(Handle h) const;
    Dcb appliedDcb(Handle h) const;
    CommTimeouts appliedTimeouts(Handle h) const;
    // Threads blocked in waitCommEvent right now.
    int waitersBlocked() const;
    // Waits until at least n threads block in waitCommEvent; false after timeoutMs.
    bool waitForWaiters(int n, int timeoutMs = 2000) const;
    // Waits until the log holds at least n calls of op; false after timeoutMs.
    bool waitForCalls(const std::string& op, int n, int timeoutMs = 2000) const;

    // The port directory.
    bool probe(const std::string& name) override;
    PortInfo portInfo(int number) override;
    int highestPort() const override;
    bool serialNumbersFoldCase() const override;
    std::unique_ptr<DeviceMonitor> createDeviceMonitor() override;

    // The port I/O.
    bool isNT() const override;
    Handle open(const std::string& name) override;
    bool setupComm(Handle h, uint32_t rxQueue, uint32_t txQueue) override;
    bool setCommState(Handle h, const Dcb& dcb) override;
    bool getCommState(Handle h, Dcb& dcb) override;
    bool setCommTimeouts(Handle h, const CommTimeouts& t) override;
    bool setCommMask(Handle h, uint32_t mask) override;
    bool waitCommEvent(Handle h, uint32_t& events) override;
    uint32_t write(Handle h, const void* data, uint32_t count, bool wait) override;
    uint32_t read(Handle h, void* data, uint32_t count, bool wait) override;
    bool clearCommError(Handle h, uint32_t& inQueue, uint32_t& outQueue) override;
    bool drain(Handle h, int timeoutMs) override;
    bool close(Handle h) override;
    int lastError() const override;

  private:
    friend class FakeDeviceMonitor;

    struct Port {
        std::string name;
        bool open = true;
        bool vanished = false;
        uint32_t mask = 0;
        uint64_t wakeups = 0;  // bumped by a mask change and by close
        Dcb dcb;
        CommTimeouts timeouts;
    };
    struct Failure {
        int error = 0;
        int times = 0;
    };
    struct Scripted {
        Handle handle = kInvalidHandle;  // kInvalidHandle: any handle
        uint32_t events = 0;
        int error = 0;  // non-zero: the wait fails
    };

    void record(Call call);
    bool failing(Op op);  // with mutex_ held; sets lastError when the op must fail
    // With mutex_ held: records the call, wakes the watchers, and answers false when an
    // injected failure makes the op fail.
    bool admit(Call call, Op op);
    Port* livePort(Handle h);  // with mutex_ held; sets lastError (EBADF, EIO) when unusable
    void setError(int error) const;
    void detachMonitor(FakeDeviceMonitor* m);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::set<std::string> present_;
    std::map<int, PortInfo> infos_;
    std::map<uint32_t, uint32_t> driverRates_;
    bool nt_ = true;
    int highestPort_ = kHighestPortNumber;
    bool foldCase_ = false;
    std::map<Op, Failure> failures_;
    std::deque<Scripted> script_;
    std::deque<uint8_t> received_;
    uint32_t outQueue_ = 0;
    std::vector<uint8_t> written_;
    std::vector<Call> calls_;
    std::map<Handle, Port> ports_;
    Handle nextHandle_ = 100;
    int waiters_ = 0;
    bool monitorFails_ = false;
    bool monitorCallsBack_ = false;
    std::vector<FakeDeviceMonitor*> monitors_;
};

// A driver's serial flags for the POSIX platform (PosixSerialPlatform::setSerialFlags): holds
// the flags, records every change in order, and refuses like a driver that keeps no such
// flags (get) or will not change them (set) when told to.
class FakeTtySerialFlags : public TtySerialFlags {
  public:
    explicit FakeTtySerialFlags(int flags = 0) : flags_(flags) {}
    void refuse(int getError, int setError);
    int flags() const;
    std::vector<int> changes() const;  // the flags of every set that was taken, in order

    int get(int fd, int& flags) override;
    int set(int fd, int flags) override;

  private:
    mutable std::mutex mutex_;
    int flags_;
    int getError_ = 0;
    int setError_ = 0;
    std::vector<int> changes_;
};

}  // namespace kestrova::serial
