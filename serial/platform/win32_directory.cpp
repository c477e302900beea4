// The port directory on Windows: SERIALCOMM for which ports exist, SetupAPI for what they are.

// Before windows.h, whose EV_ macros carry the values of the constants declared there.
#include "serial/platform/win32_directory.h"
#include "serial/platform/platform_common.h"

#include <windows.h>
// After windows.h.
#include <cfgmgr32.h>
#include <setupapi.h>

#include <vector>

namespace kestrova::serial {
namespace {

// Converts in two passes: the first call with no buffer returns the UTF-8 size, the second fills a
// string of exactly that size. A conversion that fails gives a size of 0 or less and so an empty
// string.
std::string utf8(const wchar_t* text, size_t length) {
    if (length == 0)
        return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                           nullptr, nullptr);
    std::string out(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size, nullptr,
                              nullptr);
    return out;
}

std::string utf8(const std::wstring& text) {
    return utf8(text.c_str(), text.size());
}

// REG_SZ data may lack its terminating NUL: the length counts, not the first NUL.
std::wstring stringData(const std::vector<wchar_t>& data, DWORD bytes) {
    // Trailing NULs are trimmed, so 10 bytes holding "COM3" plus its NUL give n = 5, then 4.
    size_t n = bytes / sizeof(wchar_t);
    while (n > 0 && data[n - 1] == L'\0') --n;
    return std::wstring(data.data(), n);
}

// The class of serial and parallel ports, {4d36e978-e325-11ce-bfc1-08002be10318}.
const GUID kPortsClass = {
    0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

std::string deviceProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
    // A value longer than 512 wide characters fails the call and gives an empty string, as does
    // data that is not REG_SZ.
    std::vector<wchar_t> buffer(512);
    DWORD type = 0, bytes = 0;
    if (!::SetupDiGetDeviceRegistryPropertyW(
            set, &device, property, &type, reinterpret_cast<BYTE*>(buffer.data()),
            static_cast<DWORD>(buffer.size() * sizeof(wchar_t)), &bytes) ||
        type != REG_SZ)
        return {};
    return utf8(stringData(buffer, bytes));
}

// The instance ids of a device and its parents, the device's own first.
std::vector<std::string> instanceIds(DEVINST device) {
    std::vector<std::string> ids;
    // Climbs at most four levels, the device and three ancestors, and stops at the first failed
    // lookup. The buffer holds one wchar_t more than the length passed and starts zeroed, so the
    // id always ends in a NUL.
    for (int level = 0; level < 4; ++level) {
        wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
        if (::CM_Get_Device_IDW(device, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS)
            break;
        ids.push_back(utf8(std::wstring(id)));
        DEVINST parent = 0;
        if (::CM_Get_Parent(&parent, device, 0) != CR_SUCCESS)
            break;
        device = parent;
    }
    return ids;
}

// Fills description and USB identity of the port device whose PortName is name.
void describeFromSetupApi(const std::wstring& name, PortInfo& info) {
    // Lists only devices that are present now. The loop ends when SetupDiEnumDeviceInfo runs out
    // of indexes.
    HDEVINFO set = ::SetupDiGetClassDevsW(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        HKEY key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE)
            continue;
        // A PortName longer than 64 wide characters fails the query, and the device counts as
        // unnamed.
        std::vector<wchar_t> data(64);
        DWORD type = 0, bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        const bool named =
            ::RegQueryValueExW(key, L"PortName", nullptr, &type,
                               reinterpret_cast<BYTE*>(data.data()), &bytes) == ERROR_SUCCESS &&
            type == REG_SZ && _wcsicmp(stringData(data, bytes).c_str(), name.c_str()) == 0;
        ::RegCloseKey(key);
        // The first device whose PortName matches the name, ignoring case, is described; the break
        // leaves any later duplicate alone.
        if (!named)
            continue;
        info.product = deviceProperty(set, device, SPDRP_FRIENDLYNAME);
        // Falls back to the device description when there is no friendly name.
        if (info.product.empty())
            info.product = deviceProperty(set, device, SPDRP_DEVICEDESC);
        info.manufacturer = deviceProperty(set, device, SPDRP_MFG);
        usbIdentityFromInstanceIds(instanceIds(device.DevInst), info);
        break;
    }
    ::SetupDiDestroyDeviceInfoList(set);
}

}  // namespace

std::map<int, std::string> serialCommPorts() {
    std::map<int, std::string> ports;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE,
                        &key) != ERROR_SUCCESS)
        return ports;  // no port has ever been there
    // Values are read by index until ERROR_NO_MORE_ITEMS. The lengths are reset on every pass
    // because RegEnumValueW overwrites them. A value that fails, for instance with buffers too
    // small, or that is not REG_SZ is skipped.
    for (DWORD i = 0;; ++i) {
        std::vector<wchar_t> name(256), data(64);
        DWORD nameLength = static_cast<DWORD>(name.size());
        DWORD type = 0, bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        const LONG r = ::RegEnumValueW(key, i, name.data(), &nameLength, nullptr, &type,
                                       reinterpret_cast<BYTE*>(data.data()), &bytes);
        if (r == ERROR_NO_MORE_ITEMS)
            break;
        if (r != ERROR_SUCCESS || type != REG_SZ)
            continue;
        // Data "COM3" gives key 3, mapped to the value's name. Two values with the same number
        // keep the later one, and numbers of 0 or less are dropped.
        const int number = portNumberFromName(utf8(stringData(data, bytes)));
        if (number > 0)
            ports[number] = utf8(name.data(), nameLength);
    }
    ::RegCloseKey(key);
    return ports;
}

bool Win32PortDirectory::probe(const std::string& name) {
    const int n = portNumberFromName(name);
    // Reads the registry afresh on every call, so a port removed since the last call is no longer
    // found.
    return n > 0 && serialCommPorts().count(n) != 0;
}

PortInfo Win32PortDirectory::portInfo(int number) {
    PortInfo info;
    // An unlisted number returns a default PortInfo. SetupAPI is searched for "COM<n>" built from
    // the number, so a registry string in another case still matches there.
    const std::map<int, std::string> ports = serialCommPorts();
    const auto it = ports.find(number);
    if (it == ports.end())
        return info;
    info.devicePath = it->second;
    describeFromSetupApi(L"COM" + std::to_wstring(number), info);
    return info;
}

std::unique_ptr<DeviceMonitor> Win32PortDirectory::createDeviceMonitor() {
    return makeWindowMonitor();
}

}  // namespace kestrova::serial
