#pragma once

#include <QObject>

namespace kestrova {

// A request to stop from outside as a Qt signal on the thread that made this object, so the
// program can end its writes, close its ports (which restores their adapters' flags) and quit
// on its own terms. On POSIX systems: Ctrl-C (SIGINT), SIGTERM and SIGHUP (the terminal closed,
// an SSH session dropped); the signal handler only writes a byte to a pipe that the event loop
// watches. On Windows: the console's Ctrl-C, Ctrl-Break and close (also logoff and shutdown);
// the console's handler thread posts the request to the event loop. One implementation per
// system (stop_signals_posix.cpp, stop_signals_win32.cpp).
// One instance per process; the handlers stay installed for the rest of it.
class StopSignals : public QObject {
    Q_OBJECT
  public:
    explicit StopSignals(QObject* parent = nullptr);
    ~StopSignals() override;
    // False when the handlers could not be installed; the requests then keep their default
    // action (the program ends at once).
    bool ok() const { return ok_; }

  signals:
    // Once for each signal that came.
    void stopRequested();

  private:
    bool ok_ = false;
};

}  // namespace kestrova
