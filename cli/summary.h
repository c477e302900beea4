#pragma once

// The table the run leaves behind when it ends: one row per board, or with --loop one row per
// port with its counts and its last board, then the boards that failed. Text only; where it
// goes is the reporter's.

#include <cstddef>
#include <string>
#include <vector>

#include "cli/results.h"

namespace kestrova::flash {

struct SummaryInput {
    const std::vector<DeviceResult>& results;  // in the order they ended
    std::vector<const PortLine*> ports;        // every port of the run, by number
    RunCounts counts;
    bool loop = false;
    bool interrupted = false;
    std::size_t fit = 0;  // > 0: every line cut to this many columns (a terminal)
};

// Empty when the run tried nothing (a firmware file refused, no port found): its reason was
// said already.
std::string summaryText(const SummaryInput& in);

}  // namespace kestrova::flash
