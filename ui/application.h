#pragma once

#include <QApplication>

#include <exception>
#include <functional>
#include <utility>

namespace kestrova {

// The application object with the exception sink: an exception that escapes an event handler on
// the GUI thread is handed to the installed handler (the window's ApplicationEvents1Exception) and
// goes no further. No dialog, and the event loop goes on.
class TApplication : public QApplication {
  public:
    TApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

using ExceptionHandler = std::function<void(std::exception_ptr)>;

// The application's exception event. Without a handler exceptions are dropped as well.
void SetOnException(ExceptionHandler handler);
void HandleException(std::exception_ptr error);

// Runs a GUI-thread handler and sinks what it throws, so that no exception unwinds through the
// toolkit's own frames (Qt's widget code is not built to pass exceptions on).
template <class F>
void runGuarded(F&& handler) noexcept {
    try {
        std::forward<F>(handler)();
    } catch (...) {
        HandleException(std::current_exception());
    }
}

}  // namespace kestrova
