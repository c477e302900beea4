#pragma once

// Counters of the calling process: its threads, open descriptors and peak memory, for tests
// that check nothing is left behind and benchmarks that report memory.

#include <dirent.h>

#include <cstdio>

namespace kestrova::testing {

inline int countEntries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}
inline int threadCount() {
    return countEntries("/proc/self/task");
}
inline int fdCount() {
    return countEntries("/proc/self/fd") - 1;
}  // less the one listing it

// Peak resident memory of the process in KiB.
inline long vmHwmKiB() {
    long kib = -1;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "VmHWM: %ld", &kib) == 1)
                break;
        std::fclose(f);
    }
    return kib;
}

}  // namespace kestrova::testing
