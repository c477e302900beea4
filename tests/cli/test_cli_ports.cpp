// kestrova-flash's choice of ports and what it says about a port, in-process on the recording
// fake platform: USB identities for --match and --all, an adapter plugged in later, a refused
// open, a port whose event thread cannot be started, an adapter that cannot make the rate; the
// time options and the summary table.

#include <gtest/gtest.h>

#include <algorithm>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <atomic>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "cli/flasher.h"
#include "protocol/link/stop_signals.h"
#include "protocol/link/write_port.h"
#include "serial/Serial.h"
#include "serial/platform/fake/fake_platform.h"
#include "serial/ser_thread.h"
#include "tests/support/terminal_screen.h"

namespace kestrova::flash {
namespace {

using serial::FakeSerialPlatform;
using serial::PortInfo;

bool processUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

std::string readAll(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, f)) text.append(buffer, n);
    return text;
}

// Four ports: two adapters of one kind (serial numbers A1 and B2), one of another, one built-in.
class CliPorts : public ::testing::Test {
  protected:
    void SetUp() override {
        serial::setPlatform(&fake_);
        serial::setPortDirectory(&fake_);
        const PortInfo infos[] = {
            {"/dev/ttyUSB0", "FT232R USB UART", "FTDI", "A1", "0403", "6001"},
            {"/dev/ttyUSB1", "CP2102 USB to UART", "Silicon Labs", "C1", "10c4", "ea60"},
            {"/dev/ttyUSB2", "FT232R USB UART", "FTDI", "B2", "0403", "6001"},
            {"/dev/ttyS0", "", "", "", "", ""},
        };
        for (int n = 1; n <= 4; ++n) {
            fake_.addPort("COM" + std::to_string(n));
            fake_.setPortInfo(n, infos[n - 1]);
        }
        module_ = std::make_unique<serial::SerialModule>();
        out_ = std::tmpfile();
        err_ = std::tmpfile();
    }
    void TearDown() override {
        flasher_.reset();
        reporter_.reset();
        module_.reset();
        serial::setPlatform(nullptr);
        serial::setPortDirectory(nullptr);
        std::fclose(out_);
        std::fclose(err_);
    }

    Flasher& run(const std::vector<std::string>& args) {
        QStringList list{QStringLiteral("kestrova-flash"), QStringLiteral("firmware.rom")};
        for (const std::string& a : args) list << QString::fromStdString(a);
        const ParseResult parsed = parseOptions(list);
        EXPECT_FALSE(parsed.exitNow) << parsed.output;
        options_ = parsed.options;
        reporter_ = std::make_unique<Reporter>(options_, FirmwareInfo{"firmware.rom", "", "rom"},
                                               false, out_, err_);
        flasher_ =
            std::make_unique<Flasher>(options_, options_.waitMs.value_or(-1), store_, *reporter_);
        startProblem_ = flasher_->start();
        return *flasher_;
    }
    std::set<int> ports() const {
        std::set<int> out;
        for (const auto& [number, job] : flasher_->jobs()) out.insert(number);
        return out;
    }

    FakeSerialPlatform fake_;
    std::unique_ptr<serial::SerialModule> module_;
    FirmwareStore store_;
    Options options_;
    std::unique_ptr<Reporter> reporter_;
    std::unique_ptr<Flasher> flasher_;
    std::string startProblem_;
    std::FILE* out_ = nullptr;
    std::FILE* err_ = nullptr;
};

struct MatchCase {
    const char* name;
    std::vector<std::string> args;
    std::set<int> ports;
};

class CliMatch : public CliPorts, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(CliMatch, TakesThePortsWithThatIdentity) {
    run(GetParam().args);
    EXPECT_EQ(ports(), GetParam().ports);
}

INSTANTIATE_TEST_SUITE_P(
    Identities, CliMatch,
    ::testing::Values(
        MatchCase{"vendorAndProduct", {"--match", "0403:6001"}, {1, 3}},
        MatchCase{"withSerial", {"--match", "0403:6001:B2"}, {3}},
        MatchCase{"upperCaseIds", {"--match", "10C4:EA60"}, {2}},
        MatchCase{"unknownSerial", {"--match", "0403:6001:ZZ"}, {}},
        MatchCase{"twoMatches", {"--match", "0403:6001:A1", "--match", "10c4:ea60"}, {1, 2}},
        MatchCase{"namedAndMatched", {"COM4", "--match", "0403:6001:B2"}, {3, 4}},
        MatchCase{"byDevicePath", {"/dev/ttyUSB1"}, {2}},
        MatchCase{"all", {"--all"}, {1, 2, 3, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

// Windows reports serial numbers in upper case: there a serial number matches without case, as
// the user may have copied it from Linux; elsewhere exactly.
TEST_F(CliPorts, SerialNumbersMatchWithoutCaseWhereTheSystemFoldsThem) {
    run({"--match", "0403:6001:b2"});
    EXPECT_EQ(ports(), std::set<int>{});
    flasher_.reset();
    fake_.setSerialNumbersFoldCase(true);
    run({"--match", "0403:6001:b2"});
    EXPECT_EQ(ports(), std::set<int>{3});
}

// Windows hands out COM numbers up to 256 (a new one for each new adapter serial number): the
// flasher lists, takes and is given every one of them.
TEST_F(CliPorts, PortsAbove99AreListedAndTaken) {
    module_.reset();
    fake_.setHighestPort(serial::kHighestWindowsPortNumber);
    for (const int n : {99, 100, 256}) {
        fake_.addPort("COM" + std::to_string(n));
        fake_.setPortInfo(n, {"\\Device\\Serial" + std::to_string(n), "", "", "", "", ""});
    }
    module_ = std::make_unique<serial::SerialModule>();
    run({"--all"});
    EXPECT_EQ(ports(), (std::set<int>{1, 2, 3, 4, 99, 100, 256}));
    flasher_.reset();
    run({"COM256"});
    EXPECT_EQ(ports(), std::set<int>{256});
    const ParseResult tooHigh =
        parseOptions({QStringLiteral("kestrova-flash"), QStringLiteral("firmware.rom"),
                      QStringLiteral("COM257")});
    EXPECT_EQ(tooHigh.exitNow, std::optional<int>(kExitUsage));
    EXPECT_NE(tooHigh.output.find("not a port: COM257 (COM1..COM256 or a device path)"),
              std::string::npos)
        << tooHigh.output;
    listPorts(out_, false);
    const std::string listed = readAll(out_);
    for (const char* port : {"\nCOM99 ", "\nCOM100 ", "\nCOM256 "})
        EXPECT_NE(listed.find(port), std::string::npos) << listed;
}

// The end of the session or of the console (Windows ends the program soon after, whatever it
// does) cuts a write under way at once, as a second Ctrl-C does; a first Ctrl-C lets it finish.
TEST_F(CliPorts, EndingNowCutsTheWriteUnderWay) {
    for (const bool now : {false, true}) {
        flasher_.reset();
        Flasher& flasher = run({"COM1"});
        ASSERT_TRUE(processUntil([&] { return flasher.jobs().at(1)->everOpened(); }));
        // The device greets and offers its menu: "Write all" (0xA1) goes out.
        fake_.clearWritten();
        fake_.pushReceived(std::vector<uint8_t>{255, 254});
        fake_.pushEvents(serial::EV_RXCHAR);
        ASSERT_TRUE(processUntil([&] {
            const std::vector<uint8_t> sent = fake_.written();
            return std::find(sent.begin(), sent.end(), 0xA1) != sent.end();
        }));
        const size_t results = reporter_->results().size();
        flasher.interrupt(now);
        EXPECT_EQ(flasher.jobs().at(1)->finished(), now) << now;
        if (!now)
            continue;
        ASSERT_EQ(reporter_->results().size(), results + 1);
        const DeviceResult& r = reporter_->results().back();
        EXPECT_EQ(r.code, "interrupted");
        EXPECT_TRUE(r.interrupted);
        EXPECT_EQ(flasher.exitCode(), kExitInterrupted);
    }
}

// With --loop, an adapter of the wanted kind that is plugged in later joins; another does not.
TEST_F(CliPorts, AdapterPluggedInLaterJoinsWithLoop) {
    run({"--loop", "--match", "0403:6001"});
    ASSERT_EQ(ports(), (std::set<int>{1, 3}));
    fake_.addPort("COM5");
    fake_.setPortInfo(5, {"/dev/ttyUSB3", "FT232R USB UART", "FTDI", "D4", "0403", "6001"});
    fake_.addPort("COM6");
    fake_.setPortInfo(6, {"/dev/ttyACM0", "", "", "", "2341", "0043"});
    fake_.pushNotice(0x8000);
    ASSERT_TRUE(processUntil([&] { return ports().count(5) == 1; }));
    EXPECT_EQ(ports(), (std::set<int>{1, 3, 5}));
    EXPECT_TRUE(fake_.waitForCalls("open", 3));
}

// A program started from a service or an SSH session may get no device notices: a port named
// on the command line that appears without one is still found.
TEST_F(CliPorts, APortThatAppearsWithoutNoticeIsFound) {
    Flasher& flasher = run({"COM5", "--wait", "60"});
    ASSERT_EQ(ports(), std::set<int>{5});
    EXPECT_FALSE(flasher.jobs().at(5)->everOpened());
    fake_.addPort("COM5");
    EXPECT_TRUE(processUntil([&] { return flasher.jobs().at(5)->everOpened(); }));
}

// A port the user may not open names the dialout group, as the window does; with no port
// opened at all the exit code is 4.
TEST_F(CliPorts, RefusedOpenNamesDialoutAndExitsWith4) {
    fake_.injectFailure(FakeSerialPlatform::Op::Open, EACCES, -1);
    Flasher& flasher = run({"COM1"});
    ASSERT_TRUE(processUntil([&] { return flasher.jobs().at(1)->finished(); }));
    ASSERT_EQ(reporter_->results().size(), 1u);
    const std::string error = reporter_->results()[0].error;
    EXPECT_NE(error.find("Port COM1 (/dev/ttyUSB0) lässt sich nicht öffnen"), std::string::npos)
        << error;
    EXPECT_NE(error.find("dialout"), std::string::npos) << error;
    EXPECT_EQ(flasher.exitCode(), kExitNoPort);
}

// The user's time-outs are not cut short (a coarse timer may end one 5 % early, depending on
// where in the clock's grid it starts): waits of several lengths, none ends before its time.
TEST_F(CliPorts, WaitForTheGreetingEndsOnTime) {
    for (const long long ms : {200, 310, 450, 630, 770}) {
        flasher_.reset();
        QElapsedTimer since;
        since.start();
        Flasher& flasher = run({"COM1", "--wait", std::to_string(ms / 1000.0)});
        ASSERT_TRUE(processUntil([&] { return flasher.jobs().at(1)->finished(); }));
        EXPECT_GE(since.elapsed(), ms);
        const DeviceResult& r = reporter_->results().back();
        EXPECT_EQ(r.error.rfind("no greeting within 0.", 0), 0u) << r.error;
        EXPECT_EQ(r.code, "no_greeting");
    }
}

// Two ports that lead to one device are refused at the start; with --loop, a port whose link
// turns later to the device another port holds is reported and not opened.
TEST_F(CliPorts, OneDeviceIsWrittenThroughOnePortOnly) {
    fake_.setPortInfo(2, {"/dev/ttyUSB0", "", "", "", "", ""});
    run({"COM1", "COM2"});
    EXPECT_EQ(startProblem_, "COM1 and COM2 are the same device (/dev/ttyUSB0)");

    flasher_.reset();
    fake_.setPortInfo(2, {"/dev/ttyUSB1", "", "", "", "", ""});
    Flasher& flasher = run({"--loop", "COM1", "COM2"});
    ASSERT_EQ(startProblem_, "");
    ASSERT_TRUE(processUntil([&] { return flasher.jobs().at(2)->everOpened(); }));
    const int opens = fake_.count("open");
    fake_.setPortInfo(2, {"/dev/ttyUSB0", "", "", "", "", ""});
    ASSERT_TRUE(processUntil([&] {
        return readAll(err_).find("COM2: COM2 now names /dev/ttyUSB0") != std::string::npos;
    })) << readAll(err_);
    EXPECT_NE(readAll(err_).find("COM2: COM2 now names /dev/ttyUSB0, which COM1 holds; not opened"),
              std::string::npos)
        << readAll(err_);
    EXPECT_EQ(fake_.count("open"), opens);
}

// A port whose event thread cannot be started (a thread limit) fails alone, with its reason;
// the other port goes on. With --reset the first start is the reset's.
std::atomic<int> gThreadStarts{0};
void firstThreadStartFails() {
    if (gThreadStarts++ == 0)
        throw std::system_error(EAGAIN, std::generic_category(), "thread limit");
}

class CliThreadLimit : public CliPorts, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        CliPorts::SetUp();
        gThreadStarts = 0;
        serial::TSerThread::SetStartCheck(firstThreadStartFails);
    }
    void TearDown() override {
        serial::TSerThread::SetStartCheck(nullptr);
        CliPorts::TearDown();
    }
};

TEST_P(CliThreadLimit, ThatPortFailsAloneWithItsReason) {
    std::vector<std::string> args{"COM1", "COM2"};
    if (GetParam())
        args.push_back("--reset");
    Flasher& flasher = run(args);
    ASSERT_TRUE(processUntil([&] { return flasher.jobs().at(2)->everOpened(); }));
    EXPECT_FALSE(flasher.jobs().at(2)->finished());
    ASSERT_EQ(reporter_->results().size(), 1u);
    const DeviceResult& r = reporter_->results()[0];
    EXPECT_EQ(r.id.port, "COM1");
    const std::string opening = "Port COM1 (/dev/ttyUSB0) lässt sich nicht öffnen: ";
    EXPECT_EQ(r.error.rfind(opening, 0), 0u) << r.error;
    EXPECT_GT(r.error.size(), opening.size()) << "the reason";
    EXPECT_FALSE(flasher.jobs().at(1)->everOpened());
}

INSTANTIATE_TEST_SUITE_P(OpenAndReset, CliThreadLimit, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "reset" : "open"; });

// The reset's failed open leaves the port at the write's rate, as a failed reset does.
TEST_F(CliThreadLimit, ResetWithoutEventThreadLeavesTheWriteRate) {
    struct Receiver {
        void rxChar(QObject*) {}
    } receiver;
    serial::TSerial ser;
    applyWriteSettings(ser);
    ser.SetOnRxChar(serial::TNotifyEvent(&receiver, &Receiver::rxChar));
    ser.SetCOMPort(1);
    EXPECT_THROW(sendResetCommand(ser), std::system_error);
    EXPECT_FALSE(ser.Active());
    EXPECT_EQ(ser.Baudrate(), kProtocolBaudrate);
}

struct RateCase {
    const char* name;
    uint32_t reported;
    bool warned;
};

class CliRate : public CliPorts, public ::testing::WithParamInterface<RateCase> {};

TEST_P(CliRate, WarnsWhenTheAdapterIsMoreThanTwoPercentOff) {
    if (GetParam().reported)  // 0: the driver runs the rate that was set
        fake_.setDriverRate(708923, GetParam().reported);
    Flasher& flasher = run({"COM2"});
    ASSERT_TRUE(processUntil([&] { return flasher.jobs().at(2)->everOpened(); }));
    const std::string err = readAll(err_);
    if (GetParam().warned) {
        EXPECT_NE(err.find("COM2: Port COM2 (/dev/ttyUSB1) läuft mit " +
                           std::to_string(GetParam().reported) + " statt 708923 Baud"),
                  std::string::npos)
            << err;
    } else {
        EXPECT_EQ(err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, CliRate,
                         ::testing::Values(RateCase{"exact", 0, false},
                                           RateCase{"withinTwoPercent", 722000, false},
                                           RateCase{"cp210xNearest", 691200, true},
                                           RateCase{"farAbove", 750000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Times in seconds become whole milliseconds; a time above 0 never becomes 0, which would
// mean "no bound" to --wait.
TEST(CliOptions, TimesBecomeMilliseconds) {
    const struct {
        const char* option;
        const char* value;
        std::optional<long long> ms;  // nullopt: a usage error
    } cases[] = {
        {"--wait", "0.5", 500},     {"--wait", "0.0004", 1},  {"--wait", "1e-9", 1},
        {"--wait", "0", -1},        {"--wait", "-1", {}},     {"--wait", "86401", {}},
        {"--timeout", "0.0004", 1}, {"--timeout", "2", 2000}, {"--timeout", "0", {}},
    };
    for (const auto& c : cases) {
        const ParseResult r =
            parseOptions({QStringLiteral("kestrova-flash"), c.option, c.value,
                          QStringLiteral("firmware.rom"), QStringLiteral("COM1")});
        SCOPED_TRACE(std::string(c.option) + " " + c.value);
        if (!c.ms) {
            EXPECT_EQ(r.exitNow, std::optional<int>(kExitUsage));
            continue;
        }
        ASSERT_FALSE(r.exitNow) << r.output;
        EXPECT_EQ(
            std::string(c.option) == "--wait" ? r.options.waitMs.value_or(0) : r.options.timeoutMs,
            *c.ms);
    }
}

// Every signal is one stop request, also two that came before the event loop looked: a second
// Ctrl-C cuts what the first let finish.
TEST(CliStop, EverySignalIsOneRequest) {
    StopSignals stop;
    ASSERT_TRUE(stop.ok());
    int requests = 0;
    QObject::connect(&stop, &StopSignals::stopRequested, [&] { ++requests; });
    ::raise(SIGINT);
    ::raise(SIGTERM);
    EXPECT_TRUE(processUntil([&] { return requests >= 2; }, 2000));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(requests, 2);
}

// The summary's columns are as wide as their longest entry: a port named by a long device
// path or a long serial number does not run into the next column. Rows go by port.
TEST(CliSummary, ColumnsFitTheirContent) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Options options;
    {
        Reporter reporter(options, FirmwareInfo{"firmware.rom", "", "rom"}, false, out, err);
        const auto add = [&](const std::string& port, const std::string& serialNumber, bool ok) {
            DeviceResult r;
            r.id.port = port;
            r.id.serial = serialNumber;
            r.ok = ok;
            r.blocks = ok ? 245 : 0;
            r.seconds = 12.25;
            r.error = ok ? "" : "not a serial port the registry lists";
            reporter.result(r);
        };
        add("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "", false);
        add("COM2", "FT232R-SERIAL-0123456789AB", true);
        add("COM3", "A1", true);
        reporter.summary(false);
    }
    std::vector<std::string> rows;
    const std::string text = readAll(out);
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        if (end > at)
            rows.push_back(text.substr(at, end - at));
    // The summary follows each board's verdict line.
    rows.erase(rows.begin(), std::find_if(rows.begin(), rows.end(), [](const std::string& row) {
                   return row.rfind("PORT ", 0) == 0;
               }));
    ASSERT_EQ(rows.size(), 5u);
    const std::string& header = rows[0];
    const std::size_t column[] = {header.find("SERIAL"), header.find("RESULT"), header.find("TIME"),
                                  header.find("BLOCKS")};
    // By port: the numbered ones first, a port named by its path after them.
    const std::vector<std::vector<std::string>> cells = {
        {"FT232R-SERIAL-0123456789AB", "done", "12.2 s", "245/245"},
        {"A1", "done", "12.2 s", "245/245"},
        {"-", "failed", "12.2 s", "0/245"}};
    for (std::size_t i = 0; i < cells.size(); ++i)
        for (std::size_t c = 0; c < 4; ++c) {
            EXPECT_EQ(rows[i + 1].substr(column[c], cells[i][c].size()), cells[i][c])
                << rows[i + 1];
            EXPECT_EQ(rows[i + 1][column[c] - 1], ' ') << rows[i + 1];
        }
    EXPECT_EQ(rows[4], "2 of 3 devices done");
    std::fclose(out);
    std::fclose(err);
}

// The terminal view of a size: no line wraps; a long device path is shortened from the left
// (its end tells adapters apart) or, when the width leaves it too little room, left out; an
// error is cut at the width.
TEST(CliView, FitsAnyWidth) {
    const std::string byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    const struct {
        int columns, rows;
        const char* device;  // what the line shows of the device; nullptr: nothing
    } sizes[] = {{120, 24, byId.c_str()},
                 {80, 24, "...USB_UART_A50285BI-if00-port0"},
                 {40, 10, nullptr},
                 {20, 6, nullptr}};  // the narrowest view; below it, plain lines
    for (const auto& size : sizes) {
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        {
            Reporter reporter(Options{}, FirmwareInfo{"firmware.rom", "", "rom"}, true, out, err);
            reporter.setTerminalSize(size.columns, size.rows);
            PortIdentity two{"COM2", byId, "0403:6001", "A50285BI", ""};
            PortIdentity ten{"COM10", "/dev/ttyUSB1", "", "", ""};
            reporter.state(ten, PortState::Writing, 0, {});
            reporter.progress(ten, 100, 99, 30000, 7);
            reporter.state(two, PortState::Writing, 0, {});
            DeviceResult failed;
            failed.id = two;
            failed.blocks = 50;
            failed.error = "no answer for 5 s; last block asked for: 50 " + std::string(80, 'x');
            reporter.result(failed);
            EXPECT_EQ(reporter.results().back().board, 2);
            // The view is drawn from the event loop.
            QElapsedTimer waited;
            waited.start();
            while (waited.elapsed() < 300)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            reporter.summary(false);
        }
        std::rewind(out);
        std::string text;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;)
            text.append(buffer, n);
        kestrova::testing::TerminalScreen screen(size.columns, size.rows);
        screen.feed(text);
        EXPECT_EQ(screen.secondScreenWraps(), 0) << size.columns;
        const std::vector<std::string>& view = screen.lastSecondScreen();
        std::vector<std::string> ports;
        for (const std::string& row : view)
            if (row.rfind("COM", 0) == 0)
                ports.push_back(row.substr(0, row.find(' ')));
        EXPECT_EQ(ports, (std::vector<std::string>{"COM2", "COM10"})) << size.columns;
        bool shown = false;
        for (const std::string& row : view) {
            shown = shown || (size.device &&
                              row.find(std::string(" ") + size.device + " ") != std::string::npos);
            EXPECT_EQ(row.find("/dev/serial"),
                      size.device == byId.c_str() ? row.find(byId) : std::string::npos)
                << row;
        }
        EXPECT_EQ(shown, size.device != nullptr) << ::testing::PrintToString(view);
        std::fclose(out);
        std::fclose(err);
    }
}

}  // namespace
}  // namespace kestrova::flash

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
