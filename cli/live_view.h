#pragma once

// The live view on a terminal: the ports drawn on the terminal's second screen, fitted to its
// size and redrawn a few times a second while something changed; what is meant for standard
// error waits meanwhile. When it ends, nothing of it stays on the terminal. It only shows what
// the reporter keeps: it writes no record and no file.

#include <QObject>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cli/results.h"
#include "cli/streams.h"

class QTimer;

namespace kestrova::flash {

class LiveView : public QObject {
    Q_OBJECT
  public:
    // lines: the ports as the reporter keeps them; counts: the run's boards so far.
    LiveView(Streams& streams, const std::map<std::string, PortLine>& lines,
             std::function<RunCounts()> counts, bool terminal, QObject* parent = nullptr);
    ~LiveView() override;

    // Whether the view is what shows the run: a terminal that can draw it, large enough for
    // it. Otherwise the run is shown as plain lines.
    bool drawing() const { return terminal_ && fits_; }
    // Standard output is a terminal that can draw the view, whatever its size now.
    bool onTerminal() const { return terminal_; }
    // Something the view shows changed: redrawn at the next tick.
    void changed() { dirty_ = drawing(); }
    // A line for standard output or standard error while the view is shown: kept, the latest
    // two shown in the view, and put out when it ends. False when the view does not take it.
    bool hold(const std::string& text, bool forOutput);
    void setSize(int columns, int rows);
    int terminalColumns() const { return columns_; }
    // Ends the view: the terminal's main screen back, the held lines after it.
    void leave();

  private:
    // A line of the view: its text fits the width; one stretch of it may be coloured.
    struct Drawn {
        std::string text;
        std::size_t colourFrom = 0;
        std::size_t colourLength = 0;
        const char* colour = nullptr;
    };
    void redraw();
    Drawn render(const PortLine& l, std::size_t portWidth, std::size_t deviceWidth,
                 std::size_t width) const;
    std::string paint(const Drawn& d) const;
    std::string totalLine() const;

    Streams& streams_;
    const std::map<std::string, PortLine>& lines_;
    std::function<RunCounts()> counts_;
    const bool terminal_;
    const bool colour_;
    const bool errOnTerminal_;
    QTimer* redrawTimer_ = nullptr;
    bool dirty_ = false;
    // Drawn on the terminal's second screen while the run lasts, so nothing of it stays in the
    // scrollback; what goes to standard error meanwhile waits in held_.
    bool inView_ = false;
    std::vector<std::string> held_;
    int heldDropped_ = 0;
    int columns_ = 80;
    int rows_ = 24;
    bool fits_ = true;
};

}  // namespace kestrova::flash
