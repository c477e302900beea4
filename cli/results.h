#pragma once

// What a run of the flasher knows of its ports and boards, as the records, the live view and
// the summary read it. Plain data: nothing here writes anywhere.

#include <map>
#include <string>
#include <vector>

namespace kestrova::flash {

enum class PortState { Waiting, Writing, Done, Failed, Interrupted };
// The state as records name it (English, stable): waiting, writing, done, failed, interrupted.
const char* stateName(PortState state);
// The state in the user's language, for lines, the view and the summary.
std::string stateText(PortState state);

// "5 s", "11.7 s": whole seconds and their decimals (empty: none) with the language's decimal
// separator.
std::string secondsText(const std::string& whole, const std::string& decimals);
// "11.7 s": seconds to one decimal.
std::string secondsText(double seconds);

// The port and the adapter behind it, as every line and record names them.
struct PortIdentity {
    std::string port;    // COM<n>
    std::string device;  // device path
    std::string usb;     // vvvv:pppp, empty when not a USB adapter
    std::string serial;  // adapter serial number
    std::string product;
};

// One device's write, from its greeting (or the attempt to open its port) to its end.
struct DeviceResult {
    PortIdentity id;
    bool ok = false;
    bool interrupted = false;  // ended by Ctrl-C, SIGTERM or SIGHUP
    bool logged = true;        // false: the --log file did not take its record
    std::string error;
    std::string code;         // the failure as a stable English word (no_greeting, silent, ...)
    int blocks = 0;           // distinct blocks whose frames went out
    int retries = 0;          // requests of a block the device had asked for before
    int lastBlock = -1;       // the last block the device asked for
    double seconds = 0;       // greeting to end; for a device that never greeted, its wait
    double writeSeconds = 0;  // first block request to "FERTIG!"
    std::string started;      // ISO 8601 UTC
    int board = 0;            // the board's number in the run, given by the reporter
};

// done, failed or interrupted.
PortState resultState(const DeviceResult& result);

struct FirmwareInfo {
    std::string path;         // made absolute
    std::string sha256;       // of the file; empty when it cannot be read
    std::string kind;         // "rom" or "hex"; empty when the file did not load
    long long length = -1;    // the file's bytes; -1 when it cannot be read
    std::string imageSha256;  // of the frame data of blocks 0..244, as the device gets them
};

// Counts of a run's boards by their end.
struct RunCounts {
    int boards = 0;
    int passed = 0;
    int failed = 0;
    int interrupted = 0;
    int notLogged = 0;
};

// One port of the run: the board under way, and the last board's verdict until the next one
// begins writing.
struct PortLine {
    PortIdentity id;
    PortState state = PortState::Waiting;
    int blocks = 0;
    double rate = 0;
    double left = -1;
    int retries = 0;
    std::string detail;
    int shownTenth = -1;  // the last tenth of the write plain lines and records showed
    int board = 0;        // the board under way; 0 between boards
    PortState verdict = PortState::Waiting;  // Waiting: no board ended yet
    int verdictBlocks = 0;
    double verdictSeconds = 0;
    std::string verdictText;  // "done 11.7 s", "FAILED: <error>"
    int passed = 0;
    int failed = 0;
};

// COM1, COM2, ... COM10 by number; ports named by a path after them.
int portNumber(const std::string& port);
std::vector<const PortLine*> sortedByPort(const std::map<std::string, PortLine>& lines);

}  // namespace kestrova::flash
