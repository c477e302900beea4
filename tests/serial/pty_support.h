#pragma once

// A pseudo-terminal published as COM<n> in a temporary port directory (KESTROVA_PORT_DIR),
// for tests and benchmarks of the serial component on the POSIX platform.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrova::serial::testing {

class Pty {
  public:
    Pty() {
        if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
            return;
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        slavePath_ = ::ttyname(slave_);
    }
    ~Pty() {
        closeMaster();
        if (slave_ >= 0)
            ::close(slave_);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool ok() const { return master_ >= 0 && !slavePath_.empty(); }
    int master() const { return master_; }
    // The slave end as the test opened it: its line settings are the port's.
    int slave() const { return slave_; }
    const std::string& slavePath() const { return slavePath_; }
    void closeMaster() {
        if (master_ >= 0)
            ::close(master_);
        master_ = -1;
    }

    bool write(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else {
                pollfd p{master_, POLLOUT, 0};
                if (::poll(&p, 1, 1000) <= 0)
                    return false;
            }
        }
        return true;
    }

    // Reads until n bytes came or timeoutMs passed without any.
    std::string read(size_t n, int timeoutMs = 2000) {
        std::string out;
        char buf[4096];
        while (out.size() < n) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0)
                break;
            const ssize_t got = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
            if (got <= 0)
                break;
            out.append(buf, static_cast<size_t>(got));
        }
        return out;
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
};

// A temporary port directory, installed as KESTROVA_PORT_DIR for its lifetime.
class PortDir {
  public:
    PortDir() {
        char tmpl[] = "/tmp/kestrova-ports-XXXXXX";
        if (::mkdtemp(tmpl))
            path_ = tmpl;
        ::setenv("KESTROVA_PORT_DIR", path_.c_str(), 1);
    }
    ~PortDir() {
        ::unsetenv("KESTROVA_PORT_DIR");
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    PortDir(const PortDir&) = delete;
    PortDir& operator=(const PortDir&) = delete;

    bool link(int port, const std::string& target) {
        std::error_code ec;
        std::filesystem::create_symlink(target, entry(port), ec);
        return !ec;
    }
    bool unlink(int port) { return ::unlink(entry(port).c_str()) == 0; }
    std::string entry(int port) const { return path_ + "/COM" + std::to_string(port); }

  private:
    std::string path_;
};

}  // namespace kestrova::serial::testing
