#pragma once

#include <QObject>

#include <memory>

namespace kestrova::flash {

class Reporter;

// What the flasher needs of the terminal (console) and its output streams, where the systems
// differ. One implementation per system: terminal_posix.cpp, terminal_win32.cpp.

// Output that goes away (a reader that quits, `| grep -m1`) or a log file at the file size
// limit must not end the run: their writes fail and the run goes on. On Windows the console
// also takes the German messages as UTF-8. False when standard output was closed at start
// (`>&-`): it then goes nowhere, and no port or file the run opens takes its place.
bool prepareOutput();

// Standard output is a terminal (console) a person watches.
bool outputIsTerminal();

// That terminal can draw the live view (cursor movement and colours); otherwise plain lines.
bool terminalCanDrawView();

// Tells reporter the terminal's size now and whenever it changes, while the object lives.
std::unique_ptr<QObject> followTerminalSize(Reporter& reporter);

}  // namespace kestrova::flash
