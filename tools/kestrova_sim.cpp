// kestrova-sim: plays the device's bootloader on a pseudo-terminal, for trying the tool and
// for end-to-end tests without hardware.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "program_info.h"
#include "tools/sim_device.h"

namespace {

using kestrova::sim::SimDevice;
using kestrova::sim::SimOptions;
using kestrova::sim::StartMode;

// Printed whole on --help or -h; each usage error names its problem and points back here instead
// of reprinting it.
const char kUsage[] =
    "usage: kestrova-sim --link DIR/COMn [options]\n"
    "\n"
    "Creates a pseudo-terminal, links DIR/COMn to its slave and plays the Kestrova bootloader\n"
    "on it. Start the tool with KESTROVA_PORT_DIR=DIR and pick port COMn.\n"
    "\n"
    "The device greets (255) once the tool has opened the port and made the line raw (at most\n"
    "0.5 s after the open), waits briefly for the answer 0x55, sends the menu prompt (254)\n"
    "and then serves the commands: 0xA1 asks for blocks 0..244 one at a time and ends with\n"
    "2 and 1; 0xA3 or 0xA4 with a block byte takes or sends one block; 0xA2 is answered\n"
    "with one byte 0. A frame whose check byte is wrong or that is not complete within 2 s\n"
    "is asked for again, three times at most. The reset command FE 0D RESET 0D makes it\n"
    "greet again. The open is seen on the pseudo-terminal's master: its hang-up flag\n"
    "clears while the tool holds the slave.\n"
    "\n"
    "options:\n"
    "  --link PATH        symlink to create (required), with the folders it needs; an old\n"
    "                     symlink there is replaced\n"
    "  --pace             move bytes at the line rate (708923 baud, 11 bits a byte)\n"
    "  --key K            scrambling key (default R7M!_Q452908W6P_J5V)\n"
    "  --fault F          bad-byte:K[:V]  send byte V (default 5) before asking for block K\n"
    "                     silent-after:K  send nothing more after the frame of block K\n"
    "                     repeat:K        ask for block K twice\n"
    "                     garbage:K[:N]   send N bytes from 3..10 before asking for block K\n"
    "                     hangup:K        hang up in the middle of the frame of block K\n"
    "                     reject:K[:N]    refuse block K's good frame N times (default: always),\n"
    "                                     asking for it again each time\n"
    "  --start WHEN       open (default): greet when the tool opens the port;\n"
    "                     now; delay:MS; signal: greet on SIGUSR1\n"
    "  --out FILE         write the received image (245 x 4096 bytes) after each whole write\n"
    "                     and at exit\n"
    "  --once             exit half a second after the first whole write (or at a hang-up)\n"
    "  --version          print the version and exit\n"
    "  --help             this text\n"
    "\n"
    "Reports line settings, unexpected bytes and progress on standard error.\n";

// Exit code 2 keeps mistakes in the arguments apart from failures at run time, which return 1.
int usageError(const std::string& message) {
    std::fprintf(stderr, "kestrova-sim: %s\n(see kestrova-sim --help)\n", message.c_str());
    return 2;
}

// The stream is checked after close, so an error while flushing the last bytes also counts as a
// failed write.
bool writeImage(const std::string& path, const std::vector<uint8_t>& image) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "kestrova-sim: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    SimOptions options;
    options.start = StartMode::OnOpen;
    std::string link, out;
    bool once = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the argument after the flag and moves i past it; when the flag is the last
        // argument it returns false and leaves into unchanged.
        auto value = [&](std::string& into) {
            if (i + 1 >= argc)
                return false;
            into = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("kestrova-sim %s\n", KESTROVA_VERSION);
            return 0;
        } else if (arg == "--link") {
            if (!value(link))
                return usageError("--link needs a path");
        } else if (arg == "--pace") {
            options.pace = true;
        } else if (arg == "--key") {
            // An empty key is refused; a flag given twice keeps its last value, as for the other
            // options.
            if (!value(options.key) || options.key.empty())
                return usageError("--key needs a non-empty key");
        } else if (arg == "--fault") {
            std::string error;
            if (!value(v))
                return usageError("--fault needs a fault");
            // parseFault fills error on failure, and that text becomes the usage message.
            if (!kestrova::sim::parseFault(v, options.fault, error))
                return usageError(error);
        } else if (arg == "--start") {
            if (!value(v))
                return usageError("--start needs open, now, delay:MS or signal");
            if (v == "open") {
                options.start = StartMode::OnOpen;
            } else if (v == "now") {
                options.start = StartMode::Now;
            } else if (v == "signal") {
                options.start = StartMode::OnDemand;
            } else if (v.rfind("delay:", 0) == 0 && v.size() > 6 &&
                       v.find_first_not_of("0123456789", 6) == std::string::npos && v.size() < 14) {
                // Reached for values like "delay:250": the prefix, at least one digit, nothing but
                // digits after it and fewer than 14 characters, so at most seven digits and atoi
                // cannot overflow; "delay:" and "delay:2x" are refused.
                options.start = StartMode::AfterDelay;
                options.startDelayMs = std::atoi(v.c_str() + 6);
            } else {
                return usageError("--start needs open, now, delay:MS or signal");
            }
        } else if (arg == "--out") {
            if (!value(out))
                return usageError("--out needs a file");
        } else if (arg == "--once") {
            once = true;
        } else {
            return usageError("unknown argument " + arg);
        }
    }
    // Checked only after all arguments, so --link may come anywhere among them.
    if (link.empty())
        return usageError("--link is required");

    // O_NOCTTY keeps the master from becoming this process's controlling terminal; grantpt and
    // unlockpt must succeed before the slave can be opened.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::fprintf(stderr, "kestrova-sim: no pseudo-terminal: %s\n", std::strerror(errno));
        return 1;
    }
    // Copied at once, since ptsname returns a static buffer.
    const std::string slave = ptsname(master);

    // The folders the link goes into, as `mkdir -p` makes them.
    for (std::size_t slash = link.find('/', 1); slash != std::string::npos;
         slash = link.find('/', slash + 1)) {
        // For "/tmp/ports/COM1" the search starts at index 1, so the root is skipped and "/tmp"
        // then "/tmp/ports" are made; the last part, the link itself, is never made as a folder,
        // and folders that already exist are passed over.
        const std::string folder = link.substr(0, slash);
        if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "kestrova-sim: cannot make the folder %s: %s\n", folder.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }

    struct stat st {};
    // lstat looks at the link itself, not its target, so a stale link to a pseudo-terminal that is
    // gone is still found and replaced; any other file stops the program and stays as it is.
    if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            std::fprintf(stderr, "kestrova-sim: %s exists and is not a symlink\n", link.c_str());
            return 1;
        }
        unlink(link.c_str());
    }

    // Signals are taken by sigtimedwait below, so the device thread never sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGHUP);
    // Must be blocked before SimDevice starts its thread, which inherits this mask; otherwise a
    // signal could reach that thread and end the process by its default action.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    SimDevice device(options);
    device.start(master);  // opens and closes the slave once, before anyone can find it
    if (symlink(slave.c_str(), link.c_str()) != 0) {
        std::fprintf(stderr, "kestrova-sim: cannot link %s: %s\n", link.c_str(),
                     std::strerror(errno));
        device.stop();
        return 1;
    }
    std::fprintf(stderr, "kestrova-sim: %s -> %s\n", link.c_str(), slave.c_str());

    // Indexes into the device's growing lists, so each settings change and each stray byte is
    // printed once, on the tick after it appears.
    std::size_t settingsShown = 0, outsideShown = 0;
    int blocksShown = 0;
    SimDevice::State shown = SimDevice::State::Idle;
    int exitCode = 0;
    // With --once a finished device stays on the line a little before it hangs up, as a real
    // one does while its new firmware starts: the tool reads its last words ("FERTIG!" and the
    // end) before the line goes, not a hang-up in their place.
    int ticksBeforeHangUp = -1;
    for (;;) {
        if (ticksBeforeHangUp == 0)
            break;
        if (ticksBeforeHangUp > 0)
            --ticksBeforeHangUp;
        timespec tick{0, 100 * 1000 * 1000};
        // sigtimedwait returns -1 when the 100 ms tick passes with no signal, so the reports below
        // run about ten times a second; SIGUSR1 switches on a device started with --start signal,
        // the other three signals end the loop.
        int sig = sigtimedwait(&signals, nullptr, &tick);
        if (sig == SIGUSR1) {
            device.powerOn();
        } else if (sig > 0) {
            break;
        }
        auto settings = device.lineSettingsSeen();
        for (; settingsShown < settings.size(); ++settingsShown)
            std::fprintf(stderr, "line settings: %s\n", settings[settingsShown].text().c_str());
        auto outside = device.bytesOutsideProtocol();
        for (; outsideShown < outside.size(); ++outsideShown)
            std::fprintf(stderr, "byte outside the protocol: %02X (at %u baud)\n",
                         outside[outsideShown].value, outside[outsideShown].baud);
        int blocks = device.blocksReceived();
        // A line is printed when the count passes a multiple of 49 between two ticks, for example
        // from 48 to 49, which gives five lines over the 245 blocks of a whole write.
        if (blocks / 49 != blocksShown / 49)
            std::fprintf(stderr, "blocks received: %d\n", blocks);
        blocksShown = blocks;
        SimDevice::State state = device.state();
        // The state reports below are made once per change, not once per tick.
        if (state == shown)
            continue;
        shown = state;
        if (state == SimDevice::State::Done) {
            std::fprintf(stderr, "write done: %d blocks, %d bad and %d short frames\n", blocks,
                         device.badFrames(), device.shortFrames());
            if (!out.empty() && !writeImage(out, device.receivedImage()))
                exitCode = 1;
            // Five ticks of 100 ms: the loop ends about half a second later, as the usage text
            // promises.
            if (once)
                ticksBeforeHangUp = 5;
        } else if (state == SimDevice::State::Failed) {
            std::fprintf(stderr, "write given up: %d bad and %d short frames\n", device.badFrames(),
                         device.shortFrames());
        } else if (state == SimDevice::State::Silent) {
            std::fprintf(stderr, "fallen silent\n");
        } else if (state == SimDevice::State::HungUp) {
            std::fprintf(stderr, "hung up\n");
            // A hang-up ends the simulator even without --once.
            break;
        }
    }
    device.stop();
    close(master);  // hangs up the line for the tool
    char target[4096];
    // readlink adds no terminating zero, so the target is compared by the length it returns; the
    // link is removed only while it still points at this simulator's slave, so a link another run
    // has put there stays.
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && slave == std::string(target, static_cast<std::size_t>(n)))
        unlink(link.c_str());
    // The image is written once more at exit, so --out holds what was received even when no whole
    // write finished.
    if (!out.empty() && !writeImage(out, device.receivedImage()))
        exitCode = 1;
    return exitCode;
}
