// kestrova-flash: writes firmware into Kestrova devices from scripts and production lines,
// several devices at once. See --help.
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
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

void printJsonError(const std::string& text) {
    QJsonObject o;
    o.insert(QStringLiteral("event"), QStringLiteral("error"));
    o.insert(QStringLiteral("error"), QString::fromStdString(text));
    std::printf("%s\n", QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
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

    if (options.list) {
        serial::SerialModule module;
        listPorts(stdout);
        return kExitDone;
    }

    // One image for every port, read-only from here on; each write copies its own snapshot.
    FirmwareStore store;
    CollectingLog log;
    FirmwareKind kind = FirmwareKind::Rom;
    if (!loadFirmwareFile(options.firmware, options.key, store, log, &kind)) {
        for (const std::string& line : log.lines) {
            if (line.rfind("Lade :", 0) == 0)
                continue;
            std::fprintf(stderr, "kestrova-flash: %s\n", line.c_str());
            if (options.json)
                printJsonError(line);
        }
        return kExitFirmware;
    }
    FirmwareInfo firmware{options.firmware, sha256(options.firmware),
                          kind == FirmwareKind::Rom ? "rom" : "hex"};

    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    // Unattended (a script, a pipe) a device that never greets must not hold the run forever.
    const long long waitMs = options.waitMs ? *options.waitMs : (terminal ? -1 : 60000);

    // Ctrl-C and SIGTERM end the run through the event loop, with the summary.
    StopSignals stopSignals;
    if (!stopSignals.ok()) {
        std::perror("kestrova-flash: pipe");
        return kExitFailed;
    }

    serial::SerialModule module;
    Reporter reporter(options, firmware, terminal, stdout, stderr);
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

    flasher.start();
    const int code = app.exec();
    reporter.summary(code == kExitInterrupted);
    return code;
}
