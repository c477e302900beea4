#pragma once

#include <string>
#include <vector>

#include "base/status_log.h"

namespace kestrova::testing {

// Records everything shown on the status line and in the log.
class RecordingLog : public StatusLog {
  public:
    void setStatus(const std::string& text) override { statuses.push_back(text); }
    void appendLog(const std::string& line) override { lines.push_back(line); }
    void clearLog() override {
        lines.clear();
        ++clears;
    }
    // The status line as it stands now.
    std::string status() const { return statuses.empty() ? std::string() : statuses.back(); }

    std::vector<std::string> statuses;
    std::vector<std::string> lines;
    int clears = 0;
};

}  // namespace kestrova::testing
