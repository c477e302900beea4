#pragma once

// kestrova-flash as a user runs it: the real program as a child process, with KESTROVA_PORT_DIR
// naming a temporary port folder in which kestrova-sim processes link their pseudo-terminals.
// Every wait is for a condition (a file, a line, a process's end) with a generous bound.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/terminal_screen.h"

namespace kestrova::cli_test {

using Clock = std::chrono::steady_clock;

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) out.push_back(line);
    return out;
}

// Polls `done` every few milliseconds until it holds or timeoutMs passed.
inline bool waitFor(const std::function<bool()>& done, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A child's exit code from its wait status; 128 + the signal that ended it.
inline int exitCodeOf(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// In a forked child: becomes program with args, env setting variables (an empty value removes
// one); exit code 127 when it cannot be started. The program speaks English unless env names
// another locale: the texts the tests look for do not depend on the machine's locale.
[[noreturn]] inline void execProgram(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env = {}) {
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", "C.UTF-8", 1);
    for (const auto& [name, value] : env) {
        if (value.empty())
            ::unsetenv(name.c_str());
        else
            ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
}

// A child process with its standard output and error in files; with no output file, standard
// output is a pipe that outPipe() reads. env sets variables for the child (an empty value
// removes one).
class Process {
  public:
    Process(const std::string& program, const std::vector<std::string>& args,
            const std::string& outFile, const std::string& errFile, const std::string& portDir = {},
            const std::map<std::string, std::string>& env = {}) {
        out_ = outFile;
        err_ = errFile;
        int pipeFds[2] = {-1, -1};
        if (outFile.empty() && ::pipe2(pipeFds, O_CLOEXEC) != 0)
            std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = outFile.empty()
                                ? pipeFds[1]
                                : ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::setpgid(0, 0);
            if (!portDir.empty())
                ::setenv("KESTROVA_PORT_DIR", portDir.c_str(), 1);
            execProgram(program, args, env);
        }
        outPipe_ = pipeFds[0];
        if (pipeFds[1] >= 0)
            ::close(pipeFds[1]);
    }
    ~Process() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        closeOutPipe();
    }
    int outPipe() const { return outPipe_; }
    pid_t pid() const { return pid_; }
    void closeOutPipe() {
        if (outPipe_ >= 0)
            ::close(outPipe_);
        outPipe_ = -1;
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool running() {
        if (pid_ <= 0 || exited_)
            return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            code_ = exitCodeOf(status);
            return false;
        }
        return true;
    }
    // The exit code, or -1 when the process still runs after timeoutMs.
    int wait(int timeoutMs = 60000) {
        if (!waitFor([this] { return !running(); }, timeoutMs))
            return -1;
        return code_;
    }
    void signal(int sig) { ::kill(pid_, sig); }
    std::string out() const { return readText(out_); }
    std::string err() const { return readText(err_); }

  private:
    pid_t pid_ = -1;
    int outPipe_ = -1;
    bool exited_ = false;
    int code_ = -1;
    std::string out_, err_;
};

// A program with its standard output and error on a pseudo-terminal of a given size, as in a
// user's terminal; what it writes goes through a TerminalScreen.
class TerminalProcess {
  public:
    TerminalProcess(const std::string& program, const std::vector<std::string>& args,
                    const std::string& portDir, int columns, int rows,
                    const std::map<std::string, std::string>& env = {})
        : screen_(columns, rows) {
        winsize size{};
        size.ws_col = static_cast<unsigned short>(columns);
        size.ws_row = static_cast<unsigned short>(rows);
        pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            ::setenv("KESTROVA_PORT_DIR", portDir.c_str(), 1);
            execProgram(program, args, env);
        }
    }
    ~TerminalProcess() {
        if (code_ < 0 && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(master_);
    }
    TerminalProcess(const TerminalProcess&) = delete;
    TerminalProcess& operator=(const TerminalProcess&) = delete;

    // Reads what is there, waiting up to ms for the first byte; false once nothing more comes
    // (the program ended and its output is drained).
    bool pump(int ms) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return true;
        char buffer[4096];
        const ssize_t got = ::read(master_, buffer, sizeof buffer);
        if (got <= 0)
            return false;  // EIO: no slave is open any more
        const std::string chunk(buffer, static_cast<std::size_t>(got));
        out_ += chunk;
        screen_.feed(chunk);
        return true;
    }
    // Reads until `done` holds for the screen (false after timeoutMs or at the output's end).
    bool waitUntil(const std::function<bool(const kestrova::testing::TerminalScreen&)>& done,
                   int timeoutMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done(screen_)) {
            if (Clock::now() >= deadline || !pump(20))
                return false;
        }
        return true;
    }
    // The terminal's new size: the program gets SIGWINCH.
    void resize(int columns, int rows) {
        winsize size{};
        size.ws_col = static_cast<unsigned short>(columns);
        size.ws_row = static_cast<unsigned short>(rows);
        screen_.resize(columns, rows);
        ::ioctl(master_, TIOCSWINSZ, &size);
    }
    void signal(int sig) { ::kill(pid_, sig); }
    // Reads to the end of the output; the exit code, or -1 after timeoutMs.
    int finish(int timeoutMs = 60000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline && pump(20)) {
        }
        // The output ends a moment before the process does.
        waitFor(
            [this] {
                int status = 0;
                if (code_ < 0 && ::waitpid(pid_, &status, WNOHANG) == pid_)
                    code_ = exitCodeOf(status);
                return code_ >= 0;
            },
            5000);
        return code_;
    }
    const kestrova::testing::TerminalScreen& screen() const { return screen_; }
    const std::string& out() const { return out_; }

  private:
    pid_t pid_ = -1;
    int master_ = -1;
    int code_ = -1;
    std::string out_;
    kestrova::testing::TerminalScreen screen_;
};

// The JSON records on a standard output; a line that is not a JSON object makes `ok` false.
inline std::vector<QJsonObject> jsonLines(const std::string& text, bool* ok = nullptr) {
    std::vector<QJsonObject> out;
    if (ok)
        *ok = true;
    for (const std::string& line : lines(text)) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            if (ok)
                *ok = false;
            continue;
        }
        out.push_back(doc.object());
    }
    return out;
}

// The boards' results among the records of a run (its start, the boards' starts and the run's
// end left out).
inline std::vector<QJsonObject> resultLines(const std::string& text) {
    std::vector<QJsonObject> out;
    for (const QJsonObject& r : jsonLines(text))
        if (r["event"] == "result")
            out.push_back(r);
    return out;
}

// A folder for the ports (KESTROVA_PORT_DIR) and the files of one test.
class Workspace {
  public:
    Workspace() {
        if (!dir_.isValid())
            std::abort();
        ::mkdir(portDir().c_str(), 0755);
    }
    std::string path(const std::string& name) const {
        return dir_.path().toStdString() + "/" + name;
    }
    std::string portDir() const { return path("ports"); }
    std::string link(int n) const { return portDir() + "/COM" + std::to_string(n); }

  private:
    QTemporaryDir dir_;
};

// kestrova-sim on COM<n> of the workspace's port folder; the received image goes to a file.
class Sim {
  public:
    // once: it exits after its first whole write; otherwise it stays until it is ended.
    Sim(const Workspace& ws, int n, const std::vector<std::string>& extra = {},
        const std::string& tag = {}, bool once = true)
        : Sim(ws, ws.link(n), std::to_string(n) + tag, extra, once) {}
    // Linked at `link`, which need not be in the port folder; its files are named after `name`.
    Sim(const Workspace& ws, const std::string& link, const std::string& name,
        const std::vector<std::string>& extra = {}, bool once = true)
        : out_(ws.path("device" + name + ".img")), link_(link) {
        std::vector<std::string> args{"--link", link_, "--out", out_};
        if (once)
            args.push_back("--once");
        args.insert(args.end(), extra.begin(), extra.end());
        const std::string log = ws.path("sim" + name);
        process_ = std::make_unique<Process>(KESTROVA_SIM_PATH, args, log + ".out", log + ".err");
    }
    // The device's own node, once it is ready.
    std::string device() const {
        const std::vector<std::string> said = lines(log());
        if (said.empty() || said[0].find(" -> ") == std::string::npos)
            return {};
        return said[0].substr(said[0].find(" -> ") + 4);
    }
    // The link exists once the device is ready for the tool to open.
    bool ready(int timeoutMs = 10000) {
        return waitFor(
            [this] {
                struct stat st {};
                return ::lstat(link_.c_str(), &st) == 0;
            },
            timeoutMs);
    }
    Process& process() { return *process_; }
    std::string image() const { return readText(out_); }
    std::string log() const { return process_->err(); }

  private:
    std::string out_;
    std::string link_;
    std::unique_ptr<Process> process_;
};

}  // namespace kestrova::cli_test
