#include "cli/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "protocol/block_frame.h"

namespace kestrova::flash {

namespace {

constexpr int kRedrawMs = 100;
constexpr int kBarWidth = 20;

std::string nowIso() {
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
}

std::string seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", s);
    return text;
}

std::string padded(std::string text, std::size_t width) {
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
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

PortState resultState(const DeviceResult& r) {
    return r.ok ? PortState::Done : r.interrupted ? PortState::Interrupted : PortState::Failed;
}

Reporter::Reporter(const Options& options, FirmwareInfo firmware, bool terminal, std::FILE* out,
                   std::FILE* err)
    : options_(options),
      firmware_(std::move(firmware)),
      terminal_(terminal && !options.json),
      out_(out),
      err_(err) {
    if (terminal_) {
        redrawTimer_ = new QTimer(this);
        redrawTimer_->setInterval(kRedrawMs);
        connect(redrawTimer_, &QTimer::timeout, this, [this] {
            if (dirty_)
                redraw();
        });
        redrawTimer_->start();
    }
}

Reporter::~Reporter() {
    if (logFd_ >= 0)
        ::close(logFd_);
}

bool Reporter::openLog() {
    if (options_.logFile.empty())
        return true;
    logFd_ = ::open(options_.logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (logFd_ < 0) {
        message("cannot open the log file " + options_.logFile + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

Reporter::Line& Reporter::line(const PortIdentity& id) {
    Line& l = lines_[id.port];
    l.id = id;
    return l;
}

void Reporter::emitJson(const char* event, const PortIdentity* id,
                        const std::vector<std::pair<const char*, std::string>>& text,
                        const std::vector<std::pair<const char*, double>>& numbers) {
    QJsonObject o;
    o.insert(QStringLiteral("event"), QString::fromLatin1(event));
    o.insert(QStringLiteral("time"), QString::fromStdString(nowIso()));
    if (id) {
        o.insert(QStringLiteral("port"), QString::fromStdString(id->port));
        o.insert(QStringLiteral("device"), QString::fromStdString(id->device));
        o.insert(QStringLiteral("usb"), QString::fromStdString(id->usb));
        o.insert(QStringLiteral("serial"), QString::fromStdString(id->serial));
    }
    o.insert(QStringLiteral("firmware"), QString::fromStdString(firmware_.path));
    o.insert(QStringLiteral("sha256"), QString::fromStdString(firmware_.sha256));
    for (const auto& [name, value] : text)
        o.insert(QString::fromLatin1(name), QString::fromStdString(value));
    for (const auto& [name, value] : numbers) o.insert(QString::fromLatin1(name), value);
    put(out_, QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString() + "\n");
}

void Reporter::state(const PortIdentity& id, PortState state, int blocks,
                     const std::string& detail) {
    Line& l = line(id);
    // A note on a write under way ("stopping") does not start its tenths again.
    const bool same = l.state == state && state == PortState::Writing;
    l.state = state;
    l.blocks = blocks;
    l.detail = detail;
    if (state != PortState::Writing) {
        l.rate = 0;
        l.left = -1;
    }
    if (state == PortState::Waiting)
        l.retries = 0;
    if (!same && (state == PortState::Waiting || state == PortState::Writing))
        l.shownTenth = state == PortState::Writing ? 0 : -1;
    if (options_.json) {
        emitJson("state", &id, {{"state", stateName(state)}, {"detail", detail}},
                 {{"blocks", blocks}});
    } else if (terminal_) {
        dirty_ = true;
    } else {
        std::string text = id.port + " " + stateName(state);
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
    if (terminal_) {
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
        put(out_, id.port + " writing " + std::to_string(blocks) + "/" +
                      std::to_string(kTransferBlocks) + " (" + std::to_string(tenth * 10) + " %" +
                      (retries > 0 ? ", " + std::to_string(retries) + " retries" : "") + ")\n");
    }
}

void Reporter::result(const DeviceResult& r) {
    results_.push_back(r);
    QJsonObject o;
    o.insert(QStringLiteral("event"), QStringLiteral("result"));
    o.insert(QStringLiteral("time"), QString::fromStdString(nowIso()));
    o.insert(QStringLiteral("started"), QString::fromStdString(r.started));
    o.insert(QStringLiteral("port"), QString::fromStdString(r.id.port));
    o.insert(QStringLiteral("device"), QString::fromStdString(r.id.device));
    o.insert(QStringLiteral("usb"), QString::fromStdString(r.id.usb));
    o.insert(QStringLiteral("serial"), QString::fromStdString(r.id.serial));
    o.insert(QStringLiteral("firmware"), QString::fromStdString(firmware_.path));
    o.insert(QStringLiteral("sha256"), QString::fromStdString(firmware_.sha256));
    o.insert(QStringLiteral("state"), QString::fromLatin1(stateName(resultState(r))));
    o.insert(QStringLiteral("blocks"), r.blocks);
    o.insert(QStringLiteral("block"), r.lastBlock);
    o.insert(QStringLiteral("seconds"), std::round(r.seconds * 1000) / 1000);
    o.insert(QStringLiteral("write_seconds"), std::round(r.writeSeconds * 1000) / 1000);
    o.insert(QStringLiteral("error"), QString::fromStdString(r.error));
    o.insert(QStringLiteral("code"), QString::fromStdString(r.code));
    o.insert(QStringLiteral("retries"), r.retries);
    const std::string record = QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
    // On disk before the port takes its next device, so a crash loses no result. A record that
    // did not get there is not silently lost: it goes to standard error, and the device counts
    // as failed, since a line that keeps records must not run on without them.
    if (logFd_ >= 0 && (!writeAll(logFd_, record + "\n") || ::fsync(logFd_) != 0)) {
        const std::string why = std::strerror(errno);
        results_.back().logged = false;
        warning(r.id, "cannot write the log file " + options_.logFile + ": " + why);
        printAbove(err_, "kestrova-flash: not in the log file: " + record);
        emit logWriteFailed();
    }
    if (options_.json)
        put(out_, record + "\n");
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
    if (terminal_ && drawn_ > 0) {
        put(out_, "\x1b[" + std::to_string(drawn_) + "A\x1b[J");
        drawn_ = 0;
        dirty_ = true;
    }
    put(stream, text + "\n");
    if (terminal_)
        redraw();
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
        put(err_, std::string("kestrova-flash: standard output is gone (") + std::strerror(errno) +
                      "); the run goes on\n");
}

std::string Reporter::render(const Line& l, std::size_t deviceWidth, std::size_t stateWidth) const {
    std::string text = padded(l.id.port, 6) + padded(l.id.device, deviceWidth) + " " +
                       padded(stateName(l.state), stateWidth);
    const int filled = l.blocks * kBarWidth / kTransferBlocks;
    char count[32];
    std::snprintf(count, sizeof count, " %3d/%d", l.blocks, kTransferBlocks);
    text += std::string(count) + " [" + std::string(static_cast<std::size_t>(filled), '#') +
            std::string(static_cast<std::size_t>(kBarWidth - filled), '.') + "]";
    if (l.state == PortState::Writing && l.rate > 0) {
        char tail[64];
        std::snprintf(tail, sizeof tail, " %6.0f B/s  %4.0f s left", l.rate,
                      l.left < 0 ? 0.0 : l.left);
        text += tail;
    }
    if (l.retries > 0)
        text += "  " + std::to_string(l.retries) + " retries";
    if (!l.detail.empty())
        text += "  " + l.detail;
    return text;
}

void Reporter::redraw() {
    std::string block;
    if (drawn_ > 0)
        block += "\x1b[" + std::to_string(drawn_) + "A";
    // Columns as wide as their longest entry, so a long device path (/dev/serial/by-id/...)
    // does not run into the state.
    std::size_t deviceWidth = 14;
    std::size_t stateWidth = 8;
    for (const auto& entry : lines_) {
        deviceWidth = std::max(deviceWidth, entry.second.id.device.size());
        stateWidth = std::max(stateWidth, std::strlen(stateName(entry.second.state)));
    }
    for (const auto& entry : lines_)
        block += "\r\x1b[2K" + render(entry.second, deviceWidth, stateWidth) + "\n";
    put(out_, block);
    drawn_ = static_cast<int>(lines_.size());
    dirty_ = false;
}

void Reporter::summary(bool interrupted) {
    if (terminal_ && dirty_)
        redraw();
    // With --json, standard output holds records only.
    std::FILE* to = options_.json ? err_ : out_;
    // Columns as wide as their longest entry: a port named by its device path, a long serial
    // number. The error, of any length, comes last.
    struct Row {
        std::string port, serial, result, time, blocks, note;
    };
    std::vector<Row> rows;
    Row header{"PORT", "SERIAL", "RESULT", "TIME", "BLOCKS", {}};
    std::size_t width[4] = {6, 17, 7, 9};  // at the least
    int done = 0;
    int unlogged = 0;
    for (const DeviceResult& r : results_) {
        done += r.ok ? 1 : 0;
        unlogged += r.logged ? 0 : 1;
        Row row{r.id.port,
                r.id.serial.empty() ? "-" : r.id.serial,
                stateName(resultState(r)),
                seconds(r.seconds),
                std::to_string(r.blocks) + "/" + std::to_string(kTransferBlocks),
                r.ok ? std::string() : r.error};
        if (!r.logged)
            row.note += std::string(row.note.empty() ? "" : "; ") + "not in the log file";
        width[0] = std::max(width[0], row.port.size());
        width[1] = std::max(width[1], row.serial.size());
        width[2] = std::max(width[2], row.result.size());
        width[3] = std::max(width[3], row.time.size());
        rows.push_back(row);
    }
    const auto format = [&width](const Row& row) {
        std::string line = padded(row.port, width[0] + 1) + padded(row.serial, width[1] + 1) +
                           padded(row.result, width[2] + 1) + padded(row.time, width[3] + 1) +
                           row.blocks;
        if (!row.note.empty())
            line += "  " + row.note;
        return line + "\n";
    };
    std::string table = "\n" + format(header);
    for (const Row& row : rows) table += format(row);
    table += std::to_string(done) + " of " + std::to_string(results_.size()) + " devices done";
    if (unlogged > 0)
        table += "; " + std::to_string(unlogged) + " not in the log file";
    table += std::string(interrupted ? " (interrupted)" : "") + "\n";
    put(to, table);
}

}  // namespace kestrova::flash
