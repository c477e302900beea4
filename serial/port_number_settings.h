#pragma once

// The port numbers kept in the user's configuration, for the port namespace of the machine.

#include <QString>
#include <memory>

#include "serial/platform/port_numbers.h"

class QSettings;

namespace kestrova::serial {

// Group "PortNumbers" of a settings file, as an array of (device, number) entries, the device
// seen longest ago first. Each load and save reads the file afresh, so another program of the
// tool that numbered a device meanwhile is seen; QSettings replaces the file atomically.
class SettingsPortNumbers : public PortNumberStore {
  public:
    // The user's configuration of the organisation and application the program named
    // (~/.config/kestrova/kestrova.conf).
    SettingsPortNumbers();
    // An INI file of its own.
    explicit SettingsPortNumbers(const QString& iniFile);

    bool load(std::vector<NumberedDevice>& entries, std::string& problem) override;
    bool save(const std::vector<NumberedDevice>& entries, std::string& problem) override;
    std::string location() const override;

  private:
    std::unique_ptr<QSettings> open() const;

    QString iniFile_;  // empty: the user's configuration
};

}  // namespace kestrova::serial
