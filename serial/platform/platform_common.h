#pragma once

// Helpers shared by the POSIX platform and the recording fake; no system calls here.

#include <cstdint>
#include <string>
#include <vector>

#include "serial/platform/port_directory.h"
#include "serial/platform/serial_platform.h"

namespace kestrova::serial {

// Port number of "COM3", "COM12" or "\\.\COM12" (case-insensitive "COM"); -1 for anything
// else, including leading zeros, numbers outside 1..highest and trailing characters.
int portNumberFromName(const std::string& name, int highest = kHighestPortNumber);

// Parses "baud=9600 parity=N data=8 stop=1" (keys and values case-insensitive, any order,
// separated by blanks). Sets only the fields named, plus fBinary, and fParity from the
// parity letter. Fails without touching dcb on an unknown key, a bad value or empty text.
bool parseModeText(const std::string& mode, Dcb& dcb);

// German text for an errno value as a port message shows it: the tool's one errno text
// (errnoText), plus what the user can do where a port adds a likely cause.
std::string portErrorText(int error);

// The same for a Windows system error code (windowsErrorText), with the likely cause: Windows
// answers "access denied" for a port that another program holds. A code that carries
// kWindowsDeviceGone failed on a port whose device has gone: its text says so whatever the code.
std::string windowsPortErrorText(uint32_t code);

// Marks a Windows error code (in the bit Windows leaves to applications) as one of a call on a
// port whose device has gone.
constexpr uint32_t kWindowsDeviceGone = 1u << 29;

// Whether a Windows error code from a call on an open port (a transfer, an event wait,
// ClearCommError) says that the port's device has gone: the codes a USB serial driver answers
// once its adapter is unplugged, and "access denied" and "operation aborted" when this program
// did not cancel the call itself (cancelledHere false).
bool windowsDeviceGone(uint32_t code, bool cancelledHere);

// The USB identity in Windows device instance ids, the port's own first, then its parents':
// "USB\VID_0403&PID_6001\A600XYZ", "FTDIBUS\VID_0403+PID_6001+A600XYZA\0000",
// "USB\VID_2341&PID_0043&MI_00\6&1A2B3C&0&0000". Vendor and product (4 hex digits, lower case,
// as on Linux) from the first id that names them; the serial number from a USB device id
// whose last part Windows did not make up (made-up ones contain '&'). Fields it cannot fill
// stay as they were.
void usbIdentityFromInstanceIds(const std::vector<std::string>& ids, PortInfo& info);

// The maker of a USB serial adapter by its vendor id (4 hex digits, lower case), for the systems
// that do not keep the adapter's own manufacturer text; empty for a vendor not known here.
std::string usbVendorName(const std::string& vendorId);

// The bit rate an adapter makes when `requested` is set, as far as its USB identity and product
// text tell, for systems whose drivers report back the rate that was set rather than the one the
// chip makes; 0 when they do not tell (an unknown adapter, or one that makes any rate closely).
uint32_t knownAdapterRate(const PortInfo& info, uint32_t requested);

}  // namespace kestrova::serial
