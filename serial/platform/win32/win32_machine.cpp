/*
 * Gives the process one Windows serial platform and one port directory, each built on first call
 * and shared by every later caller.
 */
#include "serial/platform/machine.h"
#include "serial/platform/win32/win32_directory.h"
#include "serial/platform/win32/win32_platform.h"

namespace kestrova::serial {

SerialPlatform& machinePlatform() {
    // Never deleted, so the destructor that closes every open port does not run at exit.
    static Win32SerialPlatform* const ports = new Win32SerialPlatform;
    return *ports;
}

PortDirectory& machineDirectory() {
    static Win32PortDirectory* const directory = new Win32PortDirectory;
    return *directory;
}

}  // namespace kestrova::serial
