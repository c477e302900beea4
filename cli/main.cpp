// kestrova-flash: writes firmware into Kestrova devices from scripts and production lines,
// several devices at once. See --help.
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/flasher.h"
#include "cli/options.h"
#include "cli/report.h"
#include "firmware/rom_container.h"
#include "program_info.h"
#include "protocol/link/firmware_file.h"
#include "protocol/link/stop_signals.h"
#include "serial/Serial.h"
#include "serial/ser_thread.h"

using namespace kestrova;
using namespace kestrova::flash;

namespace {

// The firmware readers' messages, kept for standard error.
class CollectingLog : public StatusLog {
  public:
    void setStatus(const std::string&) override {}
    void appendLog(const std::string& line) override { lines.push_back(line); }
    void clearLog() override { lines.clear(); }
    std::vector<std::string> lines;
};

std::string sha256(const std::string& path) {
    QFile file(QString::fromLocal8Bit(path.c_str()));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return {};
    return hash.result().toHex().toStdString();
}

// One JSON error record; a HEX line's number, which the loader says on a line of its own after
// the message, is a field of the message's record.
void printJsonErrors(const std::vector<std::string>& lines) {
    static const std::string kLineNumber = "Zeile Nr. ";
    std::vector<QJsonObject> records;
    for (const std::string& line : lines) {
        if (line.rfind(kLineNumber, 0) == 0 && !records.empty()) {
            records.back().insert(QStringLiteral("line"),
                                  std::atoi(line.c_str() + kLineNumber.size()));
            continue;
        }
        QJsonObject o;
        o.insert(QStringLiteral("event"), QStringLiteral("error"));
        o.insert(QStringLiteral("error"), QString::fromStdString(line));
        o.insert(QStringLiteral("code"), QStringLiteral("bad_firmware"));
        records.push_back(o);
    }
    for (const QJsonObject& o : records)
        std::printf("%s\n", QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
}

// The port registry's lines (a port folder or stored port numbers it cannot use) for a run
// without a reporter.
void sayOnStderr(const std::string& line) {
    std::fprintf(stderr, "kestrova-flash: %s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The window's settings names: both programs keep the same stored port numbers.
    QCoreApplication::setOrganizationName(QStringLiteral(KESTROVA_SETTINGS_ORGANIZATION));
    QCoreApplication::setApplicationName(QStringLiteral(KESTROVA_SETTINGS_APPLICATION));
    QCoreApplication::setApplicationVersion(QStringLiteral(KESTROVA_VERSION));

    const ParseResult parsed = parseOptions(QCoreApplication::arguments());
    if (parsed.exitNow) {
        std::fputs(parsed.output.c_str(), *parsed.exitNow == kExitDone ? stdout : stderr);
        return *parsed.exitNow;
    }
    const Options& options = parsed.options;

    // A reader that goes away (`| grep -m1`) must not end the writes: output to it stops, the
    // devices and the --log file go on.
    ::signal(SIGPIPE, SIG_IGN);

    // The window falls back to the machine's own numbering; a script that named a folder meant
    // that folder, and COM2 there may be another board.
    if (const std::string problem = serial::portDirectory().namedFolderProblem();
        !problem.empty()) {
        std::fprintf(stderr,
                     "kestrova-flash: KESTROVA_PORT_DIR names no readable folder (%s)\n"
                     "(see kestrova-flash --help)\n",
                     problem.c_str());
        return kExitUsage;
    }

    if (options.list) {
        serial::SerialModule module;
        serial::COMManager->SetOnLog(sayOnStderr);
        listPorts(stdout);
        serial::COMManager->SetOnLog(nullptr);
        return kExitDone;
    }

    // One image for every port, read-only from here on; each write copies its own snapshot.
    FirmwareStore store;
    CollectingLog log;
    FirmwareKind kind = FirmwareKind::Rom;
    if (!loadFirmwareFile(options.firmware, options.key, store, log, &kind)) {
        std::vector<std::string> errors;
        for (const std::string& line : log.lines)
            if (line.rfind("Lade :", 0) != 0)
                errors.push_back(line);
        for (const std::string& line : errors) sayOnStderr(line);
        if (options.json)
            printJsonErrors(errors);
        return kExitFirmware;
    }
    FirmwareInfo firmware{options.firmware, sha256(options.firmware),
                          kind == FirmwareKind::Rom ? "rom" : "hex"};

    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    // Unattended (a script, a pipe) a device that never greets must not hold the run forever.
    const long long waitMs = options.waitMs ? *options.waitMs : (terminal ? -1 : 60000);

    // Ctrl-C, SIGTERM and SIGHUP end the run through the event loop, with the summary.
    StopSignals stopSignals;
    if (!stopSignals.ok()) {
        std::perror("kestrova-flash: pipe");
        return kExitFailed;
    }

    serial::SerialModule module;
    Reporter reporter(options, firmware, terminal, stdout, stderr);
    // The registry's lines may come from any thread; the reporter takes them on this one.
    serial::COMManager->SetOnLog([&reporter](const std::string& line) {
        if (QThread::currentThread() == reporter.thread())
            reporter.warning(line);
        else
            serial::PostToObjectThread(&reporter, [&reporter, line] { reporter.warning(line); });
    });
    if (!reporter.openLog())
        return kExitUsage;
    // Read into an empty store, a ROM file's data ends at its length.
    const std::string note =
        kind == FirmwareKind::Rom ? romBeyondDevice(options.firmware, store.dataEnd()) : "";
    if (!note.empty())
        reporter.warning(note);
    Flasher flasher(options, waitMs, store, reporter);
    QObject::connect(&flasher, &Flasher::finished, &app,
                     [](int code) { QCoreApplication::exit(code); });
    QObject::connect(&stopSignals, &StopSignals::stopRequested, &flasher,
                     [&flasher] { flasher.interrupt(); });

    if (const std::string problem = flasher.start(); !problem.empty()) {
        std::fprintf(stderr, "kestrova-flash: %s\n(see kestrova-flash --help)\n", problem.c_str());
        return kExitUsage;
    }
    const int code = app.exec();
    serial::COMManager->SetOnLog(nullptr);
    reporter.summary(code == kExitInterrupted);
    return code;
}
