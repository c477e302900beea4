#pragma once

#include "serial/Serial.h"

namespace kestrova::serial {

// Gives the calling thread the scheduling priority that stands for priority, as far as the
// program may: one implementation per operating system. A level the program lacks the
// privilege for leaves the thread at the priority it inherited.
void ApplyThreadPriority(TThreadPriority priority);

}  // namespace kestrova::serial
