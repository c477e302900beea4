#pragma once

// The serial component: the serial port object (TCustomSerial, TSerial) with its transfers,
// event thread and settings string, and the process-wide port registry (TCOMManager) that
// follows ports arriving and vanishing. Everything talks to the operating system through
// serial/platform/serial_platform.h.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <QObject>

#include "serial/platform/port_directory.h"
#include "serial/platform/serial_platform.h"

class QSocketNotifier;
class QTimer;

namespace kestrova::serial {
Q_NAMESPACE

enum TDataBits : uint8_t { db_4, db_5, db_6, db_7, db_8 };
enum TParityBit : uint8_t { none, odd, even, mark, space };
enum TStopBits : uint8_t { sb_1, sb_15, sb_2 };
enum TThreadPriority : uint8_t {
    tpIdle,
    tpLowest,
    tpLower,
    tpNormal,
    tpHigher,
    tpHighest,
    tpTimeCritical
};
Q_ENUM_NS(TDataBits)
Q_ENUM_NS(TParityBit)
Q_ENUM_NS(TStopBits)
Q_ENUM_NS(TThreadPriority)

// A callback bound to an object. Two callbacks are equal when both their operation and
// their object are the same, so one listener can be told from another of the same class.
template <class... A>
class BoundCallback {
  public:
    BoundCallback() = default;

    template <class T>
    BoundCallback(T* object, void (T::*op)(A...)) : object_(object), thunk_(&call<T>) {
        static_assert(sizeof(op) <= sizeof(op_), "member pointer too large");
        std::memcpy(op_, &op, sizeof(op));
    }

    explicit operator bool() const { return thunk_ != nullptr && object_ != nullptr; }

    void operator()(A... a) const {
        if (*this)
            thunk_(object_, op_, a...);
    }

    bool operator==(const BoundCallback& o) const {
        return object_ == o.object_ && thunk_ == o.thunk_ &&
               std::memcmp(op_, o.op_, sizeof(op_)) == 0;
    }
    bool operator!=(const BoundCallback& o) const { return !(*this == o); }

    const void* object() const { return object_; }

  private:
    using Thunk = void (*)(void*, const unsigned char*, A...);

    template <class T>
    static void call(void* object, const unsigned char* opBytes, A... a) {
        void (T::*op)(A...);
        std::memcpy(&op, opBytes, sizeof(op));
        (static_cast<T*>(object)->*op)(a...);
    }

    void* object_ = nullptr;
    Thunk thunk_ = nullptr;
    unsigned char op_[2 * sizeof(void*)] = {};
};

using TNotifyEvent = BoundCallback<QObject* /*sender*/>;
using TListener = BoundCallback<>;
// Device-change callback: message number, event code, device type.
using TDeviceChangeCallback = BoundCallback<uint16_t, uint16_t, uint32_t>;

// A port's settings as one plain value; every field but Valid mirrors the TSerial property.
struct TSerialSettings {
    uint8_t Valid = 0;
    int32_t COMPort = 0;
    int32_t Baudrate = 0;
    TDataBits DataBits = db_8;
    TParityBit ParityBit = none;
    TStopBits StopBits = sb_1;
    int32_t BufSizeTrm = 0;
    int32_t BufSizeRec = 0;
    bool HandshakeRtsCts = false;
    bool HandshakeDtrDsr = false;
    bool HandshakeXOnXOff = false;
    bool RTSActive = false;
    bool DTRActive = false;
    char XOnChar = 0;
    char XOffChar = 0;
    int32_t XOffLimit = 0;
    int32_t XOnLimit = 0;
    char ErrorChar = 0;
    char EofChar = 0;
    char EventChar = 0;
    bool ContinueOnXOff = false;
    bool UseErrorChar = false;
    bool EliminateNullChar = false;
    bool AbortOnError = false;
    int32_t RecTimeOut = 0;
    int32_t TrmTimeOut = 0;

    bool operator==(const TSerialSettings& o) const;
    bool operator!=(const TSerialSettings& o) const { return !(*this == o); }
};

class TSerThread;

class TCustomSerial : public QObject {
    Q_OBJECT
    // Name is QObject's objectName; Tag, as every component has, is a number free for the
    // owner's use.
    Q_PROPERTY(int Tag READ Tag WRITE SetTag)
    Q_PROPERTY(int COMPort READ COMPort WRITE SetCOMPort)
    Q_PROPERTY(kestrova::serial::TThreadPriority ThreadPriority READ ThreadPriority WRITE
                   SetThreadPriority)
    Q_PROPERTY(kestrova::serial::TNotifyEvent OnCOMRemoved READ OnCOMRemoved WRITE SetOnCOMRemoved)

  public:
    // Takes the first registered port, or 0 when the registry is empty or missing.
    explicit TCustomSerial(QObject* owner = nullptr);
    ~TCustomSerial() override;

    bool Active() const { return FActive.load(std::memory_order_acquire); }
    int Tag() const { return FTag; }
    void SetTag(int tag) { FTag = tag; }
    int COMPort() const { return FCOMPort; }
    // 0 is always taken; another number only when the registry holds that port.
    void SetCOMPort(int port);
    // The port number of registry entry `index`; out-of-range indexes change nothing.
    void SelectPortByIndex(int index);

    TThreadPriority ThreadPriority() const { return FThreadPriority; }
    void SetThreadPriority(TThreadPriority p) { FThreadPriority = p; }
    TNotifyEvent OnCOMRemoved() const { return FOnCOMRemoved; }
    void SetOnCOMRemoved(TNotifyEvent e) { FOnCOMRemoved = e; }

    int BufSizeTrm() const { return FBufSizeTrm; }
    int BufSizeRec() const { return FBufSizeRec; }

    // The port number whose device this object holds open; 0 while closed. It can differ from
    // COMPort when COMPort was written after the open.
    int OpenedPort() const { return FOpenedPort; }
    Handle PlatformHandle() const { return FHandle.load(std::memory_order_acquire); }

    // The registry's notice that the held port vanished: the object counts as closed, then
    // OnCOMRemoved runs.
    virtual void PortRemoved();

  protected:
    int FTag = 0;
    std::atomic<bool> FActive{false};
    int FCOMPort = 0;
    std::atomic<Handle> FHandle{kInvalidHandle};
    int FBufSizeTrm = 16384;
    int FBufSizeRec = 16384;
    TThreadPriority FThreadPriority = tpIdle;
    TNotifyEvent FOnCOMRemoved;
    Dcb FDCB;
    int FOpenedPort = 0;
};

class TSerial : public TCustomSerial {
    Q_OBJECT
    Q_PROPERTY(bool Active READ Active WRITE SetActive)
    Q_PROPERTY(int Baudrate READ Baudrate WRITE SetBaudrate)
    Q_PROPERTY(kestrova::serial::TDataBits DataBits READ DataBits WRITE SetDataBits)
    Q_PROPERTY(kestrova::serial::TParityBit ParityBit READ ParityBit WRITE SetParityBit)
    Q_PROPERTY(kestrova::serial::TStopBits StopBits READ StopBits WRITE SetStopBits)
    Q_PROPERTY(int BufSizeTrm READ BufSizeTrm WRITE SetBufSizeTrm)
    Q_PROPERTY(int BufSizeRec READ BufSizeRec WRITE SetBufSizeRec)
    Q_PROPERTY(bool HandshakeRtsCts READ HandshakeRtsCts WRITE SetHandshakeRtsCts)
    Q_PROPERTY(bool HandshakeDtrDsr READ HandshakeDtrDsr WRITE SetHandshakeDtrDsr)
    Q_PROPERTY(bool HandshakeXOnXOff READ HandshakeXOnXOff WRITE SetHandshakeXOnXOff)
    Q_PROPERTY(bool RTSActive READ RTSActive WRITE SetRTSActive)
    Q_PROPERTY(bool DTRActive READ DTRActive WRITE SetDTRActive)
    Q_PROPERTY(char XOnChar READ XOnChar WRITE SetXOnChar)
    Q_PROPERTY(char XOffChar READ XOffChar WRITE SetXOffChar)
    Q_PROPERTY(int XOffLimit READ XOffLimit WRITE SetXOffLimit)
    Q_PROPERTY(int XOnLimit READ XOnLimit WRITE SetXOnLimit)
    Q_PROPERTY(char ErrorChar READ ErrorChar WRITE SetErrorChar)
    Q_PROPERTY(char EofChar READ EofChar WRITE SetEofChar)
    Q_PROPERTY(char EventChar READ EventChar WRITE SetEventChar)
    Q_PROPERTY(int DataSize READ DataSize WRITE SetDataSize)
    Q_PROPERTY(bool ParityCheck READ ParityCheck)
    Q_PROPERTY(bool ContinueOnXOff READ ContinueOnXOff WRITE SetContinueOnXOff)
    Q_PROPERTY(bool UseErrorChar READ UseErrorChar WRITE SetUseErrorChar)
    Q_PROPERTY(bool EliminateNullChar READ EliminateNullChar WRITE SetEliminateNullChar)
    Q_PROPERTY(bool AbortOnError READ AbortOnError WRITE SetAbortOnError)
    Q_PROPERTY(int RecTimeOut READ RecTimeOut WRITE SetRecTimeOut)
    Q_PROPERTY(int TrmTimeOut READ TrmTimeOut WRITE SetTrmTimeOut)
    Q_PROPERTY(bool SyncEventHandling READ SyncEventHandling WRITE SetSyncEventHandling)
    Q_PROPERTY(bool EnableEvents READ EnableEvents WRITE SetEnableEvents)
    Q_PROPERTY(bool SyncWait READ SyncWait WRITE SetSyncWait)
    Q_PROPERTY(kestrova::serial::TNotifyEvent OnBreak READ OnBreak WRITE SetOnBreak)
    Q_PROPERTY(kestrova::serial::TNotifyEvent OnCts READ OnCts WRITE SetOnCts)
    Q_PROPERTY(kestrova::serial::TNotifyEvent OnDsr READ OnDsr WRITE SetOnDsr)
    Q_PROPERTY(kestrova::serial::TNotifyEvent OnError READ OnError WRITE SetOnError)
    Q_PROPERTY(kestrova::serial::TNotifyEvent OnRing READ OnRing WRITE SetOnRing)
    Q_PROPERTY(kestrova::serial::TNotifyEvent OnDcd READ OnDcd WRITE SetOnDcd)
    Q_PROPERTY(kestrova::serial::TNotifyEvent OnRxChar READ OnRxChar WRITE SetOnRxChar)
    Q_PROPERTY(kestrova::serial::TNotifyEvent OnEventChar READ OnEventChar WRITE SetOnEventChar)
    Q_PROPERTY(kestrova::serial::TNotifyEvent OnTxEmpty READ OnTxEmpty WRITE SetOnTxEmpty)
    Q_PROPERTY(kestrova::serial::TNotifyEvent OnData READ OnData WRITE SetOnData)

  public:
    explicit TSerial(QObject* owner = nullptr);
    // Closes the port; waits for the event thread, so no delivery reaches a destroyed object.
    ~TSerial() override;

    // true on a closed object opens it, false on an open one closes it.
    void SetActive(bool active);

    int Baudrate() const { return FBaudrate; }
    // Rounds to 9216000 div q, then clamps to 50..921600 (0 and negatives give 50).
    void SetBaudrate(int rate);
    TDataBits DataBits() const { return FDataBits; }
    void SetDataBits(TDataBits v) { FDataBits = v; }
    TParityBit ParityBit() const { return FParityBit; }
    void SetParityBit(TParityBit v);
    TStopBits StopBits() const { return FStopBits; }
    void SetStopBits(TStopBits v) { FStopBits = v; }
    void SetBufSizeTrm(int size);
    // At least 4096; pulls XOffLimit (and with it XOnLimit) in below the new size.
    void SetBufSizeRec(int size);
    bool HandshakeRtsCts() const { return FHandshakeRtsCts; }
    void SetHandshakeRtsCts(bool v) { FHandshakeRtsCts = v; }
    bool HandshakeDtrDsr() const { return FHandshakeDtrDsr; }
    void SetHandshakeDtrDsr(bool v) { FHandshakeDtrDsr = v; }
    bool HandshakeXOnXOff() const { return FHandshakeXOnXOff; }
    void SetHandshakeXOnXOff(bool v) { FHandshakeXOnXOff = v; }
    bool RTSActive() const { return FRTSActive; }
    void SetRTSActive(bool v) { FRTSActive = v; }
    bool DTRActive() const { return FDTRActive; }
    void SetDTRActive(bool v) { FDTRActive = v; }
    char XOnChar() const { return FXOnChar; }
    void SetXOnChar(char v) { FXOnChar = v; }
    char XOffChar() const { return FXOffChar; }
    void SetXOffChar(char v) { FXOffChar = v; }
    int XOffLimit() const { return FXOffLimit; }
    void SetXOffLimit(int limit);
    int XOnLimit() const { return FXOnLimit; }
    void SetXOnLimit(int limit);
    char ErrorChar() const { return FErrorChar; }
    void SetErrorChar(char v) { FErrorChar = v; }
    char EofChar() const { return FEofChar; }
    void SetEofChar(char v) { FEofChar = v; }
    char EventChar() const { return FEventChar; }
    void SetEventChar(char v) { FEventChar = v; }
    int DataSize() const { return FDataSize.load(std::memory_order_relaxed); }
    void SetDataSize(int size);
    bool ParityCheck() const { return FParityCheck; }
    bool ContinueOnXOff() const { return FContinueOnXOff; }
    void SetContinueOnXOff(bool v) { FContinueOnXOff = v; }
    bool UseErrorChar() const { return FUseErrorChar; }
    void SetUseErrorChar(bool v) { FUseErrorChar = v; }
    bool EliminateNullChar() const { return FEliminateNullChar; }
    void SetEliminateNullChar(bool v) { FEliminateNullChar = v; }
    bool AbortOnError() const { return FAbortOnError; }
    void SetAbortOnError(bool v) { FAbortOnError = v; }
    int RecTimeOut() const { return FRecTimeOut; }
    void SetRecTimeOut(int ms) { FRecTimeOut = ms < 0 ? 0 : ms; }
    int TrmTimeOut() const { return FTrmTimeOut; }
    void SetTrmTimeOut(int ms) { FTrmTimeOut = ms < 0 ? 0 : ms; }
    bool SyncEventHandling() const { return FSyncEventHandling.load(std::memory_order_relaxed); }
    void SetSyncEventHandling(bool v) { FSyncEventHandling.store(v, std::memory_order_relaxed); }
    bool EnableEvents() const { return FEnableEvents.load(std::memory_order_relaxed); }
    void SetEnableEvents(bool v) { FEnableEvents.store(v, std::memory_order_relaxed); }
    bool SyncWait() const { return FSyncWait.load(std::memory_order_relaxed); }
    void SetSyncWait(bool v) { FSyncWait.store(v, std::memory_order_relaxed); }

    // Handlers may be read and written from any thread; the event thread reads each one at the
    // moment it calls it.
    TNotifyEvent OnBreak() const { return Handler(hBreak); }
    void SetOnBreak(TNotifyEvent e) { SetHandler(hBreak, e); }
    TNotifyEvent OnCts() const { return Handler(hCts); }
    void SetOnCts(TNotifyEvent e) { SetHandler(hCts, e); }
    TNotifyEvent OnDsr() const { return Handler(hDsr); }
    void SetOnDsr(TNotifyEvent e) { SetHandler(hDsr, e); }
    TNotifyEvent OnError() const { return Handler(hError); }
    void SetOnError(TNotifyEvent e) { SetHandler(hError, e); }
    TNotifyEvent OnRing() const { return Handler(hRing); }
    void SetOnRing(TNotifyEvent e) { SetHandler(hRing, e); }
    TNotifyEvent OnDcd() const { return Handler(hDcd); }
    void SetOnDcd(TNotifyEvent e) { SetHandler(hDcd, e); }
    TNotifyEvent OnRxChar() const { return Handler(hRxChar); }
    void SetOnRxChar(TNotifyEvent e) { SetHandler(hRxChar, e); }
    TNotifyEvent OnEventChar() const { return Handler(hEventChar); }
    void SetOnEventChar(TNotifyEvent e) { SetHandler(hEventChar, e); }
    TNotifyEvent OnTxEmpty() const { return Handler(hTxEmpty); }
    void SetOnTxEmpty(TNotifyEvent e) { SetHandler(hTxEmpty, e); }
    TNotifyEvent OnData() const { return Handler(hData); }
    void SetOnData(TNotifyEvent e) { SetHandler(hData, e); }

    // The transfer slots: each call goes to the variant that Open and Close bound.
    uint32_t SendData(const void* buffer, uint32_t count);
    uint32_t ReceiveData(void* buffer, uint32_t count);
    uint32_t SendString(const std::string& text);
    std::string ReceiveString();
    // Bytes waiting to be read and bytes not yet sent; 0 and 0 on a closed port.
    void QueueStatus(uint32_t& rx, uint32_t& tx);
    uint32_t RxWaiting();
    // Waits until every byte sent has left the port, at most timeoutMs; true when it has.
    // False at once on a closed port.
    bool WaitForTxEmpty(int timeoutMs);

    // The reason (errno value) of the last failed Open; 0 after a successful one.
    int LastOpenError() const { return FLastOpenError; }
    // The device path behind COMPort: while open, the device the open reached; else what the
    // port directory reports now. Empty when unknown.
    std::string DevicePath() const;
    // The running event thread, or nullptr (for tests and diagnostics).
    TSerThread* EventThread() const;

    void PortRemoved() override;

    virtual std::string ReceiveStringInactive();
    virtual std::string ReceiveStringPlain();
    virtual std::string ReceiveStringOverlapped();
    virtual uint32_t SendDataInactive(const void* buffer, uint32_t count);
    virtual uint32_t SendDataPlain(const void* buffer, uint32_t count);
    virtual uint32_t SendDataOverlapped(const void* buffer, uint32_t count);
    virtual uint32_t ReceiveDataInactive(void* buffer, uint32_t count);
    virtual uint32_t ReceiveDataPlain(void* buffer, uint32_t count);
    virtual uint32_t ReceiveDataOverlapped(void* buffer, uint32_t count);
    virtual uint32_t SendStringInactive(const std::string& text);
    virtual uint32_t SendStringPlain(const std::string& text);
    virtual uint32_t SendStringOverlapped(const std::string& text);
    virtual bool Open();
    virtual void Close();
    virtual void SetSettings(const TSerialSettings& settings);
    virtual void GetSettings(TSerialSettings& settings);
    virtual std::string SettingsToString(const TSerialSettings& settings);
    virtual void StringToSettings(const std::string& text, TSerialSettings& settings);

  private:
    friend class TSerThread;
    struct Slots;
    static const Slots kInactive, kPlain, kOverlapped;

    enum HandlerIndex {
        hBreak,
        hCts,
        hDsr,
        hError,
        hRing,
        hDcd,
        hRxChar,
        hEventChar,
        hTxEmpty,
        hData,
        kHandlerCount
    };
    TNotifyEvent Handler(HandlerIndex i) const;
    void SetHandler(HandlerIndex i, TNotifyEvent e);

    class Transition;
    bool OpenRoutine();
    void CloseRoutine();
    void FailOpen(Handle& h);
    // Takes the event thread from the object for a Transition that stops it.
    TSerThread* TakeEventThread();
    void TellRegistry();
    // Stops the thread: waits for it, or, when that would wait for the caller itself, leaves
    // it to end on its own and collects it later.
    void StopEventThread(TSerThread* t, bool releaseWait);
    void CollectRetiredThreads(bool waitForAll);
    void BindSlots(const Slots* set) { FSlots.store(set, std::memory_order_release); }
    uint32_t SendPlatform(const void* buffer, uint32_t count, bool wait);
    uint32_t ReceivePlatform(void* buffer, uint32_t count, bool wait);
    std::string ReceiveStringPlatform(bool wait);

    bool FNTPlatform = false;
    int FBaudrate = 9600;
    TDataBits FDataBits = db_8;
    TParityBit FParityBit = none;
    TStopBits FStopBits = sb_1;
    bool FHandshakeRtsCts = false;
    bool FHandshakeDtrDsr = false;
    bool FHandshakeXOnXOff = false;
    bool FRTSActive = false;
    bool FDTRActive = false;
    char FXOnChar = 17;
    char FXOffChar = 19;
    int FXOffLimit = 8192;
    int FXOnLimit = 512;
    char FErrorChar = '?';
    char FEofChar = 26;
    char FEventChar = 13;
    std::atomic<int> FDataSize{0};
    bool FParityCheck = false;
    bool FContinueOnXOff = false;
    bool FUseErrorChar = false;
    bool FEliminateNullChar = false;
    bool FAbortOnError = false;
    int FRecTimeOut = 0;
    int FTrmTimeOut = 0;
    std::atomic<bool> FSyncEventHandling{false};
    std::atomic<bool> FEnableEvents{true};
    std::atomic<bool> FSyncWait{true};
    mutable std::mutex FHandlerLock;
    TNotifyEvent FHandlers[kHandlerCount];
    // Open, Close and PortRemoved run on the main thread and, from a handler, on the event
    // thread, also at the same time. One Transition at a time changes the port's state;
    // FStateLock guards the claim, FEventThread and FRetiredThreads.
    mutable std::mutex FStateLock;
    std::condition_variable FStateChanged;
    bool FInTransition = false;
    std::thread::id FStopping;                 // the thread that the current Transition stops
    std::atomic<bool> FRegistryBehind{false};  // a registry update waits for the main thread
    TSerThread* FEventThread = nullptr;
    std::vector<TSerThread*> FRetiredThreads;
    std::atomic<const Slots*> FSlots{nullptr};
    int FLastOpenError = 0;
};

// The device name that Open asks the platform for: "COM3", or "\\.\COM12" from port 10 on.
std::string DeviceName(int port);

// The rate check after an open, for every program that opens a port: several USB adapters'
// drivers set the nearest rate they can make and report it back. One German line naming the
// port, its device, the requested and the actual rate and the risk when the two differ by more
// than 2 %; empty when they do not, or when the rate cannot be read back.
std::string LineRateWarning(int port, const std::string& device, uint32_t requested,
                            uint32_t actual);
// The same for an open port object: the rate its driver reports against Baudrate (on Windows,
// whose drivers report the rate as it was set, the rate the adapter is known to make). When the
// rate is right: the directory's advice about the adapter, the first time for that adapter
// (on Windows, an FTDI adapter's latency timer).
std::string LineRateWarning(const TSerial& ser);

// Receives the platform's device-change notices on the thread that creates it (the main
// thread) and hands each one to its callback as (message, event, device type). An empty name,
// or a monitor that cannot start, leaves a window that never calls back.
class TMsgWindow : public QObject {
    Q_OBJECT
  public:
    TMsgWindow(const std::string& name, TDeviceChangeCallback callback);
    ~TMsgWindow() override;
    const std::string& Name() const { return FClassName; }
    // Whether notices can arrive at all.
    bool Watching() const { return FWatching; }

  private:
    void ReadNotices();

    std::string FClassName;
    TDeviceChangeCallback FCallback;
    std::unique_ptr<DeviceMonitor> FMonitor;
    QSocketNotifier* FNotifier = nullptr;
    QTimer* FRetry = nullptr;
    bool FWatching = false;
};

// The process-wide list of serial ports (numbers 1..99, named "COM" + number; for the flasher
// every number its directory gives), which object holds which port open, and the listeners told
// when the list may have changed. Main thread.
class TCOMManager : public QObject {
    Q_OBJECT
  public:
    // Starts the port directory with numbers as the store of port numbers kept across runs
    // (null: numbers for this run only), before the first scan and the device monitor.
    explicit TCOMManager(PortNumberStore* numbers = nullptr);
    ~TCOMManager() override;

    // Probes the numbers above those probed so far up to limit (at most 99) and appends the
    // ports found; notifies the listeners when it probed anything. A port above 99 that the
    // directory has is named once in the log, with how to give it a lower number.
    void ScanPorts(int limit);
    // The same up to the highest number the directory gives (COM256 on Windows).
    void ScanAllPorts();
    // Probes again from 1; carries owners over, tells the owners of vanished ports, and
    // answers whether ports appeared or vanished.
    bool Rescan();
    bool PortExists(int number) const;
    int IndexOfPort(int number) const;
    // Records the object as holder of the port it opened while it is active; when it is not,
    // clears every entry that names it.
    void UpdateOwner(TCustomSerial* serial);

    // A listener may add or remove registrations (its own included) while it is being
    // called: a registration removed during a walk is not called later in that walk, one
    // added during it is called from the next walk on.
    void AddListener(TListener listener);
    void RemoveListener(TListener listener);
    bool HasListener(TListener listener) const;
    void NotifyListeners();

    // Device-change notice: message 0x0219, event 0x8000 (arrival) or 0x8004 (removal
    // complete), device type 3 (port).
    void DeviceChange(uint16_t message, uint16_t event, uint32_t deviceType);
    TNotifyEvent OnCOMArrival() const { return FOnCOMArrival; }
    void SetOnCOMArrival(TNotifyEvent e) { FOnCOMArrival = e; }
    TNotifyEvent OnCOMRemoval() const { return FOnCOMRemoval; }
    void SetOnCOMRemoval(TNotifyEvent e) { FOnCOMRemoval = e; }

    int Count() const { return static_cast<int>(FPorts.size()); }
    std::string Name(int i) const;
    int PortNumberAt(int i) const;
    TCustomSerial* OwnerAt(int i) const;
    PortInfo Info(int i) const;
    int ScanLimit() const { return FScanLimit; }
    TMsgWindow* MsgWindow() const { return FMsgWindow; }

    // German lines the registry has for the program's log (a port folder that is none, port
    // numbers that cannot be read or saved). Lines said before a handler is set are kept and
    // given to it when it is set. The handler may be called from any thread.
    using TLogEvent = std::function<void(const std::string&)>;
    void SetOnLog(TLogEvent handler);

  private:
    struct PortEntry {
        std::string name;
        int PortNumber = 0;
        TCustomSerial* Owner = nullptr;
    };

    void ForgetOwner(TCustomSerial* serial);
    void ScanTo(int limit);
    void SayPortsLeftOut();
    friend class TCustomSerial;

    int FScanLimit = 0;
    std::set<int> FToldLeftOut;  // ports above 99 named in the log
    std::vector<PortEntry> FPorts;
    TNotifyEvent FOnCOMArrival;
    TNotifyEvent FOnCOMRemoval;
    std::vector<TListener> FListeners;
    TMsgWindow* FMsgWindow = nullptr;
    PortDirectory* FDirectory = nullptr;  // the one started, stopped at the end
    std::mutex FLogLock;
    TLogEvent FOnLog;
    std::vector<std::string> FUnsaid;

    void Say(const std::string& line);
};

extern TCOMManager* COMManager;

// The component's start and end: creates COMManager (which scans ports 1..4 and starts
// watching for device changes) and destroys it. Create one after the Q(Core)Application and
// before any serial port object; install a test platform before it.
class SerialModule {
  public:
    // Port numbers kept in the user's configuration when the program named its organisation
    // (QCoreApplication::setOrganizationName), else for this run only.
    SerialModule();
    // Port numbers kept in numbers (null: for this run only).
    explicit SerialModule(std::unique_ptr<PortNumberStore> numbers);
    ~SerialModule();
    SerialModule(const SerialModule&) = delete;
    SerialModule& operator=(const SerialModule&) = delete;

  private:
    std::unique_ptr<PortNumberStore> FNumbers;
};

}  // namespace kestrova::serial

Q_DECLARE_METATYPE(kestrova::serial::TNotifyEvent)
