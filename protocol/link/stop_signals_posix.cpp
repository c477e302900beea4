#include "protocol/link/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace kestrova {

namespace {

int gPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(gPipe[1], &byte, 1);
}

}  // namespace

StopSignals::StopSignals(QObject* parent) : QObject(parent) {
    if (gPipe[0] < 0 && ::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    auto* notifier = new QSocketNotifier(gPipe[0], QSocketNotifier::Read, this);
    ok_ = true;
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        // One request per signal: a second Ctrl-C means more than the first, also when both
        // arrived before the event loop looked.
        char buffer[16];
        ssize_t got = 0;
        int caught = 0;
        while ((got = ::read(gPipe[0], buffer, sizeof buffer)) > 0) caught += static_cast<int>(got);
        for (int i = 0; i < caught; ++i) emit stopRequested();
    });
}

StopSignals::~StopSignals() = default;

}  // namespace kestrova
