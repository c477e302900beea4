#include "serial/platform/fake/fake_wake.h"

namespace kestrova::serial {

// The registry on Windows watches no descriptors: the fake's monitors call back.
int makeWakeFd() {
    return -1;
}

void raiseWakeFd(int) {}

void drainWakeFd(int) {}

void closeWakeFd(int) {}

}  // namespace kestrova::serial
