/*
 * Wakes the owning thread through an eventfd counter. raise adds 1 to it from any thread. The
 * owner's QSocketNotifier reads it back and then emits woken once, however many raises came
 * before.
 */
#include "cli/wake_notifier.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include <QSocketNotifier>

namespace kestrova::flash {

WakeNotifier::WakeNotifier(QObject* parent) : QObject(parent) {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    handle_ = fd;
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this, fd] {
        uint64_t count = 0;
        // An eventfd read returns the count and resets it to zero, so the descriptor stops being
        // readable until the next raise.
        [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof count);
        emit woken();
    });
}

WakeNotifier::~WakeNotifier() {
    // The notifier (a child) stops watching before the descriptor goes.
    qDeleteAll(children());
    ::close(static_cast<int>(handle_));
}

void WakeNotifier::raise() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(static_cast<int>(handle_), &one, sizeof one);
}

}  // namespace kestrova::flash
