#pragma once

#include <cstdint>

namespace kestrova::testing {

// Puts a tty into raw mode at any bit rate, 8 data bits, no parity, as the tool's port does.
bool setRawLine(int fd, uint32_t baud, int stopBits);

}  // namespace kestrova::testing
