#pragma once

namespace kestrova {

// Makes standard output and standard error reach the terminal that started the program, for
// --version and --help: on Windows a window program has no console of its own and writes to the
// one of the cmd.exe or PowerShell that started it, unless its output already goes to a file or
// a pipe. Elsewhere nothing needs doing. One implementation per system.
void useStartingTerminal();

}  // namespace kestrova
