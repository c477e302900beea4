#include "cli/report.h"

#include <algorithm>

#include "base/translate.h"
#include "cli/live_view.h"
#include "cli/records.h"
#include "cli/summary.h"
#include "protocol/block_frame.h"

namespace kestrova::flash {

Reporter::Reporter(const Options& options, FirmwareInfo firmware, bool terminal, std::FILE* out,
                   std::FILE* err)
    : options_(options), firmware_(std::move(firmware)), streams_(out, err) {
    runTime_.start();
    records_ = std::make_unique<Records>(
        options_, firmware_, streams_,
        [this](const PortIdentity* id, const std::string& why, const std::string& record) {
            logFailed(id, why, record);
        });
    view_ = std::make_unique<LiveView>(
        streams_, lines_, [this] { return counts(); }, terminal && !options.json, this);
}

Reporter::~Reporter() = default;

const std::string& Reporter::runId() const {
    return records_->runId();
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

PortLine& Reporter::line(const PortIdentity& id) {
    PortLine& l = lines_[id.port];
    l.id = id;
    return l;
}

// A record that did not get to the log file is not silently lost: it goes to standard error,
// and a line that keeps records learns that it must not run on without them.
void Reporter::logFailed(const PortIdentity* id, const std::string& why,
                         const std::string& record) {
    if (id)
        warning(*id, why);
    else
        warning(why);
    printAbove(
        streams_.errFile(),
        "kestrova-flash: " + fillIn(translate("flasher", "not in the log file: %1"), {record}));
    emit logWriteFailed();
}

bool Reporter::begin(const std::vector<std::string>& arguments) {
    const std::string why = records_->begin(arguments);
    if (why.empty())
        return true;
    error(why, "log_failed");
    return false;
}

void Reporter::error(const std::string& text, const char* code, int lineNumber, bool said) {
    records_->error(text, code, lineNumber);
    if (!said)
        printAbove(streams_.errFile(), "kestrova-flash: " + text);
}

void Reporter::end(int exitCode, bool interrupted) {
    summary(interrupted);
    records_->end(exitCode, counts(), static_cast<double>(runTime_.elapsed()) / 1000);
}

void Reporter::setTerminalSize(int columns, int rows) {
    view_->setSize(columns, rows);
}

void Reporter::state(const PortIdentity& id, PortState state, int blocks,
                     const std::string& detail) {
    PortLine& l = line(id);
    // A board begins at its greeting: it gets the next number, and its start is on disk before
    // its first block goes out, so a crash leaves a trace of the board in progress.
    const bool begins = state == PortState::Writing && l.state != PortState::Writing;
    if (begins) {
        l.board = ++boards_;
        l.verdict = PortState::Waiting;
        l.verdictText.clear();
        records_->started(l);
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
    if (options_.json)
        records_->state(l);
    else if (view_->drawing())
        view_->changed();
    else
        plainState(l);
}

void Reporter::progress(const PortIdentity& id, int blocks, int lastBlock, double bytesPerSecond,
                        double secondsLeft, int retries) {
    PortLine& l = line(id);
    l.blocks = blocks;
    l.retries = retries;
    l.rate = bytesPerSecond;
    l.left = secondsLeft;
    if (view_->drawing()) {
        view_->changed();
        return;
    }
    const int tenth = blocks * 10 / kTransferBlocks;
    if (tenth <= l.shownTenth)
        return;
    l.shownTenth = tenth;
    if (options_.json)
        records_->progress(l, lastBlock);
    else
        plainProgress(l, tenth);
}

void Reporter::result(const DeviceResult& given) {
    PortLine& l = line(given.id);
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
    l.verdictText = r.ok ? fillIn(translate("flasher", "done %1"), {secondsText(r.seconds)})
                         : (end == PortState::Failed ? translate("flasher", "FAILED")
                                                     : translate("flasher", "INTERRUPTED")) +
                               (r.error.empty() ? "" : ": " + r.error);
    (r.ok ? l.passed : l.failed) += 1;
    view_->changed();
    // On disk before the port takes its next device, so a crash loses no result. A device
    // whose record did not get there counts as failed, since a line that keeps records must
    // not run on without them.
    r.logged = records_->result(l, r);
    l.board = 0;
    if (!options_.json && !view_->drawing())
        plainResult(r);
}

void Reporter::warning(const PortIdentity& id, const std::string& text) {
    if (options_.json)
        records_->warning(&line(id), text);
    else
        printAbove(streams_.errFile(), id.port + ": " + text);
}

void Reporter::warning(const std::string& text) {
    if (options_.json)
        records_->warning(nullptr, text);
    printAbove(streams_.errFile(), "kestrova-flash: " + text);
}

void Reporter::message(const std::string& text) {
    if (options_.json)
        records_->message(text);
    else
        printAbove(streams_.errFile(), "kestrova-flash: " + text);
}

void Reporter::printAbove(std::FILE* stream, const std::string& text) {
    if (view_->hold(text, stream == streams_.outFile()))
        return;
    if (stream == streams_.outFile())
        streams_.out(text + "\n");
    else
        streams_.err(text + "\n");
}

void Reporter::plainState(const PortLine& l) {
    // The end of a board is its result's line.
    if (l.state != PortState::Waiting && l.state != PortState::Writing)
        return;
    std::string text = l.id.port + " " + stateText(l.state);
    if (l.state != PortState::Waiting)
        text += " " + std::to_string(l.blocks) + "/" + std::to_string(kTransferBlocks);
    if (!l.detail.empty())
        text += ": " + l.detail;
    streams_.out(text + "\n");
}

void Reporter::plainProgress(const PortLine& l, int tenth) {
    const std::initializer_list<std::string> parts{
        l.id.port, std::to_string(l.blocks), std::to_string(kTransferBlocks),
        std::to_string(tenth * 10), std::to_string(l.retries)};
    streams_.out(fillIn(l.retries > 0 ? translate("flasher", "%1 writing %2/%3 (%4 %, %5 retries)")
                                      : translate("flasher", "%1 writing %2/%3 (%4 %)"),
                        parts) +
                 "\n");
}

void Reporter::plainResult(const DeviceResult& r) {
    // One line per board, its verdict.
    const std::string blocks = std::to_string(r.blocks) + "/" + std::to_string(kTransferBlocks);
    const std::string text =
        r.ok ? fillIn(translate("flasher", "%1 done %2 in %3"),
                      {r.id.port, blocks, secondsText(r.seconds)})
             : r.id.port + " " + stateText(resultState(r)) + " " + blocks + ": " + r.error;
    streams_.out(text + "\n");
}

void Reporter::summary(bool interrupted) {
    // The view goes; the summary is what stays on the terminal.
    view_->leave();
    // With --json, standard output holds records only.
    const bool toErr = options_.json;
    SummaryInput in{results_, sortedByPort(lines_), counts(), options_.loop, interrupted, 0};
    if (!toErr && view_->onTerminal())
        in.fit = static_cast<std::size_t>(std::max(view_->terminalColumns() - 1, 1));
    const std::string text = summaryText(in);
    if (text.empty())
        return;
    if (toErr)
        streams_.err(text);
    else
        streams_.out(text);
}

}  // namespace kestrova::flash
