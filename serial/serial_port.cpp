#include <algorithm>
#include <thread>

#include <QThread>

#include "serial/Serial.h"
#include "serial/platform/platform_common.h"
#include "serial/ser_thread.h"

namespace kestrova::serial {

// The four transfer slots change together, as one pointer, so a send on another thread sees
// either the old set or the new one.
struct TSerial::Slots {
    uint32_t (TSerial::*SendData)(const void*, uint32_t);
    uint32_t (TSerial::*ReceiveData)(void*, uint32_t);
    uint32_t (TSerial::*SendString)(const std::string&);
    std::string (TSerial::*ReceiveString)();
};

const TSerial::Slots TSerial::kInactive = {
    &TSerial::SendDataInactive, &TSerial::ReceiveDataInactive, &TSerial::SendStringInactive,
    &TSerial::ReceiveStringInactive};
const TSerial::Slots TSerial::kPlain = {&TSerial::SendDataPlain, &TSerial::ReceiveDataPlain,
                                        &TSerial::SendStringPlain, &TSerial::ReceiveStringPlain};
const TSerial::Slots TSerial::kOverlapped = {
    &TSerial::SendDataOverlapped, &TSerial::ReceiveDataOverlapped, &TSerial::SendStringOverlapped,
    &TSerial::ReceiveStringOverlapped};

std::string DeviceName(int port) {
    if (port >= 10)
        return "\\\\.\\COM" + std::to_string(port);
    return "COM" + std::to_string(port);
}

// ---- TCustomSerial

TCustomSerial::TCustomSerial(QObject* owner) : QObject(owner) {
    if (COMManager && COMManager->Count() > 0)
        SelectPortByIndex(0);
    else
        FCOMPort = 0;
}

TCustomSerial::~TCustomSerial() {
    if (COMManager)
        COMManager->ForgetOwner(this);
}

void TCustomSerial::SetCOMPort(int port) {
    if (port == 0 || (COMManager && COMManager->PortExists(port)))
        FCOMPort = port;
}

void TCustomSerial::SelectPortByIndex(int index) {
    if (!COMManager || index < 0 || index >= COMManager->Count())
        return;
    FCOMPort = COMManager->PortNumberAt(index);
}

void TCustomSerial::PortRemoved() {
    FActive.store(false, std::memory_order_release);
    if (FOnCOMRemoved)
        FOnCOMRemoved(this);
}

// ---- TSerial: construction and properties

TSerial::TSerial(QObject* owner) : TCustomSerial(owner) {
    FNTPlatform = platform().isNT();
    FThreadPriority = tpNormal;
    BindSlots(&kInactive);
}

TSerial::~TSerial() {
    CloseRoutine();
    CollectRetiredThreads(true);
}

void TSerial::SetActive(bool active) {
    if (active && !Active())
        OpenRoutine();
    else if (!active && Active())
        CloseRoutine();
}

void TSerial::SetBaudrate(int rate) {
    constexpr int kClock = 9216000;
    constexpr int kMin = 50, kMax = 921600;
    // 0 has no divisor and magnitudes above the clock give none: they take the nearest end of
    // the range, as negative rates and rates above the maximum do anyway.
    if (rate <= 0) {
        FBaudrate = kMin;
        return;
    }
    if (rate > kClock) {
        FBaudrate = kMax;
        return;
    }
    const int q = kClock / rate;
    FBaudrate = std::clamp(kClock / q, kMin, kMax);
}

void TSerial::SetParityBit(TParityBit v) {
    FParityBit = v;
    FParityCheck = v != none;
}

void TSerial::SetBufSizeTrm(int size) {
    FBufSizeTrm = std::max(size, 4096);
}

void TSerial::SetBufSizeRec(int size) {
    size = std::max(size, 4096);
    FBufSizeRec = size;
    if (size < FXOffLimit)
        FXOffLimit = size;
    if (FXOnLimit >= FXOffLimit)
        FXOnLimit = FXOffLimit - 1;
}

void TSerial::SetXOffLimit(int limit) {
    if (limit <= FXOnLimit)
        limit = FXOnLimit + 1;
    if (limit > FBufSizeRec)
        limit = FBufSizeRec;
    FXOffLimit = limit;
}

void TSerial::SetXOnLimit(int limit) {
    if (limit >= FXOffLimit)
        limit = FXOffLimit - 1;
    if (limit < 0)
        limit = 0;
    FXOnLimit = limit;
}

void TSerial::SetDataSize(int size) {
    FDataSize.store(std::min(std::max(size, 0), FBufSizeRec), std::memory_order_relaxed);
}

TNotifyEvent TSerial::Handler(HandlerIndex i) const {
    std::lock_guard<std::mutex> g(FHandlerLock);
    return FHandlers[i];
}

void TSerial::SetHandler(HandlerIndex i, TNotifyEvent e) {
    std::lock_guard<std::mutex> g(FHandlerLock);
    FHandlers[i] = e;
}

std::string TSerial::DevicePath() const {
    if (FCOMPort <= 0)
        return {};
    if (Active())
        if (std::string opened = platform().openedDevice(PlatformHandle()); !opened.empty())
            return opened;
    return portDirectory().portInfo(FCOMPort).devicePath;
}

// ---- transfers

uint32_t TSerial::SendData(const void* buffer, uint32_t count) {
    return (this->*(FSlots.load(std::memory_order_acquire)->SendData))(buffer, count);
}

uint32_t TSerial::ReceiveData(void* buffer, uint32_t count) {
    return (this->*(FSlots.load(std::memory_order_acquire)->ReceiveData))(buffer, count);
}

uint32_t TSerial::SendString(const std::string& text) {
    return (this->*(FSlots.load(std::memory_order_acquire)->SendString))(text);
}

std::string TSerial::ReceiveString() {
    return (this->*(FSlots.load(std::memory_order_acquire)->ReceiveString))();
}

std::string TSerial::ReceiveStringInactive() {
    return {};
}
uint32_t TSerial::SendDataInactive(const void*, uint32_t) {
    return 0;
}
uint32_t TSerial::ReceiveDataInactive(void*, uint32_t) {
    return 0;
}
uint32_t TSerial::SendStringInactive(const std::string&) {
    return 0;
}

// The platform copies the bytes of a write that it does not wait for, so the caller's buffer
// and a text's private copy may go away at once.
uint32_t TSerial::SendPlatform(const void* buffer, uint32_t count, bool wait) {
    return platform().write(PlatformHandle(), buffer, count, wait);
}

uint32_t TSerial::ReceivePlatform(void* buffer, uint32_t count, bool wait) {
    if (count == 0)
        return 0;
    const uint32_t n = SyncWait() ? count : std::min(count, RxWaiting());
    return platform().read(PlatformHandle(), buffer, n, wait);
}

std::string TSerial::ReceiveStringPlatform(bool wait) {
    const uint32_t n = RxWaiting();
    if (n == 0)
        return {};
    std::string text(n, '\0');
    // A short read leaves the text as long as what was read, with no unreceived tail.
    text.resize(platform().read(PlatformHandle(), text.data(), n, wait));
    return text;
}

uint32_t TSerial::SendDataPlain(const void* buffer, uint32_t count) {
    return SendPlatform(buffer, count, false);
}

uint32_t TSerial::SendDataOverlapped(const void* buffer, uint32_t count) {
    return SendPlatform(buffer, count, SyncWait());
}

uint32_t TSerial::ReceiveDataPlain(void* buffer, uint32_t count) {
    return ReceivePlatform(buffer, count, false);
}

uint32_t TSerial::ReceiveDataOverlapped(void* buffer, uint32_t count) {
    return ReceivePlatform(buffer, count, SyncWait());
}

uint32_t TSerial::SendStringPlain(const std::string& text) {
    if (text.empty())
        return 0;
    return SendPlatform(text.data(), static_cast<uint32_t>(text.size()), false);
}

uint32_t TSerial::SendStringOverlapped(const std::string& text) {
    if (text.empty())
        return 0;
    return SendPlatform(text.data(), static_cast<uint32_t>(text.size()), SyncWait());
}

std::string TSerial::ReceiveStringPlain() {
    return ReceiveStringPlatform(false);
}

std::string TSerial::ReceiveStringOverlapped() {
    return ReceiveStringPlatform(SyncWait());
}

void TSerial::QueueStatus(uint32_t& rx, uint32_t& tx) {
    rx = 0;
    tx = 0;
    uint32_t in = 0, out = 0;
    if (Active() && platform().clearCommError(PlatformHandle(), in, out)) {
        rx = in;
        tx = out;
    }
}

uint32_t TSerial::RxWaiting() {
    uint32_t rx = 0, tx = 0;
    QueueStatus(rx, tx);
    return rx;
}

bool TSerial::WaitForTxEmpty(int timeoutMs) {
    if (!Active())
        return false;
    return platform().drain(PlatformHandle(), timeoutMs);
}

// ---- open and close

bool TSerial::Open() {
    return OpenRoutine();
}

void TSerial::Close() {
    CloseRoutine();
}

void TSerial::FailOpen(Handle& h) {
    FLastOpenError = platform().lastError();
    platform().close(h);
    h = kInvalidHandle;
}

// The right to change the port's state (open, close, removal), held while it lives. It waits
// while another thread holds it, except on the event thread that the holder is stopping: the
// holder waits for that thread to end, so the thread gets nothing (Held false) and leaves the
// port to the holder.
class TSerial::Transition {
  public:
    explicit Transition(TSerial& serial) : s_(serial) {
        std::unique_lock<std::mutex> g(s_.FStateLock);
        s_.FStateChanged.wait(
            g, [this] { return !s_.FInTransition || s_.FStopping == std::this_thread::get_id(); });
        held_ = !s_.FInTransition;
        s_.FInTransition = true;
    }
    ~Transition() {
        if (!held_)
            return;
        std::lock_guard<std::mutex> g(s_.FStateLock);
        s_.FInTransition = false;
        s_.FStopping = std::thread::id();
        s_.FStateChanged.notify_all();
    }
    Transition(const Transition&) = delete;
    Transition& operator=(const Transition&) = delete;
    bool Held() const { return held_; }

  private:
    TSerial& s_;
    bool held_ = false;
};

// The registry belongs to the main thread: an open or close from a handler on the event
// thread tells it there. The call reads the object's state when it runs, so a late one does
// no harm.
void TSerial::TellRegistry() {
    if (!COMManager)
        return;
    if (QThread::currentThread() == COMManager->thread()) {
        FRegistryBehind.store(false, std::memory_order_relaxed);
        COMManager->UpdateOwner(this);
        return;
    }
    FRegistryBehind.store(true, std::memory_order_relaxed);
    PostToObjectThread(this, [this] {
        FRegistryBehind.store(false, std::memory_order_relaxed);
        if (COMManager)
            COMManager->UpdateOwner(this);
    });
}

TSerThread* TSerial::EventThread() const {
    std::lock_guard<std::mutex> g(FStateLock);
    return FEventThread;
}

TSerThread* TSerial::TakeEventThread() {
    std::lock_guard<std::mutex> g(FStateLock);
    TSerThread* t = FEventThread;
    FEventThread = nullptr;
    // Its id, not the object: the holder deletes the thread before it lets go of the claim.
    FStopping = t ? t->Id() : std::thread::id();
    // A Close from that thread, already waiting for the claim, may now give up.
    FStateChanged.notify_all();
    return t;
}

bool TSerial::OpenRoutine() {
    Transition claim(*this);
    if (!claim.Held() || Active() || FCOMPort <= 0)
        return false;
    CollectRetiredThreads(false);
    SerialPlatform& p = platform();
    FLastOpenError = 0;

    Handle h = p.open(DeviceName(FCOMPort));
    if (h == kInvalidHandle)
        FLastOpenError = p.lastError();

    if (h != kInvalidHandle &&
        !p.setupComm(h, static_cast<uint32_t>(FBufSizeRec), static_cast<uint32_t>(FBufSizeTrm)))
        FailOpen(h);

    if (h != kInvalidHandle) {
        FDCB = Dcb{};
        FDCB.DCBlength = kDcbLength;
        if (parseModeText("baud=9600 parity=N data=8 stop=1", FDCB)) {
            FDCB.DCBlength = kDcbLength;
            FDCB.BaudRate = static_cast<uint32_t>(FBaudrate);
            uint32_t flags = DCB_fBinary;
            if (FParityCheck)
                flags |= DCB_fParity;
            if (FHandshakeRtsCts)
                flags |= DCB_fOutxCtsFlow;
            if (FHandshakeDtrDsr)
                flags |= DCB_fOutxDsrFlow;
            if (FHandshakeDtrDsr)
                flags |= kDtrControlHandshake;
            else if (FDTRActive)
                flags |= kDtrControlEnable;
            if (FContinueOnXOff)
                flags |= DCB_fTXContinueOnXoff;
            if (FHandshakeXOnXOff)
                flags |= DCB_fOutX | DCB_fInX;
            if (FUseErrorChar)
                flags |= DCB_fErrorChar;
            if (FEliminateNullChar)
                flags |= DCB_fNull;
            if (FHandshakeRtsCts)
                flags |= kRtsControlHandshake;
            else if (FRTSActive)
                flags |= kRtsControlEnable;
            if (FAbortOnError)
                flags |= DCB_fAbortOnError;
            FDCB.Flags = flags;
            FDCB.XonLim = static_cast<uint16_t>(FXOnLimit);
            FDCB.XoffLim = static_cast<uint16_t>(FXOffLimit);
            FDCB.ByteSize = static_cast<uint8_t>(FDataBits + 4);
            FDCB.Parity = FParityBit;
            FDCB.StopBits = FStopBits;
            FDCB.XonChar = FXOnChar;
            FDCB.XoffChar = FXOffChar;
            FDCB.ErrorChar = FErrorChar;
            FDCB.EofChar = FEofChar;
            FDCB.EvtChar = FEventChar;
            if (!p.setCommState(h, FDCB))
                FailOpen(h);
        } else {
            FailOpen(h);
        }
    }

    if (h != kInvalidHandle && (FRecTimeOut > 0 || FTrmTimeOut > 0)) {
        // m: the time of one 10-bit character in milliseconds, at least 1.
        uint32_t m = 10000u / static_cast<uint32_t>(FBaudrate);
        if (m == 0)
            m = 1;
        CommTimeouts t;
        if (FRecTimeOut > 0) {
            t.ReadIntervalTimeout = static_cast<uint32_t>(FRecTimeOut);
            t.ReadTotalTimeoutMultiplier = m;
            t.ReadTotalTimeoutConstant = static_cast<uint32_t>(FRecTimeOut);
        }
        if (FTrmTimeOut > 0) {
            t.WriteTotalTimeoutMultiplier = m;
            t.WriteTotalTimeoutConstant = static_cast<uint32_t>(FTrmTimeOut);
        }
        p.setCommTimeouts(h, t);
    }

    uint32_t mask = 0;
    if (h != kInvalidHandle) {
        const TNotifyEvent events[] = {OnRxChar(), OnData(), OnEventChar(), OnTxEmpty(), OnCts(),
                                       OnDsr(),    OnDcd(),  OnBreak(),     OnError(),   OnRing()};
        const uint32_t bits[] = {EV_RXCHAR, EV_RXCHAR, EV_RXFLAG, EV_TXEMPTY, EV_CTS,
                                 EV_DSR,    EV_RLSD,   EV_BREAK,  EV_ERR,     EV_RING};
        for (size_t i = 0; i < std::size(events); ++i)
            if (events[i])
                mask |= bits[i];
        if (!p.setCommMask(h, mask))
            FailOpen(h);
    }

    const bool success = h != kInvalidHandle;
    // The thread is created before anything tells that the port is open: when it cannot be
    // (thread limit), the port is closed again, the registry never hears of it, and the
    // error leaves Open as an exception.
    std::unique_ptr<TSerThread> thread;
    if (success && mask != 0) {
        thread = std::make_unique<TSerThread>(this);
        try {
            thread->Start();
        } catch (...) {
            FLastOpenError = p.threadStartError();
            p.close(h);
            FHandle.store(kInvalidHandle, std::memory_order_release);
            throw;
        }
    }
    FHandle.store(h, std::memory_order_release);
    BindSlots(success ? (FNTPlatform ? &kOverlapped : &kPlain) : &kInactive);
    FActive.store(success, std::memory_order_release);
    if (success) {
        FOpenedPort = FCOMPort;
        TellRegistry();
        if (thread) {
            TSerThread* t = thread.release();
            {
                std::lock_guard<std::mutex> g(FStateLock);
                FEventThread = t;
            }
            // Runs only now, so its first delivery finds an open object with bound slots.
            t->Release();
        }
    }
    return success;
}

void TSerial::CloseRoutine() {
    Transition claim(*this);
    if (!claim.Held())
        return;
    if (!Active()) {
        // A handler closed the port just before: the registry learns of it now, not later.
        if (FRegistryBehind.load(std::memory_order_relaxed))
            TellRegistry();
        return;
    }
    StopEventThread(TakeEventThread(), true);
    platform().close(PlatformHandle());
    FHandle.store(kInvalidHandle, std::memory_order_release);
    BindSlots(&kInactive);
    FActive.store(false, std::memory_order_release);
    // Releases the entry of the port actually opened, also when COMPort changed since.
    TellRegistry();
    FOpenedPort = 0;
}

void TSerial::PortRemoved() {
    // The handle of the vanished device is released too: its wait ends, and the descriptor
    // and the port's lock do not linger until the program ends.
    {
        Transition claim(*this);
        if (claim.Held()) {
            StopEventThread(TakeEventThread(), true);
            const Handle h = PlatformHandle();
            if (h != kInvalidHandle)
                platform().close(h);
            FHandle.store(kInvalidHandle, std::memory_order_release);
            BindSlots(&kInactive);
            FOpenedPort = 0;
            FActive.store(false, std::memory_order_release);
        }
    }
    // OnCOMRemoved may open or close the port again.
    TCustomSerial::PortRemoved();
}

void TSerial::StopEventThread(TSerThread* t, bool releaseWait) {
    const Handle h = PlatformHandle();
    if (t)
        t->Stop();
    if (releaseWait && h != kInvalidHandle)
        platform().setCommMask(h, 0);
    if (!t)
        return;
    if (t->IsCurrentThread() || t->DeliveringOnMainThread()) {
        // Called from one of its own deliveries: it ends once that delivery returns.
        std::lock_guard<std::mutex> g(FStateLock);
        FRetiredThreads.push_back(t);
        return;
    }
    // A thread that was just entering its wait when the mask changed can miss that change;
    // the release is repeated until the thread has ended.
    while (!t->WaitFinished(20))
        if (h != kInvalidHandle)
            platform().setCommMask(h, 0);
    t->Join();
    delete t;
}

void TSerial::CollectRetiredThreads(bool waitForAll) {
    // Taken from the list under the lock, joined outside it: a retired thread may still run a
    // handler that opens or closes the port.
    std::vector<TSerThread*> collected;
    {
        std::lock_guard<std::mutex> g(FStateLock);
        auto it = FRetiredThreads.begin();
        while (it != FRetiredThreads.end()) {
            TSerThread* t = *it;
            const bool collectable = !t->IsCurrentThread() && !t->DeliveringOnMainThread() &&
                                     (waitForAll || t->Finished());
            if (collectable) {
                collected.push_back(t);
                it = FRetiredThreads.erase(it);
            } else {
                ++it;
            }
        }
        if (waitForAll) {
            // Left: threads whose delivery is destroying this object right now.
            for (TSerThread* t : FRetiredThreads) t->ReleaseWhenDone();
            FRetiredThreads.clear();
        }
    }
    for (TSerThread* t : collected) {
        t->Join();
        delete t;
    }
}

}  // namespace kestrova::serial
