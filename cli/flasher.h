#pragma once

#include <QObject>

#include <map>
#include <string>

#include "cli/options.h"
#include "cli/port_job.h"
#include "cli/report.h"
#include "firmware/firmware_store.h"

namespace kestrova::flash {

// Finds the ports the command line names, runs one PortJob per port and adds the ones that
// --all or --match find later. Main thread; needs the serial module.
class Flasher : public QObject {
    Q_OBJECT
  public:
    Flasher(const Options& options, long long waitMs, FirmwareStore& store, Reporter& reporter,
            QObject* parent = nullptr);
    ~Flasher() override;

    // Empty, or why the run cannot start (two ports that are one device): a usage error.
    std::string start();
    // Ctrl-C, SIGTERM or SIGHUP. The first: no new board is taken, the writes under way
    // finish. The second: they are cut and recorded as interrupted. now: the system ends the
    // program soon whatever it does (Windows: the console closed, logoff, shutdown), so the
    // second's path is taken at once.
    void interrupt(bool now = false);
    int exitCode() const;
    const std::map<int, PortJob*>& jobs() const { return jobs_; }

  signals:
    // Every job has ended; exitCode() tells how.
    void finished(int exitCode);

  private:
    void registryChanged();
    void addMatchingPorts();
    void addJob(int number);
    void jobEnded();
    void logWriteFailed();
    int portOfPath(const std::string& path) const;

    const Options options_;
    JobConfig config_;
    FirmwareStore& store_;
    Reporter& reporter_;
    DeviceClaims claims_;
    std::map<int, PortJob*> jobs_;  // by port number
    int unresolved_ = 0;            // paths that name no port
    bool started_ = false;
    int stopSignals_ = 0;      // Ctrl-C, SIGTERM and SIGHUP seen
    bool cut_ = false;         // a write under way was cut
    bool stopTaking_ = false;  // --loop after a failed write to the --log file
    bool over_ = false;
};

// Prints the registry's ports: number, device, USB identity, product, serial number; with json
// one JSON object per line and port.
void listPorts(std::FILE* out, bool json);

}  // namespace kestrova::flash
