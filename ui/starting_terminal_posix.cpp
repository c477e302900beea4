#include "ui/starting_terminal.h"

namespace kestrova {

// A program started from a terminal writes to it already.
void useStartingTerminal() {}

}  // namespace kestrova
