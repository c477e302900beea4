// A whole write under Wine: the Windows flasher writes the simulated device through a Wine COM
// port backed by a pseudo-terminal. A program of the build machine, run by wine-com-port.sh,
// which names the port (KESTROVA_TEST_COM) and the relay that holds its device end
// (KESTROVA_TEST_RELAY, a TCP port on 127.0.0.1):
//   kestrova-wine-flash-e2e [--pace] [--host] FOLDER EMULATOR... FLASHER.exe
// Writes a sample ROM file into FOLDER, starts the flasher on it and the port, and once the
// flasher has set the port's line (708923 8N2) connects the device to the relay. Passes when
// the flasher ends with 0 and the device holds exactly the firmware. With --pace the device
// moves its bytes at the line rate, and the write's time as the flasher reports it (first block
// request to "FERTIG!") is printed against the line-time limit: the bench of the Windows
// flasher under Wine. With --host the flasher is a program of the build machine (the Linux
// flasher on the relay's pseudo-terminal, named by KESTROVA_PORT_DIR): the same relay without
// Wine, for comparison.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/firmware_files.h"
#include "tools/sim_device.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int connectRelay(int port, const char* what) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    const std::string line = std::string(what) + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The line settings the program set on the port, as the relay reads them.
std::string lineSettings(int port) {
    const int fd = connectRelay(port, "line");
    std::string text;
    char buffer[64];
    ssize_t n;
    while (fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    if (fd >= 0)
        ::close(fd);
    return text;
}

// The device end of the relay's pseudo-terminal as the device's byte link.
class SocketTransport : public kestrova::sim::SimTransport {
  public:
    explicit SocketTransport(int fd) : fd_(fd) {}
    ~SocketTransport() override { ::close(fd_); }
    Status read(uint8_t* buffer, std::size_t capacity, std::size_t& got, int timeoutMs) override {
        got = 0;
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, timeoutMs);
        if (ready == 0)
            return Status::Timeout;
        const ssize_t n = ready > 0 ? ::read(fd_, buffer, capacity) : -1;
        if (n <= 0)
            return Status::Closed;
        got = static_cast<std::size_t>(n);
        return Status::Ok;
    }
    Status write(const uint8_t* data, std::size_t n) override {
        for (std::size_t done = 0; done < n;) {
            const ssize_t w = ::write(fd_, data + done, n - done);
            if (w <= 0)
                return Status::Closed;
            done += static_cast<std::size_t>(w);
        }
        return Status::Ok;
    }
    bool peerOpen() override { return true; }
    void hangUp() override { ::shutdown(fd_, SHUT_RDWR); }

  private:
    int fd_;
};

int fail(const std::string& why) {
    std::fprintf(stderr, "wine-flash-e2e: %s\n", why.c_str());
    return 1;
}

// The number after "key": in the flasher's `result` record, or a negative one.
double resultField(const std::string& path, const char* key) {
    std::ifstream in(path);
    const std::string field = std::string("\"") + key + "\":";
    for (std::string line; std::getline(in, line);) {
        if (line.find("\"event\":\"result\"") == std::string::npos)
            continue;
        const std::size_t at = line.find(field);
        if (at != std::string::npos)
            return std::atof(line.c_str() + at + field.size());
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* com = std::getenv("KESTROVA_TEST_COM");
    const char* relay = std::getenv("KESTROVA_TEST_RELAY");
    bool paced = false;
    bool host = false;
    for (; argc > 1 && argv[1][0] == '-'; --argc, ++argv) {
        paced = paced || std::strcmp(argv[1], "--pace") == 0;
        host = host || std::strcmp(argv[1], "--host") == 0;
    }
    if (argc < 3 || !com || !relay)
        return fail(
            "usage: [--pace] [--host] FOLDER EMULATOR... FLASHER.exe, under "
            "wine-com-port.sh");
    const int relayPort = std::atoi(relay);

    const kestrova::testing::Bytes image = kestrova::testing::sampleImage(19);
    const std::string rom = std::string(argv[1]) + "/wine-e2e.rom";
    {
        const kestrova::testing::Bytes file = kestrova::testing::romContainer(image);
        std::ofstream(rom, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), file.size());
    }

    // The folder is on Wine's Z: drive, the Unix root.
    std::vector<std::string> args(argv + 2, argv + argc);
    const std::string records = std::string(argv[1]) + "/wine-e2e.jsonl";
    if (paced)
        args.push_back("--json");
    args.push_back("--wait");
    args.push_back("60");
    args.push_back(host ? rom : "Z:" + rom);
    args.push_back(com);
    std::vector<char*> raw;
    for (std::string& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t flasher = -1;
    posix_spawn_file_actions_t output;
    ::posix_spawn_file_actions_init(&output);
    if (paced)
        ::posix_spawn_file_actions_addopen(&output, 1, records.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int spawned = ::posix_spawn(&flasher, raw[0], &output, nullptr, raw.data(), environ);
    ::posix_spawn_file_actions_destroy(&output);
    if (spawned != 0)
        return fail("cannot start " + args[0]);

    // The device is switched on once the flasher has opened the port and set its line.
    const auto until = Clock::now() + std::chrono::seconds(60);
    std::string line;
    while (Clock::now() < until && (line = lineSettings(relayPort)).rfind("708923 8N2", 0) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int status = 0;
    if (line.rfind("708923 8N2", 0) != 0) {
        ::kill(flasher, SIGTERM);
        ::waitpid(flasher, &status, 0);
        return fail("the flasher did not set the port to 708923 8N2 (last seen: " + line + ")");
    }
    const int data = connectRelay(relayPort, "data");
    if (data < 0)
        return fail("cannot reach the relay");
    SocketTransport transport(data);
    kestrova::sim::SimOptions options;
    options.pace = paced;
    kestrova::sim::SimDevice device(options);
    device.start(transport);
    const bool done = device.waitDone(60000);
    ::waitpid(flasher, &status, 0);
    device.stop();

    if (!done)
        return fail("the device saw no whole write (" + std::to_string(device.blocksReceived()) +
                    " blocks)");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail("the flasher ended with status " + std::to_string(status));
    if (device.receivedImage() != kestrova::testing::deviceImage(image))
        return fail("the device does not hold the firmware");
    if (device.badFrames() != 0 || device.shortFrames() != 0)
        return fail("bad or short frames");
    std::printf("wine-flash-e2e: %d blocks written, the device holds the firmware\n",
                device.blocksReceived());
    if (paced) {
        const double limit = 245.0 * 3073 * 11 / 708923;
        const double seconds = resultField(records, "write_seconds");
        if (seconds <= 0)
            return fail("no write time in " + records);
        std::printf("paced write: %.2f s, %.3f x the line-time limit of %.2f s\n", seconds,
                    seconds / limit, limit);
    }
    return 0;
}
