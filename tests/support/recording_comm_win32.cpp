// Before windows.h, whose EV_ macros carry the values of the constants declared there.
#include "tests/support/recording_comm_win32.h"

#include <algorithm>
#include <chrono>

namespace kestrova::testing {

RecordingComm::RecordingComm() {
    // What a driver has after an open: 9600 8N1, DTR and RTS up.
    dcb_.DCBlength = sizeof dcb_;
    dcb_.BaudRate = CBR_9600;
    dcb_.ByteSize = 8;
    dcb_.fBinary = TRUE;
    dcb_.fDtrControl = DTR_CONTROL_ENABLE;
    dcb_.fRtsControl = RTS_CONTROL_ENABLE;
}

RecordingComm::~RecordingComm() = default;

// A positive times fails that many calls, then stops. A negative times is never counted down, so
// the failure holds for every call. For example, fail("WriteFile", e, 2) makes the first two
// WriteFile calls fail with e and the third succeed.
void RecordingComm::fail(const std::string& name, DWORD error, int times) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_[name] = {error, times};
}

// A hook runs once, before the next call of that name, and is then dropped.
void RecordingComm::before(const std::string& name, std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hooks_[name] = std::move(hook);
}

void RecordingComm::holdWrites(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    holdWrites_ = hold;
}

void RecordingComm::setClock(ULONGLONG t) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = t;
}

std::vector<RecordingComm::Call> RecordingComm::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

int RecordingComm::count(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(
        std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.name == name; }));
}

// Counts every call of that name since construction, not only calls made after this one. The wait
// wakes on each recorded call and each completion.
bool RecordingComm::waitForCalls(const std::string& name, int n, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return std::count_if(calls_.begin(), calls_.end(),
                             [&](const Call& c) { return c.name == name; }) >= n;
    });
}

std::vector<uint8_t> RecordingComm::written() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

HANDLE RecordingComm::lastHandle() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastHandle_;
}

// Records the call and wakes waiters. It then runs any hook and returns the error to inject, or 0.
DWORD RecordingComm::enter(std::unique_lock<std::mutex>& lock, Call call) {
    const std::string name = call.name;
    calls_.push_back(std::move(call));
    changed_.notify_all();
    const auto hook = hooks_.find(name);
    if (hook != hooks_.end()) {
        // Taken out of the map before the unlock, so another thread entering the same name cannot
        // run it again.
        const std::function<void()> run = std::move(hook->second);
        hooks_.erase(hook);
        // The hook runs without the lock, so it may call back into this object without
        // deadlocking.
        lock.unlock();
        run();
        lock.lock();
    }
    const auto failure = failures_.find(name);
    if (failure == failures_.end() || failure->second.second == 0)
        return 0;
    if (failure->second.second > 0)
        --failure->second.second;
    return failure->second.first;
}

// Follows the Win32 BOOL convention: TRUE for 0, otherwise FALSE with the error left in
// last-error.
BOOL RecordingComm::refuse(DWORD error) {
    if (error == 0)
        return TRUE;
    ::SetLastError(error);
    return FALSE;
}

// Every overlapped call reports pending, even an injected failure. The failure is only seen later
// through getOverlappedResult. Operations are keyed by their OVERLAPPED, so starting again on the
// same one replaces the entry.
BOOL RecordingComm::start(OVERLAPPED* ov, Op op, DWORD error) {
    // An overlapped call resets its event when it starts.
    ::ResetEvent(ov->hEvent);
    ops_[ov] = op;
    if (error != 0)
        complete(ov, error, 0);
    ::SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

void RecordingComm::complete(OVERLAPPED* ov, DWORD error, DWORD count) {
    // operator[] creates the entry if it is absent. Setting the event and notifying releases both
    // event waiters and getOverlappedResult.
    Op& op = ops_[ov];
    op.pending = false;
    op.error = error;
    op.count = count;
    ::SetEvent(ov->hEvent);
    changed_.notify_all();
}

HANDLE RecordingComm::createFile(const std::wstring&) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (const DWORD error = enter(lock, Call{"CreateFile"})) {
        ::SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    // Handles are only counted and compared, never dereferenced. Each open gets a value 4 above
    // the last.
    nextHandle_ += 4;
    lastHandle_ = reinterpret_cast<HANDLE>(nextHandle_);
    return lastHandle_;
}

BOOL RecordingComm::closeHandle(HANDLE) {
    std::unique_lock<std::mutex> lock(mutex_);
    return refuse(enter(lock, Call{"CloseHandle"}));
}

BOOL RecordingComm::setupComm(HANDLE, DWORD, DWORD) {
    std::unique_lock<std::mutex> lock(mutex_);
    return refuse(enter(lock, Call{"SetupComm"}));
}

BOOL RecordingComm::getCommState(HANDLE, DCB* dcb) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (const DWORD error = enter(lock, Call{"GetCommState"}))
        return refuse(error);
    *dcb = dcb_;
    return TRUE;
}

BOOL RecordingComm::setCommState(HANDLE, DCB* dcb) {
    std::unique_lock<std::mutex> lock(mutex_);
    Call call{"SetCommState"};
    call.dcb = *dcb;
    if (const DWORD error = enter(lock, call))
        return refuse(error);
    // Stored only when no error was injected, so getCommState returns the last accepted settings.
    dcb_ = *dcb;
    return TRUE;
}

BOOL RecordingComm::setCommTimeouts(HANDLE, COMMTIMEOUTS*) {
    std::unique_lock<std::mutex> lock(mutex_);
    return refuse(enter(lock, Call{"SetCommTimeouts"}));
}

BOOL RecordingComm::setCommMask(HANDLE, DWORD mask) {
    std::unique_lock<std::mutex> lock(mutex_);
    Call call{"SetCommMask"};
    call.a = mask;
    if (const DWORD error = enter(lock, call))
        return refuse(error);
    // A mask change ends a pending wait with no events.
    for (auto& [ov, op] : ops_)
        if (op.kind == Kind::Wait && op.pending) {
            *op.events = 0;
            complete(ov, 0, 0);
        }
    return TRUE;
}

BOOL RecordingComm::purgeComm(HANDLE, DWORD flags) {
    std::unique_lock<std::mutex> lock(mutex_);
    Call call{"PurgeComm"};
    call.a = flags;
    if (const DWORD error = enter(lock, call))
        return refuse(error);
    // TXABORT ends pending writes and RXABORT ends pending reads. Other purge flags are only
    // recorded.
    for (auto& [ov, op] : ops_)
        if (op.pending && ((op.kind == Kind::Write && (flags & PURGE_TXABORT)) ||
                           (op.kind == Kind::Read && (flags & PURGE_RXABORT))))
            complete(ov, ERROR_OPERATION_ABORTED, 0);
    return TRUE;
}

BOOL RecordingComm::clearCommError(HANDLE, DWORD* errors, COMSTAT* status) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (const DWORD error = enter(lock, Call{"ClearCommError"}))
        return refuse(error);
    *errors = 0;
    *status = COMSTAT{};
    return TRUE;
}

BOOL RecordingComm::readFile(HANDLE, void*, DWORD, OVERLAPPED* ov) {
    // Nothing ever arrives: a read waits until it is cancelled or fails.
    std::unique_lock<std::mutex> lock(mutex_);
    const DWORD error = enter(lock, Call{"ReadFile"});
    // With an injected error the read completes at once with that error. Otherwise it stays
    // pending until purged or cancelled.
    return start(ov, Op{Kind::Read}, error);
}

BOOL RecordingComm::writeFile(HANDLE, const void* data, DWORD count, OVERLAPPED* ov) {
    std::unique_lock<std::mutex> lock(mutex_);
    Call call{"WriteFile"};
    call.a = count;
    const auto* bytes = static_cast<const uint8_t*>(data);
    call.data.assign(bytes, bytes + count);
    const DWORD error = enter(lock, call);
    const BOOL started = start(ov, Op{Kind::Write}, error);
    // Held or failed writes stay pending and add nothing to written_. A held write ends only
    // through purgeComm or cancelIoEx.
    if (error == 0 && !holdWrites_) {
        written_.insert(written_.end(), bytes, bytes + count);
        complete(ov, 0, count);
    }
    return started;
}

BOOL RecordingComm::waitCommEvent(HANDLE, DWORD* events, OVERLAPPED* ov) {
    std::unique_lock<std::mutex> lock(mutex_);
    const DWORD error = enter(lock, Call{"WaitCommEvent"});
    Op op{Kind::Wait};
    op.events = events;
    return start(ov, op, error);
}

BOOL RecordingComm::getOverlappedResult(HANDLE, OVERLAPPED* ov, DWORD* count, BOOL wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto it = ops_.find(ov);
    if (it == ops_.end()) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Without wait, a pending operation answers ERROR_IO_INCOMPLETE. With wait, the call blocks
    // until complete() runs for it.
    if (it->second.pending && !wait) {
        ::SetLastError(ERROR_IO_INCOMPLETE);
        return FALSE;
    }
    changed_.wait(lock, [&] { return !ops_[ov].pending; });
    const Op op = ops_[ov];
    // Erased after one result, so asking again about the same OVERLAPPED gets
    // ERROR_INVALID_PARAMETER.
    ops_.erase(ov);
    *count = op.count;
    return refuse(op.error);
}

BOOL RecordingComm::cancelIoEx(HANDLE, OVERLAPPED* ov) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Injected errors are ignored here, but hooks still run. A null ov cancels every pending
    // operation.
    enter(lock, Call{"CancelIoEx"});
    bool cancelled = false;
    for (auto& [pending, op] : ops_)
        if (op.pending && (ov == nullptr || pending == ov)) {
            complete(pending, ERROR_OPERATION_ABORTED, 0);
            cancelled = true;
        }
    return refuse(cancelled ? 0 : ERROR_NOT_FOUND);
}

ULONGLONG RecordingComm::tickCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A clock of 0 means the real tick count is used.
    return clock_ != 0 ? clock_ : ::GetTickCount64();
}

// Does not sleep; it only records the call and runs hooks. A before("Sleep") hook can therefore
// move the clock forward.
void RecordingComm::sleep(DWORD ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    Call call{"Sleep"};
    call.a = ms;
    enter(lock, call);
}

}  // namespace kestrova::testing
