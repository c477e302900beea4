#include "cli/report.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "firmware/file_error.h"
#include "firmware/os.h"
#include "firmware/translate.h"
#include "protocol/block_frame.h"

namespace kestrova::flash {

namespace {

constexpr int kRedrawMs = 100;
constexpr int kBarWidth = 20;
// The records' layout; raised when a field changes its meaning (new fields do not raise it).
constexpr int kSchemaVersion = 1;
constexpr std::size_t kHeldLines = 200;  // messages kept for after the view
constexpr int kViewMinColumns = 20;      // two cells and their margin
constexpr int kViewMinRows = 3;          // a row of cells, a failed port's line, the total

std::string nowIso() {
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
}

// "11.7 s".
std::string seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", s);
    const std::string digits = text;
    const std::size_t point = digits.find('.');
    return point == std::string::npos
               ? secondsText(digits, {})
               : secondsText(digits.substr(0, point), digits.substr(point + 1));
}

// Columns a text takes: one per character, counting UTF-8 sequences once.
std::size_t columns(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

std::string padded(std::string text, std::size_t width) {
    const std::size_t n = columns(text);
    if (n < width)
        text.append(width - n, ' ');
    return text;
}

// The text cut to at most width columns, never inside a character.
std::string fitColumns(const std::string& text, std::size_t width) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && n++ == width)
            return text.substr(0, i);
    }
    return text;
}

// A device path shortened from the left, where /dev/serial/by-id/ paths repeat themselves.
std::string leftCut(const std::string& text, std::size_t width) {
    if (columns(text) <= width)
        return text;
    if (width <= 3)
        return fitColumns(text, width);
    std::size_t i = 0;
    while (i < text.size() && columns(text.substr(i)) > width - 3) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return "..." + text.substr(i);
}

// COM1, COM2, ... COM10 by number.
int portNumber(const std::string& port) {
    if (port.size() > 3 && port.compare(0, 3, "COM") == 0 &&
        port.find_first_not_of("0123456789", 3) == std::string::npos)
        return std::stoi(port.substr(3));
    return 1000;  // a port named by its path, after the numbered ones
}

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

}  // namespace

std::string secondsText(const std::string& whole, const std::string& decimals) {
    return decimals.empty() ? fillIn(translate("flasher", "%1 s"), {whole})
                            : fillIn(translate("flasher", "%1.%2 s"), {whole, decimals});
}

const char* stateName(PortState state) {
    switch (state) {
        case PortState::Waiting:
            return "waiting";
        case PortState::Writing:
            return "writing";
        case PortState::Done:
            return "done";
        case PortState::Failed:
            return "failed";
        case PortState::Interrupted:
            return "interrupted";
    }
    return "";
}

std::string stateText(PortState state) {
    switch (state) {
        case PortState::Waiting:
            return translate("flasher", "waiting");
        case PortState::Writing:
            return translate("flasher", "writing");
        case PortState::Done:
            return translate("flasher", "done");
        case PortState::Failed:
            return translate("flasher", "failed");
        case PortState::Interrupted:
            return translate("flasher", "interrupted");
    }
    return {};
}

PortState resultState(const DeviceResult& r) {
    return r.ok ? PortState::Done : r.interrupted ? PortState::Interrupted : PortState::Failed;
}

Reporter::Reporter(const Options& options, FirmwareInfo firmware, bool terminal, std::FILE* out,
                   std::FILE* err)
    : options_(options),
      firmware_(std::move(firmware)),
      terminal_(terminal && !options.json),
      colour_(terminal_ && qEnvironmentVariable("NO_COLOR").isEmpty()),
      out_(out),
      err_(err),
      errOnTerminal_(terminal_ && ::isatty(::fileno(err)) == 1),
      runId_(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()) {
    runTime_.start();
    if (terminal_) {
        redrawTimer_ = new QTimer(this);
        redrawTimer_->setInterval(kRedrawMs);
        connect(redrawTimer_, &QTimer::timeout, this, [this] {
            if (dirty_ && drawing())
                redraw();
        });
        redrawTimer_->start();
    }
}

Reporter::~Reporter() {
    leaveView();
    if (logFd_ >= 0)
        ::close(logFd_);
}

namespace {

// Whether the file ends in the middle of a line (a record cut off by a crash or a power cut).
bool endsInsideLine(const std::string& path) {
    os::FileStatus st;
    if (!os::fileStatus(path, st) || !st.regular || st.size == 0)
        return false;
    const int fd = os::openForReading(path);
    if (fd < 0)
        return false;
    char last = '\n';
    if (::lseek(fd, -1, SEEK_END) >= 0 && ::read(fd, &last, 1) != 1)
        last = '\n';
    ::close(fd);
    return last != '\n';
}

}  // namespace

bool Reporter::openLog(const std::string& runRecord) {
    logFd_ = os::openForAppending(options_.logFile);
    if (logFd_ < 0) {
        error(fillIn(translate("flasher", "cannot open the log file %1: %2"),
                     {options_.logFile, errnoText(errno)}),
              "log_failed");
        return false;
    }
    // This run's records start on a line of their own, so a reader that goes line by line
    // loses at most the cut-off one.
    logNeedsNewline_ = endsInsideLine(options_.logFile);
    if (appendToLog(runRecord))
        return true;
    const std::string why = errnoText(errno);
    ::close(logFd_);
    logFd_ = -1;
    error(fillIn(translate("flasher", "cannot write the log file %1: %2"), {options_.logFile, why}),
          "log_failed");
    return false;
}

RunCounts Reporter::counts() const {
    RunCounts c;
    for (const DeviceResult& r : results_) {
        ++c.boards;
        c.passed += r.ok ? 1 : 0;
        c.failed += !r.ok && !r.interrupted ? 1 : 0;
        c.interrupted += !r.ok && r.interrupted ? 1 : 0;
        c.notLogged += r.logged ? 0 : 1;
    }
    return c;
}

Reporter::Line& Reporter::line(const PortIdentity& id) {
    Line& l = lines_[id.port];
    l.id = id;
    return l;
}

// What every record carries: its event and time, the run, the tags, the firmware, and for a
// port its adapter and the board under way.
QJsonObject Reporter::record(const char* event, const Line* l) const {
    QJsonObject o;
    o.insert(QStringLiteral("event"), QString::fromLatin1(event));
    o.insert(QStringLiteral("time"), QString::fromStdString(nowIso()));
    o.insert(QStringLiteral("run_id"), QString::fromStdString(runId_));
    if (l) {
        o.insert(QStringLiteral("port"), QString::fromStdString(l->id.port));
        o.insert(QStringLiteral("device"), QString::fromStdString(l->id.device));
        o.insert(QStringLiteral("usb"), QString::fromStdString(l->id.usb));
        o.insert(QStringLiteral("serial"), QString::fromStdString(l->id.serial));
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

void Reporter::emitRecord(const QJsonObject& o, bool toLog) {
    if (toLog)
        logRecord(o, nullptr);
    if (options_.json)
        put(out_, QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString() + "\n");
}

bool Reporter::appendToLog(const std::string& text) {
    os::FileStatus before;
    const bool sized = os::fileStatus(logFd_, before);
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

bool Reporter::logRecord(const QJsonObject& o, const PortIdentity* id) {
    if (logFd_ < 0)
        return true;
    const std::string text = QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
    if (appendToLog(text))
        return true;
    // A record that did not get there is not silently lost: it goes to standard error.
    const std::string why = fillIn(translate("flasher", "cannot write the log file %1: %2"),
                                   {options_.logFile, errnoText(errno)});
    if (id)
        warning(*id, why);
    else
        warning(why);
    printAbove(
        err_, "kestrova-flash: " + fillIn(translate("flasher", "not in the log file: %1"), {text}));
    emit logWriteFailed();
    return false;
}

void Reporter::emitJson(const char* event, const PortIdentity* id,
                        const std::vector<std::pair<const char*, std::string>>& text,
                        const std::vector<std::pair<const char*, double>>& numbers) {
    QJsonObject o = record(event, id ? &line(*id) : nullptr);
    for (const auto& [name, value] : text)
        o.insert(QString::fromLatin1(name), QString::fromStdString(value));
    for (const auto& [name, value] : numbers) o.insert(QString::fromLatin1(name), value);
    emitRecord(o, false);
}

bool Reporter::begin(const std::vector<std::string>& arguments) {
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
    emitRecord(o, false);
    return options_.logFile.empty() ||
           openLog(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString());
}

void Reporter::error(const std::string& text, const char* code, int lineNumber, bool said) {
    QJsonObject o = record("error", nullptr);
    o.insert(QStringLiteral("error"), QString::fromStdString(text));
    o.insert(QStringLiteral("code"), QString::fromLatin1(code));
    if (lineNumber > 0)
        o.insert(QStringLiteral("line"), lineNumber);
    emitRecord(o, true);
    if (!said)
        printAbove(err_, "kestrova-flash: " + text);
}

void Reporter::end(int exitCode, bool interrupted) {
    summary(interrupted);
    const RunCounts c = counts();
    QJsonObject o = record("run_end", nullptr);
    o.insert(QStringLiteral("exit_code"), exitCode);
    o.insert(QStringLiteral("boards"), c.boards);
    o.insert(QStringLiteral("passed"), c.passed);
    o.insert(QStringLiteral("failed"), c.failed);
    o.insert(QStringLiteral("interrupted"), c.interrupted);
    o.insert(QStringLiteral("not_logged"), c.notLogged);
    o.insert(QStringLiteral("seconds"), std::round(runTime_.elapsed() / 100.0) / 10);
    emitRecord(o, true);
}

void Reporter::state(const PortIdentity& id, PortState state, int blocks,
                     const std::string& detail) {
    Line& l = line(id);
    // A board begins at its greeting: it gets the next number, and its start is on disk before
    // its first block goes out, so a crash leaves a trace of the board in progress.
    const bool begins = state == PortState::Writing && l.state != PortState::Writing;
    if (begins) {
        l.board = ++boards_;
        l.verdict = PortState::Waiting;
        l.verdictText.clear();
        QJsonObject o = record("started", &l);
        o.insert(QStringLiteral("started"), o.value(QStringLiteral("time")));
        logRecord(o, &id);
        emitRecord(o, false);
    }
    l.state = state;
    l.blocks = blocks;
    l.detail = detail;
    if (state != PortState::Writing) {
        l.rate = 0;
        l.left = -1;
    }
    if (state == PortState::Waiting)
        l.retries = 0;
    // A note on a write under way ("stopping") does not start its tenths again.
    if (state == PortState::Waiting || begins)
        l.shownTenth = state == PortState::Writing ? 0 : -1;
    if (options_.json) {
        emitJson("state", &id, {{"state", stateName(state)}, {"detail", detail}},
                 {{"blocks", blocks}});
    } else if (drawing()) {
        dirty_ = true;
    } else if (state == PortState::Waiting || state == PortState::Writing) {
        // The end of a board is its result's line.
        std::string text = id.port + " " + stateText(state);
        if (state != PortState::Waiting)
            text += " " + std::to_string(blocks) + "/" + std::to_string(kTransferBlocks);
        if (!detail.empty())
            text += ": " + detail;
        put(out_, text + "\n");
    }
}

void Reporter::progress(const PortIdentity& id, int blocks, int lastBlock, double bytesPerSecond,
                        double secondsLeft, int retries) {
    Line& l = line(id);
    l.blocks = blocks;
    l.retries = retries;
    l.rate = bytesPerSecond;
    l.left = secondsLeft;
    const int tenth = blocks * 10 / kTransferBlocks;
    if (drawing()) {
        dirty_ = true;
        return;
    }
    if (tenth <= l.shownTenth)
        return;
    l.shownTenth = tenth;
    if (options_.json) {
        emitJson("progress", &id, {{"state", "writing"}},
                 {{"blocks", blocks},
                  {"block", lastBlock},
                  {"bytes_per_second", std::round(bytesPerSecond)},
                  {"seconds_left", std::round(secondsLeft * 10) / 10},
                  {"retries", retries}});
    } else {
        const std::initializer_list<std::string> parts{
            id.port, std::to_string(blocks), std::to_string(kTransferBlocks),
            std::to_string(tenth * 10), std::to_string(retries)};
        put(out_, fillIn(retries > 0 ? translate("flasher", "%1 writing %2/%3 (%4 %, %5 retries)")
                                     : translate("flasher", "%1 writing %2/%3 (%4 %)"),
                         parts) +
                      "\n");
    }
}

void Reporter::result(const DeviceResult& given) {
    Line& l = line(given.id);
    // A board that never began (no greeting, a port that would not open) is numbered too.
    if (l.board == 0)
        l.board = ++boards_;
    results_.push_back(given);
    DeviceResult& r = results_.back();
    r.board = l.board;
    const PortState end = resultState(r);
    l.state = end;
    l.verdict = end;
    l.verdictBlocks = r.blocks;
    l.verdictSeconds = r.seconds;
    // The view puts the blocks before the first colon.
    l.verdictText = r.ok ? fillIn(translate("flasher", "done %1"), {seconds(r.seconds)})
                         : (end == PortState::Failed ? translate("flasher", "FAILED")
                                                     : translate("flasher", "INTERRUPTED")) +
                               (r.error.empty() ? "" : ": " + r.error);
    (r.ok ? l.passed : l.failed) += 1;
    dirty_ = drawing();

    QJsonObject o = record("result", &l);
    o.insert(QStringLiteral("started"), QString::fromStdString(r.started));
    o.insert(QStringLiteral("state"), QString::fromLatin1(stateName(end)));
    o.insert(QStringLiteral("blocks"), r.blocks);
    o.insert(QStringLiteral("block"), r.lastBlock);
    o.insert(QStringLiteral("seconds"), std::round(r.seconds * 1000) / 1000);
    o.insert(QStringLiteral("write_seconds"), std::round(r.writeSeconds * 1000) / 1000);
    o.insert(QStringLiteral("error"), QString::fromStdString(r.error));
    o.insert(QStringLiteral("code"), QString::fromStdString(r.code));
    o.insert(QStringLiteral("retries"), r.retries);
    l.board = 0;
    // On disk before the port takes its next device, so a crash loses no result. A device
    // whose record did not get there counts as failed, since a line that keeps records must
    // not run on without them.
    if (!logRecord(o, &r.id))
        r.logged = false;
    emitRecord(o, false);
    if (!options_.json && !drawing()) {
        // One line per board, its verdict.
        const std::string blocks = std::to_string(r.blocks) + "/" + std::to_string(kTransferBlocks);
        const std::string text =
            r.ok ? fillIn(translate("flasher", "%1 done %2 in %3"),
                          {r.id.port, blocks, seconds(r.seconds)})
                 : r.id.port + " " + stateText(end) + " " + blocks + ": " + r.error;
        put(out_, text + "\n");
    }
}

void Reporter::warning(const PortIdentity& id, const std::string& text) {
    if (options_.json)
        emitJson("warning", &id, {{"message", text}}, {});
    else
        printAbove(err_, id.port + ": " + text);
}

void Reporter::warning(const std::string& text) {
    if (options_.json)
        emitJson("warning", nullptr, {{"message", text}}, {});
    printAbove(err_, "kestrova-flash: " + text);
}

void Reporter::message(const std::string& text) {
    if (options_.json)
        emitJson("message", nullptr, {{"message", text}}, {});
    else
        printAbove(err_, "kestrova-flash: " + text);
}

void Reporter::printAbove(std::FILE* stream, const std::string& text) {
    // Standard error on the same terminal would scribble over the view: it waits, shown in the
    // view meanwhile, for the view to end.
    if (inView_ && (stream == out_ || errOnTerminal_)) {
        // A loop that runs for days keeps the latest ones.
        if (held_.size() == kHeldLines) {
            held_.erase(held_.begin());
            ++heldDropped_;
        }
        held_.push_back(text);
        dirty_ = true;
        return;
    }
    put(stream, text + "\n");
}

void Reporter::put(std::FILE* stream, const std::string& text) {
    bool& gone = stream == out_ ? outGone_ : errGone_;
    if (gone)
        return;
    if (std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0)
        return;
    // A reader that went away (SIGPIPE is ignored: EPIPE here) or a terminal that hung up.
    gone = true;
    if (stream == out_)
        put(err_, "kestrova-flash: " +
                      fillIn(translate("flasher", "standard output is gone (%1); the run goes on"),
                             {errnoText(errno)}) +
                      "\n");
}

void Reporter::outputClosed() {
    outGone_ = true;
    put(err_, "kestrova-flash: " +
                  translate("flasher", "standard output is closed; the run goes on") + "\n");
}

void Reporter::setTerminalSize(int columns, int rows) {
    columns_ = columns > 0 ? columns : 80;
    rows_ = rows > 0 ? rows : 24;
    // Below this no cell and no total fits: plain lines until the terminal grows again.
    viewFits_ = columns_ >= kViewMinColumns && rows_ >= kViewMinRows;
    if (!viewFits_)
        leaveView();
    else if (inView_ || dirty_)
        redraw();
}

// COM1, COM2, ... COM10 by number; ports named by a path after them.
std::vector<const Reporter::Line*> Reporter::sortedLines() const {
    std::vector<const Line*> out;
    for (const auto& entry : lines_) out.push_back(&entry.second);
    std::stable_sort(out.begin(), out.end(), [](const Line* a, const Line* b) {
        return portNumber(a->id.port) < portNumber(b->id.port);
    });
    return out;
}

std::string Reporter::totalLine() const {
    int writing = 0;
    for (const auto& entry : lines_) writing += entry.second.state == PortState::Writing;
    const RunCounts c = counts();
    return fillIn(translate("flasher", "total: %1 passed, %2 failed, %3 writing"),
                  {std::to_string(c.passed), std::to_string(c.failed + c.interrupted),
                   std::to_string(writing)});
}

// One port's line: number, device (shortened from the left), its passed and failed boards, and
// its state: the write under way with its bar, or the last board's verdict, or waiting. What
// does not fit goes: first the rate, then the bar, then the device.
Reporter::Drawn Reporter::render(const Line& l, std::size_t portWidth, std::size_t deviceWidth,
                                 std::size_t width) const {
    Drawn d;
    d.text = padded(l.id.port, portWidth + 1);
    if (deviceWidth > 0)
        d.text += padded(leftCut(l.id.device, deviceWidth), deviceWidth + 1);
    char counts[32];
    std::snprintf(counts, sizeof counts, "%4d %4d  ", l.passed, l.failed);
    d.text += counts;
    const std::size_t room = width > columns(d.text) ? width - columns(d.text) : 0;
    char count[32];
    if (l.state == PortState::Writing) {
        std::snprintf(count, sizeof count, "%3d", l.blocks);
        std::string state =
            fillIn(translate("flasher", "writing %1/%2"), {count, std::to_string(kTransferBlocks)});
        // Repeated requests and a note such as "stopping" matter more than the bar and the rate.
        if (l.retries > 0)
            state =
                fillIn(translate("flasher", "%1, %2 retries"), {state, std::to_string(l.retries)});
        if (!l.detail.empty())
            state += ": " + l.detail;
        // A narrow terminal keeps the numbers and drops the words before them.
        if (columns(state) > room)
            state = std::string(count) + "/" + std::to_string(kTransferBlocks);
        const int filled = l.blocks * kBarWidth / kTransferBlocks;
        const std::string bar = " [" + std::string(static_cast<std::size_t>(filled), '#') +
                                std::string(static_cast<std::size_t>(kBarWidth - filled), '.') +
                                "]";
        std::string rate;
        if (l.rate > 0) {
            char rateDigits[32];
            char leftDigits[32];
            std::snprintf(rateDigits, sizeof rateDigits, "%6.0f", l.rate);
            std::snprintf(leftDigits, sizeof leftDigits, "%4.0f", l.left < 0 ? 0.0 : l.left);
            rate = " " + fillIn(translate("flasher", "%1 B/s %2 s left"), {rateDigits, leftDigits});
        }
        if (columns(state + bar) <= room)
            state += bar;
        if (columns(state + rate) <= room)
            state += rate;
        d.text += state;
    } else if (l.verdict != PortState::Waiting) {
        d.colourFrom = d.text.size();
        if (l.verdict == PortState::Done) {
            d.text += l.verdictText;
            d.colour = "\x1b[32m";
        } else {
            std::snprintf(count, sizeof count, " %d/%d", l.verdictBlocks, kTransferBlocks);
            const std::size_t colon = l.verdictText.find(':');
            d.text += l.verdictText.substr(0, colon) + count +
                      (colon == std::string::npos ? "" : l.verdictText.substr(colon));
            d.colour = "\x1b[31m";
        }
        d.colourLength = d.text.size() - d.colourFrom;
    } else {
        d.text += stateText(l.state);
        if (!l.detail.empty())
            d.text += ": " + l.detail;
    }
    const std::size_t before = d.text.size();
    d.text = fitColumns(d.text, width);
    if (d.text.size() < before && d.colour)
        d.colourLength = d.text.size() > d.colourFrom ? d.text.size() - d.colourFrom : 0;
    return d;
}

std::string Reporter::paint(const Drawn& d) const {
    if (!colour_ || !d.colour || d.colourLength == 0)
        return d.text;
    return d.text.substr(0, d.colourFrom) + d.colour + d.text.substr(d.colourFrom, d.colourLength) +
           "\x1b[0m" + d.text.substr(d.colourFrom + d.colourLength);
}

// The whole view, drawn from the top of the second screen, every line cleared to its end and
// the rest of the screen below it cleared: nothing of an earlier drawing stays. The last
// column is never written, so no terminal wraps a line.
void Reporter::redraw() {
    if (outGone_)
        return;
    const std::size_t width = static_cast<std::size_t>(std::max(columns_ - 1, 1));
    const std::size_t rows = static_cast<std::size_t>(std::max(rows_, 1));
    const std::vector<const Line*> sorted = sortedLines();
    std::vector<std::string> out;

    std::size_t portWidth = 4;
    std::size_t deviceWidth = 6;
    for (const Line* l : sorted) {
        portWidth = std::max(portWidth, columns(l->id.port));
        deviceWidth = std::max(deviceWidth, columns(l->id.device));
    }
    // The device gives way to the state, which keeps 30 columns; none when that leaves it
    // fewer than 8.
    const std::size_t fixed = portWidth + 1 + 11 + 30;
    deviceWidth = std::min(deviceWidth, width > fixed + 1 ? width - fixed - 1 : 0);
    if (deviceWidth < 8)
        deviceWidth = 0;
    const std::size_t heldShown = std::min<std::size_t>(held_.size(), 2);

    if (sorted.size() + 2 + heldShown <= rows) {
        std::string header = padded(translate("flasher", "PORT"), portWidth + 1);
        if (deviceWidth > 0)
            header += padded(translate("flasher", "DEVICE"), deviceWidth + 1);
        // Above the passed and failed counts, four columns each, and the state.
        header += translate("flasher", "PASS FAIL  STATE");
        out.push_back(fitColumns(header, width));
        for (const Line* l : sorted)
            out.push_back(paint(render(*l, portWidth, deviceWidth, width)));
    } else {
        // More ports than rows: one cell per port (its number and state or percent), the ports
        // whose last board failed first; then those ports' lines. When not all fit, a failed
        // port's line goes before the cells of others, and a last cell "+N" counts the ports
        // left out: a failed port is never out of view.
        constexpr std::size_t kCell = 9;
        const std::size_t perRow = std::max<std::size_t>(width / kCell, 1);
        std::vector<const Line*> failing, others;
        for (const Line* l : sorted)
            (l->state != PortState::Writing && l->verdict != PortState::Waiting &&
                     l->verdict != PortState::Done
                 ? failing
                 : others)
                .push_back(l);
        const std::size_t room = rows > 1 + heldShown ? rows - 1 - heldShown : 1;
        const std::size_t cellRows = (sorted.size() + perRow - 1) / perRow;
        std::size_t failLines = failing.size();
        if (cellRows + failLines > room)
            failLines = std::min(failLines, room - 1);
        const std::size_t cellRoom = (room - failLines) * perRow;
        std::vector<const Line*> cells = failing;
        cells.insert(cells.end(), others.begin(), others.end());
        std::size_t shown = cells.size();
        if (shown > cellRoom)
            shown = cellRoom - 1;  // the last cell counts the rest
        std::string row;
        std::size_t inRow = 0;
        const auto addCell = [&](const Drawn& cell) {
            row += paint(cell);
            if (++inRow == perRow) {
                out.push_back(row);
                row.clear();
                inRow = 0;
            }
        };
        for (std::size_t i = 0; i < shown; ++i) {
            const Line* l = cells[i];
            std::string name =
                l->id.port.compare(0, 3, "COM") == 0 ? l->id.port.substr(3) : l->id.port;
            std::string state;
            Drawn cell;
            if (l->state == PortState::Writing) {
                state = std::to_string(l->blocks * 100 / kTransferBlocks) + "%";
            } else if (l->verdict == PortState::Done) {
                state = translate("flasher", "ok");
                cell.colour = "\x1b[32m";
            } else if (l->verdict != PortState::Waiting) {
                state = translate("flasher", "FAIL");
                cell.colour = "\x1b[31m";
            } else {
                state = translate("flasher", "wait");
            }
            name = fitColumns(name, 3);
            cell.text = padded(std::string(3 - columns(name), ' ') + name + " " + state, kCell);
            cell.colourFrom = 4;
            cell.colourLength = state.size();
            addCell(cell);
        }
        if (shown < cells.size()) {
            Drawn more;
            more.text = "+" + std::to_string(cells.size() - shown);
            addCell(more);
        }
        if (!row.empty())
            out.push_back(row);
        for (std::size_t i = 0; i < failLines; ++i)
            out.push_back(paint(render(*failing[i], portWidth, 0, width)));
    }
    for (std::size_t i = held_.size() - heldShown; i < held_.size(); ++i)
        if (out.size() + 1 < rows)
            out.push_back(fitColumns(held_[i], width));
    if (out.size() < rows)
        out.push_back(fitColumns(totalLine(), width));

    std::string screen = inView_ ? "\x1b[H" : "\x1b[?1049h\x1b[?25l\x1b[H";
    inView_ = true;
    for (std::size_t i = 0; i < out.size(); ++i)
        screen += out[i] + "\x1b[K" + (i + 1 < out.size() ? "\r\n" : "");
    screen += "\x1b[J";
    put(out_, screen);
    dirty_ = false;
}

void Reporter::leaveView() {
    if (!inView_)
        return;
    if (dirty_ && viewFits_)
        redraw();
    inView_ = false;
    put(out_, "\x1b[?25h\x1b[?1049l");
    std::vector<std::string> held;
    held.swap(held_);
    if (heldDropped_ > 0)
        put(err_, "kestrova-flash: " +
                      fillIn(translate("flasher", "%1 earlier messages not shown"),
                             {std::to_string(heldDropped_)}) +
                      "\n");
    heldDropped_ = 0;
    for (const std::string& text : held) put(err_, text + "\n");
}

namespace {

// Rows of columns, each column as wide as its widest entry; the last column, a free text such
// as an error, follows two spaces and only where it is not empty. fit > 0 cuts every line to
// that many columns (a terminal would wrap it).
std::string formatTable(const std::vector<std::vector<std::string>>& rows, std::size_t fit) {
    std::vector<std::size_t> width;
    for (const auto& row : rows)
        for (std::size_t i = 0; i + 1 < row.size(); ++i) {
            width.resize(std::max(width.size(), i + 1));
            width[i] = std::max(width[i], columns(row[i]));
        }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i + 1 < row.size(); ++i)
            line += i + 2 < row.size() ? padded(row[i], width[i] + 1) : row[i];
        if (!row.empty() && !row.back().empty())
            line += "  " + row.back();
        out += (fit > 0 ? fitColumns(line, fit) : line) + "\n";
    }
    return out;
}

}  // namespace

void Reporter::summary(bool interrupted) {
    // The view goes; the summary is what stays on the terminal.
    leaveView();
    // Nothing was tried (a firmware file refused, no port found): the reason was said already.
    if (results_.empty() && lines_.empty())
        return;
    // With --json, standard output holds records only.
    std::FILE* to = options_.json ? err_ : out_;
    const bool onTerminal = to == out_ ? terminal_ : errOnTerminal_;
    const std::size_t fit = onTerminal ? static_cast<std::size_t>(std::max(columns_ - 1, 1)) : 0;
    const auto blocksOf = [](int blocks) {
        return std::to_string(blocks) + "/" + std::to_string(kTransferBlocks);
    };
    const auto note = [](const DeviceResult& r) {
        std::string text = r.ok ? std::string() : r.error;
        if (!r.logged)
            text +=
                std::string(text.empty() ? "" : "; ") + translate("flasher", "not in the log file");
        return text;
    };
    std::vector<const DeviceResult*> byPort;
    for (const DeviceResult& r : results_) byPort.push_back(&r);
    std::stable_sort(byPort.begin(), byPort.end(), [](const auto* a, const auto* b) {
        return portNumber(a->id.port) < portNumber(b->id.port);
    });

    std::string text = "\n";
    if (options_.loop) {
        // A production line's run: one row per port, every port given also without a board,
        // then the boards that failed.
        std::vector<std::vector<std::string>> ports{{translate("flasher", "PORT"),
                                                     translate("flasher", "SERIAL"),
                                                     translate("flasher", "PASSED"),
                                                     translate("flasher", "FAILED"),
                                                     translate("flasher", "LAST"),
                                                     translate("flasher", "TIME"),
                                                     {}}};
        for (const Line* l : sortedLines()) {
            const bool any = l->verdict != PortState::Waiting;
            ports.push_back({l->id.port,
                             l->id.serial.empty() ? "-" : l->id.serial,
                             std::to_string(l->passed),
                             std::to_string(l->failed),
                             any ? stateText(l->verdict) : translate("flasher", "no board"),
                             any ? seconds(l->verdictSeconds) : "-",
                             {}});
        }
        text += formatTable(ports, fit);
        std::vector<std::vector<std::string>> failed{{translate("flasher", "PORT"),
                                                      translate("flasher", "BOARD"),
                                                      translate("flasher", "RESULT"),
                                                      translate("flasher", "BLOCKS"),
                                                      {}}};
        for (const DeviceResult* r : byPort)
            if (!r->ok || !r->logged)
                failed.push_back({r->id.port, std::to_string(r->board), stateText(resultState(*r)),
                                  blocksOf(r->blocks), note(*r)});
        if (failed.size() > 1)
            text += "\n" + formatTable(failed, fit);
    } else {
        std::vector<std::vector<std::string>> boards{{translate("flasher", "PORT"),
                                                      translate("flasher", "SERIAL"),
                                                      translate("flasher", "RESULT"),
                                                      translate("flasher", "TIME"),
                                                      translate("flasher", "BLOCKS"),
                                                      {}}};
        for (const DeviceResult* r : byPort)
            boards.push_back({r->id.port, r->id.serial.empty() ? "-" : r->id.serial,
                              stateText(resultState(*r)), seconds(r->seconds), blocksOf(r->blocks),
                              note(*r)});
        text += formatTable(boards, fit);
    }
    const RunCounts c = counts();
    text += fillIn(translate("flasher", "%1 of %2 devices done"),
                   {std::to_string(c.passed), std::to_string(c.boards)});
    if (c.notLogged > 0)
        text +=
            fillIn(translate("flasher", "; %1 not in the log file"), {std::to_string(c.notLogged)});
    if (interrupted)
        text += " " + translate("flasher", "(interrupted)");
    put(to, text + "\n");
}

}  // namespace kestrova::flash
