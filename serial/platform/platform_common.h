#pragma once

// Helpers shared by the POSIX platform and the recording fake; no system calls here.

#include <cstdint>
#include <string>
#include <vector>

#include "serial/platform/port_directory.h"
#include "serial/platform/serial_platform.h"

namespace kestrova::serial {

// Port number of "COM3", "COM12" or "\\.\COM12" (case-insensitive "COM"); -1 for anything
// else, including leading zeros, numbers outside 1..99 and trailing characters.
int portNumberFromName(const std::string& name);

// Parses "baud=9600 parity=N data=8 stop=1" (keys and values case-insensitive, any order,
// separated by blanks). Sets only the fields named, plus fBinary, and fParity from the
// parity letter. Fails without touching dcb on an unknown key, a bad value or empty text.
bool parseModeText(const std::string& mode, Dcb& dcb);

// German text for an errno value as a port message shows it: the tool's one errno text
// (errnoText), plus what the user can do where a port adds a likely cause.
std::string portErrorText(int error);

// The same for a Windows system error code (windowsErrorText), with the likely cause: Windows
// answers "access denied" for a port that another program holds.
std::string windowsPortErrorText(uint32_t code);

// The USB identity in Windows device instance ids, the port's own first, then its parents':
// "USB\VID_0403&PID_6001\A600XYZ", "FTDIBUS\VID_0403+PID_6001+A600XYZA\0000",
// "USB\VID_2341&PID_0043&MI_00\6&1A2B3C&0&0000". Vendor and product (4 hex digits, lower case,
// as on Linux) from the first id that names them; the serial number from a USB device id
// whose last part Windows did not make up (made-up ones contain '&'). Fields it cannot fill
// stay as they were.
void usbIdentityFromInstanceIds(const std::vector<std::string>& ids, PortInfo& info);

}  // namespace kestrova::serial
