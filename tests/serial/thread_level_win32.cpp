#include "tests/serial/thread_level.h"

// After the serial headers: windows.h defines their EV_ names as macros of the same values.
#include <windows.h>

namespace kestrova::serial::testing {

std::string currentThreadLevel() {
    return "priority " + std::to_string(GetThreadPriority(GetCurrentThread()));
}

// The seven levels are the system's thread priorities.
std::vector<ExpectedLevel> expectedThreadLevels() {
    const auto level = [](int priority) { return "priority " + std::to_string(priority); };
    return {{tpIdle, level(THREAD_PRIORITY_IDLE)},
            {tpLowest, level(THREAD_PRIORITY_LOWEST)},
            {tpLower, level(THREAD_PRIORITY_BELOW_NORMAL)},
            {tpNormal, level(THREAD_PRIORITY_NORMAL)},
            {tpHigher, level(THREAD_PRIORITY_ABOVE_NORMAL)},
            {tpHighest, level(THREAD_PRIORITY_HIGHEST)},
            {tpTimeCritical, level(THREAD_PRIORITY_TIME_CRITICAL)}};
}

}  // namespace kestrova::serial::testing
