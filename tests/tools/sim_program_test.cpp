/*
 * Runs the simulator program as a separate process and checks what it does. runSim starts it
 * through the shell and collects its output, with stderr merged in, together with its wait status;
 * the first test uses this for the help text and for rejected command lines. The second test
 * spawns the program on a link path and waits for that link to appear. It then sets the line raw
 * and drives a Dialogue over a TtyPort on the descriptor, and finally compares the file the
 * program wrote and the view's log with what the dialogue sent.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "protocol/dialogue.h"
#include "protocol/protocol_doubles.h"
#include "tests/support/pty.h"
#include "tests/support/temp_dir.h"
#include "tools/sim_device.h"

// posix_spawn takes the environment explicitly; passing this hands the child the test's own
// environment.
extern char** environ;

namespace kestrova {
namespace {

using Clock = std::chrono::steady_clock;

// status stays -1 when popen fails, which WIFEXITED reports as no normal exit, so every later
// check on it fails.
struct SimRun {
    int status = -1;
    std::string output;
};

SimRun runSim(const std::string& args) {
    SimRun r;
    // The arguments go through the shell unquoted, so a value with a space would split; "2>&1"
    // lets error messages be searched in output.
    const std::string command = std::string(KESTROVA_SIM_PATH) + " " + args + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return r;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p)) r.output += buffer;
    // pclose gives a wait status, read with WIFEXITED and WEXITSTATUS rather than as a plain exit
    // code.
    r.status = pclose(p);
    return r;
}

TEST(SimProgram, ExplainsItsOptionsAndRejectsBadOnes) {
    const SimRun help = runSim("--help");
    EXPECT_EQ(help.status, 0);
    for (const char* word : {"--link", "--pace", "--key", "--fault", "--start", "--out", "--once"})
        EXPECT_NE(help.output.find(word), std::string::npos) << word;

    struct Bad {
        const char* args;
        const char* says;
    };
    // Each case pairs a command line with a substring the merged output must contain; the empty
    // one has no --link at all.
    const Bad bad[] = {
        {"", "--link is required"},
        {"--link /tmp/x/COM1 --fault melt:3", "unknown fault melt:3"},
        {"--link /tmp/x/COM1 --start later", "--start needs"},
        {"--link /tmp/x/COM1 --key", "--key needs"},
        {"--link /tmp/x/COM1 --frobnicate", "unknown argument --frobnicate"},
    };
    for (const Bad& b : bad) {
        const SimRun r = runSim(b.args);
        // Every rejected command line must end the program with exit code 2, not with a signal.
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 2) << b.args;
        EXPECT_NE(r.output.find(b.says), std::string::npos) << b.args << ": " << r.output;
    }
}

// The tool's side over a tty descriptor, as the serial component gives it to the dialogue.
class TtyPort : public BootloaderPort {
  public:
    explicit TtyPort(int fd) : fd_(fd) {}
    // FIONREAD reports how many bytes are queued; a failing ioctl or a negative count both give 0.
    uint32_t RxWaiting() override {
        int n = 0;
        return ioctl(fd_, FIONREAD, &n) == 0 && n > 0 ? static_cast<uint32_t>(n) : 0;
    }
    uint32_t ReceiveData(void* buffer, uint32_t count) override {
        // The descriptor is non-blocking, so an empty line makes read fail, and that is returned
        // as 0 bytes.
        ssize_t n = read(fd_, buffer, count);
        return n > 0 ? static_cast<uint32_t>(n) : 0;
    }
    // Partial writes are continued from where they stopped; when write takes nothing, it waits up
    // to 1000 ms for room and stops if none comes.
    uint32_t SendData(const void* buffer, uint32_t count) override {
        auto* p = static_cast<const uint8_t*>(buffer);
        uint32_t left = count;
        while (left > 0) {
            ssize_t n = write(fd_, p, left);
            if (n > 0) {
                p += n;
                left -= static_cast<uint32_t>(n);
            } else {
                pollfd w{fd_, POLLOUT, 0};
                if (poll(&w, 1, 1000) <= 0)
                    break;
            }
        }
        // For count 100 with 60 written before a poll timeout, this returns 60.
        return count - left;
    }

  private:
    int fd_;
};

// The program on a pseudo-terminal, the dialogue on the port it links: a whole write. The
// link's folder is made for it.
TEST(SimProgram, TakesAWholeWriteThroughItsPort) {
    testing::TempDir dir;
    const std::string link = dir.path() + "/ports/line 1/COM1";
    const std::string out = dir.path() + "/received.bin";
    std::vector<std::string> args = {KESTROVA_SIM_PATH, "--link", link, "--once", "--out", out};
    std::vector<char*> argv;
    // data() gives writable pointers into args, which outlives argv and the spawn, and the path
    // with a space stays one argument.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // argv[0] is the full program path, so posix_spawn does no PATH search.
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);

    int fd = -1;
    // Up to 500 tries 10 ms apart, about 5 s, for the program to create the link. O_NOCTTY keeps
    // the terminal from becoming the test's controlling terminal.
    for (int i = 0; i < 500 && fd < 0; ++i) {
        fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(fd, 0) << "no port at " << link;
    // The line is set to the rate and two stop bits that the simulated device records as "708923
    // 8N2".
    ASSERT_TRUE(testing::setRawLine(fd, 708923, 2));

    FirmwareStore store;
    // Byte p is p*7 + (p >> 12), truncated: p = 1 gives 7, and p = 4096 gives 28673, which is 1,
    // so blocks 4 KiB apart differ.
    for (std::size_t p = 0; p < sim::kImageBytes; ++p)
        store.image()[p] = static_cast<uint8_t>(p * 7 + (p >> 12));
    TtyPort port(fd);
    testing::RecordingView view;
    testing::RecordingSleeper sleeper;
    Dialogue dialogue(store, port, view, sleeper);

    // ticks counts the Timer2 starts already answered with a Button2Click.
    int ticks = 0, status = 0;
    bool exited = false;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    // Each turn waits up to 5 ms for input and feeds at most one serRxChar, answers each new
    // Timer2 start once, and checks without blocking whether the program has exited.
    while (!exited && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5) > 0 && (p.revents & POLLIN))
            dialogue.serRxChar();
        if (view.timer2Starts.load() > ticks) {
            ++ticks;
            dialogue.Button2Click();
        }
        exited = waitpid(pid, &status, WNOHANG) == pid;
    }
    // After 30 s the program is terminated and reaped, and ASSERT_TRUE(exited) then fails the
    // test.
    if (!exited) {
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
    }
    while (port.RxWaiting() > 0) dialogue.serRxChar();
    close(fd);
    ASSERT_TRUE(exited);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::ifstream in(out, std::ios::binary);
    std::vector<uint8_t> received((std::istreambuf_iterator<char>(in)), {});
    std::vector<uint8_t> expected(store.image(), store.image() + sim::kImageBytes);
    // The received file must match the image with the bytes at indices 3, 7, 11 and so on cleared,
    // so the expected copy zeroes them.
    for (std::size_t p = 3; p < expected.size(); p += 4) expected[p] = 0;
    EXPECT_TRUE(received == expected) << received.size() << " bytes received";
    const auto log = view.log();
    // There are at least four lines: the greeting first, and the two closing lines last.
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log.front(), "Bootloader Starten?");
    EXPECT_EQ(log[log.size() - 2], "FERTIG!");
    EXPECT_EQ(log.back(), "Bootloader Beendet!");
    struct stat st {};
    // lstat does not follow the link, so it fails only when the link itself has been removed.
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link goes with the device";
}

}  // namespace
}  // namespace kestrova
