#pragma once

// What the Windows port I/O and the port directory tell each other within the process.
//
// A USB adapter pulled while its port is open: Windows keeps the device (and some drivers keep
// its SERIALCOMM entry) until the last handle to it is closed, and sends no port broadcast
// before that. The port I/O therefore marks the port as gone when a call on its handle fails
// with a removal error, or when the system's DBT_DEVTYP_HANDLE notice says the device behind
// the handle is going; the directory no longer lists a gone port, and the hidden notice windows
// are woken, so the registry rescans, drops the port and has its holder close the handle.

// Before windows.h, whose EV_ macros carry the values of the constants declared there.
#include "serial/platform/serial_platform.h"

#include <windows.h>

#include <functional>

namespace kestrova::serial::portwatch {

// The message a notice window receives when a port's device has gone (wParam: its COM number).
constexpr UINT kPortGoneMessage = WM_APP + 0x2A4;

// The hidden windows that receive device notices (the device monitors), while they exist.
void addWindow(HWND window);
void removeWindow(HWND window);

// An open handle of port `number`: registered for the system's notices about the device behind
// it with a notice window, when one exists. gone runs (on the window's thread) when the device
// is being removed. Returns a token for unwatch.
void* watch(HANDLE handle, int number, std::function<void()> gone);
// Before the handle is closed.
void unwatch(void* token);

// The device of port `number` has gone while a handle is open: the directory stops listing it
// and the notice windows are woken. Safe from any thread; the first call for a port counts.
void portGone(int number);
// The last handle of port `number` is closed: the directory lists it again as SERIALCOMM does.
void portClosed(int number);
bool isGone(int number);

// A notice window's DBT_DEVTYP_HANDLE notice: the device behind that handle is going (query
// removal, removal pending or complete).
void handleGoing(HANDLE handle);

}  // namespace kestrova::serial::portwatch
