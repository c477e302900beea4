// The Windows platform's transfers: the queue of write calls and the writer thread that hands
// them to the driver one after the other, a waiting write's own time-out, reads under the
// driver's read time-outs, what is still queued (clearCommError) and waiting until it has left
// the port (drain). A call that fails with a removal error marks the port as gone (failedCall).

#include <algorithm>
#include <chrono>

#include "serial/platform/win32/win32_platform.h"
#include "serial/platform/win32/win32_port.h"

namespace kestrova::serial {

OpEnd awaitOp(Win32Port& p, Overlapped& op, DWORD timeoutMs, bool eventWait) {
    HANDLE objects[2] = {op.ov.hEvent, p.closeEvent};
    const DWORD r = ::WaitForMultipleObjects(2, objects, FALSE, timeoutMs);
    if (r == WAIT_OBJECT_0)
        return OpEnd::Done;
    p.comm->cancelIoEx(p.h, &op.ov);
    if (eventWait) {
        std::lock_guard<std::mutex> lock(p.m);
        p.comm->setCommMask(p.h, p.mask);
    }
    ::WaitForSingleObject(op.ov.hEvent, INFINITE);
    return r == WAIT_OBJECT_0 + 1 ? OpEnd::Closed : OpEnd::TimedOut;
}

bool clearDriverAbort(Win32Port& p) {
    DWORD errors = 0;
    COMSTAT status{};
    if (p.comm->clearCommError(p.h, &errors, &status))
        return true;
    failedCall(p, ::GetLastError(), false);
    return false;
}

void writerLoop(Win32Port* p) {
    std::unique_lock<std::mutex> lock(p->m);
    for (;;) {
        p->cv.wait(lock, [&] { return !p->writes.empty() || p->stopWriter; });
        if (p->writes.empty())
            return;
        const std::shared_ptr<PendingWrite> w = p->writes.front();
        const bool late = p->stopWriter && ::GetTickCount64() >= p->flushDeadline;
        if (!w->cancelled && !p->lineFailed && !late) {
            // The rest of the call: a driver may end a write early.
            const DWORD left = static_cast<DWORD>(w->bytes.size()) - w->sent;
            w->issued = true;
            lock.unlock();
            DWORD n = 0;
            bool ok = p->comm->writeFile(p->h, w->bytes.data() + w->sent, left, &w->op.ov) ||
                      ::GetLastError() == ERROR_IO_PENDING;
            ok = ok && p->comm->getOverlappedResult(p->h, &w->op.ov, &n, TRUE);
            const DWORD error = ok ? 0 : ::GetLastError();
            lock.lock();
            w->issued = false;
            w->sent += n;
            if (n > 0) {
                p->lastSentBytes = n;
                p->lastSentAt = p->comm->tickCount();
                w->aborts = 0;
            }
            // Cancelled here: a waiting write out of time, or close.
            const bool cancelledHere = w->cancelled || p->stopWriter;
            if (error == ERROR_OPERATION_ABORTED && !cancelledHere &&
                ++w->aborts <= Win32SerialPlatform::kDriverAbortRetries) {
                // A line error with abort-on-error: the driver fails every transfer until the
                // error is cleared. The caller was told these bytes are on their way.
                lock.unlock();
                const bool cleared = clearDriverAbort(*p);
                lock.lock();
                if (cleared)
                    continue;
            }
            if (error != 0 && !(error == ERROR_OPERATION_ABORTED && cancelledHere)) {
                p->lineFailed = true;
                p->lineError = failedCall(*p, error, cancelledHere);
            }
            if (w->sent < w->bytes.size() && error == 0 && !w->cancelled)
                continue;
        }
        p->writes.pop_front();
        p->queuedBytes -= w->bytes.size();
        w->done = true;
        p->cv.notify_all();
    }
}

uint32_t Win32SerialPlatform::write(Handle h, const void* data, uint32_t count, bool wait) {
    Win32PortUse p(find(h));
    if (!p || count == 0)
        return 0;
    std::unique_lock<std::mutex> lock(p->m);
    if (p->lineFailed) {
        setError(p->lineError);
        return 0;
    }
    const size_t room = kMaxQueuedBytes - std::min(kMaxQueuedBytes, p->queuedBytes);
    const size_t n = std::min<size_t>(count, room);
    if (n == 0) {
        setError(ERROR_NOT_ENOUGH_QUOTA);
        return 0;
    }
    auto w = std::make_shared<PendingWrite>();
    if (!w->op) {
        setLastError();
        return 0;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    w->bytes.assign(bytes, bytes + n);
    p->writes.push_back(w);
    p->queuedBytes += n;
    p->cv.notify_all();
    if (!wait)
        return static_cast<uint32_t>(n);

    const CommTimeouts t = p->timeouts;
    const uint64_t totalMs =
        static_cast<uint64_t>(t.WriteTotalTimeoutMultiplier) * count + t.WriteTotalTimeoutConstant;
    auto finished = [&] { return w->done || p->closed; };
    bool timedOut = false;
    if (totalMs == 0)
        p->cv.wait(lock, finished);
    else
        timedOut = !p->cv.wait_for(lock, std::chrono::milliseconds(totalMs), finished);
    if (!w->done) {
        // Out of time (or closing): the rest of this call is not sent. The writer may have
        // marked it issued without having handed it to the driver yet; a cancel then finds
        // nothing, so it is repeated until the driver call has ended.
        w->cancelled = true;
        while (!w->done && w->issued) {
            lock.unlock();
            p->comm->cancelIoEx(p->h, &w->op.ov);
            lock.lock();
            p->cv.wait_for(lock, std::chrono::milliseconds(Win32SerialPlatform::kCancelRepeatMs),
                           [&] { return w->done || !w->issued; });
        }
    }
    if (w->sent < n)
        setError(timedOut ? ERROR_TIMEOUT : p->lineFailed ? p->lineError : ERROR_INVALID_HANDLE);
    return w->sent;
}

uint32_t Win32SerialPlatform::read(Handle h, void* data, uint32_t count, bool wait) {
    Win32PortUse p(find(h));
    if (!p || count == 0)
        return 0;
    DWORD want = count;
    if (!wait) {
        // Only what is waiting now: a read of exactly that much returns at once whatever the
        // time-outs say.
        DWORD errors = 0;
        COMSTAT status{};
        if (!p->comm->clearCommError(p->h, &errors, &status)) {
            setError(failedCall(*p, ::GetLastError(), false));
            return 0;
        }
        want = std::min<DWORD>(count, status.cbInQue);
        if (want == 0)
            return 0;
    }
    Overlapped op;
    if (!op) {
        setLastError();
        return 0;
    }
    if (!p->comm->readFile(p->h, data, want, &op.ov) && ::GetLastError() != ERROR_IO_PENDING) {
        setError(failedCall(*p, ::GetLastError(), false));
        return 0;
    }
    const OpEnd end = awaitOp(*p, op, INFINITE, false);
    DWORD got = 0;
    const bool ok = p->comm->getOverlappedResult(p->h, &op.ov, &got, TRUE);
    DWORD error = ok ? 0 : ::GetLastError();
    p->consumed.fetch_add(got);
    // An abort we did not ask for is a line error with abort-on-error, which is cleared so
    // that the next read goes through, unless even that fails: then the device has gone.
    if (!ok && end == OpEnd::Done && (error != ERROR_OPERATION_ABORTED || !clearDriverAbort(*p)))
        error = failedCall(*p, error, false);
    if (got < count && (wait || !ok))
        setError(end == OpEnd::Closed ? ERROR_INVALID_HANDLE : error ? error : ERROR_TIMEOUT);
    return got;
}

bool Win32SerialPlatform::clearCommError(Handle h, uint32_t& inQueue, uint32_t& outQueue) {
    Win32PortUse p(find(h));
    if (!p)
        return false;
    DWORD errors = 0;
    COMSTAT status{};
    if (!p->comm->clearCommError(p->h, &errors, &status)) {
        setError(failedCall(*p, ::GetLastError(), false));
        return false;
    }
    std::lock_guard<std::mutex> lock(p->m);
    // What the writer still holds, or what the driver holds when that is more (a driver may
    // count the write it was handed).
    inQueue = status.cbInQue;
    outQueue = static_cast<uint32_t>(std::max<size_t>(status.cbOutQue, p->queuedBytes));
    return true;
}

bool Win32SerialPlatform::drain(Handle h, int timeoutMs) {
    Win32PortUse p(find(h));
    if (!p)
        return false;
    const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(std::max(timeoutMs, 0));
    {
        std::unique_lock<std::mutex> lock(p->m);
        auto empty = [&] { return p->writes.empty() || p->closed || p->lineFailed; };
        const ULONGLONG now = ::GetTickCount64();
        p->cv.wait_for(lock, std::chrono::milliseconds(deadline > now ? deadline - now : 0), empty);
        if (p->closed || p->lineFailed || !p->writes.empty()) {
            setError(p->closed       ? ERROR_INVALID_HANDLE
                     : p->lineFailed ? p->lineError
                                     : ERROR_TIMEOUT);
            return false;
        }
    }
    // The driver says nothing when its own queue runs empty: that is looked at every
    // millisecond.
    for (;;) {
        DWORD errors = 0;
        COMSTAT status{};
        if (!p->comm->clearCommError(p->h, &errors, &status)) {
            setError(failedCall(*p, ::GetLastError(), false));
            return false;
        }
        if (status.cbOutQue == 0)
            return true;
        if (::GetTickCount64() >= deadline) {
            setError(ERROR_TIMEOUT);
            return false;
        }
        if (::WaitForSingleObject(p->closeEvent, 1) == WAIT_OBJECT_0) {
            setError(ERROR_INVALID_HANDLE);
            return false;
        }
    }
}

}  // namespace kestrova::serial
