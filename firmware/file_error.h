#pragma once

#include <string>

namespace kestrova {

// The German reason for an errno value, as the file messages show it.
std::string fileErrorReason(int err);

// One file message: "Datei „path“ <what>: <reason>", e.g. what = "kann nicht geöffnet werden".
std::string fileMessage(const std::string& path, const std::string& what,
                        const std::string& reason);

}  // namespace kestrova
