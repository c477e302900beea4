#pragma once

#include <QElapsedTimer>
#include <QObject>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cli/options.h"

class QJsonObject;
class QTimer;

namespace kestrova::flash {

enum class PortState { Waiting, Writing, Done, Failed, Interrupted };
const char* stateName(PortState state);

// "5 s", "11.7 s": whole seconds and their decimals (empty: none) with the language's decimal
// separator.
std::string secondsText(const std::string& whole, const std::string& decimals);

// The port and the adapter behind it, as every line and record names them.
struct PortIdentity {
    std::string port;    // COM<n>
    std::string device;  // device path
    std::string usb;     // vvvv:pppp, empty when not a USB adapter
    std::string serial;  // adapter serial number
    std::string product;
};

// One device's write, from its greeting (or the attempt to open its port) to its end.
struct DeviceResult {
    PortIdentity id;
    bool ok = false;
    bool interrupted = false;  // ended by Ctrl-C, SIGTERM or SIGHUP
    bool logged = true;        // false: the --log file did not take its record
    std::string error;
    std::string code;         // the failure as a stable English word (no_greeting, silent, ...)
    int blocks = 0;           // distinct blocks whose frames went out
    int retries = 0;          // requests of a block the device had asked for before
    int lastBlock = -1;       // the last block the device asked for
    double seconds = 0;       // greeting to end
    double writeSeconds = 0;  // first block request to "FERTIG!"
    std::string started;      // ISO 8601 UTC
    int board = 0;            // the board's number in the run, given by the reporter
};

// done, failed or interrupted.
PortState resultState(const DeviceResult& result);

struct FirmwareInfo {
    std::string path;         // made absolute
    std::string sha256;       // of the file; empty when it cannot be read
    std::string kind;         // "rom" or "hex"; empty when the file did not load
    long long length = -1;    // the file's bytes; -1 when it cannot be read
    std::string imageSha256;  // of the frame data of blocks 0..244, as the device gets them
};

// Counts of a run's boards by their end.
struct RunCounts {
    int boards = 0;
    int passed = 0;
    int failed = 0;
    int interrupted = 0;
    int notLogged = 0;
};

// Everything the user or a script sees: progress lines (redrawn in place on a terminal, plain
// lines otherwise), or JSON lines with --json; the --log file; the summary. Main thread only.
class Reporter : public QObject {
    Q_OBJECT
  public:
    Reporter(const Options& options, FirmwareInfo firmware, bool terminal, std::FILE* out,
             std::FILE* err);
    ~Reporter() override;

    // The run's first record, on the JSON stream and in the --log file, which it opens for
    // appending. False when the log file cannot be opened or does not take the record: then one
    // `error` record (log_failed) follows on the stream, the message is on standard error, and
    // nothing more goes to the file.
    bool begin(const std::vector<std::string>& arguments);
    // One failure that belongs to no board (the firmware file, the log file): one `error`
    // record, and the text on standard error unless the caller said it there already; line > 0
    // names a HEX file's line.
    void error(const std::string& text, const char* code, int line = 0, bool said = false);
    // The summary, then the run's last record.
    void end(int exitCode, bool interrupted);
    // The terminal's size; a change redraws the view.
    void setTerminalSize(int columns, int rows);

    void state(const PortIdentity& id, PortState state, int blocks, const std::string& detail);
    // A block's frame went out; lines and records only at each tenth of the write.
    void progress(const PortIdentity& id, int blocks, int lastBlock, double bytesPerSecond,
                  double secondsLeft, int retries = 0);
    // Written to the --log file and flushed to disk before this returns. When the file does not
    // take it, the record goes to standard error, the result counts as failed and
    // logWriteFailed() is emitted.
    void result(const DeviceResult& result);
    void warning(const PortIdentity& id, const std::string& text);
    // A warning that belongs to no port (the port registry's): standard error, and a JSON
    // record too with --json.
    void warning(const std::string& text);
    // A message that belongs to no port (stderr, or a JSON record).
    void message(const std::string& text);
    void summary(bool interrupted);
    // Standard output was closed before the run: nothing more goes there, and it is said once.
    void outputClosed();

    const std::vector<DeviceResult>& results() const { return results_; }
    RunCounts counts() const;
    const std::string& runId() const { return runId_; }

  signals:
    void logWriteFailed();

  private:
    struct Line {
        PortIdentity id;
        PortState state = PortState::Waiting;
        int blocks = 0;
        double rate = 0;
        double left = -1;
        int retries = 0;
        std::string detail;
        int shownTenth = -1;
        int board = 0;  // the board under way; 0 between boards
        // The last board's end, on view until the next board starts writing.
        PortState verdict = PortState::Waiting;  // Waiting: no board ended yet
        int verdictBlocks = 0;
        double verdictSeconds = 0;
        std::string verdictText;
        int passed = 0;
        int failed = 0;
    };
    // A line of the view: its text fits the width; one stretch of it may be coloured.
    struct Drawn {
        std::string text;
        std::size_t colourFrom = 0;
        std::size_t colourLength = 0;
        const char* colour = nullptr;
    };
    Line& line(const PortIdentity& id);
    QJsonObject record(const char* event, const Line* l) const;
    void emitRecord(const QJsonObject& record, bool toLog);
    bool openLog(const std::string& runRecord);
    // One record's line on disk before this returns; false with errno when the file did not
    // take it whole, and then nothing of it is left in the file.
    bool appendToLog(const std::string& text);
    // On disk before this returns; false (with a warning) when the file did not take it.
    bool logRecord(const QJsonObject& record, const PortIdentity* id);
    void emitJson(const char* event, const PortIdentity* id,
                  const std::vector<std::pair<const char*, std::string>>& text,
                  const std::vector<std::pair<const char*, double>>& numbers);
    void printAbove(std::FILE* stream, const std::string& text);
    // Writes to out_ or err_; a stream that failed once (a closed pipe, a terminal gone) is
    // written no more, and the run goes on without it.
    void put(std::FILE* stream, const std::string& text);
    // The live view is on: a terminal that can draw it, large enough for it.
    bool drawing() const { return terminal_ && viewFits_; }
    void redraw();
    void leaveView();
    std::vector<const Line*> sortedLines() const;
    Drawn render(const Line& l, std::size_t portWidth, std::size_t deviceWidth,
                 std::size_t width) const;
    std::string paint(const Drawn& d) const;
    std::string totalLine() const;

    const Options options_;
    const FirmwareInfo firmware_;
    const bool terminal_;
    const bool colour_;
    std::FILE* out_;
    std::FILE* err_;
    const bool errOnTerminal_;
    const std::string runId_;
    QElapsedTimer runTime_;
    int logFd_ = -1;
    bool logNeedsNewline_ = false;       // the file ended inside a line when it was opened
    std::map<std::string, Line> lines_;  // by port name
    std::vector<DeviceResult> results_;
    int boards_ = 0;  // boards numbered so far
    QTimer* redrawTimer_ = nullptr;
    bool dirty_ = false;
    // The view is drawn on the terminal's second screen while the run lasts, so nothing of it
    // stays in the scrollback; what goes to standard error meanwhile waits in held_.
    bool inView_ = false;
    std::vector<std::string> held_;
    int heldDropped_ = 0;
    int columns_ = 80;
    int rows_ = 24;
    bool viewFits_ = true;
    bool outGone_ = false;
    bool errGone_ = false;
};

}  // namespace kestrova::flash
