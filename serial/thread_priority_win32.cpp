#include "serial/thread_priority.h"

#include <windows.h>

namespace kestrova::serial {

// The seven levels are the system's own thread priorities, relative to the process's class.
// Time-critical within a normal class needs no privilege; the call fails only on a bad level.
void ApplyThreadPriority(TThreadPriority priority) {
    static constexpr int kLevels[] = {
        THREAD_PRIORITY_IDLE,          THREAD_PRIORITY_LOWEST,       THREAD_PRIORITY_BELOW_NORMAL,
        THREAD_PRIORITY_NORMAL,        THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
        THREAD_PRIORITY_TIME_CRITICAL,
    };
    const int level = kLevels[priority <= tpTimeCritical ? priority : tpNormal];
    if (level != THREAD_PRIORITY_NORMAL)
        SetThreadPriority(GetCurrentThread(), level);
}

}  // namespace kestrova::serial
