/*
 * Keeps the list of present COM ports and tells interested code when it changes. Construction
 * starts the port directory, probes COM1 to COM4, and creates a message window whose device
 * monitor feeds notices into DeviceChange. There a port-type arrival or removal triggers Rescan.
 * Rescan re-probes up to the same limit, moves each surviving port's owner to its new entry and
 * tells owners of vanished ports. The arrival or removal handler and the listener chain then run.
 * Log lines said before a handler exists are held and replayed by SetOnLog. SerialModule creates
 * the one global manager and deletes it again.
 */
#include <algorithm>

#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>
#include <QSocketNotifier>
#include <QTimer>

#include "base/translate.h"
#include "serial/Serial.h"
#include "serial/port_number_settings.h"

namespace kestrova::serial {

// Global instance set and cleared by SerialModule; null outside its lifetime.
TCOMManager* COMManager = nullptr;

namespace {

constexpr uint16_t kDeviceChange = 0x0219;
constexpr uint16_t kDeviceArrival = 0x8000;
constexpr uint16_t kDeviceRemoveComplete = 0x8004;
constexpr uint32_t kDeviceTypePort = 3;

// The live message windows in creation order; a notice reaches a window's callback only
// while the window is listed here.
std::vector<TMsgWindow*> MsgWindowList;

// Builds a time-based, never empty name, because TMsgWindow watches for devices only when it is
// given a non-empty name.
std::string windowName() {
    const QDateTime now = QDateTime::currentDateTime();
    const QLocale locale = QLocale::system();
    const QString text = locale.toString(now.date(), QLocale::ShortFormat) + ' ' +
                         locale.toString(now.time(), QLocale::LongFormat);
    return "Ser" + text.toStdString();
}

}  // namespace

// ---- TMsgWindow

TMsgWindow::TMsgWindow(const std::string& name, TDeviceChangeCallback callback)
    : FCallback(callback) {
    // With an empty name the window gets no monitor, is never listed, and so its callback is never
    // called.
    if (name.empty())
        return;
    FClassName = name.substr(0, 255);
    FMonitor = portDirectory().createDeviceMonitor();
    if (!FMonitor)
        return;
    // A monitor that calls back may do so from inside any message dispatch; the notices are
    // read once the event loop is back, as a readable descriptor's are.
    const bool callsBack = FMonitor->callsBack([this] {
        QMetaObject::invokeMethod(this, &TMsgWindow::ReadNotices, Qt::QueuedConnection);
    });
    // A monitor that neither calls back nor offers a descriptor leaves the window unwatched and
    // unlisted.
    if (!callsBack && FMonitor->fd() < 0)
        return;
    if (!callsBack) {
        FNotifier = new QSocketNotifier(FMonitor->fd(), QSocketNotifier::Read, this);
        connect(FNotifier, &QSocketNotifier::activated, this, &TMsgWindow::ReadNotices);
    }
    // The retry timer lets the monitor be read again after a delay even when no new event wakes
    // it, as retryAfterMs requests.
    FRetry = new QTimer(this);
    FRetry->setSingleShot(true);
    connect(FRetry, &QTimer::timeout, this, &TMsgWindow::ReadNotices);
    FWatching = true;
    // Listing comes last, so only windows that finished setting up get notices.
    MsgWindowList.push_back(this);
}

// Unlisting makes a ReadNotices loop that is still running for this window stop before its next
// callback.
TMsgWindow::~TMsgWindow() {
    auto it = std::find(MsgWindowList.begin(), MsgWindowList.end(), this);
    if (it != MsgWindowList.end())
        MsgWindowList.erase(it);
    delete FNotifier;
    FNotifier = nullptr;
}

// Drains every notice the monitor holds and rearms the retry timer when retryAfterMs gives a delay
// (a negative value means none). It then hands the notices to the callback in order.
void TMsgWindow::ReadNotices() {
    const std::vector<DeviceNotice> notices = FMonitor->readNotices();
    const int retry = FMonitor->retryAfterMs();
    if (retry >= 0)
        FRetry->start(retry);
    for (const DeviceNotice& n : notices) {
        // A callback may lead to this window being unlisted; the notices after that are dropped.
        if (std::find(MsgWindowList.begin(), MsgWindowList.end(), this) == MsgWindowList.end())
            return;
        // An exception must not unwind through the event loop; the notice's remaining steps
        // are lost as they would be anyway, the next notices still arrive.
        try {
            FCallback(n.message, n.event, n.deviceType);
        } catch (...) {
        }
    }
}

// ---- TCOMManager

TCOMManager::TCOMManager(PortNumberStore* numbers) {
    // The directory decides where ports come from before the first probe and the monitor.
    FDirectory = &portDirectory();
    // Lines the directory logs while starting go through Say, so they wait until SetOnLog installs
    // a handler.
    DirectoryStart start;
    start.numbers = numbers;
    start.log = [this](const std::string& line) { Say(line); };
    FDirectory->start(start);
    FMsgWindow =
        new TMsgWindow(windowName(), TDeviceChangeCallback(this, &TCOMManager::DeviceChange));
    // The window is also deleted explicitly in the destructor, before the directory stops.
    FMsgWindow->setParent(this);
    // Only COM1 to COM4 are probed at first; ScanPorts or ScanAllPorts extend the range later
    // without probing these again.
    ScanPorts(4);
}

TCOMManager::~TCOMManager() {
    delete FMsgWindow;
    FMsgWindow = nullptr;
    FDirectory->stop();
}

// Installs the handler. If it is non-empty, the held lines are taken under the lock and replayed
// outside it in the order they were said. An empty handler makes later lines wait again.
void TCOMManager::SetOnLog(TLogEvent handler) {
    std::vector<std::string> kept;
    {
        std::lock_guard<std::mutex> lock(FLogLock);
        FOnLog = handler;
        if (handler)
            kept.swap(FUnsaid);
    }
    for (const std::string& line : kept) handler(line);
}

// The handler is copied under the lock and called outside it, so a handler that logs or calls
// SetOnLog does not block on the non-recursive FLogLock.
void TCOMManager::Say(const std::string& line) {
    TLogEvent handler;
    {
        std::lock_guard<std::mutex> lock(FLogLock);
        if (!FOnLog) {
            FUnsaid.push_back(line);
            return;
        }
        handler = FOnLog;
    }
    handler(line);
}

// The limit is capped at kHighestPortNumber, so ScanPorts(200) scans only up to that number;
// ScanAllPorts uses the directory's own highest port instead.
void TCOMManager::ScanPorts(int limit) {
    ScanTo(std::min(limit, kHighestPortNumber));
}

void TCOMManager::ScanAllPorts() {
    ScanTo(portDirectory().highestPort());
}

namespace {

// Tries the short name first and, for COM10 upward, also the device-namespace form of the same
// name.
bool present(PortDirectory& p, int n) {
    return p.probe("COM" + std::to_string(n)) ||
           (n >= 10 && p.probe("\\\\.\\COM" + std::to_string(n)));
}

}  // namespace

// Probes only numbers above the last scan limit and appends found ports in ascending order with no
// owner. After ScanPorts(4), ScanTo(10) probes COM5 to COM10, while ScanTo(3) does nothing.
// Listeners are notified whenever a scan ran, even if it found nothing.
void TCOMManager::ScanTo(int limit) {
    const int first = FScanLimit + 1;
    if (first > limit)
        return;
    PortDirectory& p = portDirectory();
    for (int n = first; n <= limit; ++n)
        if (present(p, n))
            FPorts.push_back(PortEntry{"COM" + std::to_string(n), n, nullptr});
    FScanLimit = limit;
    SayPortsLeftOut();
    NotifyListeners();
}

void TCOMManager::SayPortsLeftOut() {
    // Windows gives every new adapter serial number a new COM number: a PC that has seen a
    // hundred adapters hands out COM112, which a list of COM1..COM99 cannot show.
    PortDirectory& p = portDirectory();
    // Only a scan that reached the top of the listed range looks beyond it.
    if (FScanLimit != kHighestPortNumber)
        return;
    for (int n = kHighestPortNumber + 1; n <= p.highestPort(); ++n) {
        // FToldLeftOut makes the message for each port beyond the range be said only once for the
        // manager's lifetime.
        if (FToldLeftOut.count(n) || !present(p, n))
            continue;
        FToldLeftOut.insert(n);
        Say(fillIn(translate("serial",
                             "COM%1 fehlt in der Liste: sie reicht nur bis COM99. Eine freie "
                             "Nummer bis 99 gibt der Geräte-Manager: Anschlüsse (COM & LPT), "
                             "COM%1, Eigenschaften, Anschlusseinstellungen, Erweitert, "
                             "COM-Anschlussnummer."),
                   {std::to_string(n)}));
    }
}

// Rebuilds the list from scratch up to the current limit and then reconciles it. The owner of a
// port that is still present moves to the new entry, and the owner of a vanished port gets
// PortRemoved. The result is true when the count changed or any port vanished: COM3 replaced by
// COM5 keeps the count, but still returns true through the vanished COM3.
bool TCOMManager::Rescan() {
    std::vector<PortEntry> old;
    old.swap(FPorts);
    const int limit = FScanLimit;
    FScanLimit = 0;
    ScanTo(limit);
    bool changed = FPorts.size() != old.size();
    for (const PortEntry& e : old) {
        const int i = IndexOfPort(e.PortNumber);
        if (i >= 0) {
            FPorts[static_cast<size_t>(i)].Owner = e.Owner;
        } else {
            if (e.Owner)
                e.Owner->PortRemoved();
            changed = true;
        }
    }
    return changed;
}

bool TCOMManager::PortExists(int number) const {
    return IndexOfPort(number) >= 0;
}

int TCOMManager::IndexOfPort(int number) const {
    for (size_t i = 0; i < FPorts.size(); ++i)
        if (FPorts[i].PortNumber == number)
            return static_cast<int>(i);
    return -1;
}

// An active serial claims the entry of the port it opened, falling back to COMPort when OpenedPort
// is not positive; a port not in the list stays unclaimed. An inactive serial is cleared from
// every entry.
void TCOMManager::UpdateOwner(TCustomSerial* serial) {
    if (!serial)
        return;
    if (serial->Active()) {
        const int port = serial->OpenedPort() > 0 ? serial->OpenedPort() : serial->COMPort();
        const int i = IndexOfPort(port);
        if (i >= 0)
            FPorts[static_cast<size_t>(i)].Owner = serial;
    } else {
        ForgetOwner(serial);
    }
}

void TCOMManager::ForgetOwner(TCustomSerial* serial) {
    for (PortEntry& e : FPorts)
        if (e.Owner == serial)
            e.Owner = nullptr;
}

// Duplicates are ignored, so each listener runs once per notification.
void TCOMManager::AddListener(TListener listener) {
    if (!HasListener(listener))
        FListeners.push_back(listener);
}

void TCOMManager::RemoveListener(TListener listener) {
    auto it = std::find(FListeners.begin(), FListeners.end(), listener);
    if (it != FListeners.end())
        FListeners.erase(it);
}

bool TCOMManager::HasListener(TListener listener) const {
    return std::find(FListeners.begin(), FListeners.end(), listener) != FListeners.end();
}

void TCOMManager::NotifyListeners() {
    // Walks a copy, so listeners may change the chain; one removed meanwhile is skipped.
    const std::vector<TListener> walk = FListeners;
    try {
        for (const TListener& l : walk)
            if (HasListener(l))
                l();
    } catch (...) {
        // A raising listener ends this notice's walk.
    }
}

// Only arrival and removal notices for the port device type count, and handlers fire only when
// Rescan reports a change. A handler that throws is cleared so it is not called again, and
// listeners are still notified.
void TCOMManager::DeviceChange(uint16_t message, uint16_t event, uint32_t deviceType) {
    if (message != kDeviceChange)
        return;
    TNotifyEvent* handler = nullptr;
    if (event == kDeviceArrival)
        handler = &FOnCOMArrival;
    else if (event == kDeviceRemoveComplete)
        handler = &FOnCOMRemoval;
    else
        return;
    if (deviceType != kDeviceTypePort || !Rescan())
        return;
    if (*handler) {
        try {
            (*handler)(this);
        } catch (...) {
            *handler = TNotifyEvent();
        }
    }
    NotifyListeners();
}

// Out-of-range indices give an empty name here, port 0, a null owner or default info below, rather
// than failing.
std::string TCOMManager::Name(int i) const {
    if (i < 0 || i >= Count())
        return {};
    return FPorts[static_cast<size_t>(i)].name;
}

int TCOMManager::PortNumberAt(int i) const {
    if (i < 0 || i >= Count())
        return 0;
    return FPorts[static_cast<size_t>(i)].PortNumber;
}

TCustomSerial* TCOMManager::OwnerAt(int i) const {
    if (i < 0 || i >= Count())
        return nullptr;
    return FPorts[static_cast<size_t>(i)].Owner;
}

PortInfo TCOMManager::Info(int i) const {
    if (i < 0 || i >= Count())
        return {};
    return portDirectory().portInfo(FPorts[static_cast<size_t>(i)].PortNumber);
}

// ---- SerialModule

SerialModule::SerialModule()
    : SerialModule(QCoreApplication::organizationName().isEmpty()
                       ? nullptr
                       : std::make_unique<SettingsPortNumbers>()) {}

// The window list is cleared before the new manager creates its window, so windows left from an
// earlier module no longer receive notices.
SerialModule::SerialModule(std::unique_ptr<PortNumberStore> numbers)
    : FNumbers(std::move(numbers)) {
    MsgWindowList.clear();
    COMManager = new TCOMManager(FNumbers.get());
}

SerialModule::~SerialModule() {
    delete COMManager;
    COMManager = nullptr;
}

}  // namespace kestrova::serial
