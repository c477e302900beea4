#pragma once

// The whole tool on real pseudo-terminals: a port folder for KESTROVA_PORT_DIR, the window as
// the user drives it, firmware files made here independently of the tool's own writers, and
// counters of the process's threads, descriptors and peak memory.

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "serial/SerDlgs.h"
#include "serial/Serial.h"
#include "serial/platform/serial_platform.h"
#include "tests/support/firmware_files.h"
#include "tests/support/process.h"
#include "tests/support/pty.h"
#include "tests/support/recording_sleeper.h"
#include "tests/support/widgets.h"
#include "tests/ui/ui_test_support.h"
#include "tools/sim_device.h"
#include "ui/Unit1.h"
#include "ui/application.h"

namespace kestrova::e2e {

using testing::Bytes;
using testing::deviceBlock;
using testing::deviceImage;
using testing::fdCount;
using testing::hexFile;
using testing::hexRecord;
using testing::kBlocks;
using testing::kFirmwareBytes;
using testing::kFrameBytes;
using testing::kKey;
using testing::romContainer;
using testing::sampleImage;
using testing::threadCount;
using testing::unscrambleFrame;
using testing::vmHwmKiB;
using testing::wordsToBlock;

inline void writeFile(const QString& path, const void* data, std::size_t n) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(static_cast<const char*>(data), static_cast<qint64>(n)) != qint64(n))
        qFatal("cannot write %s", qPrintable(path));
}
inline void writeFile(const QString& path, const Bytes& data) {
    writeFile(path, data.data(), data.size());
}
inline void writeFile(const QString& path, const std::string& data) {
    writeFile(path, data.data(), data.size());
}

// ---- the serial platform, watched

// The POSIX port I/O with a record of every write: the bytes and the bit rate that the handle
// was last set to. The bit rate of a pseudo-terminal cannot be seen from its other end at the
// moment a byte was written, so this is where it is checked.
class TapPlatform : public serial::SerialPlatform {
  public:
    struct Write {
        uint32_t baud;
        Bytes bytes;
        std::chrono::steady_clock::time_point at;  // when the tool handed them over
    };
    explicit TapPlatform(serial::SerialPlatform& inner) : inner_(inner) {}

    std::vector<Write> writes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return writes_;
    }
    // What the tool read, with the moment it got it (same record as a write).
    std::vector<Write> reads() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return reads_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        writes_.clear();
        reads_.clear();
    }

    bool isNT() const override { return inner_.isNT(); }
    serial::Handle open(const std::string& name) override { return inner_.open(name); }
    bool setupComm(serial::Handle h, uint32_t rx, uint32_t tx) override {
        return inner_.setupComm(h, rx, tx);
    }
    bool setCommState(serial::Handle h, const serial::Dcb& dcb) override {
        const bool ok = inner_.setCommState(h, dcb);
        if (ok) {
            std::lock_guard<std::mutex> lock(mutex_);
            baud_[h] = dcb.BaudRate;
        }
        return ok;
    }
    bool getCommState(serial::Handle h, serial::Dcb& dcb) override {
        return inner_.getCommState(h, dcb);
    }
    bool setCommTimeouts(serial::Handle h, const serial::CommTimeouts& t) override {
        return inner_.setCommTimeouts(h, t);
    }
    bool setCommMask(serial::Handle h, uint32_t mask) override {
        return inner_.setCommMask(h, mask);
    }
    bool waitCommEvent(serial::Handle h, uint32_t& events) override {
        return inner_.waitCommEvent(h, events);
    }
    uint32_t write(serial::Handle h, const void* data, uint32_t count, bool wait) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto* p = static_cast<const uint8_t*>(data);
            writes_.push_back({baud_.count(h) ? baud_[h] : 0, Bytes(p, p + count),
                               std::chrono::steady_clock::now()});
        }
        return inner_.write(h, data, count, wait);
    }
    uint32_t read(serial::Handle h, void* data, uint32_t count, bool wait) override {
        const uint32_t got = inner_.read(h, data, count, wait);
        if (got > 0 && got <= count) {
            const auto at = std::chrono::steady_clock::now();
            const auto* p = static_cast<const uint8_t*>(data);
            std::lock_guard<std::mutex> lock(mutex_);
            reads_.push_back({baud_.count(h) ? baud_[h] : 0, Bytes(p, p + got), at});
        }
        return got;
    }
    bool clearCommError(serial::Handle h, uint32_t& in, uint32_t& out) override {
        return inner_.clearCommError(h, in, out);
    }
    bool drain(serial::Handle h, int timeoutMs) override { return inner_.drain(h, timeoutMs); }
    bool close(serial::Handle h) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            baud_.erase(h);
        }
        return inner_.close(h);
    }
    int lastError() const override { return inner_.lastError(); }

  private:
    serial::SerialPlatform& inner_;
    mutable std::mutex mutex_;
    std::map<serial::Handle, uint32_t> baud_;
    std::vector<Write> writes_;
    std::vector<Write> reads_;
};

// ---- ports

// A pseudo-terminal whose slave DIR/COMn links to. The tool is the slave's only user; the test
// or the simulated device holds the master. Reads keep the GUI thread's event loop running
// while they wait, since the tool answers from it.
class PtyLink : public testing::Pty {
  public:
    PtyLink(const std::string& dir, int number) {
        if (!ok() || !linkAs(dir + "/COM" + std::to_string(number)))
            qFatal("cannot make a pseudo-terminal as COM%d", number);
    }
    // Reads n bytes from the master, giving up after timeoutMs without a byte.
    Bytes read(std::size_t n, int timeoutMs = 5000) const {
        return Pty::read(n, timeoutMs, [] { QCoreApplication::processEvents(); });
    }
};

// The process as the program block sets it up: the port folder named before the registry
// starts, the watched platform, the application and the serial module.
struct Environment {
    testing::PortDir portDir;
    std::unique_ptr<TapPlatform> tap;
    Environment() {
        if (portDir.path().empty())
            qFatal("no temporary folder");
        tap = std::make_unique<TapPlatform>(serial::platform());
        serial::setPlatform(tap.get());
    }
    ~Environment() { serial::setPlatform(nullptr); }
};

// ---- the window

using testing::child;
using testing::RecordingSleeper;

// The window as a user has it in front of them: created and activated once.
class Tool {
  public:
    explicit Tool(Sleeper* sleeper = nullptr) : form_(std::make_unique<TForm1>(nullptr, sleeper)) {
        activate();
    }

    TForm1& form() { return *form_; }
    serial::TSerial& ser() { return *form_->ser(); }
    serial::TSerPortComboBox& selector() {
        return *child<serial::TSerPortComboBox>(*form_, "SerPortComboBox1");
    }
    void destroy() { form_.reset(); }

    void activate() {
        QEvent event(QEvent::WindowActivate);
        QApplication::sendEvent(form_.get(), &event);
    }
    // What the toolkit does when the user chooses an entry; false when it is not listed.
    bool pick(const QString& name) {
        const int index = selector().findText(name);
        if (index < 0)
            return false;
        selector().setCurrentIndex(index);
        emit selector().activated(index);
        return true;
    }
    QStringList entries() {
        QStringList out;
        for (int i = 0; i < selector().count(); ++i) out << selector().itemText(i);
        return out;
    }

    // The file dialog answers with path (or cancel), then the button is clicked.
    void answerDialog(std::optional<QString> path) {
        form_->od()->SetScript([path](const TOpenDialog&) { return path; });
    }
    void click(const char* button) { child<QPushButton>(*form_, button)->click(); }
    void loadRom(const QString& path) {
        answerDialog(path);
        click("Button1");
    }
    void loadHex(const QString& path) {
        answerDialog(path);
        click("Button7");
    }
    void tick(const char* box, bool on) { child<QCheckBox>(*form_, box)->setChecked(on); }

    QStringList log() {
        const QString text = child<QPlainTextEdit>(*form_, "Memo1")->toPlainText();
        return text.isEmpty() ? QStringList() : text.split(u'\n');
    }
    int logCount(const QString& line) { return int(log().count(line)); }
    QString status() { return form_->windowTitle(); }

    // The GUI thread runs a queued call within timeoutMs: the window is not blocked.
    bool responsive(int timeoutMs = 5000) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        QMetaObject::invokeMethod(
            form_.get(), [done] { *done = true; }, Qt::QueuedConnection);
        return QTest::qWaitFor([&] { return done->load(); }, timeoutMs);
    }

    // The image bytes the next write sends (blocks 0..244 as the store holds them).
    Bytes image() {
        const uint8_t* p = form_->store().image();
        return Bytes(p, p + kFirmwareBytes);
    }

  private:
    std::unique_ptr<TForm1> form_;
};

// ---- what the log shows

inline QString hexDigits(uint32_t v) {
    return QStringLiteral("%1").arg(v, 4, 16, QChar(u'0')).toUpper();
}

// The status line for block request byte n (11..255).
inline QString requestLine(int n) {
    const uint32_t block = 255 - n;
    return QStringLiteral("%1 Anfrage Block: $%2 -> $%3 ...")
        .arg(n)
        .arg(hexDigits(2048 * block))
        .arg(hexDigits(2048 * (block + 1) - 1));
}

// The log of a whole write, from the greeting to the end message.
inline QStringList flashLog() {
    QStringList lines{QStringLiteral("Bootloader Starten?"), QStringLiteral("Menü:")};
    for (int n = 255; n >= 11; --n) lines << requestLine(n);
    lines << QStringLiteral("FERTIG!") << QStringLiteral("Bootloader Beendet!");
    return lines;
}

// The log lines from the last occurrence of `first` on.
inline QStringList tailFrom(const QStringList& log, const QString& first) {
    const int at = int(log.lastIndexOf(first));
    return at < 0 ? QStringList() : log.mid(at);
}

inline sim::SimOptions simOptions(sim::StartMode start, bool pace = false) {
    sim::SimOptions o;
    o.start = start;
    o.pace = pace;
    return o;
}

// The device's waits, with the GUI thread's event loop running meanwhile (Timer2 and every
// widget update need it).
inline bool waitDone(const sim::SimDevice& device, int timeoutMs = 30000) {
    return QTest::qWaitFor([&] { return device.waitDone(0); }, timeoutMs);
}
inline bool waitBlocks(const sim::SimDevice& device, int n, int timeoutMs = 30000) {
    return QTest::qWaitFor([&] { return device.blocksReceived() >= n; }, timeoutMs);
}
inline bool waitState(const sim::SimDevice& device, sim::SimDevice::State s,
                      int timeoutMs = 30000) {
    return QTest::qWaitFor([&] { return device.state() == s; }, timeoutMs);
}

// Frames (3073-byte writes) that the tool handed to the port, in order.
inline std::vector<Bytes> framesWritten(const TapPlatform& tap) {
    std::vector<Bytes> frames;
    for (const auto& w : tap.writes())
        if (w.bytes.size() == kFrameBytes)
            frames.push_back(w.bytes);
    return frames;
}

// What every e2e program's main does: the port folder and the watched platform, the
// application, the serial module, then the tests that `make` builds. A `make` that takes a
// PtyLink gets a pseudo-terminal linked as COM1 too.
template <class Make>
int runE2e(int argc, char** argv, Make make) {
    Environment env;
    constexpr bool withPort = std::is_invocable_v<Make, Environment&, PtyLink&>;
    std::optional<PtyLink> port;
    if constexpr (withPort)
        port.emplace(env.portDir.path(), 1);
    TApplication app(argc, argv);
    int result = 0;
    {
        serial::SerialModule module;
        if constexpr (withPort) {
            auto test = make(env, *port);
            result = QTest::qExec(&test, argc, argv);
        } else {
            auto test = make(env);
            result = QTest::qExec(&test, argc, argv);
        }
    }
    return result;
}

}  // namespace kestrova::e2e
