#pragma once

// How the system schedules the calling thread, one implementation per system: the scheduling
// class and nice value on Linux (thread_level_posix.cpp), the thread priority on Windows
// (thread_level_win32.cpp).

#include <string>
#include <vector>

#include "serial/Serial.h"

namespace kestrova::serial::testing {

// The calling thread's scheduling, as text ("other, nice 5", "priority -1").
std::string currentThreadLevel();

// Each priority a port object may give its event thread and the scheduling that thread then
// has, as currentThreadLevel() reads it.
struct ExpectedLevel {
    TThreadPriority priority;
    std::string level;
};
std::vector<ExpectedLevel> expectedThreadLevels();

}  // namespace kestrova::serial::testing
