#pragma once

// The run's records, for scripts and databases: one JSON object per event on standard output
// (--json), and the run's start, each board's start and result, errors and the run's end
// appended to the --log file, each on disk before the run goes on. Their fields are the schema
// the manual page lists; nothing here knows how the terminal shows the run.

#include <QJsonObject>

#include <functional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/results.h"
#include "cli/streams.h"

namespace kestrova::flash {

class Records {
  public:
    // A record the --log file did not take, and why; it is then in neither the file nor
    // anywhere else unless the caller puts it somewhere. Called before the record goes to the
    // JSON stream, so a warning about it comes first there.
    using LogFailed = std::function<void(const PortIdentity* port, const std::string& why,
                                         const std::string& record)>;

    Records(const Options& options, const FirmwareInfo& firmware, Streams& streams,
            LogFailed logFailed);
    ~Records();
    Records(const Records&) = delete;
    Records& operator=(const Records&) = delete;

    const std::string& runId() const { return runId_; }

    // The run's first record: on the stream, then in the --log file, which it opens for
    // appending. Empty when the file took it (or there is none); else why the file cannot be
    // used, and nothing more goes there.
    std::string begin(const std::vector<std::string>& arguments);
    // A board began writing (port.board is its number); false when the log did not take it.
    bool started(const PortLine& port);
    // The port's state as port holds it now, with its detail; the stream only.
    void state(const PortLine& port);
    // A tenth of the write; the stream only.
    void progress(const PortLine& port, int lastBlock);
    // A board's end; false when the log did not take it.
    bool result(const PortLine& port, const DeviceResult& result);
    void warning(const PortLine* port, const std::string& text);
    void message(const std::string& text);
    // One failure that belongs to no board; line > 0 names a HEX file's line.
    void error(const std::string& text, const char* code, int line);
    void end(int exitCode, const RunCounts& counts, double seconds);

  private:
    QJsonObject record(const char* event, const PortLine* port) const;
    void toStream(const QJsonObject& record);
    // On disk before this returns; false (logFailed told) when the file did not take it.
    bool log(const QJsonObject& record, const PortIdentity* port);
    // One record's line on disk; false with errno when the file did not take it whole, and
    // then nothing of it is left in the file.
    bool append(const std::string& text);

    const Options& options_;
    const FirmwareInfo& firmware_;
    Streams& streams_;
    LogFailed logFailed_;
    const std::string runId_;
    int logFd_ = -1;
    bool logNeedsNewline_ = false;  // the file ended inside a line when it was opened
};

}  // namespace kestrova::flash
