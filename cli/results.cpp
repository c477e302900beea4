/*
 * Turns the run's plain data into words and order: each port state gets a stable English name for
 * records and a translated one for lines, the view and the summary, seconds become one-decimal
 * text, a result maps to its end state, and ports are sorted by their COM number.
 */
#include "cli/results.h"

#include <algorithm>
#include <cstdio>

#include "base/translate.h"

namespace kestrova::flash {

const char* stateName(PortState state) {
    switch (state) {
        case PortState::Waiting:
            return "waiting";
        case PortState::Writing:
            return "writing";
        case PortState::Done:
            return "done";
        case PortState::Failed:
            return "failed";
        case PortState::Interrupted:
            return "interrupted";
    }
    // Reached only for a value outside the five enumerators, since every case returns; records
    // then get an empty name.
    return "";
}

std::string stateText(PortState state) {
    switch (state) {
        case PortState::Waiting:
            return translate("flasher", "waiting");
        case PortState::Writing:
            return translate("flasher", "writing");
        case PortState::Done:
            return translate("flasher", "done");
        case PortState::Failed:
            return translate("flasher", "failed");
        case PortState::Interrupted:
            return translate("flasher", "interrupted");
    }
    return {};
}

std::string secondsText(const std::string& whole, const std::string& decimals) {
    return decimals.empty() ? fillIn(translate("flasher", "%1 s"), {whole})
                            : fillIn(translate("flasher", "%1.%2 s"), {whole, decimals});
}

std::string secondsText(double seconds) {
    char text[32];
    // %.1f rounds to one decimal, so 11.66 gives "11.7", split into "11" and "7" so the translated
    // pattern puts the language's separator between them; text with no point goes in whole.
    std::snprintf(text, sizeof text, "%.1f", seconds);
    const std::string digits = text;
    const std::size_t point = digits.find('.');
    return point == std::string::npos
               ? secondsText(digits, {})
               : secondsText(digits.substr(0, point), digits.substr(point + 1));
}

PortState resultState(const DeviceResult& r) {
    return r.ok ? PortState::Done : r.interrupted ? PortState::Interrupted : PortState::Failed;
}

// Only "COM" followed by digits alone counts, so "COM12" gives 12; "COM", "COM1a" or a device path
// gets 1000 and sorts after ordinary COM ports.
int portNumber(const std::string& port) {
    if (port.size() > 3 && port.compare(0, 3, "COM") == 0 &&
        port.find_first_not_of("0123456789", 3) == std::string::npos)
        return std::stoi(port.substr(3));
    return 1000;
}

std::vector<const PortLine*> sortedByPort(const std::map<std::string, PortLine>& lines) {
    std::vector<const PortLine*> out;
    for (const auto& entry : lines) out.push_back(&entry.second);
    // The map orders by name, where "COM10" comes before "COM2"; sorting by number fixes that, and
    // being stable it keeps ports of equal number, such as every path at 1000, in name order.
    std::stable_sort(out.begin(), out.end(), [](const PortLine* a, const PortLine* b) {
        return portNumber(a->id.port) < portNumber(b->id.port);
    });
    return out;
}

}  // namespace kestrova::flash
