// kestrova-flash: writes firmware into Kestrova devices from scripts and production lines,
// several devices at once. See --help.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/file_error.h"
#include "base/translate.h"
#include "cli/flasher.h"
#include "cli/language.h"
#include "cli/options.h"
#include "cli/report.h"
#include "cli/terminal.h"
#include "firmware/firmware_file.h"
#include "firmware/rom_container.h"
#include "program_info.h"
#include "protocol/block_frame.h"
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

// Paths are UTF-8 inside both programs, as the command line gives them (on Windows from its
// wide-character form) and as the firmware layer takes them.
std::string sha256(const std::string& path) {
    // Only a file's: a device such as /dev/zero never ends.
    if (!QFileInfo(QString::fromStdString(path)).isFile())
        return {};
    QFile file(QString::fromStdString(path));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return {};
    return hash.result().toHex().toStdString();
}

// The SHA-256 of what the device gets: the frame data of blocks 0..244 before scrambling. A HEX
// file and a ROM file made from it agree when the ROM file holds all 245 blocks; past a shorter
// ROM file's end the device gets zeros, where the HEX file leaves 0xFF.
std::string imageSha256(const FirmwareStore& store) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    uint8_t frame[kFrameDataBytes];
    for (int block = 0; block < kTransferBlocks; ++block) {
        packBlock(store.image() + static_cast<std::size_t>(block) * kBlockBytes, frame);
        hash.addData(QByteArrayView(reinterpret_cast<const char*>(frame), sizeof frame));
    }
    return hash.result().toHex().toStdString();
}

// The port registry's lines (a port folder or stored port numbers it cannot use) for a run
// without a reporter.
void sayOnStderr(const std::string& line) {
    std::fprintf(stderr, "kestrova-flash: %s\n", line.c_str());
}

// A usage problem found after the options were read.
void sayUsageProblem(const std::string& problem) {
    std::fprintf(stderr, "kestrova-flash: %s\n%s\n", problem.c_str(),
                 translate("flasher", "(see kestrova-flash --help)").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that goes away (`| grep -m1`) must not end the writes: output to it stops, the
    // devices and the --log file go on; a log file at the file size limit fails its write, as
    // a full disk does. Before anything opens a descriptor that a closed standard output's
    // number would go to.
    const bool outputOpen = prepareOutput();
    QCoreApplication app(argc, argv);
    // The window's settings names: both programs keep the same stored port numbers.
    QCoreApplication::setOrganizationName(QStringLiteral(KESTROVA_SETTINGS_ORGANIZATION));
    QCoreApplication::setApplicationName(QStringLiteral(KESTROVA_SETTINGS_APPLICATION));
    QCoreApplication::setApplicationVersion(QStringLiteral(KESTROVA_VERSION));
    // Before any text is made: the option errors and --help are already in the user's language.
    installTranslations();

    const ParseResult parsed = parseOptions(QCoreApplication::arguments());
    if (parsed.exitNow) {
        std::fputs(parsed.output.c_str(), *parsed.exitNow == kExitDone ? stdout : stderr);
        return *parsed.exitNow;
    }
    const Options& options = parsed.options;

    // The window falls back to the machine's own numbering; a script that named a folder meant
    // that folder, and COM2 there may be another board.
    if (const std::string problem = serial::portDirectory().namedFolderProblem();
        !problem.empty()) {
        sayUsageProblem(fillIn(
            translate("flasher", "KESTROVA_PORT_DIR names no readable folder (%1)"), {problem}));
        return kExitUsage;
    }

    if (options.list) {
        serial::SerialModule module;
        serial::COMManager->SetOnLog(sayOnStderr);
        listPorts(stdout, options.json);
        serial::COMManager->SetOnLog(nullptr);
        return kExitDone;
    }

    // One image for every port, read-only from here on; the writes share one snapshot of it.
    FirmwareStore store;
    CollectingLog log;
    FirmwareKind kind = FirmwareKind::Rom;
    const bool loaded = loadFirmwareFile(options.firmware, options.key, store, log, &kind);
    const QFileInfo file(QString::fromStdString(options.firmware));
    FirmwareInfo firmware{QDir::toNativeSeparators(file.absoluteFilePath()).toStdString(),
                          sha256(options.firmware),
                          loaded ? (kind == FirmwareKind::Rom ? "rom" : "hex") : "",
                          file.exists() ? file.size() : -1, loaded ? imageSha256(store) : ""};

    const bool terminal = outputIsTerminal();
    const bool view = terminal && terminalCanDrawView();
    Reporter reporter(options, firmware, view, stdout, stderr);
    if (!outputOpen)
        reporter.outputClosed();
    // A log file that does not take the run's first record would lose every board's.
    std::vector<std::string> arguments;
    for (const QString& a : QCoreApplication::arguments()) arguments.push_back(a.toStdString());
    if (!reporter.begin(arguments)) {
        reporter.end(kExitUsage, false);
        return kExitUsage;
    }
    if (!loaded) {
        // One error per message; a HEX line's number, which the loader logs on a line of its
        // own after the message (as the window shows it), belongs to the message before it,
        // and the flasher's message names the file with it.
        static const std::string kLineNumber = "Zeile Nr. ";
        std::vector<std::pair<std::string, int>> errors;
        for (const std::string& line : log.lines) {
            if (line.rfind("Lade :", 0) == 0)
                continue;
            if (line.rfind(kLineNumber, 0) == 0 && !errors.empty())
                errors.back().second = std::atoi(line.c_str() + kLineNumber.size());
            else
                errors.emplace_back(line, 0);
        }
        for (auto& [text, line] : errors) {
            if (line > 0)
                text = fillIn(translate("flasher", "%1, line %2: %3"),
                              {options.firmware, std::to_string(line), text});
            sayOnStderr(text);
            reporter.error(text, "bad_firmware", line, true);
        }
        reporter.end(kExitFirmware, false);
        return kExitFirmware;
    }
    if (!options.expectSha256.empty() && firmware.sha256 != options.expectSha256) {
        reporter.error(
            fillIn(translate("flasher", "the firmware file %1 has SHA-256 %2, not the expected %3"),
                   {options.firmware, firmware.sha256, options.expectSha256}),
            "wrong_firmware");
        reporter.end(kExitFirmware, false);
        return kExitFirmware;
    }

    // Unattended (a script, a pipe) a device that never greets must not hold the run forever.
    const long long waitMs = options.waitMs ? *options.waitMs : (terminal ? -1 : 60000);

    // Ctrl-C, SIGTERM and SIGHUP end the run through the event loop, with the summary.
    StopSignals stopSignals;
    if (!stopSignals.ok()) {
        sayOnStderr(fillIn(translate("flasher", "cannot install the stop handler: %1"),
                           {errnoText(errno)}));
        return kExitFailed;
    }

    serial::SerialModule module;
    std::unique_ptr<QObject> size;
    if (view)
        size = followTerminalSize(reporter);
    // The registry's lines may come from any thread; the reporter takes them on this one.
    serial::COMManager->SetOnLog([&reporter](const std::string& line) {
        if (QThread::currentThread() == reporter.thread())
            reporter.warning(line);
        else
            serial::PostToObjectThread(&reporter, [&reporter, line] { reporter.warning(line); });
    });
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
    QObject::connect(&stopSignals, &StopSignals::endNow, &flasher,
                     [&flasher] { flasher.interrupt(true); });

    if (const std::string problem = flasher.start(); !problem.empty()) {
        sayUsageProblem(problem);
        reporter.end(kExitUsage, false);
        return kExitUsage;
    }
    const int code = app.exec();
    serial::COMManager->SetOnLog(nullptr);
    reporter.end(code, code == kExitInterrupted);
    return code;
}
