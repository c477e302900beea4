#pragma once

#include <QStringList>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::flash {

// Exit codes, as --help and the README list them.
enum ExitCode {
    kExitDone = 0,           // every device finished
    kExitFailed = 1,         // a device failed or timed out, or its result missed the log
    kExitUsage = 2,          // the command line is wrong
    kExitFirmware = 3,       // the firmware file is unreadable or invalid
    kExitNoPort = 4,         // no port could be opened
    kExitInterrupted = 130,  // a write cut by a second Ctrl-C (SIGINT), SIGTERM or SIGHUP
};

// An adapter identity for --match: USB vendor and product id, and optionally its serial number.
struct UsbMatch {
    std::string vendorId;   // 4 hex digits, lower case
    std::string productId;  // 4 hex digits, lower case
    std::string serial;     // empty: any
    bool matches(const std::string& vendor, const std::string& product,
                 const std::string& serialNumber) const;
};

// A port as the command line names it: COM<n> or a device path.
struct PortSpec {
    std::string text;  // as given
    int number = 0;    // COM<n>; 0 for a path
    std::string path;  // device path
};

struct Options {
    std::string firmware;
    std::string key;
    std::vector<PortSpec> ports;
    std::vector<UsbMatch> matches;
    bool all = false;
    bool loop = false;
    bool reset = false;
    bool json = false;
    bool list = false;
    std::string logFile;
    // Milliseconds; waitMs < 0 means no bound on the wait for a greeting.
    std::optional<long long> waitMs;  // unset: the default, decided by whether stdout is a terminal
    long long timeoutMs = 5000;
    std::string expectSha256;  // 64 lower-case hex digits; empty: any file
    // --tag KEY=VALUE in the order given, copied into every record.
    std::vector<std::pair<std::string, std::string>> tags;
    int retries = 3;  // repeated requests of one block answered before the device fails
};

struct ParseResult {
    Options options;
    std::optional<int> exitNow;  // --help (0) or a usage error (2)
    std::string output;          // what to print before exiting: help on stdout, error on stderr
};

ParseResult parseOptions(const QStringList& arguments);

// "COM3", "com3" or a device path; a bare name such as ttyUSB0 is taken from /dev.
std::optional<PortSpec> parsePortSpec(const std::string& text);
// "0403:6001" or "0403:6001:A50285BI".
std::optional<UsbMatch> parseUsbMatch(const std::string& text);

std::string helpText();

}  // namespace kestrova::flash
