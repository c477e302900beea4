// The Windows flasher under Wine, as a program of the build machine that drives it, run by
// wine-com-port.sh, which names the Wine COM port (KESTROVA_TEST_COM) and the relay that holds
// its device end (KESTROVA_TEST_RELAY, a TCP port on 127.0.0.1):
//   kestrova-wine-flash-e2e [MODE] FOLDER EMULATOR... FLASHER.exe
// Modes (default: a whole write):
//   (none)        Writes a sample ROM file into FOLDER, starts the flasher on it and the port,
//                 and once the flasher has set the port's line (708923 8N2) connects the device
//                 to the relay. Passes when the flasher ends with 0 and the device holds exactly
//                 the firmware.
//   --pace        The same with the device moving its bytes at the line rate; the write's time
//                 as the flasher reports it (first block request to "FERTIG!") is printed
//                 against the line-time limit: the bench of the Windows flasher under Wine.
//   --host        The same with a flasher of the build machine (the Linux flasher on the
//                 relay's pseudo-terminal, named by KESTROVA_PORT_DIR), for comparison.
//   --names       File names as Windows users have them (outside ASCII, outside the ANSI code
//                 page, a space, a long path): the flasher loads, hashes (--expect-sha256) and
//                 records each file. Needs a UTF-8 locale (LANG), through which Wine passes the
//                 names on.
//   --serialcomm  A port that appears in and vanishes from SERIALCOMM (its Wine port behind
//                 it) with no device broadcast, while the flasher waits with --loop --all: it is
//                 taken and dropped.
//   --hangup      The whole write, but the device end goes away in the middle of block 100 as
//                 an adapter pulled from its socket (the relay closes the pseudo-terminal): the
//                 flasher ends the board with "hangup" at once, not with "silent" after its
//                 --timeout.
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
#include <filesystem>
#include <fstream>
#include <sstream>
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
    // relayPort > 0: a hang-up closes the relay's pseudo-terminal as well.
    explicit SocketTransport(int fd, int relayPort = 0) : fd_(fd), relayPort_(relayPort) {}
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
    void hangUp() override {
        ::shutdown(fd_, SHUT_RDWR);
        if (relayPort_ > 0) {
            const int fd = connectRelay(relayPort_, "hangup");
            if (fd >= 0)
                ::close(fd);
        }
    }

  private:
    int fd_;
    int relayPort_;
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

// Starts args (the emulator, a program and its arguments), its standard output going to out
// when one is named; -1 when it cannot be started.
pid_t spawn(std::vector<std::string> args, const std::string& out = {}) {
    std::vector<char*> raw;
    for (std::string& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t output;
    ::posix_spawn_file_actions_init(&output);
    if (!out.empty())
        ::posix_spawn_file_actions_addopen(&output, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                           0644);
    const int spawned = ::posix_spawn(&pid, raw[0], &output, nullptr, raw.data(), environ);
    ::posix_spawn_file_actions_destroy(&output);
    return spawned == 0 ? pid : -1;
}

// Runs args to its end; its exit code, or -1.
int run(const std::vector<std::string>& args, const std::string& out = {}) {
    const pid_t pid = spawn(args, out);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string& path, const kestrova::testing::Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
}

// Waits until done() holds, for `seconds` at most.
template <class Done>
bool waitFor(Done done, int seconds) {
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The path as a Windows program under Wine names it (Z: is the Unix root), as JSON writes it.
std::string windowsPathInJson(const std::string& path) {
    std::string out = "Z:";
    for (char c : path) out += c == '/' ? std::string("\\\\") : std::string(1, c);
    return out;
}

// The record of the given event in a JSON-lines file; empty when there is none.
std::string record(const std::string& path, const std::string& event) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (line.find("\"event\":\"" + event + "\"") != std::string::npos)
            return line;
    return {};
}

std::string sha256Of(const std::string& path) {
    std::string command = "sha256sum '" + path + "'";
    std::FILE* p = ::popen(command.c_str(), "r");
    char digits[65] = {};
    const bool read = p && std::fread(digits, 1, 64, p) == 64;
    if (p)
        ::pclose(p);
    return read ? std::string(digits, 64) : std::string();
}

// Item by item: a folder as users name theirs, the flasher loads, hashes and records the file
// in it. The port (COM9) is not there: the run ends with 4 (no port) once the file was taken,
// where a file it could not read or hash ends with 3.
int checkNames(const std::string& folder, const std::vector<std::string>& flasher) {
    const struct {
        const char* what;
        std::string folder;
    } names[] = {
        {"ascii", "Downloads"},
        {"umlauts", "Jürgen Müller/Downloads"},
        {"outside the ANSI code page", "Jürgen Łódź/Downloads"},
        {"cjk", "東京/ダウンロード"},
        {"space", "Neuer Ordner"},
        {"long path", std::string(90, 'p') + "/" + std::string(90, 'q')},
    };
    const kestrova::testing::Bytes file =
        kestrova::testing::romContainer(kestrova::testing::sampleImage(23));
    int failed = 0;
    for (const auto& n : names) {
        const std::string dir = folder + "/names/" + n.folder;
        std::filesystem::create_directories(dir);
        const std::string rom = dir + "/fw.rom";
        writeBytes(rom, file);
        const std::string hash = sha256Of(rom);
        const std::string records = folder + "/names.jsonl";
        std::vector<std::string> args = flasher;
        for (const std::string& a : {std::string("--json"), std::string("--expect-sha256"), hash,
                                     "Z:" + rom, std::string("COM9")})
            args.push_back(a);
        const int code = run(args, records);
        const std::string runRecord = record(records, "run");
        std::string problem;
        if (hash.empty())
            problem = "no hash of the file";
        else if (code != 4)
            problem = "exit code " + std::to_string(code) + ", not 4";
        else if (runRecord.find("\"sha256\":\"" + hash + "\"") == std::string::npos)
            problem = "the run record has another hash";
        else if (runRecord.find("\"length\":" + std::to_string(file.size())) == std::string::npos)
            problem = "the run record has another length";
        else if (runRecord.find("\"firmware\":\"" + windowsPathInJson(rom) + "\"") ==
                 std::string::npos)
            problem = "the run record names another file";
        std::printf("names: %-28s %s\n", n.what,
                    problem.empty() ? "loaded, hashed, recorded" : problem.c_str());
        if (!problem.empty()) {
            std::printf("  %s\n", runRecord.c_str());
            ++failed;
        }
    }
    return failed == 0 ? 0 : fail(std::to_string(failed) + " of the names failed");
}

// SERIALCOMM as the flasher's watch sees it, changed by Wine's own reg.exe in the same session:
// the value that names the port is taken out before the flasher starts, put back while it
// waits with --loop --all (no device broadcast is sent), and taken out again.
int checkSerialComm(const std::string& folder, const std::vector<std::string>& flasher,
                    const std::string& com, int relayPort) {
    const std::string key = "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
    // The emulator of the command line runs Wine's reg.exe as well.
    std::vector<std::string> reg(flasher.begin(), flasher.end() - 1);
    reg.push_back("reg");
    const std::string listing = folder + "/serialcomm.txt";
    std::vector<std::string> query = reg;
    for (const char* a : {"query", key.c_str()}) query.push_back(a);
    if (run(query, listing) != 0)
        return fail("cannot read " + key);
    // "    \Device\Serial4    REG_SZ    COM5"
    std::string name, data;
    {
        std::istringstream lines(readText(listing));
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const std::size_t type = line.find("    REG_SZ    ");
            if (type == std::string::npos || line.substr(type + 14) != com)
                continue;
            name = line.substr(line.find_first_not_of(' '));
            name = name.substr(0, name.find("    REG_SZ"));
            data = com;
        }
    }
    if (name.empty())
        return fail(key + " does not list " + com + ":\n" + readText(listing));
    auto setValue = [&](bool present) {
        std::vector<std::string> change = reg;
        if (present)
            for (const std::string& a :
                 {std::string("add"), key, std::string("/v"), name, std::string("/t"),
                  std::string("REG_SZ"), std::string("/d"), data, std::string("/f")})
                change.push_back(a);
        else
            for (const std::string& a :
                 {std::string("delete"), key, std::string("/v"), name, std::string("/f")})
                change.push_back(a);
        return run(change) == 0;
    };
    if (!setValue(false))
        return fail("cannot take " + com + " out of " + key);

    const std::string rom = folder + "/serialcomm.rom";
    writeBytes(rom, kestrova::testing::romContainer(kestrova::testing::sampleImage(29)));
    const std::string records = folder + "/serialcomm.jsonl";
    std::vector<std::string> args = flasher;
    for (const std::string& a :
         {std::string("--loop"), std::string("--all"), std::string("--json"), "Z:" + rom})
        args.push_back(a);
    const pid_t pid = spawn(args, records);
    if (pid < 0)
        return fail("cannot start " + flasher.back());
    auto stop = [&](const std::string& why) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        return why.empty() ? 0 : fail(why + "\n" + readText(records));
    };
    // The run has begun; its registry (a few steps later) has looked at SERIALCOMM.
    if (!waitFor([&] { return !record(records, "run").empty(); }, 60))
        return stop("the flasher did not start");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (!setValue(true))
        return stop("cannot put " + com + " back into " + key);
    std::string line;
    if (!waitFor([&] { return (line = lineSettings(relayPort)).rfind("708923 8N2", 0) == 0; }, 30))
        return stop("the flasher did not take " + com + " (line: " + line + ")");
    std::printf("serialcomm: %s taken when it appeared in SERIALCOMM\n", com.c_str());
    if (!setValue(false))
        return stop("cannot take " + com + " out of " + key + " again");
    const std::string vanished = "the port vanished";
    if (!waitFor([&] { return readText(records).find(vanished) != std::string::npos; }, 30))
        return stop("the flasher did not drop " + com);
    std::printf("serialcomm: %s dropped when it left SERIALCOMM\n", com.c_str());
    setValue(true);
    return stop({});
}

}  // namespace

int main(int argc, char** argv) {
    const char* com = std::getenv("KESTROVA_TEST_COM");
    const char* relay = std::getenv("KESTROVA_TEST_RELAY");
    bool paced = false;
    bool host = false;
    bool names = false;
    bool serialComm = false;
    bool hangUp = false;
    for (; argc > 1 && argv[1][0] == '-'; --argc, ++argv) {
        paced = paced || std::strcmp(argv[1], "--pace") == 0;
        host = host || std::strcmp(argv[1], "--host") == 0;
        names = names || std::strcmp(argv[1], "--names") == 0;
        serialComm = serialComm || std::strcmp(argv[1], "--serialcomm") == 0;
        hangUp = hangUp || std::strcmp(argv[1], "--hangup") == 0;
    }
    if (argc < 3 || !com || !relay)
        return fail(
            "usage: [--pace | --host | --names | --serialcomm | --hangup] FOLDER EMULATOR... "
            "FLASHER.exe, "
            "under wine-com-port.sh");
    const int relayPort = std::atoi(relay);
    if (names)
        return checkNames(argv[1], std::vector<std::string>(argv + 2, argv + argc));
    if (serialComm)
        return checkSerialComm(argv[1], std::vector<std::string>(argv + 2, argv + argc), com,
                               relayPort);

    const kestrova::testing::Bytes image = kestrova::testing::sampleImage(19);
    const std::string rom = std::string(argv[1]) + "/wine-e2e.rom";
    writeBytes(rom, kestrova::testing::romContainer(image));

    // The folder is on Wine's Z: drive, the Unix root.
    std::vector<std::string> args(argv + 2, argv + argc);
    const std::string records = std::string(argv[1]) + "/wine-e2e.jsonl";
    if (paced || hangUp)
        args.push_back("--json");
    if (hangUp) {
        // Long enough that a board ending as "silent" fails here, not at ctest's limit.
        args.push_back("--timeout");
        args.push_back("60");
    }
    args.push_back("--wait");
    args.push_back("60");
    args.push_back(host ? rom : "Z:" + rom);
    args.push_back(com);
    const pid_t flasher = spawn(args, paced || hangUp ? records : std::string());
    if (flasher < 0)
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
    SocketTransport transport(data, hangUp ? relayPort : 0);
    kestrova::sim::SimOptions options;
    options.pace = paced;
    if (hangUp) {
        options.fault.kind = kestrova::sim::Fault::Kind::HangUp;
        options.fault.block = 100;
    }
    kestrova::sim::SimDevice device(options);
    device.start(transport);
    const bool done = hangUp ? device.waitForState(kestrova::sim::SimDevice::State::HungUp, 60000)
                             : device.waitDone(60000);
    ::waitpid(flasher, &status, 0);
    device.stop();

    if (hangUp) {
        const std::string result = record(records, "result");
        if (result.find("\"code\":\"hangup\"") == std::string::npos)
            return fail("the board did not end with \"hangup\":\n" + readText(records));
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 1)
            return fail("the flasher ended with status " + std::to_string(status));
        std::printf(
            "wine-flash-e2e: the device hung up in block 100; the board ended with "
            "\"hangup\"\n");
        return 0;
    }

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
