// The Windows platform's event waits: the event mask and WaitCommEvent with its own OVERLAPPED.
// The driver reports the events itself (EV_RXCHAR for bytes that arrived since the wait began,
// EV_TXEMPTY when its output queue ran empty, the line events where the hardware has them); a
// mask change ends a pending wait with an empty set, and close ends one by changing the mask.

#include "serial/platform/win32/win32_platform.h"
#include "serial/platform/win32/win32_port.h"

namespace kestrova::serial {

bool Win32SerialPlatform::setCommMask(Handle h, uint32_t mask) {
    Win32PortUse p(find(h));
    if (!p)
        return false;
    std::lock_guard<std::mutex> lock(p->m);
    if (!p->comm->setCommMask(p->h, mask)) {
        setError(failedCall(*p, ::GetLastError(), false));
        return false;
    }
    p->mask = mask;
    ++p->maskGen;
    ::SetEvent(p->maskEvent);
    return true;
}

bool Win32SerialPlatform::waitCommEvent(Handle h, uint32_t& events) {
    events = 0;
    Win32PortUse p(find(h));
    if (!p) {
        ::Sleep(kFailedWaitPauseMs);
        setError(ERROR_INVALID_HANDLE);
        return false;
    }
    uint64_t gen;
    uint32_t mask;
    {
        std::lock_guard<std::mutex> lock(p->m);
        gen = p->maskGen;
        mask = p->mask;
    }
    HANDLE changes[2] = {p->maskEvent, p->closeEvent};
    auto ended = [&] {
        std::lock_guard<std::mutex> lock(p->m);
        return p->maskGen != gen || p->closed;
    };
    // A failed wait lingers so that a caller retrying at once does not spin; a mask change or
    // close still ends it at once.
    auto fail = [&](DWORD error) {
        ::WaitForMultipleObjects(2, changes, FALSE, kFailedWaitPauseMs);
        setError(error);
        return false;
    };
    if (mask == 0) {
        // Nothing to wait for until the mask changes (the driver would refuse the wait).
        while (!ended()) ::WaitForMultipleObjects(2, changes, FALSE, INFINITE);
        return true;
    }
    Overlapped op;
    if (!op)
        return fail(::GetLastError());
    // A wait that failed on its own, not by a mask change or close: an abort we did not ask
    // for is a line error with abort-on-error, cleared so the next wait goes through; a
    // removal error (or a clear that fails) marks the port as gone.
    auto failedWait = [&](DWORD error) {
        if (ended())
            return true;
        if (error == ERROR_OPERATION_ABORTED &&
            ++p->waitAborts <= Win32SerialPlatform::kDriverAbortRetries && clearDriverAbort(*p))
            return fail(error);
        return fail(failedCall(*p, error, false));
    };
    for (;;) {
        DWORD found = 0;
        if (!p->comm->waitCommEvent(p->h, &found, &op.ov)) {
            const DWORD error = ::GetLastError();
            if (error != ERROR_IO_PENDING)
                return failedWait(error);
        }
        const OpEnd end = awaitOp(*p, op, INFINITE, true);
        DWORD unused = 0;
        const bool ok = p->comm->getOverlappedResult(p->h, &op.ov, &unused, TRUE);
        const DWORD error = ok ? 0 : ::GetLastError();
        if (end == OpEnd::Closed)
            return true;
        // A mask change may end the wait with an error (Wine: operation aborted).
        if (!ok)
            return failedWait(error);
        p->waitAborts = 0;
        found &= mask;
        if (found == 0)
            return true;  // mask changed: empty set
        if (found & EV_RXCHAR) {
            // Only bytes that arrived since the last report count: Wine reports bytes that
            // wait unread again and again.
            DWORD errors = 0;
            COMSTAT status{};
            if (p->comm->clearCommError(p->h, &errors, &status)) {
                const uint64_t total = p->consumed.load() + status.cbInQue;
                std::lock_guard<std::mutex> lock(p->m);
                if (total > p->rxReported)
                    p->rxReported = total;
                else
                    found &= ~static_cast<DWORD>(EV_RXCHAR);
            }
        }
        if (found) {
            events = found;
            return true;
        }
        // Nothing new: look again shortly, unless the mask changes or the port closes.
        // (The mask event may still be set from an earlier change: the generation decides.)
        ::WaitForMultipleObjects(2, changes, FALSE, kStaleInputPollMs);
        if (ended())
            return true;
        ::ResetEvent(op.ov.hEvent);
    }
}

}  // namespace kestrova::serial
