/*
 * Implements the recording fake: each logged directory or I/O method takes the one mutex, logs a
 * Call through admit, which also wakes watchers of changed_ and applies any injected failure, then
 * checks the handle with livePort before touching shared state. Errors go to a thread-local value
 * that lastError reads back, so each calling thread sees only its own. waitCommEvent is the one
 * blocking method: it sleeps on changed_ until the script, a mask change, a close or a removed
 * port ends it, and the scripting methods notify changed_ to wake it. Device monitors register
 * with the platform and receive notices under its mutex; each side unlinks the other when
 * destroyed.
 */
#include "serial/platform/fake/fake_platform.h"

#include "serial/platform/fake/fake_wake.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace kestrova::serial {

namespace {
// Per thread, so a failure set during one thread's call is not overwritten by another thread
// before it reads lastError; success paths never reset it, so it keeps the last failure on that
// thread.
thread_local int tlsFakeError = 0;

// A failing wait pauses this long (a mask change or close ends the pause) so that a caller
// retrying at once does not spin, as the POSIX platform does.
constexpr auto kFailedWaitPause = std::chrono::milliseconds(20);
}  // namespace

// Holds notices posted by the platform until readNotices takes them all, and signals readiness
// through its wake descriptor or through the callback stored by callsBack; a monitor told to fail
// has neither and drops every post.
class FakeDeviceMonitor : public DeviceMonitor {
  public:
    // A monitor that calls back (as the Windows one does) has no descriptor; where the system
    // has none to offer, every monitor calls back.
    FakeDeviceMonitor(FakeSerialPlatform* owner, bool fails, bool callsBack) : owner_(owner) {
        if (!fails && !callsBack)
            fd_ = makeWakeFd();
        // A monitor not told to fail falls back to calling back when makeWakeFd gives -1, so
        // started() is true for exactly the monitors not told to fail.
        callsBack_ = !fails && (callsBack || fd_ < 0);
    }
    ~FakeDeviceMonitor() override {
        // Unregisters from a living platform so pushNotice never reaches a destroyed monitor;
        // owner_ is already null if the platform went first or the monitor never started.
        if (owner_)
            owner_->detachMonitor(this);
        closeWakeFd(fd_);
    }
    int fd() const override { return fd_; }
    // Only a calling-back monitor keeps the callback; a descriptor monitor ignores it and reports
    // false, so the caller must watch fd() instead.
    bool callsBack(std::function<void()> ready) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (callsBack_)
            ready_ = std::move(ready);
        return callsBack_;
    }
    bool started() const { return fd_ >= 0 || callsBack_; }
    std::vector<DeviceNotice> readNotices() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started())
            return {};
        // Draining and swapping under the same lock as post means a notice posted after this
        // raises the descriptor again and is not lost.
        drainWakeFd(fd_);
        std::vector<DeviceNotice> out;
        out.swap(pending_);
        return out;
    }

    // Queues and raises under the monitor's lock, then runs a copy of the callback outside it, so
    // a callback that calls readNotices can take that lock.
    void post(const DeviceNotice& n) {
        std::function<void()> ready;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!started())
                return;
            pending_.push_back(n);
            raiseWakeFd(fd_);
            ready = ready_;
        }
        if (ready)
            ready();
    }

    FakeSerialPlatform* owner_;  // guarded by the owner's mutex; null once the owner is gone

  private:
    mutable std::mutex mutex_;
    int fd_ = -1;
    bool callsBack_ = false;
    std::function<void()> ready_;
    std::vector<DeviceNotice> pending_;
};

FakeSerialPlatform::FakeSerialPlatform() = default;

FakeSerialPlatform::~FakeSerialPlatform() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cuts every registered monitor loose so a monitor that outlives the platform does not call
    // detachMonitor on freed memory.
    for (FakeDeviceMonitor* m : monitors_) m->owner_ = nullptr;
}

void FakeSerialPlatform::detachMonitor(FakeDeviceMonitor* m) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Erases every copy of the pointer; an unlisted monitor leaves the list unchanged.
    monitors_.erase(std::remove(monitors_.begin(), monitors_.end(), m), monitors_.end());
}

void FakeSerialPlatform::setError(int error) const {
    tlsFakeError = error;
}

void FakeSerialPlatform::record(Call call) {
    calls_.push_back(std::move(call));
}

bool FakeSerialPlatform::admit(Call call, Op op) {
    // The call is logged even when it is then made to fail, so calls() shows failed attempts too.
    record(std::move(call));
    changed_.notify_all();
    return !failing(op);
}

// A times of 0 disables the entry without erasing it, and a negative times never counts down.
// Example: injectFailure(Op::Read, EIO, 2) fails two reads, leaving times 0, and the third read
// goes through.
bool FakeSerialPlatform::failing(Op op) {
    auto it = failures_.find(op);
    if (it == failures_.end() || it->second.times == 0)
        return false;
    setError(it->second.error);
    if (it->second.times > 0)
        --it->second.times;
    return true;
}

FakeSerialPlatform::Port* FakeSerialPlatform::livePort(Handle h) {
    auto it = ports_.find(h);
    // An unknown or closed handle answers EBADF before vanishing is checked, so a closed handle on
    // a removed port reports EBADF, not EIO.
    if (it == ports_.end() || !it->second.open) {
        setError(EBADF);
        return nullptr;
    }
    if (it->second.vanished) {
        setError(EIO);
        return nullptr;
    }
    return &it->second;
}

// Scripting.

void FakeSerialPlatform::addPort(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    present_.insert(name);
}

void FakeSerialPlatform::removePort(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    present_.erase(name);
    // Only handles open now are marked; a later open of the name fails with ENOENT because it left
    // present_, and the notify lets a blocked wait see vanished at once.
    for (auto& [h, port] : ports_)
        if (port.open && port.name == name)
            port.vanished = true;
    changed_.notify_all();
}

void FakeSerialPlatform::setPortInfo(int number, const PortInfo& info) {
    std::lock_guard<std::mutex> lock(mutex_);
    infos_[number] = info;
}

void FakeSerialPlatform::setNT(bool nt) {
    std::lock_guard<std::mutex> lock(mutex_);
    nt_ = nt;
}

void FakeSerialPlatform::setHighestPort(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    highestPort_ = n;
}

void FakeSerialPlatform::setSerialNumbersFoldCase(bool fold) {
    std::lock_guard<std::mutex> lock(mutex_);
    foldCase_ = fold;
}

void FakeSerialPlatform::injectFailure(Op op, int error, int times) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces any earlier failure for the same op, its count included.
    failures_[op] = Failure{error, times};
}

void FakeSerialPlatform::clearFailure(Op op) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.erase(op);
}

void FakeSerialPlatform::pushEvents(uint32_t events) {
    pushEvents(kInvalidHandle, events);
}

void FakeSerialPlatform::pushEvents(Handle h, uint32_t events) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Sets go to the back and waits scan from the front, so they are used in push order.
    script_.push_back(Scripted{h, events, 0});
    changed_.notify_all();
}

void FakeSerialPlatform::pushWaitFailure(int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An errno of 0 would look like an event set to the wait loop, so it becomes EIO.
    script_.push_back(Scripted{kInvalidHandle, 0, error == 0 ? EIO : error});
    changed_.notify_all();
}

void FakeSerialPlatform::setDriverRate(uint32_t requested, uint32_t actual) {
    std::lock_guard<std::mutex> lock(mutex_);
    driverRates_[requested] = actual;
}

void FakeSerialPlatform::pushReceived(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.insert(received_.end(), bytes.begin(), bytes.end());
}

void FakeSerialPlatform::pushReceived(const std::string& bytes) {
    pushReceived(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

void FakeSerialPlatform::setOutQueue(uint32_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    outQueue_ = bytes;
}

void FakeSerialPlatform::pushNotice(uint16_t event, uint32_t deviceType) {
    std::lock_guard<std::mutex> lock(mutex_);
    DeviceNotice n;
    n.event = event;
    n.deviceType = deviceType;
    // Only started monitors are listed, so each one queues the notice; a calling-back monitor runs
    // its callback here with this platform's mutex still held, so that callback must not call into
    // the platform.
    for (FakeDeviceMonitor* m : monitors_) m->post(n);
}

void FakeSerialPlatform::setMonitorFails(bool fails) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Read only by createDeviceMonitor, so monitors already made keep their mode.
    monitorFails_ = fails;
}

void FakeSerialPlatform::setMonitorCallsBack(bool callsBack) {
    std::lock_guard<std::mutex> lock(mutex_);
    monitorCallsBack_ = callsBack;
}

// Inspection.

std::vector<FakeSerialPlatform::Call> FakeSerialPlatform::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<std::string> FakeSerialPlatform::callNames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    for (const Call& c : calls_) names.push_back(c.op);
    return names;
}

int FakeSerialPlatform::count(const std::string& op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(
        std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.op == op; }));
}

void FakeSerialPlatform::clearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
}

std::vector<uint8_t> FakeSerialPlatform::written() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

void FakeSerialPlatform::clearWritten() {
    std::lock_guard<std::mutex> lock(mutex_);
    written_.clear();
}

size_t FakeSerialPlatform::receivedLeft() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
}

bool FakeSerialPlatform::isOpen(Handle h) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ports_.find(h);
    // Unlike livePort, this counts a vanished port that is still open as open.
    return it != ports_.end() && it->second.open;
}

int FakeSerialPlatform::openCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(
        std::count_if(ports_.begin(), ports_.end(), [](const auto& p) { return p.second.open; }));
}

uint32_t FakeSerialPlatform::mask(Handle h) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ports_.find(h);
    // Ports are never erased from ports_, so a closed handle still shows its last mask, DCB and
    // timeouts; only a handle never opened gives the zero defaults.
    return it == ports_.end() ? 0 : it->second.mask;
}

Dcb FakeSerialPlatform::appliedDcb(Handle h) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ports_.find(h);
    return it == ports_.end() ? Dcb{} : it->second.dcb;
}

CommTimeouts FakeSerialPlatform::appliedTimeouts(Handle h) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ports_.find(h);
    return it == ports_.end() ? CommTimeouts{} : it->second.timeouts;
}

int FakeSerialPlatform::waitersBlocked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiters_;
}

bool FakeSerialPlatform::waitForWaiters(int n, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Relies on waitCommEvent notifying after it changes waiters_; the predicate's own result is
    // returned, so a count reached right at the timeout still gives true.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return waiters_ >= n; });
}

bool FakeSerialPlatform::waitForCalls(const std::string& op, int n, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return std::count_if(calls_.begin(), calls_.end(),
                             [&](const Call& c) { return c.op == op; }) >= n;
    });
}

// The port directory.

bool FakeSerialPlatform::probe(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    Call c;
    c.op = "probe";
    c.name = name;
    // An injected Probe failure wins over presence: its errno stays set and ENOENT is not checked.
    if (!admit(std::move(c), Op::Probe))
        return false;
    if (!present_.count(name)) {
        setError(ENOENT);
        return false;
    }
    return true;
}

PortInfo FakeSerialPlatform::portInfo(int number) {
    // Not logged and never fails; an unset number gives a default PortInfo.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = infos_.find(number);
    return it == infos_.end() ? PortInfo{} : it->second;
}

int FakeSerialPlatform::highestPort() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return highestPort_;
}

bool FakeSerialPlatform::serialNumbersFoldCase() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return foldCase_;
}

// The port I/O.

bool FakeSerialPlatform::isNT() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return nt_;
}

Handle FakeSerialPlatform::open(const std::string& name) {
    // Checks run in order: injected failure, absent name (ENOENT), the name already open (EBUSY).
    // Re-adding a removed name while its vanished handle is still open gives EBUSY until that
    // handle closes. Handles count up from 100 and are never reused.
    std::lock_guard<std::mutex> lock(mutex_);
    Call c;
    c.op = "open";
    c.name = name;
    if (!admit(std::move(c), Op::Open))
        return kInvalidHandle;
    if (!present_.count(name)) {
        setError(ENOENT);
        return kInvalidHandle;
    }
    for (const auto& [h, port] : ports_) {
        if (port.open && port.name == name) {
            setError(EBUSY);
            return kInvalidHandle;
        }
    }
    const Handle h = nextHandle_++;
    Port port;
    port.name = name;
    ports_[h] = port;
    return h;
}

bool FakeSerialPlatform::setupComm(Handle h, uint32_t rxQueue, uint32_t txQueue) {
    std::lock_guard<std::mutex> lock(mutex_);
    Call c;
    c.op = "setupComm";
    c.handle = h;
    c.a = rxQueue;
    c.b = txQueue;
    if (!admit(std::move(c), Op::SetupComm))
        return false;
    // The queue sizes are only logged; the port keeps nothing of them.
    return livePort(h) != nullptr;
}

bool FakeSerialPlatform::setCommState(Handle h, const Dcb& dcb) {
    std::lock_guard<std::mutex> lock(mutex_);
    Call c;
    c.op = "setCommState";
    c.handle = h;
    c.dcb = dcb;
    if (!admit(std::move(c), Op::SetCommState))
        return false;
    Port* p = livePort(h);
    if (!p)
        return false;
    p->dcb = dcb;
    return true;
}

bool FakeSerialPlatform::getCommState(Handle h, Dcb& dcb) {
    std::lock_guard<std::mutex> lock(mutex_);
    Call c;
    c.op = "getCommState";
    c.handle = h;
    if (!admit(std::move(c), Op::GetCommState))
        return false;
    Port* p = livePort(h);
    if (!p)
        return false;
    dcb = p->dcb;
    // The driver rate applies on read-back only; the stored DCB keeps what was set. Example:
    // setDriverRate(250000, 256000), then setCommState at 250000, makes getCommState report 256000
    // while appliedDcb shows 250000.
    auto rate = driverRates_.find(dcb.BaudRate);
    if (rate != driverRates_.end())
        dcb.BaudRate = rate->second;
    return true;
}

bool FakeSerialPlatform::setCommTimeouts(Handle h, const CommTimeouts& t) {
    std::lock_guard<std::mutex> lock(mutex_);
    Call c;
    c.op = "setCommTimeouts";
    c.handle = h;
    c.timeouts = t;
    if (!admit(std::move(c), Op::SetCommTimeouts))
        return false;
    Port* p = livePort(h);
    if (!p)
        return false;
    p->timeouts = t;
    return true;
}

bool FakeSerialPlatform::setCommMask(Handle h, uint32_t mask) {
    std::lock_guard<std::mutex> lock(mutex_);
    Call c;
    c.op = "setCommMask";
    c.handle = h;
    c.a = mask;
    if (!admit(std::move(c), Op::SetCommMask))
        return false;
    Port* p = livePort(h);
    if (!p)
        return false;
    p->mask = mask;
    // Bumping wakeups ends any wait on this handle begun under the old mask, which then returns
    // true with no events, and cuts short the pause of a failing wait.
    ++p->wakeups;
    return true;
}

bool FakeSerialPlatform::waitCommEvent(Handle h, uint32_t& events) {
    std::unique_lock<std::mutex> lock(mutex_);
    Call c;
    c.op = "waitCommEvent";
    c.handle = h;
    // Logged with record rather than admit, so the injected Wait failure is checked below, where
    // it leads into the pause of fail().
    record(c);
    changed_.notify_all();
    // Cleared first so every failing or mask-woken return reports no events.
    events = 0;

    auto it = ports_.find(h);
    // start is the wakeup count on entry; a later mask change or close makes it differ. An unknown
    // handle takes 0 and fails below.
    const uint64_t start = it == ports_.end() ? 0 : it->second.wakeups;
    // A failed wait pauses unless the mask changes or the handle closes meanwhile.
    auto fail = [&] {
        const int error = tlsFakeError;
        if (it != ports_.end()) {
            changed_.wait_for(lock, kFailedWaitPause,
                              [&] { return !it->second.open || it->second.wakeups != start; });
        } else {
            // With no port to watch, this timed wait has no predicate, so any notify of changed_,
            // which every logged call makes, ends the pause early.
            changed_.wait_for(lock, kFailedWaitPause);
        }
        setError(error);
        return false;
    };

    if (failing(Op::Wait))
        return fail();
    if (!livePort(h))
        return fail();
    Port& port = it->second;

    // Counted and announced so waitForWaiters can see this thread block.
    ++waiters_;
    changed_.notify_all();
    bool ok = true;
    for (;;) {
        // Close or a mask change is checked before vanishing, so it ends the wait with success and
        // no events even on a removed port.
        if (!port.open || port.wakeups != start)
            break;
        if (port.vanished) {
            setError(EIO);
            ok = false;
            break;
        }
        bool done = false;
        // Items for other handles are skipped and keep their order; every other item is removed as
        // it is looked at, so a handle-less set with nothing in this mask is lost even if another
        // waiting handle's mask would match. Example: mask 0x1 with script [0x4, 0x5] drops 0x4
        // and returns 0x1.
        for (auto s = script_.begin(); s != script_.end();) {
            if (s->handle != kInvalidHandle && s->handle != h) {
                ++s;
                continue;
            }
            const Scripted item = *s;
            s = script_.erase(s);
            if (item.error != 0) {
                setError(item.error);
                ok = false;
                done = true;
                break;
            }
            if (item.events & port.mask) {
                events = item.events & port.mask;
                done = true;
                break;
            }
        }
        if (done)
            break;
        // Nothing matched: sleep until any notify, then rescan from the front.
        changed_.wait(lock);
    }
    // Runs on every exit from the loop, failures included, before fail() pauses.
    --waiters_;
    changed_.notify_all();
    if (!ok)
        return fail();
    return true;
}

uint32_t FakeSerialPlatform::write(Handle h, const void* data, uint32_t count, bool wait) {
    std::lock_guard<std::mutex> lock(mutex_);
    Call c;
    c.op = "write";
    c.handle = h;
    c.a = count;
    c.wait = wait;
    const auto* bytes = static_cast<const uint8_t*>(data);
    // With null data and a nonzero count nothing is copied, yet a successful call still returns
    // count; a successful write always takes the whole count.
    if (count > 0 && bytes)
        c.data.assign(bytes, bytes + count);
    if (!admit(std::move(c), Op::Write))
        return 0;
    if (!livePort(h))
        return 0;
    // Bytes reach written_ only on success, while the Call above keeps them even when the write
    // fails.
    if (count > 0 && bytes)
        written_.insert(written_.end(), bytes, bytes + count);
    return count;
}

uint32_t FakeSerialPlatform::read(Handle h, void* data, uint32_t count, bool wait) {
    std::lock_guard<std::mutex> lock(mutex_);
    Call c;
    c.op = "read";
    c.handle = h;
    c.a = count;
    c.wait = wait;
    if (!admit(std::move(c), Op::Read))
        return 0;
    if (!livePort(h))
        return 0;
    // Takes up to count bytes from the shared queue whatever the handle; an empty queue gives 0 at
    // once even when wait is true.
    const uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(received_.size()));
    auto* out = static_cast<uint8_t*>(data);
    for (uint32_t i = 0; i < n; ++i) {
        out[i] = received_.front();
        received_.pop_front();
    }
    return n;
}

bool FakeSerialPlatform::clearCommError(Handle h, uint32_t& inQueue, uint32_t& outQueue) {
    std::lock_guard<std::mutex> lock(mutex_);
    Call c;
    c.op = "clearCommError";
    c.handle = h;
    if (!admit(std::move(c), Op::ClearCommError))
        return false;
    if (!livePort(h))
        return false;
    inQueue = static_cast<uint32_t>(received_.size());
    // A scripted figure set by setOutQueue, unrelated to the bytes written.
    outQueue = outQueue_;
    return true;
}

bool FakeSerialPlatform::drain(Handle h, int timeoutMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    Call c;
    c.op = "drain";
    c.handle = h;
    c.a = static_cast<uint32_t>(timeoutMs);
    if (!admit(std::move(c), Op::Drain))
        return false;
    if (!livePort(h))
        return false;
    // Succeeds only when setOutQueue left 0; otherwise fails at once with ETIMEDOUT, without
    // waiting timeoutMs.
    if (outQueue_ != 0) {
        setError(ETIMEDOUT);
        return false;
    }
    return true;
}

bool FakeSerialPlatform::close(Handle h) {
    std::lock_guard<std::mutex> lock(mutex_);
    Call c;
    c.op = "close";
    c.handle = h;
    if (!admit(std::move(c), Op::Close))
        return false;
    auto it = ports_.find(h);
    if (it == ports_.end() || !it->second.open) {
        setError(EBADF);
        return false;
    }
    // The entry stays marked closed, so the handle answers EBADF from then on, a second close
    // included; bumping wakeups releases a wait blocked on it.
    it->second.open = false;
    ++it->second.wakeups;
    return true;
}

int FakeSerialPlatform::lastError() const {
    return tlsFakeError;
}

std::unique_ptr<DeviceMonitor> FakeSerialPlatform::createDeviceMonitor() {
    std::lock_guard<std::mutex> lock(mutex_);
    Call c;
    c.op = "createDeviceMonitor";
    // Logged through record, not admit, so no injected failure applies; setMonitorFails governs
    // failure instead.
    record(c);
    changed_.notify_all();
    auto m = std::make_unique<FakeDeviceMonitor>(this, monitorFails_, monitorCallsBack_);
    // A monitor that cannot start is returned unregistered with owner_ null, so it never gets
    // notices and its destructor skips detachMonitor.
    if (m->started())
        monitors_.push_back(m.get());
    else
        m->owner_ = nullptr;
    return m;
}

void FakeTtySerialFlags::refuse(int getError, int setError) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A nonzero value makes that call return it; passing 0 lets calls through again.
    getError_ = getError;
    setError_ = setError;
}

int FakeTtySerialFlags::flags() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flags_;
}

std::vector<int> FakeTtySerialFlags::changes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
}

int FakeTtySerialFlags::get(int, int& flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The descriptor is ignored; a refused get leaves flags untouched.
    if (getError_)
        return getError_;
    flags = flags_;
    return 0;
}

int FakeTtySerialFlags::set(int, int flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A refused set changes nothing and is not added to changes_.
    if (setError_)
        return setError_;
    flags_ = flags;
    changes_.push_back(flags);
    return 0;
}

}  // namespace kestrova::serial
