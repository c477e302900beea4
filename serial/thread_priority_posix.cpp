#include "serial/thread_priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kestrova::serial {

// The seven levels stand for idle, -2, -1, 0, +1, +2 and time-critical. Idle becomes the
// idle scheduling class; the others a nice value of the thread relative to the one it was
// started with, so a program started with nice keeps its order. Raising the priority needs a
// privilege the program rarely has: the thread then runs at the inherited priority.
void ApplyThreadPriority(TThreadPriority priority) {
    if (priority == tpIdle) {
        sched_param param{};
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
        return;
    }
    static constexpr int kNice[] = {19, 10, 5, 0, -5, -10, -20};
    const int offset = kNice[priority <= tpTimeCritical ? priority : tpNormal];
    if (offset == 0)
        return;
    const id_t self = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    const int inherited = getpriority(PRIO_PROCESS, self);
    if (errno == 0)
        setpriority(PRIO_PROCESS, self, std::clamp(inherited + offset, -20, 19));
}

}  // namespace kestrova::serial
