#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "tests/serial/thread_level.h"

namespace kestrova::serial::testing {
namespace {

std::string level(int policy, int nice) {
    return std::string(policy == SCHED_IDLE    ? "idle"
                       : policy == SCHED_OTHER ? "other"
                                               : "another class") +
           ", nice " + std::to_string(nice);
}

}  // namespace

std::string currentThreadLevel() {
    sched_param param{};
    int policy = -1;
    pthread_getschedparam(pthread_self(), &policy, &param);
    return level(policy, getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))));
}

// Lowering works without privileges: idle is the idle class, the lower levels a nice value,
// counted from the one the test was started with (CI may run it under nice).
std::vector<ExpectedLevel> expectedThreadLevels() {
    const int base = getpriority(PRIO_PROCESS, 0);
    const auto nice = [&](int more) { return std::min(base + more, 19); };
    return {{tpIdle, level(SCHED_IDLE, nice(0))},
            {tpLowest, level(SCHED_OTHER, nice(10))},
            {tpLower, level(SCHED_OTHER, nice(5))},
            {tpNormal, level(SCHED_OTHER, nice(0))}};
}

}  // namespace kestrova::serial::testing
