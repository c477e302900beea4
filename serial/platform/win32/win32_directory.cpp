// The port directory on Windows: SERIALCOMM for which ports exist, SetupAPI for what they are.

// Before windows.h, whose EV_ macros carry the values of the constants declared there.
#include "serial/platform/win32/win32_directory.h"
#include "serial/platform/platform_common.h"
#include "serial/platform/win32/win32_port_watch.h"

#include <windows.h>
// After windows.h.
#include <cfgmgr32.h>
#include <devpropdef.h>
#include <setupapi.h>

#include <vector>

#include "base/translate.h"

namespace kestrova::serial {
namespace {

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
    size_t n = bytes / sizeof(wchar_t);
    while (n > 0 && data[n - 1] == L'\0') --n;
    return std::wstring(data.data(), n);
}

// The class of serial and parallel ports, {4d36e978-e325-11ce-bfc1-08002be10318}.
const GUID kPortsClass = {
    0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// The text the USB device itself reports as its product (iProduct), as Linux shows it; it
// tells a CP2102 from a CP2102N where the driver's name for both is the same.
const DEVPROPKEY kBusReportedDeviceDesc = {
    {0x540b947e, 0x8b40, 0x45bc, {0xa8, 0xa2, 0x6a, 0x0b, 0x89, 0x4c, 0xbd, 0xa2}}, 4};

std::string busReportedDescription(HDEVINFO set, SP_DEVINFO_DATA& device) {
    std::vector<wchar_t> buffer(256);
    DEVPROPTYPE type = 0;
    DWORD bytes = 0;
    if (!::SetupDiGetDevicePropertyW(
            set, &device, &kBusReportedDeviceDesc, &type, reinterpret_cast<BYTE*>(buffer.data()),
            static_cast<DWORD>(buffer.size() * sizeof(wchar_t)), &bytes, 0) ||
        type != DEVPROP_TYPE_STRING)
        return {};
    return utf8(stringData(buffer, bytes));
}

// The provider that the port driver's INF names ("Microsoft" for the system's CDC driver) is no
// adapter's maker.
bool genericProvider(const std::string& name) {
    return name.empty() || name[0] == '(' || name == "Microsoft";
}

std::string deviceProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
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
void describeFromSetupApi(const std::wstring& name, PortDescription& port) {
    PortInfo& info = port.info;
    HDEVINFO set = ::SetupDiGetClassDevsW(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        HKEY key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE)
            continue;
        std::vector<wchar_t> data(64);
        DWORD type = 0, bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        const bool named =
            ::RegQueryValueExW(key, L"PortName", nullptr, &type,
                               reinterpret_cast<BYTE*>(data.data()), &bytes) == ERROR_SUCCESS &&
            type == REG_SZ && _wcsicmp(stringData(data, bytes).c_str(), name.c_str()) == 0;
        // FTDI's driver keeps the adapter's latency timer beside the port name.
        DWORD latency = 0;
        DWORD latencyBytes = sizeof latency;
        if (named &&
            ::RegQueryValueExW(key, L"LatencyTimer", nullptr, &type,
                               reinterpret_cast<BYTE*>(&latency), &latencyBytes) == ERROR_SUCCESS &&
            type == REG_DWORD)
            port.latencyMs = static_cast<int>(latency);
        ::RegCloseKey(key);
        if (!named)
            continue;
        info.product = busReportedDescription(set, device);
        if (info.product.empty())
            info.product = deviceProperty(set, device, SPDRP_FRIENDLYNAME);
        if (info.product.empty())
            info.product = deviceProperty(set, device, SPDRP_DEVICEDESC);
        usbIdentityFromInstanceIds(instanceIds(device.DevInst), info);
        // The adapter's maker, as Linux shows it from the device: by its vendor id, else the
        // driver's provider when that is not the system's own.
        info.manufacturer = usbVendorName(info.vendorId);
        if (info.manufacturer.empty()) {
            const std::string provider = deviceProperty(set, device, SPDRP_MFG);
            if (!genericProvider(provider))
                info.manufacturer = provider;
        }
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
        const int number =
            portNumberFromName(utf8(stringData(data, bytes)), kHighestWindowsPortNumber);
        if (number > 0)
            ports[number] = utf8(name.data(), nameLength);
    }
    ::RegCloseKey(key);
    return ports;
}

PortDescription describePort(int number) {
    PortDescription port;
    const std::map<int, std::string> ports = serialCommPorts();
    const auto it = ports.find(number);
    if (it == ports.end())
        return port;
    port.info.devicePath = it->second;
    describeFromSetupApi(L"COM" + std::to_wstring(number), port);
    return port;
}

bool Win32PortDirectory::probe(const std::string& name) {
    const int n = portNumberFromName(name, kHighestWindowsPortNumber);
    return n > 0 && serialCommPorts().count(n) != 0 && !portwatch::isGone(n);
}

PortInfo Win32PortDirectory::portInfo(int number) {
    return describePort(number).info;
}

std::string Win32PortDirectory::adapterAdvice(int number) {
    const PortDescription port = describePort(number);
    const PortInfo& info = port.info;
    // Already fast: a timer of 1 ms (0 is not allowed by the driver, 1 its least).
    if (info.vendorId != "0403" || (port.latencyMs >= 0 && port.latencyMs <= 1))
        return {};
    {
        const std::string adapter =
            info.vendorId + ":" + info.productId + ":" +
            (info.serialNumber.empty() ? info.devicePath : info.serialNumber);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!advised_.insert(adapter).second)
            return {};
    }
    return fillIn(
        translate("serial",
                  "Port COM%1 ist ein FTDI-Adapter: er hält Antworten bis zu %2 ms "
                  "zurück (Latency Timer). Schneller geht es mit 1 ms: "
                  "Geräte-Manager, Anschlüsse (COM & LPT), COM%1, Eigenschaften, "
                  "Anschlusseinstellungen, Erweitert, Latenz-Timer (ms) = 1."),
        {std::to_string(number), std::to_string(port.latencyMs >= 0 ? port.latencyMs : 16)});
}

std::unique_ptr<DeviceMonitor> Win32PortDirectory::createDeviceMonitor() {
    return makeWindowMonitor();
}

}  // namespace kestrova::serial
