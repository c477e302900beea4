#pragma once

// What the user or a script sees of a run, in three rooms behind one reporter: the records
// (records.h: --json and --log), the live view on a terminal (live_view.h) or plain lines, and
// the closing summary (summary.h). The reporter keeps each port's state and the boards'
// results, numbers the boards, and hands each event to the rooms that show it.

#include <QElapsedTimer>
#include <QObject>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/results.h"
#include "cli/streams.h"

namespace kestrova::flash {

class LiveView;
class Records;

// Main thread only.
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
    // Standard output was closed before the run: nothing more goes there, and it is said once.
    void outputClosed() { streams_.outputClosed(); }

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
    RunCounts counts() const;
    const std::string& runId() const;

  signals:
    void logWriteFailed();

  private:
    PortLine& line(const PortIdentity& id);
    // Standard error, or held by the view while it is shown.
    void printAbove(std::FILE* stream, const std::string& text);
    // The run as plain lines (no view): a port's state, a tenth of its write, a board's end.
    void plainState(const PortLine& l);
    void plainProgress(const PortLine& l, int tenth);
    void plainResult(const DeviceResult& r);
    void logFailed(const PortIdentity* id, const std::string& why, const std::string& record);

    const Options options_;
    const FirmwareInfo firmware_;
    Streams streams_;
    std::map<std::string, PortLine> lines_;  // by port name
    std::vector<DeviceResult> results_;
    int boards_ = 0;  // boards numbered so far
    QElapsedTimer runTime_;
    std::unique_ptr<Records> records_;
    std::unique_ptr<LiveView> view_;
};

}  // namespace kestrova::flash
