// The device end of a Wine COM port: the relay that holds the pseudo-terminal's master, reached
// over 127.0.0.1 (a Windows program cannot reach a Linux descriptor).
// Before windows.h, whose EV_ macros carry the values of the constants declared there.
#include "serial/platform/win32/win32_platform.h"
#include "tests/support/serial_line.h"

#include <winsock2.h>
// After winsock2.h.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace kestrova::testing {

namespace {

SOCKET connectRelay(const std::string& hello) {
    const char* port = std::getenv("KESTROVA_TEST_RELAY");
    if (!port)
        return INVALID_SOCKET;
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = ::htons(static_cast<u_short>(std::atoi(port)));
    addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    if (s == INVALID_SOCKET ||
        ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(s, hello.data(), static_cast<int>(hello.size()), 0) !=
            static_cast<int>(hello.size())) {
        if (s != INVALID_SOCKET)
            ::closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

}  // namespace

struct SerialLine::Device {
    SOCKET data = INVALID_SOCKET;
    ~Device() {
        if (data != INVALID_SOCKET)
            ::closesocket(data);
        ::WSACleanup();
    }
};

SerialLine::SerialLine() : device_(std::make_unique<Device>()) {
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
    const char* com = std::getenv("KESTROVA_TEST_COM");
    portName_ = com ? com : "";
    device_->data = connectRelay("data\n");
    if (portName_.empty() || device_->data == INVALID_SOCKET) {
        problem_ = "no Wine COM port (run through tests/support/wine-com-port.sh)";
        return;
    }
    // The relay takes the connection as the device end once it has read the first line.
    ::Sleep(50);
    platform_ = std::make_unique<serial::Win32SerialPlatform>();
}

SerialLine::~SerialLine() {
    platform_.reset();
}

bool SerialLine::write(const std::string& bytes) {
    return ::send(device_->data, bytes.data(), static_cast<int>(bytes.size()), 0) ==
           static_cast<int>(bytes.size());
}

std::string SerialLine::read(std::size_t n, int timeoutMs) {
    std::string out;
    while (out.size() < n) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(device_->data, &readable);
        timeval quiet{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        if (::select(0, &readable, nullptr, nullptr, &quiet) <= 0)
            break;
        char buffer[4096];
        const int want = static_cast<int>(std::min(n - out.size(), sizeof buffer));
        const int got = ::recv(device_->data, buffer, want, 0);
        if (got <= 0)
            break;
        out.append(buffer, static_cast<size_t>(got));
    }
    return out;
}

std::string SerialLine::settings() {
    const SOCKET s = connectRelay("line\n");
    if (s == INVALID_SOCKET)
        return {};
    std::string text;
    char c;
    while (::recv(s, &c, 1, 0) == 1 && c != '\n') text += c;
    ::closesocket(s);
    return text;
}

}  // namespace kestrova::testing
