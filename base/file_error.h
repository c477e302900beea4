#pragma once

#include <cstdint>
#include <string>

namespace kestrova {

// The German text for an errno value: the one table of the whole tool. File messages show it
// after their colon, and so do port messages (the serial layer adds what the user can do
// about a refused port).
std::string errnoText(int err);

// The German text for a Windows system error code (GetLastError), worded as errnoText words
// the errno value of the same failure. Only a table: it builds and is tested on every system.
std::string windowsErrorText(uint32_t code);

// The reason part of a file message.
inline std::string fileErrorReason(int err) {
    return errnoText(err);
}

// What went wrong with a file, each one sentence of its own.
enum class FileFailure { Open, Read, Write, Incomplete, NoFirmware, BeyondDevice };

// One file message, e.g. "Datei „path“ kann nicht geöffnet werden: <reason>".
std::string fileMessage(const std::string& path, FileFailure failure, const std::string& reason);

// A firmware file that was read and holds nothing to write: "Datei „path“ enthält keine
// Firmware: keine Daten".
std::string noFirmwareMessage(const std::string& path);

}  // namespace kestrova
