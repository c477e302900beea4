#include "ui/starting_terminal.h"

#include <windows.h>

#include <cstdio>

namespace kestrova {

void useStartingTerminal() {
    // Output that the caller redirected (a file, a pipe) already has somewhere to go.
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (out != nullptr && out != INVALID_HANDLE_VALUE && ::GetFileType(out) != FILE_TYPE_UNKNOWN)
        return;
    if (!::AttachConsole(ATTACH_PARENT_PROCESS))
        return;  // started from Explorer: there is no terminal to write to
    if (!std::freopen("CONOUT$", "w", stdout) || !std::freopen("CONOUT$", "w", stderr))
        return;
    // The prompt came back when the program started: the text begins on a line of its own.
    std::fputs("\n", stdout);
}

}  // namespace kestrova
