#include "cli/live_view.h"

#include <unistd.h>

#include <QTimer>

#include <algorithm>
#include <cstdio>

#include "base/translate.h"
#include "cli/text_fit.h"
#include "protocol/block_frame.h"

namespace kestrova::flash {

namespace {

constexpr int kRedrawMs = 100;
constexpr int kBarWidth = 20;
constexpr std::size_t kHeldLines = 200;  // messages kept for after the view
constexpr int kMinColumns = 20;          // two cells and their margin
constexpr int kMinRows = 3;              // a row of cells, a failed port's line, the total

}  // namespace

LiveView::LiveView(Streams& streams, const std::map<std::string, PortLine>& lines,
                   std::function<RunCounts()> counts, bool terminal, QObject* parent)
    : QObject(parent),
      streams_(streams),
      lines_(lines),
      counts_(std::move(counts)),
      terminal_(terminal),
      colour_(terminal && qEnvironmentVariable("NO_COLOR").isEmpty()),
      errOnTerminal_(terminal && ::isatty(::fileno(streams.errFile())) == 1) {
    if (!terminal_)
        return;
    redrawTimer_ = new QTimer(this);
    redrawTimer_->setInterval(kRedrawMs);
    connect(redrawTimer_, &QTimer::timeout, this, [this] {
        if (dirty_ && drawing())
            redraw();
    });
    redrawTimer_->start();
}

LiveView::~LiveView() {
    leave();
}

bool LiveView::hold(const std::string& text, bool forOutput) {
    // Standard error on the same terminal would scribble over the view: it waits, shown in the
    // view meanwhile, for the view to end.
    if (!inView_ || !(forOutput || errOnTerminal_))
        return false;
    // A loop that runs for days keeps the latest ones.
    if (held_.size() == kHeldLines) {
        held_.erase(held_.begin());
        ++heldDropped_;
    }
    held_.push_back(text);
    dirty_ = true;
    return true;
}

void LiveView::setSize(int columns, int rows) {
    columns_ = columns > 0 ? columns : 80;
    rows_ = rows > 0 ? rows : 24;
    // Below this no cell and no total fits: plain lines until the terminal grows again.
    fits_ = columns_ >= kMinColumns && rows_ >= kMinRows;
    if (!fits_)
        leave();
    else if (inView_ || dirty_)
        redraw();
}

std::string LiveView::totalLine() const {
    int writing = 0;
    for (const auto& entry : lines_) writing += entry.second.state == PortState::Writing;
    const RunCounts c = counts_();
    return fillIn(translate("flasher", "total: %1 passed, %2 failed, %3 writing"),
                  {std::to_string(c.passed), std::to_string(c.failed + c.interrupted),
                   std::to_string(writing)});
}

// One port's line: number, device (shortened from the left), its passed and failed boards, and
// its state: the write under way with its bar, or the last board's verdict, or waiting. What
// does not fit goes: first the rate, then the bar, then the device.
LiveView::Drawn LiveView::render(const PortLine& l, std::size_t portWidth, std::size_t deviceWidth,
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

std::string LiveView::paint(const Drawn& d) const {
    if (!colour_ || !d.colour || d.colourLength == 0)
        return d.text;
    return d.text.substr(0, d.colourFrom) + d.colour + d.text.substr(d.colourFrom, d.colourLength) +
           "\x1b[0m" + d.text.substr(d.colourFrom + d.colourLength);
}

// The whole view, drawn from the top of the second screen, every line cleared to its end and
// the rest of the screen below it cleared: nothing of an earlier drawing stays. The last
// column is never written, so no terminal wraps a line.
void LiveView::redraw() {
    if (streams_.outGone())
        return;
    const std::size_t width = static_cast<std::size_t>(std::max(columns_ - 1, 1));
    const std::size_t rows = static_cast<std::size_t>(std::max(rows_, 1));
    const std::vector<const PortLine*> sorted = sortedByPort(lines_);
    std::vector<std::string> out;

    std::size_t portWidth = 4;
    std::size_t deviceWidth = 6;
    for (const PortLine* l : sorted) {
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
        for (const PortLine* l : sorted)
            out.push_back(paint(render(*l, portWidth, deviceWidth, width)));
    } else {
        // More ports than rows: one cell per port (its number and state or percent), the ports
        // whose last board failed first; then those ports' lines. When not all fit, a failed
        // port's line goes before the cells of others, and a last cell "+N" counts the ports
        // left out: a failed port is never out of view.
        constexpr std::size_t kCell = 9;
        const std::size_t perRow = std::max<std::size_t>(width / kCell, 1);
        std::vector<const PortLine*> failing, others;
        for (const PortLine* l : sorted)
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
        std::vector<const PortLine*> cells = failing;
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
            const PortLine* l = cells[i];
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
    streams_.out(screen);
    dirty_ = false;
}

void LiveView::leave() {
    if (!inView_)
        return;
    if (dirty_ && fits_)
        redraw();
    inView_ = false;
    streams_.out("\x1b[?25h\x1b[?1049l");
    std::vector<std::string> held;
    held.swap(held_);
    if (heldDropped_ > 0)
        streams_.err("kestrova-flash: " +
                     fillIn(translate("flasher", "%1 earlier messages not shown"),
                            {std::to_string(heldDropped_)}) +
                     "\n");
    heldDropped_ = 0;
    for (const std::string& text : held) streams_.err(text + "\n");
}

}  // namespace kestrova::flash
