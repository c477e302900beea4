#include "cli/flasher.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include "base/os.h"
#include "base/translate.h"
#include "serial/Serial.h"

namespace kestrova::flash {

namespace {
constexpr int kLineCheckMs = 100;  // how soon a hang-up on an open handle is seen
}  // namespace

Flasher::Flasher(const Options& options, long long waitMs, FirmwareStore& store, Reporter& reporter,
                 QObject* parent)
    : QObject(parent), options_(options), store_(store), reporter_(reporter) {
    config_.key = options.key;
    // A production line waits for its next board as long as it takes.
    config_.waitMs = options.loop ? -1 : waitMs;
    config_.waitCoversPort = options.waitMs.has_value();
    config_.timeoutMs = options.timeoutMs;
    config_.retries = options.retries;
    config_.claims = &claims_;
    config_.loop = options.loop;
    config_.reset = options.reset;
    connect(&reporter_, &Reporter::logWriteFailed, this, &Flasher::logWriteFailed,
            Qt::QueuedConnection);
}

Flasher::~Flasher() {
    if (serial::COMManager)
        serial::COMManager->RemoveListener(serial::TListener(this, &Flasher::registryChanged));
    // Ports close and their event threads end before the store goes away.
    for (auto& [number, job] : jobs_) delete job;
}

int Flasher::portOfPath(const std::string& path) const {
    const std::string wanted = os::canonicalPath(path);
    for (int i = 0; i < serial::COMManager->Count(); ++i) {
        const std::string device = serial::COMManager->Info(i).devicePath;
        if (!device.empty() && (device == path || os::canonicalPath(device) == wanted))
            return serial::COMManager->PortNumberAt(i);
    }
    return 0;
}

std::string Flasher::start() {
    serial::COMManager->ScanAllPorts();
    std::map<int, std::string> named;  // the first name each port was given by
    for (const PortSpec& spec : options_.ports) {
        const int number = spec.number ? spec.number : portOfPath(spec.path);
        if (number == 0) {
            // Not a port the registry lists (no serial device, or outside KESTROVA_PORT_DIR).
            ++unresolved_;
            DeviceResult r;
            r.id.port = spec.text;
            r.id.device = spec.path;
            r.error = translate("flasher", "not a serial port the registry lists");
            r.code = "no_port";
            reporter_.state(r.id, PortState::Failed, 0, r.error);
            reporter_.result(r);
            continue;
        }
        if (const auto [first, fresh] = named.emplace(number, spec.text); !fresh) {
            reporter_.warning(
                first->second == spec.text
                    ? fillIn(translate("flasher", "%1 is named twice; it is written once"),
                             {spec.text})
                    : fillIn(translate("flasher", "%1 and %2 are one port; it is written once"),
                             {first->second, spec.text}));
            continue;
        }
        addJob(number);
    }
    addMatchingPorts();
    if (jobs_.empty() && unresolved_ == 0 && !options_.loop)
        reporter_.message(options_.all
                              ? translate("flasher", "no port to write: the registry lists none")
                              : translate("flasher", "no port to write: none matches --match"));
    // Two ports through which one device would be written twice at once.
    std::map<std::string, int> byDevice;
    for (const auto& [number, job] : jobs_) {
        const std::string device = serial::portDirectory().portInfo(number).devicePath;
        if (device.empty())
            continue;
        const auto [it, fresh] = byDevice.emplace(device, number);
        if (!fresh)
            return fillIn(translate("flasher", "COM%1 and COM%2 are the same device (%3)"),
                          {std::to_string(it->second), std::to_string(number), device});
    }
    serial::COMManager->AddListener(serial::TListener(this, &Flasher::registryChanged));
    started_ = true;
    for (auto& [number, job] : jobs_) job->start();
    // One timer for every port's line check: 64 ports would otherwise wake the main thread
    // 640 times a second.
    auto* lineCheck = new QTimer(this);
    lineCheck->setInterval(kLineCheckMs);
    connect(lineCheck, &QTimer::timeout, this, [this] {
        for (auto& [number, job] : jobs_) job->checkLine();
    });
    lineCheck->start();
    // Every job may have ended at once (no port, or none could be opened); with --loop and
    // --all or --match an empty start waits for adapters to come.
    QTimer::singleShot(0, this, [this] { jobEnded(); });
    return {};
}

void Flasher::addMatchingPorts() {
    if (!options_.all && options_.matches.empty())
        return;
    for (int i = 0; i < serial::COMManager->Count(); ++i) {
        const int number = serial::COMManager->PortNumberAt(i);
        if (jobs_.count(number))
            continue;
        bool wanted = options_.all;
        if (!wanted) {
            const serial::PortInfo info = serial::COMManager->Info(i);
            for (const UsbMatch& m : options_.matches)
                wanted = wanted || m.matches(info.vendorId, info.productId, info.serialNumber);
        }
        if (wanted) {
            addJob(number);
            if (started_)
                jobs_[number]->start();
        }
    }
}

void Flasher::addJob(int number) {
    if (jobs_.count(number))
        return;
    auto* job = new PortJob(number, config_, store_, reporter_);
    connect(job, &PortJob::jobFinished, this, &Flasher::jobEnded, Qt::QueuedConnection);
    jobs_[number] = job;
}

void Flasher::registryChanged() {
    if (over_ || stopTaking_ || stopSignals_ > 0)
        return;
    addMatchingPorts();
    claims_.linksChanged();
    for (auto& [number, job] : jobs_) job->portsChanged();
}

void Flasher::interrupt(bool now) {
    if (over_)
        return;
    if (++stopSignals_ == 1 && !now) {
        bool writing = false;
        for (auto& [number, job] : jobs_) {
            job->stopTaking(PortJob::StopCause::Signal);
            writing = writing || !job->finished();
        }
        if (writing)
            reporter_.message(translate(
                "flasher", "stopping: the writes under way finish; Ctrl-C again cuts them"));
    } else {
        for (auto& [number, job] : jobs_) cut_ = job->interrupt() || cut_;
    }
    jobEnded();
}

// A production line that keeps records must not go on without them: with --loop no new board
// is taken once a record did not reach the log file; the writes under way finish.
void Flasher::logWriteFailed() {
    if (over_ || stopTaking_ || !options_.loop)
        return;
    stopTaking_ = true;
    for (auto& [number, job] : jobs_) job->stopTaking(PortJob::StopCause::LogFailed);
    jobEnded();
}

void Flasher::jobEnded() {
    if (over_)
        return;
    for (auto& [number, job] : jobs_)
        if (!job->finished())
            return;
    // Adapters may still come: --loop runs until Ctrl-C.
    if (options_.loop && stopSignals_ == 0 && !stopTaking_ &&
        (options_.all || !options_.matches.empty()))
        return;
    over_ = true;
    emit finished(exitCode());
}

int Flasher::exitCode() const {
    if (cut_)
        return kExitInterrupted;
    // A production line reports its boards: a port that never had one, whether it was there or
    // not, is in the summary and changes nothing here.
    bool opened = options_.loop;
    for (const auto& [number, job] : jobs_) opened = opened || job->everOpened();
    if (!opened)
        return kExitNoPort;
    for (const DeviceResult& r : reporter_.results())
        if (!r.ok || !r.logged)
            return kExitFailed;
    return kExitDone;
}

void listPorts(std::FILE* out, bool json) {
    serial::COMManager->ScanAllPorts();
    if (json) {
        // One object per port, with the fields the records name the adapter by.
        for (int i = 0; i < serial::COMManager->Count(); ++i) {
            const serial::PortInfo info = serial::COMManager->Info(i);
            QJsonObject o;
            o.insert(QStringLiteral("port"),
                     QStringLiteral("COM%1").arg(serial::COMManager->PortNumberAt(i)));
            o.insert(QStringLiteral("device"), QString::fromStdString(info.devicePath));
            o.insert(QStringLiteral("usb"),
                     QString::fromStdString(info.vendorId.empty()
                                                ? std::string()
                                                : info.vendorId + ":" + info.productId));
            o.insert(QStringLiteral("product"), QString::fromStdString(info.product));
            o.insert(QStringLiteral("manufacturer"), QString::fromStdString(info.manufacturer));
            o.insert(QStringLiteral("serial"), QString::fromStdString(info.serialNumber));
            std::fprintf(out, "%s\n", QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
        }
        std::fflush(out);
        return;
    }
    std::fprintf(out, "%-6s %-28s %-10s %-28s %s\n", "PORT", "DEVICE", "USB", "PRODUCT", "SERIAL");
    for (int i = 0; i < serial::COMManager->Count(); ++i) {
        const serial::PortInfo info = serial::COMManager->Info(i);
        const std::string usb = info.vendorId.empty() ? "-" : info.vendorId + ":" + info.productId;
        std::fprintf(out, "%-6s %-28s %-10s %-28s %s\n",
                     ("COM" + std::to_string(serial::COMManager->PortNumberAt(i))).c_str(),
                     info.devicePath.empty() ? "-" : info.devicePath.c_str(), usb.c_str(),
                     info.product.empty() ? "-" : info.product.c_str(),
                     info.serialNumber.empty() ? "-" : info.serialNumber.c_str());
    }
    std::fflush(out);
}

}  // namespace kestrova::flash
