#pragma once

#include <QElapsedTimer>
#include <QObject>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cli/options.h"

class QTimer;

namespace kestrova::flash {

enum class PortState { Waiting, Writing, Done, Failed, Interrupted };
const char* stateName(PortState state);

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
};

// done, failed or interrupted.
PortState resultState(const DeviceResult& result);

struct FirmwareInfo {
    std::string path;
    std::string sha256;
    std::string kind;  // "rom" or "hex"
};

// Everything the user or a script sees: progress lines (redrawn in place on a terminal, plain
// lines otherwise), or JSON lines with --json; the --log file; the summary. Main thread only.
class Reporter : public QObject {
    Q_OBJECT
  public:
    Reporter(const Options& options, FirmwareInfo firmware, bool terminal, std::FILE* out,
             std::FILE* err);
    ~Reporter() override;

    // Opens the --log file for appending; false with a message on the error stream.
    bool openLog();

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

    const std::vector<DeviceResult>& results() const { return results_; }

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
    };
    Line& line(const PortIdentity& id);
    void emitJson(const char* event, const PortIdentity* id,
                  const std::vector<std::pair<const char*, std::string>>& text,
                  const std::vector<std::pair<const char*, double>>& numbers);
    void printAbove(std::FILE* stream, const std::string& text);
    // Writes to out_ or err_; a stream that failed once (a closed pipe, a terminal gone) is
    // written no more, and the run goes on without it.
    void put(std::FILE* stream, const std::string& text);
    void redraw();
    std::string render(const Line& l, std::size_t deviceWidth, std::size_t stateWidth) const;

    const Options options_;
    const FirmwareInfo firmware_;
    const bool terminal_;
    std::FILE* out_;
    std::FILE* err_;
    int logFd_ = -1;
    std::map<std::string, Line> lines_;  // by port name, drawn in this order
    std::vector<DeviceResult> results_;
    QTimer* redrawTimer_ = nullptr;
    bool dirty_ = false;
    int drawn_ = 0;  // lines of the progress block on the terminal
    bool outGone_ = false;
    bool errGone_ = false;
};

}  // namespace kestrova::flash
