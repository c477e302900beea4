/*
 * Builds each event of a run as a JSON object with shared fields (event, UTC time, run id, the
 * port's identity, firmware, tags) and sends it as one compact line to standard output when --json
 * is set. The run start, board starts and results, errors and the run end are also appended to the
 * --log file. begin() must come first: it writes the run record, opens the file and sets logFd_,
 * which every later log() checks. With no file, or after begin() failed, log() writes nothing and
 * reports success. Each append is flushed to disk, and a failed one is cut back to the file's
 * earlier size.
 */
#include "cli/records.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSysInfo>
#include <QUuid>

#include <cerrno>
#include <cmath>

#include "base/file_error.h"
#include "base/os.h"
#include "base/translate.h"

namespace kestrova::flash {

namespace {

// The records' layout; raised when a field changes its meaning (new fields do not raise it).
constexpr int kSchemaVersion = 1;

// ISO 8601 in UTC with milliseconds, so the time does not depend on the host's time zone.
std::string nowIso() {
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
}

// Compact output holds no line break, so each record is exactly one line on the stream and in the
// log.
std::string compact(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

// write() may take only part of the text, so it loops until all is out; EINTR is retried, while
// any other failure, or a write of zero bytes, ends it with false.
bool writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t n = text.size();
    while (n > 0) {
        const ssize_t put = ::write(fd, p, n);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

// Whether the file ends in the middle of a line (a record cut off by a crash or a power cut).
bool endsInsideLine(const std::string& path) {
    // A file that is missing, not regular, empty or unreadable counts as ending on a line, so no
    // newline is put before the run's first record.
    os::FileStatus st;
    if (!os::fileStatus(path, st) || !st.regular || st.size == 0)
        return false;
    const int fd = os::openForReading(path);
    if (fd < 0)
        return false;
    char last = '\n';
    // If the seek fails, no read happens and last stays '\n'; if the read fails, last is set back
    // to '\n', so both cases count as a whole line.
    if (::lseek(fd, -1, SEEK_END) >= 0 && ::read(fd, &last, 1) != 1)
        last = '\n';
    ::close(fd);
    return last != '\n';
}

}  // namespace

// Each Records gets a fresh UUID without braces; every record it writes carries it, which ties the
// records of one run together.
Records::Records(const Options& options, const FirmwareInfo& firmware, Streams& streams,
                 LogFailed logFailed)
    : options_(options),
      firmware_(firmware),
      streams_(streams),
      logFailed_(std::move(logFailed)),
      runId_(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()) {}

Records::~Records() {
    if (logFd_ >= 0)
        ::close(logFd_);
}

// What every record carries: its event and time, the run, the tags, the firmware, and for a
// port its adapter and the board under way.
QJsonObject Records::record(const char* event, const PortLine* l) const {
    QJsonObject o;
    o.insert(QStringLiteral("event"), QString::fromLatin1(event));
    o.insert(QStringLiteral("time"), QString::fromStdString(nowIso()));
    o.insert(QStringLiteral("run_id"), QString::fromStdString(runId_));
    if (l) {
        o.insert(QStringLiteral("port"), QString::fromStdString(l->id.port));
        o.insert(QStringLiteral("device"), QString::fromStdString(l->id.device));
        o.insert(QStringLiteral("usb"), QString::fromStdString(l->id.usb));
        o.insert(QStringLiteral("serial"), QString::fromStdString(l->id.serial));
        // Board numbers start at 1; a line with board 0 has no board under way, so the field is
        // left out.
        if (l->board > 0)
            o.insert(QStringLiteral("board"), l->board);
    }
    o.insert(QStringLiteral("firmware"), QString::fromStdString(firmware_.path));
    o.insert(QStringLiteral("sha256"), QString::fromStdString(firmware_.sha256));
    if (!options_.tags.empty()) {
        QJsonObject tags;
        for (const auto& [name, value] : options_.tags)
            tags.insert(QString::fromStdString(name), QString::fromStdString(value));
        o.insert(QStringLiteral("tags"), tags);
    }
    return o;
}

void Records::toStream(const QJsonObject& o) {
    // Without --json nothing reaches standard output; the log file is separate from this.
    if (options_.json)
        streams_.out(compact(o) + "\n");
}

bool Records::append(const std::string& text) {
    os::FileStatus before;
    // The size before the write is what a failed write is cut back to; if it cannot be read,
    // nothing is cut back.
    const bool sized = os::fileStatus(logFd_, before);
    // Example: a file opened ending in "{partial" gets "\n{record}\n", so the new record starts
    // its own line. The flag is cleared only on success; a failed write truncates the added
    // newline too, so it is still needed next time.
    if (writeAll(logFd_, (logNeedsNewline_ ? "\n" : "") + text + "\n") && os::flushToDisk(logFd_)) {
        logNeedsNewline_ = false;
        return true;
    }
    // A record is in the file whole or not at all: what a full disk let through is cut off
    // again, so the next record (of this run or the next) starts on a line of its own.
    const int failure = errno;
    if (sized)
        os::truncateFile(logFd_, before.size);
    errno = failure;
    return false;
}

bool Records::log(const QJsonObject& o, const PortIdentity* port) {
    // No file open (none given, or begin() failed): this counts as taken.
    if (logFd_ < 0)
        return true;
    const std::string text = compact(o);
    if (append(text))
        return true;
    // The record's text is passed on, so the caller can still put it somewhere else.
    logFailed_(port,
               fillIn(translate("flasher", "cannot write the log file %1: %2"),
                      {options_.logFile, errnoText(errno)}),
               text);
    return false;
}

std::string Records::begin(const std::vector<std::string>& arguments) {
    QJsonObject o = record("run", nullptr);
    o.insert(QStringLiteral("schema"), kSchemaVersion);
    o.insert(QStringLiteral("version"), QCoreApplication::applicationVersion());
    o.insert(QStringLiteral("host"), QSysInfo::machineHostName());
    QJsonArray command;
    for (const std::string& a : arguments) command.append(QString::fromStdString(a));
    o.insert(QStringLiteral("command"), command);
    o.insert(QStringLiteral("kind"), QString::fromStdString(firmware_.kind));
    o.insert(QStringLiteral("length"), static_cast<double>(firmware_.length));
    o.insert(QStringLiteral("image_sha256"), QString::fromStdString(firmware_.imageSha256));
    // The stream opens with the run, also when the log file then fails: its error follows.
    toStream(o);
    if (options_.logFile.empty())
        return {};
    logFd_ = os::openForAppending(options_.logFile);
    if (logFd_ < 0)
        return fillIn(translate("flasher", "cannot open the log file %1: %2"),
                      {options_.logFile, errnoText(errno)});
    // This run's records start on a line of their own, so a reader that goes line by line
    // loses at most the cut-off one.
    logNeedsNewline_ = endsInsideLine(options_.logFile);
    if (append(compact(o)))
        return {};
    // errno is read before close(), which could change it.
    const std::string why = errnoText(errno);
    ::close(logFd_);
    logFd_ = -1;
    return fillIn(translate("flasher", "cannot write the log file %1: %2"),
                  {options_.logFile, why});
}

bool Records::started(const PortLine& port) {
    QJsonObject o = record("started", &port);
    // The started field copies this record's own time; the result record's started field comes
    // from r.started.
    o.insert(QStringLiteral("started"), o.value(QStringLiteral("time")));
    // On disk before the board's first block goes out, so a crash leaves a trace of it.
    const bool logged = log(o, &port.id);
    toStream(o);
    return logged;
}

void Records::state(const PortLine& port) {
    QJsonObject o = record("state", &port);
    o.insert(QStringLiteral("state"), QString::fromLatin1(stateName(port.state)));
    o.insert(QStringLiteral("detail"), QString::fromStdString(port.detail));
    o.insert(QStringLiteral("blocks"), port.blocks);
    toStream(o);
}

void Records::progress(const PortLine& port, int lastBlock) {
    QJsonObject o = record("progress", &port);
    o.insert(QStringLiteral("state"), QStringLiteral("writing"));
    o.insert(QStringLiteral("blocks"), port.blocks);
    o.insert(QStringLiteral("block"), lastBlock);
    // The rate is rounded to whole bytes per second and the time left to tenths: 12.34 s becomes
    // 123.4, then 123, then 12.3.
    o.insert(QStringLiteral("bytes_per_second"), std::round(port.rate));
    o.insert(QStringLiteral("seconds_left"), std::round(port.left * 10) / 10);
    o.insert(QStringLiteral("retries"), port.retries);
    toStream(o);
}

bool Records::result(const PortLine& port, const DeviceResult& r) {
    QJsonObject o = record("result", &port);
    o.insert(QStringLiteral("started"), QString::fromStdString(r.started));
    o.insert(QStringLiteral("state"), QString::fromLatin1(stateName(resultState(r))));
    o.insert(QStringLiteral("blocks"), r.blocks);
    o.insert(QStringLiteral("block"), r.lastBlock);
    // Rounded to milliseconds: 1.23456 becomes 1234.56, then 1235, then 1.235.
    o.insert(QStringLiteral("seconds"), std::round(r.seconds * 1000) / 1000);
    o.insert(QStringLiteral("write_seconds"), std::round(r.writeSeconds * 1000) / 1000);
    o.insert(QStringLiteral("error"), QString::fromStdString(r.error));
    o.insert(QStringLiteral("code"), QString::fromStdString(r.code));
    o.insert(QStringLiteral("retries"), r.retries);
    const bool logged = log(o, &r.id);
    toStream(o);
    return logged;
}

void Records::warning(const PortLine* port, const std::string& text) {
    QJsonObject o = record("warning", port);
    o.insert(QStringLiteral("message"), QString::fromStdString(text));
    toStream(o);
}

void Records::message(const std::string& text) {
    QJsonObject o = record("message", nullptr);
    o.insert(QStringLiteral("message"), QString::fromStdString(text));
    toStream(o);
}

void Records::error(const std::string& text, const char* code, int lineNumber) {
    QJsonObject o = record("error", nullptr);
    o.insert(QStringLiteral("error"), QString::fromStdString(text));
    o.insert(QStringLiteral("code"), QString::fromLatin1(code));
    // Only a positive number names a line of the HEX file; otherwise the field is left out.
    if (lineNumber > 0)
        o.insert(QStringLiteral("line"), lineNumber);
    // The result is not used here; a failed write has already been handed to logFailed_ inside
    // log().
    log(o, nullptr);
    toStream(o);
}

void Records::end(int exitCode, const RunCounts& c, double seconds) {
    QJsonObject o = record("run_end", nullptr);
    o.insert(QStringLiteral("exit_code"), exitCode);
    o.insert(QStringLiteral("boards"), c.boards);
    o.insert(QStringLiteral("passed"), c.passed);
    o.insert(QStringLiteral("failed"), c.failed);
    o.insert(QStringLiteral("interrupted"), c.interrupted);
    o.insert(QStringLiteral("not_logged"), c.notLogged);
    // The run's length is rounded to a tenth of a second.
    o.insert(QStringLiteral("seconds"), std::round(seconds * 10) / 10);
    log(o, nullptr);
    toStream(o);
}

}  // namespace kestrova::flash
