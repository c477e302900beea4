#include "cli/port_job.h"

#include <QDateTime>
#include <QThread>
#include <QTimer>

#include "base/translate.h"
#include "cli/wake_notifier.h"
#include "protocol/block_frame.h"
#include "serial/Serial.h"

namespace kestrova::flash {

namespace {

constexpr int kWriteDelayMs = 100;  // from the menu prompt to "Write all", as the window's Timer2
constexpr int kPortRetryMs = 1000;  // a port that is missing or refuses to open, with --loop

// "5 s", "0.5 s", "0.001 s": as exact as the milliseconds are.
std::string exactSeconds(long long ms) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, "%03lld", ms % 1000);
    std::string digits = fraction;
    digits.erase(digits.find_last_not_of('0') + 1);
    return secondsText(std::to_string(ms / 1000), digits);
}

// The user's time-outs end on time: a coarse timer may fire 5 % early.
QTimer* singleShot(QObject* parent, int ms) {
    auto* timer = new QTimer(parent);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(ms);
    return timer;
}

}  // namespace

int DeviceClaims::holder(const std::string& device, int port) const {
    const auto it = byDevice_.find(device);
    return it == byDevice_.end() || it->second == port ? 0 : it->second;
}

void DeviceClaims::claim(const std::string& device, int port) {
    release(port);
    if (!device.empty())
        byDevice_[device] = port;
}

void DeviceClaims::release(int port) {
    for (auto it = byDevice_.begin(); it != byDevice_.end();)
        it = it->second == port ? byDevice_.erase(it) : std::next(it);
}

void DeviceClaims::enroll(int port) {
    ports_.insert(port);
    newestValid_ = false;
}

void DeviceClaims::leave(int port) {
    release(port);
    ports_.erase(port);
    newestValid_ = false;
}

int DeviceClaims::newerLink(const std::string& device, int port, int64_t changedNs) {
    const auto now = std::chrono::steady_clock::now();
    if (!newestValid_ || now - newestAt_ > std::chrono::seconds(1)) {
        newestAt_ = now;
        newest_.clear();
        for (int p : ports_) {
            const serial::PortInfo info = serial::portDirectory().portInfo(p);
            if (info.devicePath.empty() || info.linkChain.empty())
                continue;
            auto [it, fresh] = newest_.emplace(info.devicePath, std::pair(info.linkChangedNs, p));
            if (!fresh && info.linkChangedNs > it->second.first)
                it->second = {info.linkChangedNs, p};
        }
        newestValid_ = true;
    }
    const auto it = newest_.find(device);
    if (it == newest_.end() || it->second.second == port || it->second.first <= changedNs)
        return 0;
    return it->second.second;
}

PortJob::PortJob(int number, const JobConfig& config, FirmwareStore& store, Reporter& reporter,
                 QObject* parent)
    : QObject(parent), number_(number), config_(config), store_(store), reporter_(reporter) {
    id_.port = "COM" + std::to_string(number);
    if (config_.claims)
        config_.claims->enroll(number_);
    ser_ = new serial::TSerial(this);
    ser_->SetCOMPort(0);
    applyWriteSettings(*ser_);
    ser_->SetOnRxChar(serial::TNotifyEvent(this, &PortJob::serRxChar));
    ser_->SetOnCOMRemoved(serial::TNotifyEvent(this, &PortJob::comRemoved));
    port_ = std::make_unique<SerialBootloaderPort>(*ser_);
    dialogue_ = std::make_unique<Dialogue>(store_, *port_, *this, sleeper_);

    timer2_ = singleShot(this, kWriteDelayMs);
    connect(timer2_, &QTimer::timeout, this, [this] {
        if (phase_ == Phase::Writing)
            dialogue_->Button2Click();
    });
    greeting_ = singleShot(this, 0);
    connect(greeting_, &QTimer::timeout, this, [this] {
        if (phase_ == Phase::Waiting)
            deviceFinished(false,
                           fillIn(translate("flasher", "no greeting within %1"),
                                  {exactSeconds(config_.waitMs)}),
                           "no_greeting");
        else if (phase_ == Phase::NoPort)
            deviceFinished(false,
                           fillIn(translate("flasher", "%1 (waited %2)"),
                                  {lastOpenError_.empty() ? notPresent() : lastOpenError_,
                                   exactSeconds(config_.waitMs)}),
                           *lastOpenCode_ ? lastOpenCode_ : "no_port");
    });
    silence_ = singleShot(this, static_cast<int>(config_.timeoutMs));
    connect(silence_, &QTimer::timeout, this, [this] {
        // Progress the event thread handed over but the main thread has not taken yet counts.
        drainPosted();
        if (phase_ != Phase::Writing || silence_->isActive())
            return;
        const std::string time = exactSeconds(config_.timeoutMs);
        deviceFinished(
            false,
            lastBlock_ < 0
                ? fillIn(translate("flasher", "no answer for %1 before the first block request"),
                         {time})
                : withLastBlock(fillIn(translate("flasher", "no answer for %1"), {time})),
            "silent");
    });
    wake_ = new WakeNotifier(this);
    connect(wake_, &WakeNotifier::woken, this, &PortJob::drainPosted);
    portPoll_ = new QTimer(this);
    portPoll_->setInterval(kPortRetryMs);
    connect(portPoll_, &QTimer::timeout, this, [this] {
        if (phase_ == Phase::NoPort) {
            // The registry hears of new ports from the system's notices, which a program
            // started from a service or an SSH session may not get: a port that is there but
            // not listed makes it look again.
            if (!serial::COMManager->PortExists(number_) && serial::portDirectory().probe(id_.port))
                serial::COMManager->Rescan();
            portsChanged();
        } else if (phase_ == Phase::Waiting &&
                   !serial::portDirectory().probe(serial::DeviceName(number_))) {
            // The device behind the port is gone without a notice from the registry (an
            // adapter unplugged behind a link); the open handle would wait forever.
            deviceGone();
            closePort();
            comRemoved(nullptr);
        } else if (phase_ == Phase::Waiting && linkMoved()) {
            // The link now names the next board's device: the open one is not coming back.
            reopen({});
        }
    });
}

void PortJob::checkLine() {
    if (!lineWatched_)
        return;
    // Takes the progress the event thread queued without a wake-up, and, before a hang-up is
    // judged, what the device said before it hung up ("FERTIG!" and its end).
    drainPosted();
    if (!lineWatched_ || !hungUp())
        return;  // the board ended with what was handed over, and the port was opened anew
    deviceGone();
    if (phase_ == Phase::Writing)
        deviceFinished(false,
                       withLastBlock(translate("flasher", "the device hung up during the write")),
                       "hangup");
    else if (phase_ == Phase::Waiting)
        reopen({});  // nothing had begun: the next device comes through the link
}

PortJob::~PortJob() {
    if (config_.claims)
        config_.claims->leave(number_);
    // The port first: its event thread ends before the dialogue and this view go away.
    delete ser_;
    ser_ = nullptr;
    delete wake_;
}

std::string PortJob::withLastBlock(const std::string& text) const {
    if (lastBlock_ < 0)
        return text;
    return fillIn(translate("flasher", "%1; last block asked for: %2"),
                  {text, std::to_string(lastBlock_)});
}

std::string PortJob::notPresent() const {
    return fillIn(translate("flasher", "%1 is not present"), {id_.port});
}

serial::PortInfo PortJob::refreshIdentity() {
    // Asked anew for every board: a link may have been turned to another device since.
    serial::PortInfo info = serial::portDirectory().portInfo(number_);
    id_.device = info.devicePath;
    id_.usb = info.vendorId.empty() ? std::string() : info.vendorId + ":" + info.productId;
    id_.serial = info.serialNumber;
    id_.product = info.product;
    return info;
}

namespace {

std::string hardwareOf(const serial::PortInfo& info) {
    if (info.serialNumber.empty())
        return {};
    return info.vendorId + ":" + info.productId + ":" + info.serialNumber;
}

}  // namespace

void PortJob::deviceGone() {
    if (openChain_.empty())
        return;  // no link led there: the port's name is the device's own
    goneChain_ = openChain_;
    goneHardware_ = openHardware_;
}

std::string PortJob::staleLink(const serial::PortInfo& info) {
    if (!goneChain_)
        return {};
    // A link made or turned since (a /dev/serial/by-id name that udev makes anew when its
    // adapter comes back, a port folder's link for the next board), or the same adapter back
    // behind the same links.
    if (info.linkChain != *goneChain_ ||
        (!goneHardware_.empty() && hardwareOf(info) == goneHardware_)) {
        goneChain_.reset();
        return {};
    }
    return fillIn(translate("flasher",
                            "%1 still leads to %2 as it did before its device hung "
                            "up; waiting for its link to change"),
                  {id_.port, info.devicePath});
}

int PortJob::newerLinkTo(const serial::PortInfo& info) const {
    if (!config_.claims || info.linkChain.empty() || info.devicePath.empty())
        return 0;
    return config_.claims->newerLink(info.devicePath, number_, info.linkChangedNs);
}

bool PortJob::tryOpen(bool report) {
    const serial::PortInfo info = refreshIdentity();
    ser_->SetCOMPort(number_);
    std::string error;
    const char* code = "open_failed";
    const int holder = config_.claims ? config_.claims->holder(id_.device, number_) : 0;
    int newer = 0;
    try {
        if (ser_->COMPort() != number_) {
            error = notPresent();
            code = "no_port";
        } else if (std::string stale = staleLink(info); !stale.empty()) {
            error = std::move(stale);
            code = "no_port";
        } else if ((newer = newerLinkTo(info)) != 0) {
            // Two links lead to one device: the one made or turned last was made for it.
            error = fillIn(translate("flasher", "%1 leads to %2, as does the newer link of COM%3"),
                           {id_.port, id_.device, std::to_string(newer)});
            code = "port_taken";
        } else if (holder != 0) {
            // Written through one port only; this one waits until its link names another.
            error = fillIn(translate("flasher", "%1 now names %2, which COM%3 holds"),
                           {id_.port, id_.device, std::to_string(holder)});
            code = "port_taken";
        } else if (config_.reset && !sendResetCommand(*ser_)) {
            error = openFailureText(*ser_);
        } else if (!ser_->Open()) {
            error = openFailureText(*ser_);
        }
    } catch (const std::exception&) {
        // The port's event thread could not be started (a thread limit): the port stayed
        // closed and its open error says why. Only this port fails.
        error = openFailureText(*ser_);
    }
    if (!error.empty()) {
        // Said once per device another port's link or open handle holds.
        if ((holder != 0 || newer != 0) && refusedDevice_ != id_.device) {
            reporter_.warning(id_, fillIn(translate("flasher", "%1; not opened"), {error}));
            refusedDevice_ = id_.device;
        }
        if (report || holder != 0 || newer != 0) {
            lastOpenError_ = error;
            lastOpenCode_ = code;
        }
        return false;
    }
    refusedDevice_.clear();
    openChain_ = info.linkChain;
    openHardware_ = hardwareOf(info);
    // The USB identity anew, should the link have turned in between; the device as the open
    // handle reached it, also when its link is gone already.
    refreshIdentity();
    if (const std::string opened = ser_->DevicePath(); !opened.empty())
        id_.device = opened;
    if (config_.claims)
        config_.claims->claim(id_.device, number_);
    lineWatched_ = true;
    everOpened_ = true;
    if (const std::string problem = serial::LineRateWarning(*ser_); !problem.empty())
        reporter_.warning(id_, problem);
    return true;
}

void PortJob::closePort() {
    lineWatched_ = false;
    ser_->Close();
    if (config_.claims)
        config_.claims->release(number_);
}

bool PortJob::linkMoved() const {
    const serial::PortInfo now = serial::portDirectory().portInfo(number_);
    if (now.devicePath.empty())
        return false;
    return now.devicePath != id_.device || newerLinkTo(now) != 0;
}

bool PortJob::hungUp() const {
    return ser_->Active() && serial::platform().hungUp(ser_->PlatformHandle());
}

void PortJob::reopen(const std::string& why) {
    closePort();
    dialogue_->abortTransfer();
    if (tryOpen(true))
        waitForDevice();
    else
        waitForPort(why);
}

void PortJob::start() {
    waiting_.start();
    if (tryOpen(true)) {
        waitForDevice();
    } else if (config_.loop || config_.waitCoversPort) {
        waitForPort(lastOpenError_);
        if (config_.waitMs >= 0)
            greeting_->start(static_cast<int>(config_.waitMs));
    } else {
        deviceFinished(false, lastOpenError_, lastOpenCode_);
    }
}

void PortJob::waitForDevice() {
    phase_ = Phase::Waiting;
    portPoll_->start();
    sent_.clear();
    requests_.clear();
    retries_ = 0;
    lastBlock_ = -1;
    sawDone_ = false;
    unknownBytes_ = 0;
    writeSeconds_ = 0;
    since_.invalidate();
    writingSince_.reset();
    // A board that never greets is timed from here; a wait that began before the port was
    // there (or was opened again) goes on.
    if (!waiting_.isValid())
        waiting_.start();
    reporter_.state(id_, PortState::Waiting, 0, {});
    // A wait that began before the port appeared (or was opened again) goes on.
    if (config_.waitMs >= 0 && !greeting_->isActive())
        greeting_->start(static_cast<int>(config_.waitMs));
}

void PortJob::waitForPort(const std::string& why) {
    phase_ = Phase::NoPort;
    closePort();
    reporter_.state(id_, PortState::Waiting, 0,
                    why.empty() ? translate("flasher", "waiting for the port") : why);
    portPoll_->start();
}

void PortJob::portsChanged() {
    if (phase_ == Phase::Waiting) {
        // Another port's link may have been made for the device this one waits on. Looked at
        // once the registry has finished: it tells the owners of vanished ports only after its
        // listeners, and a port opened anew in between would be taken for a vanished one.
        QTimer::singleShot(0, this, [this] {
            if (phase_ == Phase::Waiting && linkMoved())
                reopen({});
        });
        return;
    }
    if (phase_ != Phase::NoPort)
        return;
    if (tryOpen(false))
        waitForDevice();
}

bool PortJob::interrupt() {
    if (phase_ == Phase::Ended)
        return false;
    const bool cut = phase_ == Phase::Writing;
    if (!stopTaking_)
        stopTaking(StopCause::Signal);
    if (phase_ == Phase::Writing) {
        interrupted_ = true;
        deviceFinished(false, withLastBlock(translate("flasher", "interrupted")), "interrupted");
    }
    endJob();
    return cut;
}

void PortJob::stopTaking(StopCause cause) {
    if (stopTaking_ || phase_ == Phase::Ended)
        return;
    stopTaking_ = true;
    if (phase_ == Phase::Writing) {
        if (cause == StopCause::Signal)
            reporter_.state(id_, PortState::Writing, static_cast<int>(sent_.size()),
                            translate("flasher", "stopping: the write finishes"));
        return;
    }
    if (cause == StopCause::LogFailed && devicesEnded_ == 0) {
        deviceFinished(false,
                       translate("flasher", "no device taken: the log file cannot be written"),
                       "log_failed");
    } else if (cause == StopCause::Signal && !config_.loop) {
        // A port named for one device ends with a result, also when that device never came; a
        // --loop port waiting for its next board has nothing to record.
        interrupted_ = true;
        deviceFinished(false,
                       phase_ == Phase::NoPort
                           ? translate("flasher", "stopped while waiting for the port")
                           : translate("flasher", "stopped before the device greeted"),
                       "stopped");
    }
    endJob();
}

void PortJob::endJob() {
    if (phase_ == Phase::Ended)
        return;
    phase_ = Phase::Ended;
    timer2_->stop();
    greeting_->stop();
    silence_->stop();
    portPoll_->stop();
    closePort();
    finished_ = true;
    emit jobFinished();
}

void PortJob::touch(Clock::time_point at) {
    using std::chrono::milliseconds;
    const auto gone = std::chrono::duration_cast<milliseconds>(Clock::now() - at).count();
    silence_->start(static_cast<int>(std::max<int64_t>(0, config_.timeoutMs - gone)));
}

void PortJob::deviceFinished(bool ok, const std::string& error, const char* code) {
    timer2_->stop();
    greeting_->stop();
    silence_->stop();
    dialogue_->abortTransfer();

    ++devicesEnded_;
    DeviceResult r;
    r.id = id_;
    r.ok = ok;
    r.interrupted = !ok && interrupted_;
    r.error = error;
    r.code = ok ? "" : code;
    r.retries = retries_;
    r.blocks = static_cast<int>(sent_.size());
    r.lastBlock = lastBlock_;
    // From the greeting; for a device that never greeted, the time it was waited for.
    const QElapsedTimer& from = since_.isValid() ? since_ : waiting_;
    r.seconds = from.isValid() ? static_cast<double>(from.elapsed()) / 1000 : 0;
    waiting_.invalidate();
    r.writeSeconds = writeSeconds_;
    r.started = started_.empty()
                    ? QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString()
                    : started_;
    started_.clear();
    reporter_.state(id_, resultState(r), r.blocks, error);
    reporter_.result(r);

    if (config_.loop && !interrupted_ && !stopTaking_) {
        // The same device stays open (a board behind an adapter that stays); a handle that
        // hung up or a link that names another device now is opened anew.
        const bool gone = !ser_->Active() || hungUp();
        if (gone)
            deviceGone();
        if (!gone && !linkMoved())
            waitForDevice();
        else
            reopen({});
    } else {
        endJob();
    }
}

void PortJob::comRemoved(QObject*) {
    // The registry's notice on the main thread: the object already counts as closed. What the
    // event thread handed over before (a device's "FERTIG!" and end) counts first.
    drainPosted();
    if (phase_ == Phase::Writing) {
        deviceGone();
        deviceFinished(false,
                       withLastBlock(translate("flasher", "the port vanished during the write")),
                       "hangup");
    } else if (phase_ == Phase::Waiting) {
        deviceGone();
        // Nothing had begun: the port is waited for (within --wait, when that is bounded).
        waitForPort(translate("flasher", "the port vanished; waiting for it"));
    }
}

void PortJob::serRxChar(QObject*) {
    dialogue_->serRxChar();
}

void PortJob::startTimer2() {
    post(Posted{Posted::StartTimer2, DialogueEvent::Unknown, 0, Clock::now()});
}

void PortJob::stopTimer2() {
    post(Posted{Posted::StopTimer2, DialogueEvent::Unknown, 0, Clock::now()});
}

void PortJob::dialogueEvent(DialogueEvent event, int32_t value) {
    post(Posted{Posted::Event, event, value, Clock::now()});
}

// The event thread hands its calls over through a queue under our own mutex and wakes the main
// thread through a WakeNotifier: no Qt object crosses the threads, so ThreadSanitizer sees every
// hand-over. Calls made on the main thread itself (Write all) run at once.
void PortJob::post(const Posted& call) {
    if (QThread::currentThread() == thread()) {
        run(call);
        return;
    }
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(postedMutex_);
        // A block's request and its frame's departure only move the progress on and carry
        // their time with them: they wait for the line check (at most 100 ms), so that many
        // ports writing at once do not wake the main thread twice per frame. The rest (the
        // greeting, the end, a block asked for again, the write's timer) is taken at once.
        const bool request =
            call.kind == Posted::Event && call.event == DialogueEvent::BlockRequested;
        const bool progress =
            call.kind == Posted::Event && (call.event == DialogueEvent::BlockSent ||
                                           (request && call.value != lastPostedRequest_));
        if (request)
            lastPostedRequest_ = call.value;
        posted_.push_back(call);
        // The main thread takes the whole queue at once: one wake-up per batch.
        wake = !progress && !wakePending_;
        wakePending_ = wakePending_ || wake;
    }
    if (wake)
        wake_->raise();
}

void PortJob::drainPosted() {
    std::vector<Posted> calls;
    {
        std::lock_guard<std::mutex> lock(postedMutex_);
        calls.swap(posted_);
        wakePending_ = false;
    }
    for (const Posted& call : calls) run(call);
}

void PortJob::run(const Posted& call) {
    switch (call.kind) {
        case Posted::StartTimer2:
            // A start while it runs keeps the first interval.
            if (!timer2_->isActive())
                timer2_->start();
            break;
        case Posted::StopTimer2:
            timer2_->stop();
            break;
        case Posted::Event:
            onEvent(call.event, call.value, call.at);
            break;
    }
}

double PortJob::secondsWriting(Clock::time_point at) const {
    return writingSince_ ? std::chrono::duration<double>(at - *writingSince_).count() : 0;
}

void PortJob::onEvent(DialogueEvent event, int32_t value, Clock::time_point at) {
    // A device whose greeting went by before the port was listening (a reset, a port opened a
    // moment late) still offers its menu, and the write starts from that as in the window.
    if (phase_ == Phase::Waiting &&
        (event == DialogueEvent::Greeting || event == DialogueEvent::MenuPrompt)) {
        phase_ = Phase::Writing;
        greeting_->stop();
        since_.start();
        started_ = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
        reporter_.state(id_, PortState::Writing, 0, {});
        touch(at);
        return;
    }
    if (phase_ != Phase::Writing)
        return;
    switch (event) {
        case DialogueEvent::Greeting:
        case DialogueEvent::MenuPrompt:
        case DialogueEvent::WriteStarted:
            touch(at);
            break;
        case DialogueEvent::Unknown:
            ++unknownBytes_;
            touch(at);
            break;
        case DialogueEvent::BlockRequested:
            if (!writingSince_)
                writingSince_ = at;
            lastBlock_ = value;
            touch(at);
            // The device asks for a block again when its check of the frame failed.
            if (requests_[value]++ > 0) {
                ++retries_;
                if (requests_[value] - 1 > config_.retries) {
                    deviceFinished(false,
                                   fillIn(translate("flasher",
                                                    "device rejects block %1 (wrong "
                                                    "key or line errors?)"),
                                          {std::to_string(value)}),
                                   "rejected_block");
                    return;
                }
            }
            break;
        case DialogueEvent::BlockSent: {
            sent_.insert(value);
            touch(at);
            const double elapsed = secondsWriting(at);
            const int n = static_cast<int>(sent_.size());
            const double rate = elapsed > 0 ? n * static_cast<double>(kFrameBytes) / elapsed : 0;
            const double left = n > 0 ? (kTransferBlocks - n) * elapsed / n : -1;
            reporter_.progress(id_, n, value, rate, left, retries_);
            break;
        }
        case DialogueEvent::Done:
            sawDone_ = true;
            writeSeconds_ = secondsWriting(at);
            touch(at);
            break;
        case DialogueEvent::End:
            if (sawDone_)
                deviceFinished(true, {});
            else
                deviceFinished(
                    false,
                    withLastBlock(translate("flasher", "the device ended without \"FERTIG!\"")),
                    "no_done");
            break;
    }
}

}  // namespace kestrova::flash
