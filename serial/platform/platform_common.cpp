/*
 * Pure string helpers for the serial layer: parsing COM names and mode text into a Dcb, turning
 * errno and Windows codes into German port messages, pulling a USB identity out of Windows
 * instance ids, and naming vendors and adapter rates by that identity. Matching is
 * case-insensitive through the ASCII-only lowerText, so results do not depend on the locale. The
 * helpers keep no state between calls. knownAdapterRate answers 0 for a PortInfo whose vendor id
 * is not filled yet.
 */
#include "serial/platform/platform_common.h"

#include <cerrno>
#include <cstdint>
#include <sstream>

#include "base/file_error.h"
#include "base/translate.h"

namespace kestrova::serial {
namespace {

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowerText(const std::string& s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

// Decimal digits only, no sign, no leading "+", at most nine digits so it fits.
bool parseDecimal(const std::string& s, uint32_t& value) {
    // Nine digits keep the value below 10^9, so v * 10 + digit never leaves the range of uint32_t;
    // an empty string fails rather than giving 0.
    if (s.empty() || s.size() > 9)
        return false;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    value = v;
    return true;
}

}  // namespace

int portNumberFromName(const std::string& name, int highest) {
    std::string rest = name;
    if (rest.compare(0, 4, "\\\\.\\") == 0)
        rest = rest.substr(4);
    // At least four characters means at least one digit after COM, so digits[0] below is always in
    // range.
    if (rest.size() < 4 || lowerText(rest.substr(0, 3)) != "com")
        return -1;
    const std::string digits = rest.substr(3);
    // Three digits at most and no leading zero: COM0 and COM07 fail here, while COM100 reaches the
    // range check and fails there when highest is 99.
    if (digits.size() > 3 || digits[0] == '0')
        return -1;
    uint32_t n = 0;
    if (!parseDecimal(digits, n) || n < 1 || n > static_cast<uint32_t>(highest))
        return -1;
    return static_cast<int>(n);
}

bool parseModeText(const std::string& mode, Dcb& dcb) {
    // Works on a copy and writes dcb only at the end, so any failing word leaves the caller's Dcb
    // as it was.
    Dcb result = dcb;
    std::istringstream words(mode);
    std::string word;
    bool any = false;
    while (words >> word) {
        const auto eq = word.find('=');
        // Rejects words without '=', with an empty key such as =9600, or with an empty value such
        // as baud=.
        if (eq == std::string::npos || eq == 0 || eq + 1 == word.size())
            return false;
        const std::string key = lowerText(word.substr(0, eq));
        const std::string value = lowerText(word.substr(eq + 1));
        uint32_t n = 0;
        if (key == "baud") {
            if (!parseDecimal(value, n) || n == 0)
                return false;
            result.BaudRate = n;
        } else if (key == "parity") {
            // The letter's position is the parity value: n 0, o 1, e 2, m 3, s 4. So parity=E sets
            // Parity 2 and turns fParity on, while parity=N gives 0 and clears it.
            static const std::string letters = "noems";
            const auto pos = value.size() == 1 ? letters.find(value[0]) : std::string::npos;
            if (pos == std::string::npos)
                return false;
            result.Parity = static_cast<uint8_t>(pos);
            if (pos == 0)
                result.Flags &= ~DCB_fParity;
            else
                result.Flags |= DCB_fParity;
        } else if (key == "data") {
            if (!parseDecimal(value, n) || n < 4 || n > 8)
                return false;
            result.ByteSize = static_cast<uint8_t>(n);
        } else if (key == "stop") {
            // Stop bits are stored as codes, not counts: 1 gives 0, 1.5 gives 1, 2 gives 2.
            if (value == "1")
                result.StopBits = 0;
            else if (value == "1.5")
                result.StopBits = 1;
            else if (value == "2")
                result.StopBits = 2;
            else
                return false;
        } else {
            return false;
        }
        any = true;
    }
    // Blank text yields no word and fails here too.
    if (!any)
        return false;
    // fBinary is set on every successful parse, whatever the text named.
    result.Flags |= DCB_fBinary;
    dcb = result;
    return true;
}

std::string portErrorText(int error) {
    std::string text = errnoText(error);
    // Permission errors get the dialout group hint, EIO a hint that the device was unplugged;
    // every other errno keeps its plain text.
    switch (error) {
        case EACCES:
        case EPERM:
            return fillIn(translate("serial", "%1 (Benutzer zur Gruppe dialout hinzufügen)"),
                          {text});
        case EIO:
            return fillIn(translate("serial", "%1 (Gerät getrennt?)"), {text});
        default:
            return text;
    }
}

std::string windowsPortErrorText(uint32_t code) {
    // The device-gone bit is cleared before the lookup so the text is that of the real code; when
    // the bit is set, the unplugged hint wins over the switch below.
    const std::string text = windowsErrorText(code & ~kWindowsDeviceGone);
    if (code & kWindowsDeviceGone)
        return fillIn(translate("serial", "%1 (Gerät getrennt?)"), {text});
    switch (code) {
        case 5:  // ERROR_ACCESS_DENIED
            return fillIn(translate("serial", "%1 (von einem anderen Programm belegt?)"), {text});
        case 2:  // ERROR_FILE_NOT_FOUND
        case 3:  // ERROR_PATH_NOT_FOUND
            return fillIn(translate("serial", "%1 (Adapter eingesteckt?)"), {text});
        case 21:    // ERROR_NOT_READY
        case 22:    // ERROR_BAD_COMMAND
        case 31:    // ERROR_GEN_FAILURE
        case 1117:  // ERROR_IO_DEVICE
        case 1167:  // ERROR_DEVICE_NOT_CONNECTED
        case 1617:  // ERROR_DEVICE_REMOVED
            return fillIn(translate("serial", "%1 (Gerät getrennt?)"), {text});
        default:
            return text;
    }
}

bool windowsDeviceGone(uint32_t code, bool cancelledHere) {
    switch (code) {
        case 21:    // ERROR_NOT_READY: Wine's answer once the line's device end is gone
        case 22:    // ERROR_BAD_COMMAND: what many USB serial drivers answer once unplugged
        case 31:    // ERROR_GEN_FAILURE
        case 55:    // ERROR_DEV_NOT_EXIST
        case 433:   // ERROR_NO_SUCH_DEVICE
        case 1117:  // ERROR_IO_DEVICE
        case 1167:  // ERROR_DEVICE_NOT_CONNECTED
        case 1617:  // ERROR_DEVICE_REMOVED
            return true;
        // These two count as a lost device only when cancelledHere is false.
        case 5:    // ERROR_ACCESS_DENIED: a handle whose device was surprise-removed
        case 995:  // ERROR_OPERATION_ABORTED: the driver cancelled what it had pending
            return !cancelledHere;
        default:
            return false;
    }
}

namespace {

// The 4 hex digits after key ("VID_") in id, in lower case; empty when there are none.
std::string hexAfter(const std::string& id, const std::string& key) {
    // Upper-cases a copy so that the key, given in upper case, is found whatever the id's case;
    // the copy has the same length as id, so positions carry over.
    const std::string upper = [&] {
        std::string u(id);
        for (char& c : u) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        return u;
    }();
    const auto at = upper.find(key);
    // Needs four characters after the key; fewer, or any non-hex character among them, gives an
    // empty result.
    if (at == std::string::npos || at + key.size() + 4 > id.size())
        return {};
    std::string digits = lowerText(id.substr(at + key.size(), 4));
    for (char c : digits)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return {};
    return digits;
}

}  // namespace

void usbIdentityFromInstanceIds(const std::vector<std::string>& ids, PortInfo& info) {
    for (const std::string& id : ids) {
        const std::string vendor = hexAfter(id, "VID_");
        const std::string product = hexAfter(id, "PID_");
        if (vendor.empty() || product.empty())
            continue;
        // Vendor and product are taken together from the first id that names both, and only while
        // neither is set yet.
        if (info.vendorId.empty() && info.productId.empty()) {
            info.vendorId = vendor;
            info.productId = product;
        }
        // Splits the id at its first two backslashes: a serial is taken only when the first part
        // is usb and the middle part has no &mi_ interface marker, so an FTDIBUS id is skipped
        // here.
        const auto first = id.find('\\');
        const auto second = first == std::string::npos ? first : id.find('\\', first + 1);
        if (second == std::string::npos || lowerText(id.substr(0, first)) != "usb" ||
            lowerText(id.substr(first, second - first)).find("&mi_") != std::string::npos)
            continue;
        const std::string serial = id.substr(second + 1);
        // The first acceptable last part ends the search; one with '&' or a further backslash is
        // passed over.
        if (!serial.empty() && serial.find('&') == std::string::npos &&
            serial.find('\\') == std::string::npos) {
            info.serialNumber = serial;
            return;
        }
    }
}

}  // namespace kestrova::serial

namespace kestrova::serial {

std::string usbVendorName(const std::string& vendorId) {
    // The makers of the USB serial adapters and boards met most, by the ids they registered.
    static const struct {
        const char* id;
        const char* name;
    } kVendors[] = {
        {"0403", "FTDI"},
        {"03eb", "Atmel"},
        {"0451", "Texas Instruments"},
        {"0483", "STMicroelectronics"},
        {"04d8", "Microchip Technology"},
        {"067b", "Prolific Technology"},
        {"0d28", "Arm (DAPLink)"},
        {"10c4", "Silicon Labs"},
        {"1366", "SEGGER"},
        {"1915", "Nordic Semiconductor"},
        {"1a86", "QinHeng Electronics (WCH)"},
        {"1fc9", "NXP Semiconductors"},
        {"2341", "Arduino"},
        {"2a03", "Arduino"},
        {"239a", "Adafruit"},
        {"2e8a", "Raspberry Pi"},
        {"303a", "Espressif"},
    };
    // Lower-cases the id so 10C4 and 10c4 both match; the table is searched in order.
    const std::string id = lowerText(vendorId);
    for (const auto& v : kVendors)
        if (id == v.id)
            return v.name;
    return {};
}

namespace {

// The rates of Silicon Labs' application note AN205 that CP2101, CP2102, CP2103, CP2108 and
// CP2109 make below 1 Mbit/s: each requested rate up to the limit runs at the rate beside it.
uint32_t an205Rate(uint32_t requested) {
    static const struct {
        uint32_t upTo, runs;
    } kTable[] = {
        {300, 300},       {600, 600},       {1200, 1200},     {1800, 1800},     {2400, 2400},
        {4000, 4000},     {4803, 4800},     {7207, 7200},     {9612, 9600},     {14428, 14400},
        {16062, 16000},   {19250, 19200},   {28912, 28800},   {38601, 38400},   {51558, 51200},
        {56280, 56000},   {58053, 57600},   {64111, 64000},   {77608, 76800},   {117028, 115200},
        {129347, 128000}, {156868, 153600}, {237832, 230400}, {254234, 250000}, {273066, 256000},
        {491520, 460800}, {567138, 500000}, {670254, 576000}, {999999, 921600},
    };
    // The first row whose limit is at least the request wins: 9600 runs at 9600, while 10000
    // passes the 9612 row and runs at 14400.
    for (const auto& row : kTable)
        if (requested <= row.upTo)
            return row.runs;
    return 0;  // 1 Mbit/s and above: not in the table
}

}  // namespace

uint32_t knownAdapterRate(const PortInfo& info, uint32_t requested) {
    // Only vendor 10c4 is known here; any other vendor, or a request of 0, answers 0.
    if (lowerText(info.vendorId) != "10c4" || requested == 0)
        return 0;
    // One product id serves CP2102, CP2102N, CP2104 and CP2109, and only CP2102N and CP2104
    // make (nearly) any rate: the product text the adapter reports tells them apart.
    const std::string product = lowerText(info.product);
    const std::string pid = lowerText(info.productId);
    if (pid != "ea60" && pid != "ea71")  // ea71: CP2108
        return 0;
    // Checked before tableChip, because cp2102n text would also match cp2102 below.
    if (product.find("cp2102n") != std::string::npos || product.find("cp2104") != std::string::npos)
        return 0;
    // Product id ea71 counts as a table chip by itself; ea60 needs product text naming one, so
    // ea60 with empty product text answers 0.
    const bool tableChip = pid == "ea71" || product.find("cp2101") != std::string::npos ||
                           product.find("cp2102") != std::string::npos ||
                           product.find("cp2103") != std::string::npos ||
                           product.find("cp2108") != std::string::npos ||
                           product.find("cp2109") != std::string::npos;
    return tableChip ? an205Rate(requested) : 0;
}

}  // namespace kestrova::serial
