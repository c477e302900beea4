#include "cli/port_job.h"

#include <QDateTime>
#include <QThread>
#include <QTimer>

#include "cli/wake_notifier.h"
#include "protocol/block_frame.h"
#include "serial/Serial.h"

namespace kestrova::flash {

namespace {

constexpr int kWriteDelayMs = 100;  // from the menu prompt to "Write all", as the window's Timer2
constexpr int kPortRetryMs = 1000;  // a port that is missing or refuses to open, with --loop

// "5 s", "0.5 s", "0.001 s": as exact as the milliseconds are.
std::string secondsText(long long ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%03lld", ms / 1000, ms % 1000);
    std::string out = text;
    out.erase(out.find_last_not_of('0') + 1);
    if (out.back() == '.')
        out.pop_back();
    return out + " s";
}

QTimer* singleShot(QObject* parent, int ms) {
    auto* timer = new QTimer(parent);
    timer->setSingleShot(true);
    timer->setInterval(ms);
    return timer;
}

}  // namespace

PortJob::PortJob(int number, const JobConfig& config, FirmwareStore& store, Reporter& reporter,
                 QObject* parent)
    : QObject(parent), number_(number), config_(config), store_(store), reporter_(reporter) {
    id_.port = "COM" + std::to_string(number);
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
            deviceFinished(false, "no greeting within " + secondsText(config_.waitMs));
    });
    silence_ = singleShot(this, static_cast<int>(config_.timeoutMs));
    connect(silence_, &QTimer::timeout, this, [this] {
        if (phase_ != Phase::Writing)
            return;
        std::string why = "no answer for " + secondsText(config_.timeoutMs);
        why += lastBlock_ < 0 ? std::string(" before the first block request")
                              : "; last block asked for: " + std::to_string(lastBlock_);
        deviceFinished(false, why);
    });
    wake_ = new WakeNotifier(this);
    connect(wake_, &WakeNotifier::woken, this, &PortJob::drainPosted);
    portPoll_ = new QTimer(this);
    portPoll_->setInterval(kPortRetryMs);
    connect(portPoll_, &QTimer::timeout, this, [this] {
        if (phase_ == Phase::NoPort) {
            portsChanged();
        } else if (phase_ == Phase::Waiting &&
                   !serial::portDirectory().probe(serial::DeviceName(number_))) {
            // The device behind the port is gone without a notice from the registry (an
            // adapter unplugged behind a link); the open handle would wait forever.
            ser_->Close();
            comRemoved(nullptr);
        }
    });
}

PortJob::~PortJob() {
    // The port first: its event thread ends before the dialogue and this view go away.
    delete ser_;
    ser_ = nullptr;
    delete wake_;
}

void PortJob::refreshIdentity() {
    const int i = serial::COMManager ? serial::COMManager->IndexOfPort(number_) : -1;
    if (i < 0)
        return;
    const serial::PortInfo info = serial::COMManager->Info(i);
    id_.device = info.devicePath;
    id_.usb = info.vendorId.empty() ? std::string() : info.vendorId + ":" + info.productId;
    id_.serial = info.serialNumber;
    id_.product = info.product;
}

bool PortJob::tryOpen(bool report) {
    refreshIdentity();
    ser_->SetCOMPort(number_);
    std::string error;
    try {
        if (ser_->COMPort() != number_) {
            error = id_.port + " is not present";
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
        if (report)
            lastOpenError_ = error;
        return false;
    }
    everOpened_ = true;
    if (const std::string problem = serial::LineRateWarning(*ser_); !problem.empty())
        reporter_.warning(id_, problem);
    return true;
}

void PortJob::start() {
    if (tryOpen(true)) {
        waitForDevice();
    } else if (config_.loop) {
        waitForPort(lastOpenError_);
    } else {
        deviceFinished(false, lastOpenError_);
    }
}

void PortJob::waitForDevice() {
    phase_ = Phase::Waiting;
    portPoll_->start();
    sent_.clear();
    lastBlock_ = -1;
    sawDone_ = false;
    unknownBytes_ = 0;
    writeSeconds_ = 0;
    since_.invalidate();
    writing_.invalidate();
    reporter_.state(id_, PortState::Waiting, 0, {});
    if (config_.waitMs >= 0)
        greeting_->start(static_cast<int>(config_.waitMs));
}

void PortJob::waitForPort(const std::string& why) {
    phase_ = Phase::NoPort;
    ser_->Close();
    reporter_.state(id_, PortState::Waiting, 0, why.empty() ? "waiting for the port" : why);
    portPoll_->start();
}

void PortJob::portsChanged() {
    if (phase_ != Phase::NoPort)
        return;
    if (tryOpen(false))
        waitForDevice();
}

void PortJob::interrupt() {
    if (phase_ == Phase::Ended)
        return;
    interrupted_ = true;
    if (phase_ == Phase::Writing) {
        deviceFinished(false, "interrupted" + (lastBlock_ < 0 ? std::string()
                                                              : "; last block asked for: " +
                                                                    std::to_string(lastBlock_)));
    } else if (devicesEnded_ == 0) {
        // Every port ends with a result, also one still waiting for its device; a --loop port
        // waiting for its next board has nothing more to record.
        deviceFinished(false, phase_ == Phase::NoPort ? "interrupted while waiting for the port"
                                                      : "interrupted before the device greeted");
    }
    endJob();
}

void PortJob::stopTaking() {
    if (stopTaking_ || phase_ == Phase::Ended)
        return;
    stopTaking_ = true;
    if (phase_ == Phase::Writing)
        return;
    if (devicesEnded_ == 0)
        deviceFinished(false, "no device taken: the log file cannot be written");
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
    ser_->Close();
    finished_ = true;
    emit jobFinished();
}

void PortJob::touch() {
    silence_->start();
}

void PortJob::deviceFinished(bool ok, const std::string& error) {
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
    r.blocks = static_cast<int>(sent_.size());
    r.lastBlock = lastBlock_;
    r.seconds = since_.isValid() ? static_cast<double>(since_.elapsed()) / 1000 : 0;
    r.writeSeconds = writeSeconds_;
    r.started = started_.empty()
                    ? QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString()
                    : started_;
    started_.clear();
    reporter_.state(id_, resultState(r), r.blocks, error);
    reporter_.result(r);

    if (config_.loop && !interrupted_ && !stopTaking_) {
        if (ser_->Active())
            waitForDevice();
        else
            waitForPort({});
    } else {
        endJob();
    }
}

void PortJob::comRemoved(QObject*) {
    // The registry's notice on the main thread: the object already counts as closed.
    if (phase_ == Phase::Writing) {
        deviceFinished(
            false, "the port vanished during the write" +
                       (lastBlock_ < 0 ? std::string()
                                       : "; last block asked for: " + std::to_string(lastBlock_)));
    } else if (phase_ == Phase::Waiting) {
        if (config_.loop)
            waitForPort("the port vanished; waiting for it");
        else
            deviceFinished(false, "the port vanished before the device greeted");
    }
}

void PortJob::serRxChar(QObject*) {
    dialogue_->serRxChar();
}

void PortJob::startTimer2() {
    post(Posted{Posted::StartTimer2, DialogueEvent::Unknown, 0});
}

void PortJob::stopTimer2() {
    post(Posted{Posted::StopTimer2, DialogueEvent::Unknown, 0});
}

void PortJob::dialogueEvent(DialogueEvent event, int32_t value) {
    post(Posted{Posted::Event, event, value});
}

// The event thread hands its calls over through a queue under our own mutex and wakes the main
// thread through a WakeNotifier: no Qt object crosses the threads, so ThreadSanitizer sees every
// hand-over. Calls made on the main thread itself (Write all) run at once.
void PortJob::post(const Posted& call) {
    if (QThread::currentThread() == thread()) {
        run(call);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(postedMutex_);
        posted_.push_back(call);
    }
    wake_->raise();
}

void PortJob::drainPosted() {
    std::vector<Posted> calls;
    {
        std::lock_guard<std::mutex> lock(postedMutex_);
        calls.swap(posted_);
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
            onEvent(call.event, call.value);
            break;
    }
}

void PortJob::onEvent(DialogueEvent event, int32_t value) {
    // A device whose greeting went by before the port was listening (a reset, a port opened a
    // moment late) still offers its menu, and the write starts from that as in the window.
    if (phase_ == Phase::Waiting &&
        (event == DialogueEvent::Greeting || event == DialogueEvent::MenuPrompt)) {
        phase_ = Phase::Writing;
        greeting_->stop();
        since_.start();
        started_ = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
        reporter_.state(id_, PortState::Writing, 0, {});
        touch();
        return;
    }
    if (phase_ != Phase::Writing)
        return;
    switch (event) {
        case DialogueEvent::Greeting:
        case DialogueEvent::MenuPrompt:
        case DialogueEvent::WriteStarted:
            touch();
            break;
        case DialogueEvent::Unknown:
            ++unknownBytes_;
            touch();
            break;
        case DialogueEvent::BlockRequested:
            if (!writing_.isValid())
                writing_.start();
            lastBlock_ = value;
            touch();
            break;
        case DialogueEvent::BlockSent: {
            sent_.insert(value);
            touch();
            const double elapsed = static_cast<double>(writing_.nsecsElapsed()) / 1e9;
            const int n = static_cast<int>(sent_.size());
            const double rate = elapsed > 0 ? n * static_cast<double>(kFrameBytes) / elapsed : 0;
            const double left = n > 0 ? (kTransferBlocks - n) * elapsed / n : -1;
            reporter_.progress(id_, n, value, rate, left);
            break;
        }
        case DialogueEvent::Done:
            sawDone_ = true;
            writeSeconds_ =
                writing_.isValid() ? static_cast<double>(writing_.nsecsElapsed()) / 1e9 : 0;
            touch();
            break;
        case DialogueEvent::End:
            if (sawDone_)
                deviceFinished(true, {});
            else
                deviceFinished(false, "the device ended without \"FERTIG!\"" +
                                          (lastBlock_ < 0 ? std::string()
                                                          : "; last block asked for: " +
                                                                std::to_string(lastBlock_)));
            break;
    }
}

}  // namespace kestrova::flash
