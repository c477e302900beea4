#include "ui/application.h"

namespace kestrova {
namespace {

ExceptionHandler& onException() {
    static ExceptionHandler handler;
    return handler;
}

}  // namespace

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        HandleException(std::current_exception());
        return false;
    }
}

void SetOnException(ExceptionHandler handler) {
    onException() = std::move(handler);
}

void HandleException(std::exception_ptr error) {
    // The handler runs on the GUI thread only; a handler that throws itself is dropped too.
    try {
        if (onException())
            onException()(error);
    } catch (...) {
    }
}

}  // namespace kestrova
