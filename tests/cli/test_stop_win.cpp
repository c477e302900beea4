// The stop requests Windows makes: the console's events, and the end of the session, which a
// program with a window (the flasher has hidden ones) gets as window messages.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <atomic>
#include <memory>
#include <thread>

#include "protocol/link/stop_signals.h"
#include "protocol/link/stop_signals_win32.h"

namespace kestrova {
namespace {

// Windows ends the program soon after the console closes and at logoff or shutdown, whatever
// it does: those cut the writes at once; Ctrl-C and Ctrl-Break ask to stop.
TEST(WinStop, ConsoleEventsStopOrEndNow) {
    const struct {
        DWORD event;
        ConsoleStop what;
    } cases[] = {
        {CTRL_C_EVENT, ConsoleStop::Stop},          {CTRL_BREAK_EVENT, ConsoleStop::Stop},
        {CTRL_CLOSE_EVENT, ConsoleStop::EndNow},    {CTRL_LOGOFF_EVENT, ConsoleStop::EndNow},
        {CTRL_SHUTDOWN_EVENT, ConsoleStop::EndNow},
    };
    for (const auto& c : cases) EXPECT_EQ(consoleStopOf(c.event), c.what) << c.event;
}

// The session ends: the hidden window agrees, asks the program to end now, and holds the end
// of the session (after which Windows may end the process at any moment) until the program has
// finished, that is until its StopSignals is gone.
TEST(WinStop, SessionEndEndsNowAndWaitsForTheProgram) {
    auto stop = std::make_unique<StopSignals>();
    int ends = 0, stops = 0;
    QObject::connect(stop.get(), &StopSignals::endNow, [&] { ++ends; });
    QObject::connect(stop.get(), &StopSignals::stopRequested, [&] { ++stops; });
    const HWND window = ::FindWindowW(sessionWindowClass().c_str(), nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(::SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);

    std::atomic<bool> returned{false};
    std::thread system([&] {
        ::SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
        returned = true;
    });
    QElapsedTimer waited;
    waited.start();
    while (ends == 0 && waited.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(stops, 0);
    EXPECT_FALSE(returned) << "the session's end went on before the program had finished";
    stop.reset();
    system.join();
    EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace kestrova
