#pragma once

// The recording fake's hot-plug descriptor, one implementation per system: an eventfd on Linux,
// which the registry watches as it watches the real monitor's; none on Windows, where device
// monitors call their owner back instead.

namespace kestrova::serial {

// A new descriptor that reads as ready once raised, or -1 where the system offers none.
int makeWakeFd();
// Each takes -1 and then does nothing.
void raiseWakeFd(int fd);
void drainWakeFd(int fd);
void closeWakeFd(int fd);

}  // namespace kestrova::serial
