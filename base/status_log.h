#pragma once

#include <string>

namespace kestrova {

// The two places every result is shown: the status line (replaced by each message) and the log
// (append-only lines, cleared as a whole). Texts are UTF-8. The window implements this; tests
// use a recording double. Implementations decide which thread the widgets are touched on.
class StatusLog {
  public:
    virtual ~StatusLog() = default;
    virtual void setStatus(const std::string& text) = 0;
    virtual void appendLog(const std::string& line) = 0;
    virtual void clearLog() = 0;
};

}  // namespace kestrova
