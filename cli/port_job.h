#pragma once

#include <QElapsedTimer>
#include <QObject>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/report.h"
#include "firmware/firmware_store.h"
#include "protocol/dialogue.h"
#include "protocol/link/write_port.h"
#include "serial/platform/port_directory.h"

class QTimer;

namespace kestrova::flash {

class WakeNotifier;

// Which port holds which device, so that a link turned to a device another port has open is
// not written twice; and, among the ports of the run, whose link to a device was made or turned
// last, so that a board goes to the port whose link was made for it. Main thread.
class DeviceClaims {
  public:
    // The port number holding device, or 0 when no other port than `port` holds it.
    int holder(const std::string& device, int port) const;
    void claim(const std::string& device, int port);
    void release(int port);

    void enroll(int port);
    void leave(int port);
    // The port of the run whose links lead to device and were changed last, when that is
    // another port than `port` and newer than `changedNs`; else 0. Ports reached without a
    // link take no part.
    int newerLink(const std::string& device, int port, int64_t changedNs);
    // The links may have changed (a device-change notice): looked at anew when next asked.
    void linksChanged() { newestValid_ = false; }

  private:
    std::map<std::string, int> byDevice_;
    std::set<int> ports_;
    // By device: the port whose link to it changed last, and when. Built once per change of
    // the links rather than once per port asking, which would cost ports × ports lookups.
    std::map<std::string, std::pair<int64_t, int>> newest_;
    bool newestValid_ = false;
    // Looked at anew after a second at the latest, should a notice not have come.
    std::chrono::steady_clock::time_point newestAt_;
};

// What every port's exchange is told.
struct JobConfig {
    std::string key;
    long long waitMs = -1;  // bound on the wait for a greeting; < 0: none
    // The wait also covers the port appearing (a --wait the user gave); otherwise a port
    // missing at the start fails at once, unless with --loop.
    bool waitCoversPort = false;
    long long timeoutMs = 5000;
    int retries = 3;  // requests of one block answered again before the board fails
    bool loop = false;
    bool reset = false;
    DeviceClaims* claims = nullptr;
};

// One port's exchange: its own port object with its event thread, its own dialogue over the
// shared, read-only firmware store, and the time-outs the window does not have. The dialogue
// runs on the port's event thread; everything else, including what it reports, on the main
// thread. A failing device ends only its own job.
class PortJob : public QObject, public BootloaderView {
    Q_OBJECT
  public:
    PortJob(int number, const JobConfig& config, FirmwareStore& store, Reporter& reporter,
            QObject* parent = nullptr);
    ~PortJob() override;

    // Opens the port and waits for the device. A port that cannot be opened fails the job,
    // or, with --loop, waits for the port to come (back).
    void start();
    // Every 100 ms from the flasher (one timer for all ports): takes the progress the event
    // thread queued, and ends the board whose device hung up on the open handle.
    void checkLine();
    // A second Ctrl-C, SIGTERM or SIGHUP: a write under way is cut and recorded as
    // interrupted; the port is closed. True when a write was cut.
    bool interrupt();
    // Why a port takes no further device.
    enum class StopCause {
        Signal,     // the first Ctrl-C, SIGTERM or SIGHUP
        LogFailed,  // with --loop, a record did not reach the --log file
    };
    // Takes no further device: a write under way finishes (the line says so), a port without
    // one ends. A port named for one device that has not greeted yet ends with a result.
    void stopTaking(StopCause cause);
    // The registry's list changed: a job waiting for its port tries again.
    void portsChanged();

    int number() const { return number_; }
    bool finished() const { return finished_; }
    bool everOpened() const { return everOpened_; }
    const PortIdentity& identity() const { return id_; }

    // BootloaderView, called on the port's event thread.
    void setStatus(const std::string&) override {}
    void appendLog(const std::string&) override {}
    void clearLog() override {}
    void appendStatusToLog() override {}
    void setMenuEnabled(bool) override {}
    void startTimer2() override;
    void stopTimer2() override;
    bool autoWrite() const override { return true; }
    // The window's pause after "FERTIG!" holds only its own reading; nothing is sent in it.
    bool releaseAfterWrite() const override { return false; }
    std::string key() const override { return config_.key; }
    // The flasher opens no port before its firmware file loaded whole.
    bool firmwareLoaded() const override { return true; }
    void dialogueEvent(DialogueEvent event, int32_t value) override;

  signals:
    // The job has ended for good (not with --loop, until interrupted).
    void jobFinished();

  private:
    class NoSleep : public Sleeper {
      public:
        void sleepMs(int) override {}
    };

    // A call of the dialogue's, handed from the event thread to the main thread.
    using Clock = std::chrono::steady_clock;
    struct Posted {
        enum Kind { StartTimer2, StopTimer2, Event } kind;
        DialogueEvent event;
        int32_t value;
        Clock::time_point at;  // when the event thread made the call
    };
    void post(const Posted& call);
    void drainPosted();
    void run(const Posted& call);

    void serRxChar(QObject* sender);
    void comRemoved(QObject* sender);
    bool tryOpen(bool report);
    void closePort();
    // The port's link now names another device than the one open, or another port's newer link
    // names the open one.
    bool linkMoved() const;
    bool hungUp() const;
    // The device behind the open handle hung up or vanished: until its links change, this port
    // does not take the device that the same node leads to next (see staleLink).
    void deviceGone();
    // Why the port must not open the device its links name now: they are still the links of a
    // device that hung up since the port's last board, and the node they name belongs to the
    // next device, whose link another port may be about to get. Empty when it may.
    std::string staleLink(const serial::PortInfo& info);
    // Another port of the run whose newer link names the same device (0 when none).
    int newerLinkTo(const serial::PortInfo& info) const;
    // Between boards and after a silent hang-up: the port is opened again through its link.
    void reopen(const std::string& why);
    void waitForDevice();
    void waitForPort(const std::string& why);
    void onEvent(DialogueEvent event, int32_t value, Clock::time_point at);
    // From the first block request to `at`; 0 before it.
    double secondsWriting(Clock::time_point at) const;
    // code: a stable English word for the failure, for scripts and databases.
    void deviceFinished(bool ok, const std::string& error, const char* code = "");
    // The text with the last block the device asked for, when it asked for one.
    std::string withLastBlock(const std::string& text) const;
    // "COM3 is not present".
    std::string notPresent() const;
    void endJob();
    // The device showed life at `at`: --timeout counts from then.
    void touch(Clock::time_point at = Clock::now());
    serial::PortInfo refreshIdentity();

    const int number_;
    const JobConfig config_;
    FirmwareStore& store_;
    Reporter& reporter_;
    PortIdentity id_;
    serial::TSerial* ser_ = nullptr;
    std::unique_ptr<SerialBootloaderPort> port_;
    NoSleep sleeper_;
    std::unique_ptr<Dialogue> dialogue_;
    QTimer* timer2_ = nullptr;    // the write starts 100 ms after the menu prompt
    QTimer* greeting_ = nullptr;  // --wait
    QTimer* silence_ = nullptr;   // --timeout
    QTimer* portPoll_ = nullptr;  // a port that vanished or could not be opened (--loop)
    bool lineWatched_ = false;    // the port is open: checkLine() looks at it
    std::mutex postedMutex_;
    std::vector<Posted> posted_;      // guarded by postedMutex_
    bool wakePending_ = false;        // guarded by postedMutex_: raised since the last drain
    int32_t lastPostedRequest_ = -1;  // guarded by postedMutex_
    WakeNotifier* wake_ = nullptr;    // raised for calls that cannot wait for the line check

    enum class Phase { Idle, Waiting, Writing, NoPort, Ended };
    Phase phase_ = Phase::Idle;
    bool finished_ = false;
    bool everOpened_ = false;
    bool interrupted_ = false;
    bool stopTaking_ = false;
    int devicesEnded_ = 0;  // results recorded
    std::string lastOpenError_;
    const char* lastOpenCode_ = "";
    std::string refusedDevice_;  // a device another port holds, reported once
    // The links that led to the open device and its USB identity ("vendor:product:serial",
    // empty without a serial number); once that device is gone, the same of the gone one.
    std::string openChain_, openHardware_;
    std::optional<std::string> goneChain_;
    std::string goneHardware_;
    // The device under way.
    std::set<int> sent_;
    std::map<int, int> requests_;  // by block
    int retries_ = 0;              // requests of a block asked for before
    int lastBlock_ = -1;
    bool sawDone_ = false;
    int unknownBytes_ = 0;
    QElapsedTimer since_;    // from the greeting
    QElapsedTimer waiting_;  // from the start of the wait for the device (or its port)
    std::optional<Clock::time_point> writingSince_;  // the first block request
    double writeSeconds_ = 0;
    std::string started_;
};

}  // namespace kestrova::flash
