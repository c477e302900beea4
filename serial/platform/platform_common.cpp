#include "serial/platform/platform_common.h"

#include <cerrno>
#include <cstdint>
#include <sstream>

#include "firmware/file_error.h"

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

int portNumberFromName(const std::string& name) {
    std::string rest = name;
    if (rest.compare(0, 4, "\\\\.\\") == 0)
        rest = rest.substr(4);
    if (rest.size() < 4 || lowerText(rest.substr(0, 3)) != "com")
        return -1;
    const std::string digits = rest.substr(3);
    if (digits.size() > 2 || digits[0] == '0')
        return -1;
    uint32_t n = 0;
    if (!parseDecimal(digits, n) || n < 1 || n > 99)
        return -1;
    return static_cast<int>(n);
}

bool parseModeText(const std::string& mode, Dcb& dcb) {
    Dcb result = dcb;
    std::istringstream words(mode);
    std::string word;
    bool any = false;
    while (words >> word) {
        const auto eq = word.find('=');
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
    if (!any)
        return false;
    result.Flags |= DCB_fBinary;
    dcb = result;
    return true;
}

std::string portErrorText(int error) {
    std::string text = errnoText(error);
    switch (error) {
        case EACCES:
        case EPERM:
            return text + " (Benutzer zur Gruppe dialout hinzufügen)";
        case EIO:
            return text + " (Gerät getrennt?)";
        default:
            return text;
    }
}

}  // namespace kestrova::serial
