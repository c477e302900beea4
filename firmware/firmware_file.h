#pragma once

#include <string>

#include "base/status_log.h"
#include "firmware/firmware_store.h"

namespace kestrova {

// The scrambling key of the window's hidden key field, as it starts.
extern const char* const kDefaultKey;

enum class FirmwareKind { Rom, Hex };

// Tells the two firmware files apart by their content: an Intel HEX file is text whose first
// character after blank lines is ':'; anything else is taken as a ROM container. A file that
// cannot be read is judged by its name (".hex" or not), so the loader names the reason.
FirmwareKind firmwareKind(const std::string& path);

// Loads a firmware file of either kind into a store that holds nothing yet, as "ROM laden" (with
// key) or "Lade HEX" do, and reports failures with the window's German messages on log. A load
// counts only when it yields a whole firmware: a ROM container with at least one block, a HEX file
// whose every line decoded, that ends with its end record and has at least one data record.
bool loadFirmwareFile(const std::string& path, const std::string& key, FirmwareStore& store,
                      StatusLog& log, FirmwareKind* kind = nullptr);

}  // namespace kestrova
