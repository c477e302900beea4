#pragma once

#include <QObject>

namespace kestrova {

// A request to stop from outside as a Qt signal on the thread that made this object, so the
// program can end its writes, close its ports (which restores their adapters' flags) and quit
// on its own terms. On POSIX systems: Ctrl-C (SIGINT), SIGTERM and SIGHUP (the terminal closed,
// an SSH session dropped); the signal handler only writes a byte to a pipe that the event loop
// watches. On Windows: the console's Ctrl-C and Ctrl-Break ask to stop; the console closing,
// logoff and shutdown (which a program with a window learns from WM_QUERYENDSESSION and
// WM_ENDSESSION at a hidden window of this object's) end the program: Windows ends the process
// soon after, whatever it does, so those are held up only until this object is destroyed, once
// the program has written its results. The handlers post the requests to the event loop. One
// implementation per system (stop_signals_posix.cpp, stop_signals_win32.cpp).
// One instance per process, destroyed after everything the program must finish; the handlers
// stay installed for the rest of it.
class StopSignals : public QObject {
    Q_OBJECT
  public:
    explicit StopSignals(QObject* parent = nullptr);
    ~StopSignals() override;
    // False when the handlers could not be installed; the requests then keep their default
    // action (the program ends at once).
    bool ok() const { return ok_; }

  signals:
    // Once for each request to stop that came.
    void stopRequested();
    // The system ends the program soon whatever it does: what is under way is cut now.
    void endNow();

  private:
    bool ok_ = false;
};

}  // namespace kestrova
