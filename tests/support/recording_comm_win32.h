#pragma once

// A recording driver for the Windows port I/O (serial/platform/win32_comm.h): answers the driver
// calls the way the Win32 documentation describes them, records each one, and lets a test make
// the driver answer as a real adapter's does where Wine never would: a call failing with a given
// error (an adapter pulled), writes held as by flow control, a hook at the start of a call (to
// line up a race), a clock that stands still. Overlapped calls complete through their OVERLAPPED
// event, as the real ones do. For the Windows test programs only.

// Before windows.h, whose EV_ macros carry the values of the constants declared there.
#include "serial/platform/win32/win32_comm.h"

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kestrova::testing {

class RecordingComm : public serial::Win32Comm {
  public:
    struct Call {
        explicit Call(std::string n = {}) : name(std::move(n)) {}
        std::string name;           // the Win32 name: "WriteFile", "PurgeComm", "Sleep", ...
        DWORD a = 0;                // PurgeComm flags, SetCommMask mask, WriteFile count, Sleep ms
        DCB dcb{};                  // SetCommState
        std::vector<uint8_t> data;  // WriteFile
    };

    RecordingComm();
    ~RecordingComm() override;

    // The next `times` calls of that name (-1: every one from now on) fail with error; an
    // overlapped call's failure comes through its completion, as a driver's does.
    void fail(const std::string& name, DWORD error, int times = 1);
    // Runs hook at the start of the next call of that name (once).
    void before(const std::string& name, std::function<void()> hook);
    // Writes stay pending (flow control holding the line) until released or cancelled.
    void holdWrites(bool hold);
    // The clock stands at t (milliseconds); 0 lets it run with the system's again.
    void setClock(ULONGLONG t);

    std::vector<Call> calls() const;
    int count(const std::string& name) const;
    // Waits until at least n calls of that name were made; false after timeoutMs.
    bool waitForCalls(const std::string& name, int n, int timeoutMs = 5000) const;
    std::vector<uint8_t> written() const;
    // The handle the last createFile gave out.
    HANDLE lastHandle() const;

    HANDLE createFile(const std::wstring& path) override;
    BOOL closeHandle(HANDLE h) override;
    BOOL setupComm(HANDLE h, DWORD inQueue, DWORD outQueue) override;
    BOOL getCommState(HANDLE h, DCB* dcb) override;
    BOOL setCommState(HANDLE h, DCB* dcb) override;
    BOOL setCommTimeouts(HANDLE h, COMMTIMEOUTS* timeouts) override;
    BOOL setCommMask(HANDLE h, DWORD mask) override;
    BOOL purgeComm(HANDLE h, DWORD flags) override;
    BOOL clearCommError(HANDLE h, DWORD* errors, COMSTAT* status) override;
    BOOL readFile(HANDLE h, void* data, DWORD count, OVERLAPPED* ov) override;
    BOOL writeFile(HANDLE h, const void* data, DWORD count, OVERLAPPED* ov) override;
    BOOL waitCommEvent(HANDLE h, DWORD* events, OVERLAPPED* ov) override;
    BOOL getOverlappedResult(HANDLE h, OVERLAPPED* ov, DWORD* count, BOOL wait) override;
    BOOL cancelIoEx(HANDLE h, OVERLAPPED* ov) override;
    ULONGLONG tickCount() override;
    void sleep(DWORD ms) override;

  private:
    enum class Kind { Read, Write, Wait };
    struct Op {
        Kind kind;
        bool pending = true;
        DWORD error = 0;
        DWORD count = 0;
        DWORD* events = nullptr;  // Wait: where the events go
    };

    // With mutex_ held: records the call, runs its hook (unlocked) and answers the error it
    // must fail with, 0 for none.
    DWORD enter(std::unique_lock<std::mutex>& lock, Call call);
    BOOL refuse(DWORD error);
    // With mutex_ held: starts an overlapped operation; fails at once when error is set.
    BOOL start(OVERLAPPED* ov, Op op, DWORD error);
    void complete(OVERLAPPED* ov, DWORD error, DWORD count);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Call> calls_;
    std::map<std::string, std::pair<DWORD, int>> failures_;
    std::map<std::string, std::function<void()>> hooks_;
    std::map<OVERLAPPED*, Op> ops_;
    bool holdWrites_ = false;
    ULONGLONG clock_ = 0;
    DCB dcb_{};
    std::vector<uint8_t> written_;
    uintptr_t nextHandle_ = 0x4b0;
    HANDLE lastHandle_ = INVALID_HANDLE_VALUE;
};

}  // namespace kestrova::testing
