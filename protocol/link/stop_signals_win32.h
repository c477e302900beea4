#pragma once

// What the Windows stop handling decides, for its tests.

#include <windows.h>

#include <string>

namespace kestrova {

// What a console event asks of the program: Ctrl-C and Ctrl-Break ask it to stop (the first
// lets the writes under way finish, a second cuts them); the console closing, logoff and
// shutdown end it soon whatever it does, so the writes are cut at once.
enum class ConsoleStop { Stop, EndNow };
ConsoleStop consoleStopOf(DWORD event);

// The class of the hidden top-level window that receives the session's end
// (WM_QUERYENDSESSION, WM_ENDSESSION) while a StopSignals object lives.
std::wstring sessionWindowClass();

}  // namespace kestrova
