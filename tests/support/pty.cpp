/*
 * Wraps a pseudo-terminal pair for tests. open() makes the pair, sets the master non-blocking and
 * close-on-exec, records the slave's path, and then either keeps or closes the slave according to
 * the mode. closeMaster() and replace() tear the pair down and rebuild it, and replace() re-points
 * any link made by linkAs(). Reads and writes on the master go through readFd and writeFd, which
 * poll around the non-blocking descriptor. PortDir makes a temporary folder, exports it as
 * KESTROVA_PORT_DIR, links COM<n> entries in it, and its destructor unsets the variable and
 * removes the folder.
 */
#include "tests/support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace kestrova::testing {

Bytes readFd(int fd, std::size_t n, int timeoutMs, const std::function<void()>& meanwhile) {
    using Clock = std::chrono::steady_clock;
    Bytes out;
    // The timeout is a quiet period, not a total: each chunk received restarts it, so a steady
    // trickle can run well past timeoutMs.
    auto quietUntil = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < n && Clock::now() < quietUntil) {
        pollfd p{fd, POLLIN, 0};
        // With a hook the poll lasts 5 ms, so the hook runs about every 5 ms while the line is
        // idle. With a hook, a hang-up does not end the loop; only the quiet period does.
        if (::poll(&p, 1, meanwhile ? 5 : 10) <= 0 || !(p.revents & POLLIN)) {
            if (meanwhile)
                meanwhile();
            else if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
                break;  // no one at the other end: nothing will come
            continue;
        }
        uint8_t buffer[4096];
        // Asks for no more than is still missing, so bytes past n stay on the line for the next
        // read.
        const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, n - out.size()));
        if (got > 0) {
            out.insert(out.end(), buffer, buffer + got);
            quietUntil = Clock::now() + std::chrono::milliseconds(timeoutMs);
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            break;
        }
    }
    return out;
}

bool writeFd(int fd, const uint8_t* bytes, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd, bytes + done, n - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        } else {
            // Reached on a zero write, EAGAIN or EINTR. A full second with no room, or a poll
            // error, counts as the line being gone.
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 1000) <= 0)
                return false;
        }
    }
    return true;
}

Pty::Pty(Slave slave) : mode_(slave) {
    open(slave);
}

Pty::~Pty() {
    closeMaster();
}

void Pty::open(Slave slave) {
    int fd = -1;
    if (::openpty(&master_, &fd, nullptr, nullptr, nullptr) != 0) {
        // Left at -1 so ok() reports the failure.
        master_ = -1;
        return;
    }
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    // ptsname returns a static buffer, so its text is copied at once.
    slavePath_ = ::ptsname(master_);
    if (slave == Slave::Held) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        heldSlave_ = fd;
    } else {
        ::close(fd);
    }
}

void Pty::closeMaster() {
    if (heldSlave_ >= 0)
        ::close(heldSlave_);
    heldSlave_ = -1;
    if (master_ >= 0)
        ::close(master_);
    master_ = -1;
}

// The new pair has a different slave path, so any link is made again to point at it.
void Pty::replace() {
    closeMaster();
    open(mode_);
    if (!link_.empty())
        restoreLink();
}

bool Pty::linkAs(const std::string& path) {
    link_ = path;
    return restoreLink();
}

void Pty::removeLink() {
    ::unlink(link_.c_str());
}

bool Pty::restoreLink() {
    ::unlink(link_.c_str());
    return ::symlink(slavePath_.c_str(), link_.c_str()) == 0;
}

bool Pty::write(const std::string& bytes) {
    return writeFd(master_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string Pty::readText(std::size_t n, int timeoutMs) const {
    const Bytes got = read(n, timeoutMs);
    return std::string(got.begin(), got.end());
}

void Pty::drain() {
    uint8_t buffer[4096];
    // The master is non-blocking, so this stops as soon as nothing is left (EAGAIN) rather than
    // waiting.
    while (::read(master_, buffer, sizeof buffer) > 0) {
    }
}

bool setRawLine(int fd, uint32_t baud, int stopBits) {
    sim::LineSettings raw;
    raw.baud = raw.inputBaud = baud;
    raw.stopBits = stopBits;
    raw.raw = true;
    return sim::writeLineSettings(fd, raw);
}

int Pty::openSlave(uint32_t baud, int stopBits) const {
    // O_NOCTTY keeps the slave from becoming the test process's controlling terminal.
    const int fd = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && !setRawLine(fd, baud, stopBits)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

sim::LineSettings Pty::line() const {
    sim::LineSettings settings;
    // The return value is ignored; on failure the caller gets whatever settings holds.
    sim::readLineSettings(master_, settings);
    return settings;
}

PortDir::PortDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kestrova-ports-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place. If it fails, path_ stays empty and the variable is set
    // to the empty string.
    if (::mkdtemp(pattern.data()))
        path_ = pattern;
    ::setenv("KESTROVA_PORT_DIR", path_.c_str(), 1);
}

PortDir::~PortDir() {
    ::unsetenv("KESTROVA_PORT_DIR");
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(path_, ec);
}

bool PortDir::link(int port, const std::string& target) {
    std::error_code ec;
    // Fails, rather than replacing, when the entry already exists.
    std::filesystem::create_symlink(target, entry(port), ec);
    return !ec;
}

bool PortDir::unlink(int port) {
    return ::unlink(entry(port).c_str()) == 0;
}

}  // namespace kestrova::testing
