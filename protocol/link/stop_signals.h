#pragma once

#include <QObject>

class QSocketNotifier;

namespace kestrova {

// Ctrl-C (SIGINT), SIGTERM and SIGHUP (the terminal closed, an SSH session dropped) as a Qt
// signal on the thread that made this object: the signal handler only writes a byte to a pipe
// that the event loop watches, so the program can end its writes, close its ports (which
// restores their adapters' flags) and quit on its own terms.
// One instance per process; the handlers stay installed for the rest of it.
class StopSignals : public QObject {
    Q_OBJECT
  public:
    explicit StopSignals(QObject* parent = nullptr);
    ~StopSignals() override;
    // False when the pipe could not be made; the signals then keep their default action.
    bool ok() const { return notifier_ != nullptr; }

  signals:
    // Once for each signal that came.
    void stopRequested();

  private:
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace kestrova
