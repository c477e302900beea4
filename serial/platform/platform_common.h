#pragma once

// Helpers shared by the POSIX platform and the recording fake; no system calls here.

#include <string>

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

}  // namespace kestrova::serial
