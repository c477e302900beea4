// kestrova-flash end to end: the real program on pseudo-terminals of kestrova-sim processes in a
// temporary KESTROVA_PORT_DIR. What each device holds afterwards is what the simulator wrote to
// its image file, compared with the firmware made here without the tool's code.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QString>
#include <QSysInfo>

#include <cctype>
#include <map>
#include <memory>
#include <set>

#include "tests/cli/cli_test_support.h"
#include "tests/support/firmware_files.h"

using namespace kestrova;
using namespace kestrova::cli_test;

namespace {

std::string bytes(const kestrova::testing::Bytes& b) {
    return std::string(b.begin(), b.end());
}

class CliFlash : public ::testing::Test {
  protected:
    void SetUp() override {
        firmware_ = kestrova::testing::sampleImage(11);
        rom_ = ws_.path("firmware.rom");
        hex_ = ws_.path("firmware.hex");
        std::ofstream(rom_, std::ios::binary) << bytes(kestrova::testing::romContainer(firmware_));
        std::ofstream(hex_, std::ios::binary) << kestrova::testing::hexFile(firmware_);
    }

    std::unique_ptr<Process> flash(const std::vector<std::string>& args,
                                   const std::string& tag = "flash",
                                   const std::map<std::string, std::string>& env = {}) {
        return std::make_unique<Process>(KESTROVA_FLASH_PATH, args, ws_.path(tag + ".out"),
                                         ws_.path(tag + ".err"), ws_.portDir(), env);
    }
    std::vector<std::unique_ptr<Sim>> sims(int n, std::map<int, std::string> faults = {}) {
        std::vector<std::unique_ptr<Sim>> out;
        for (int i = 1; i <= n; ++i) {
            std::vector<std::string> extra;
            if (faults.count(i))
                extra = {"--fault", faults[i]};
            out.push_back(std::make_unique<Sim>(ws_, i, extra));
        }
        for (auto& s : out) EXPECT_TRUE(s->ready());
        return out;
    }
    // The device took the whole firmware: blocks 0..244 exactly, each frame good the first time
    // (frames: how many it asked for, more than 245 when it asks for a block again).
    void expectFlashed(Sim& sim, int frames = 245) {
        ASSERT_EQ(sim.process().wait(), 0) << sim.log();
        EXPECT_EQ(sim.image(), bytes(kestrova::testing::deviceImage(firmware_)));
        EXPECT_NE(sim.log().find("write done: " + std::to_string(frames) +
                                 " blocks, 0 bad and 0 short frames"),
                  std::string::npos)
            << sim.log();
        EXPECT_NE(sim.log().find("line settings: 708923 8N2"), std::string::npos) << sim.log();
    }

    Workspace ws_;
    kestrova::testing::Bytes firmware_;
    std::string rom_, hex_;
};

// ---- one device, both file kinds, ports named either way

struct OneDeviceCase {
    const char* name;
    bool hex;
    bool byPath;  // the port as a device path (the COM1 link) rather than COM1
};

class CliOneDevice : public CliFlash, public ::testing::WithParamInterface<OneDeviceCase> {};

TEST_P(CliOneDevice, WritesTheWholeFirmwareAndSaysDone) {
    const OneDeviceCase c = GetParam();
    auto devices = sims(1);
    auto run = flash({c.hex ? hex_ : rom_, c.byPath ? ws_.link(1) : "COM1"});
    ASSERT_EQ(run->wait(), 0) << run->out() << run->err();
    expectFlashed(*devices[0]);
    const std::vector<std::string> out = lines(run->out());
    // Plain lines when standard output is no terminal: each state and each tenth.
    EXPECT_EQ(std::count(out.begin(), out.end(), "COM1 waiting"), 1) << run->out();
    EXPECT_NE(std::find(out.begin(), out.end(), "COM1 writing 123/245 (50 %)"), out.end());
    // The board's verdict: one line.
    EXPECT_EQ(std::count_if(out.begin(), out.end(),
                            [](const std::string& l) { return l.rfind("COM1 done", 0) == 0; }),
              1)
        << run->out();
    EXPECT_NE(run->out().find("\nCOM1 done 245/245 in "), std::string::npos) << run->out();
    EXPECT_NE(run->out().find("1 of 1 devices done"), std::string::npos);
    EXPECT_EQ(run->err(), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, CliOneDevice,
                         ::testing::Values(OneDeviceCase{"rom", false, false},
                                           OneDeviceCase{"hex", true, false},
                                           OneDeviceCase{"romByPath", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- several at once

TEST_F(CliFlash, FourDevicesAtOnceEachHoldExactlyTheFirmware) {
    auto devices = sims(4);
    auto run = flash({rom_, "COM1", "COM2", "COM3", "COM4"});
    ASSERT_EQ(run->wait(), 0) << run->out() << run->err();
    for (auto& d : devices) expectFlashed(*d);
    EXPECT_NE(run->out().find("4 of 4 devices done"), std::string::npos) << run->out();
}

// A failing device never disturbs the others; the silent one is named with its last block.
TEST_F(CliFlash, OneOfFourFallsSilentAfterBlock100) {
    auto devices = sims(4, {{3, "silent-after:100"}});
    auto run = flash({rom_, "COM1", "COM2", "COM3", "COM4", "--timeout", "1"});
    ASSERT_EQ(run->wait(), 1) << run->out() << run->err();
    for (int i : {0, 1, 3}) expectFlashed(*devices[i]);
    const std::vector<std::string> out = lines(run->out());
    EXPECT_NE(std::find(out.begin(), out.end(),
                        "COM3 failed 101/245: no answer for 1 s; last block asked for: 100"),
              out.end())
        << run->out();
    EXPECT_NE(run->out().find("3 of 4 devices done"), std::string::npos) << run->out();
}

// Device faults that end or do not end a write, one run each.
struct FaultCase {
    const char* name;
    const char* fault;
    int exitCode;
    const char* failure;  // part of the failure line, or nullptr when the device must be done
    const char* code;     // the failure's code in the log
    int frames = 245;     // frames the device asked for
};

class CliDeviceFault : public CliFlash, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(CliDeviceFault, EndsAsTheDeviceDid) {
    const FaultCase c = GetParam();
    auto devices = sims(2, {{2, c.fault}});
    const std::string log = ws_.path("results.jsonl");
    auto run = flash({rom_, "COM1", "COM2", "--timeout", "2", "--log", log});
    ASSERT_EQ(run->wait(), c.exitCode) << run->out() << run->err();
    expectFlashed(*devices[0]);
    for (const QJsonObject& r : resultLines(readText(log)))
        EXPECT_EQ(r["code"].toString(), r["port"] == "COM2" ? c.code : "") << readText(log);
    if (c.failure) {
        EXPECT_NE(run->out().find(std::string("COM2 failed ")), std::string::npos) << run->out();
        EXPECT_NE(run->out().find(c.failure), std::string::npos) << run->out();
    } else {
        expectFlashed(*devices[1], c.frames);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CliDeviceFault,
    ::testing::Values(
        // The device hangs up in the middle of block 50's frame and its port goes away.
        FaultCase{"hangUp", "hangup:50", 1, "last block asked for: 50", "hangup"},
        // Nothing after block 60's frame: the device is silent.
        FaultCase{"silent", "silent-after:60", 1, "no answer for 2 s; last block asked for: 60",
                  "silent"},
        // Bytes without meaning before block 30: shown, never answered, the write goes on.
        FaultCase{"garbage", "garbage:30:20", 0, nullptr, ""},
        // A block asked for twice is sent twice.
        FaultCase{"repeat", "repeat:7", 0, nullptr, "", 246}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- exit codes

struct ExitCase {
    const char* name;
    std::vector<std::string> args;  // "@rom" and "@bad.hex" stand for the files made here
    int exitCode;
    const char* err;  // part of standard error
};

class CliExitCode : public CliFlash, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(CliExitCode, SaysWhy) {
    const ExitCase c = GetParam();
    // A HEX line whose checksum is wrong, and a ROM container cut short.
    std::ofstream(ws_.path("bad.hex")) << ":0400000001020304F1\n:00000001FF\n";
    std::ofstream(ws_.path("short.rom"), std::ios::binary) << std::string(700, 'x');
    std::vector<std::string> args;
    for (const std::string& a : c.args)
        args.push_back(a[0] == '@' ? (a == "@rom" ? rom_ : ws_.path(a.substr(1))) : a);
    auto run = flash(args);
    EXPECT_EQ(run->wait(), c.exitCode) << run->out() << run->err();
    EXPECT_NE(run->err().find(c.err), std::string::npos) << run->err();
}

INSTANTIATE_TEST_SUITE_P(
    Codes, CliExitCode,
    ::testing::Values(
        ExitCase{"noArguments", {}, 2, "no firmware file given"},
        ExitCase{"noPort", {"@rom"}, 2, "no port given"},
        ExitCase{"unknownOption", {"--fast", "@rom", "COM1"}, 2, "Unknown option"},
        ExitCase{"portNumberTooHigh", {"@rom", "COM100"}, 2, "not a port: COM100"},
        ExitCase{"badMatch", {"@rom", "--match", "0403"}, 2, "--match needs VID:PID"},
        ExitCase{"zeroTimeout", {"@rom", "COM1", "--timeout", "0"}, 2, "--timeout needs"},
        ExitCase{"negativeRetries", {"@rom", "COM1", "--retries", "-1"}, 2, "--retries needs"},
        ExitCase{"missingFile", {"@nothere.rom", "COM1"}, 3, "nothere.rom: no such file or folder"},
        ExitCase{"badHexLine", {"@bad.hex", "COM1"}, 3, "bad.hex, line 1: wrong checksum"},
        ExitCase{"romCutShort", {"@short.rom", "COM1"}, 3, "is not a multiple of 512"},
        ExitCase{"notTheExpectedFile",
                 {"@rom", "COM1", "--expect-sha256", std::string(64, 'a')},
                 3,
                 ", not the expected aaaa"},
        ExitCase{"expectedHashMalformed",
                 {"@rom", "COM1", "--expect-sha256", "abc"},
                 2,
                 "--expect-sha256 needs 64 hex digits"},
        ExitCase{"tagWithoutValue", {"@rom", "COM1", "--tag", "operator"}, 2, "--tag needs"},
        ExitCase{
            "tagTwice", {"@rom", "COM1", "--tag", "a=1", "--tag", "a=2"}, 2, "--tag a given twice"},
        // A log file that does not take the run's start: nothing is written to any device.
        ExitCase{"logTakesNothing",
                 {"--log", "/dev/full", "@rom", "COM1"},
                 2,
                 "cannot write the log file /dev/full: "},
        ExitCase{"portNotPresent", {"@rom", "COM7"}, 4, ""},
        ExitCase{"pathNotAPort", {"@rom", "/dev/null"}, 4, ""},
        ExitCase{"allFindsNone", {"@rom", "--all"}, 4, "no port to write: the registry lists none"},
        // An endless device as the firmware: refused at once instead of read without end.
        ExitCase{"firmwareNotAFile", {"/dev/zero", "COM1"}, 3, "not a regular file"},
        ExitCase{"waitWithLoop",
                 {"--loop", "--wait", "3", "@rom", "COM1"},
                 2,
                 "--wait has no meaning with --loop"},
        ExitCase{"expectedHashTwice",
                 {"--expect-sha256", std::string(64, 'a'), "--expect-sha256", std::string(64, 'b'),
                  "@rom", "COM1"},
                 2,
                 "--expect-sha256 given twice"},
        ExitCase{"timeoutTwice",
                 {"--timeout", "1", "--timeout", "2", "@rom", "COM1"},
                 2,
                 "--timeout given twice"}),
    [](const auto& info) { return std::string(info.param.name); });

// A --log file that cannot be used at the start: nothing is written to any device, and the JSON
// stream still opens with the run and closes with its end, with one error record between.
TEST_F(CliFlash, LogFileUnusableAtStartIsOneErrorRecord) {
    const struct {
        std::string log;
        const char* said;
    } cases[] = {
        {"/dev/full", "cannot write the log file /dev/full: "},
        {rom_ + "/results.jsonl", "cannot open the log file "},  // below a file
        {ws_.portDir(), "cannot open the log file "},            // a folder
    };
    auto device = sims(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        auto run = flash({"--json", "--log", c.log, rom_, "COM1"});
        EXPECT_EQ(run->wait(), 2) << run->err();
        bool allJson = false;
        const std::vector<QJsonObject> records = jsonLines(run->out(), &allJson);
        EXPECT_TRUE(allJson) << run->out();
        std::vector<QString> events;
        for (const QJsonObject& r : records) events.push_back(r["event"].toString());
        EXPECT_EQ(events, (std::vector<QString>{"run", "error", "run_end"})) << run->out();
        if (records.size() == 3) {
            EXPECT_EQ(records[1]["code"].toString(), "log_failed");
            EXPECT_TRUE(records[1]["error"].toString().startsWith(c.said)) << run->out();
        }
        EXPECT_NE(run->err().find(c.said), std::string::npos) << run->err();
    }
    EXPECT_EQ(device[0]->log().find("write"), std::string::npos) << device[0]->log();
}

// A bad HEX line is one message that names the file and the line.
TEST_F(CliFlash, BadHexLineIsNamedByFileAndNumber) {
    std::ofstream(ws_.path("bad.hex")) << ":00000001FF\n:0400000001020304F2\n";
    auto run = flash({ws_.path("bad.hex"), "COM1"});
    EXPECT_EQ(run->wait(), 3);
    EXPECT_EQ(lines(run->err()),
              (std::vector<std::string>{"kestrova-flash: " + ws_.path("bad.hex") +
                                        ", line 2: more lines after the end-of-file record"}));
}

// With --json each firmware error is one record; a HEX line's number is a field of it.
TEST_F(CliFlash, FirmwareErrorIsOneJsonRecord) {
    std::ofstream(ws_.path("bad.hex")) << ":00000001FF\n:0400000001020304F2\n";
    const struct {
        std::string file;
        std::string error;  // the start of the message
        int line;           // 0: the record has no line number
    } cases[] = {
        {ws_.path("bad.hex"),
         ws_.path("bad.hex") + ", line 2: more lines after the end-of-file record", 2},
        {ws_.path("nothere.rom"), "cannot open the file ", 0},
    };
    for (const auto& c : cases) {
        auto run = flash({"--json", c.file, "COM1"});
        EXPECT_EQ(run->wait(), 3);
        bool allJson = false;
        const std::vector<QJsonObject> all = jsonLines(run->out(), &allJson);
        EXPECT_TRUE(allJson) << run->out();
        // The run's first and last records around it.
        ASSERT_EQ(all.size(), 3u) << run->out();
        EXPECT_EQ(all.front()["event"].toString(), "run");
        EXPECT_EQ(all.back()["event"].toString(), "run_end");
        EXPECT_EQ(all.back()["exit_code"].toInt(), 3);
        const std::vector<QJsonObject> records{all[1]};
        EXPECT_EQ(records[0]["event"].toString(), "error");
        EXPECT_EQ(records[0]["code"].toString(), "bad_firmware");
        EXPECT_TRUE(records[0]["error"].toString().startsWith(QString::fromStdString(c.error)))
            << run->out();
        EXPECT_EQ(records[0].contains("line"), c.line != 0) << run->out();
        if (c.line) {
            EXPECT_EQ(records[0]["line"].toInt(), c.line) << run->out();
        }
    }
}

// What the port registry says reaches standard error, and the JSON stream as a warning. A
// KESTROVA_PORT_DIR that names no readable folder stops the flasher before any port is listed
// or opened: the machine's own numbering may give COM1 to another board.
struct EnvironmentCase {
    const char* name;
    const char* portDir;  // in the workspace; nullptr: the variable unset; "": set but empty
    std::vector<std::string> args;
    int exitCode;
    const char* err;     // part of standard error
    bool warningRecord;  // the same line as a JSON warning on standard output
};

class CliEnvironment : public CliFlash, public ::testing::WithParamInterface<EnvironmentCase> {};

TEST_P(CliEnvironment, SaysWhatTheRegistrySays) {
    const EnvironmentCase c = GetParam();
    // Stored port numbers that cannot be used: said, and the file left as it is.
    ::mkdir(ws_.path("config").c_str(), 0755);
    ::mkdir(ws_.path("config/kestrova").c_str(), 0755);
    const std::string settings = ws_.path("config/kestrova/kestrova.conf");
    std::ofstream(settings) << "[PortNumbers]\nsize=many\n";
    // A variable set but empty, as a script's unset variable gives it: through env(1), since an
    // empty value here removes it.
    const bool empty = c.portDir && !*c.portDir;
    std::vector<std::string> args;
    if (empty)
        args = {"KESTROVA_PORT_DIR=", KESTROVA_FLASH_PATH};
    for (const std::string& a : c.args) args.push_back(a == "@rom" ? rom_ : a);
    auto run = std::make_unique<Process>(
        empty ? "/usr/bin/env" : KESTROVA_FLASH_PATH, args, ws_.path("flash.out"),
        ws_.path("flash.err"), std::string(),
        std::map<std::string, std::string>{
            {"KESTROVA_PORT_DIR", c.portDir && *c.portDir ? ws_.path(c.portDir) : ""},
            {"XDG_CONFIG_HOME", ws_.path("config")}});
    EXPECT_EQ(run->wait(), c.exitCode) << run->out() << run->err();
    EXPECT_NE(run->err().find(c.err), std::string::npos) << run->err();
    EXPECT_EQ(readText(settings), "[PortNumbers]\nsize=many\n");
    if (!c.warningRecord) {
        EXPECT_EQ(run->out(), "");
        return;
    }
    bool warned = false;
    for (const QJsonObject& r : jsonLines(run->out()))
        warned = warned || (r["event"] == "warning" &&
                            r["message"].toString().contains(QString::fromStdString(settings)));
    EXPECT_TRUE(warned) << run->out();
}

INSTANTIATE_TEST_SUITE_P(
    Registry, CliEnvironment,
    ::testing::Values(
        EnvironmentCase{"missingFolder",
                        "missing",
                        {"--json", "@rom", "COM1"},
                        2,
                        "KESTROVA_PORT_DIR names no readable folder (",
                        false},
        EnvironmentCase{
            "fileNotFolder", "firmware.rom", {"--list"}, 2, "firmware.rom: not a folder)", false},
        EnvironmentCase{"setButEmpty",
                        "",
                        {"--json", "@rom", "COM1"},
                        2,
                        "KESTROVA_PORT_DIR names no readable folder (empty)",
                        false},
        EnvironmentCase{"unusableStoredNumbers",
                        nullptr,
                        {"--json", "@rom", "COM98"},
                        4,
                        "kestrova-flash: cannot use the stored port numbers in",
                        true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- waiting, listing, machine-readable output, production mode

TEST_F(CliFlash, DeviceThatNeverGreetsFailsAfterWait) {
    Sim silent(ws_, 1, {"--start", "signal"});
    ASSERT_TRUE(silent.ready());
    auto run = flash({rom_, "COM1", "--wait", "0.5"});
    EXPECT_EQ(run->wait(), 1) << run->out() << run->err();
    EXPECT_NE(run->out().find("COM1 failed 0/245: no greeting within 0.5 s"), std::string::npos)
        << run->out();
    // Its time in the summary is the time it was waited for.
    bool timed = false;
    for (const std::string& row : lines(run->out()))
        timed = timed || (row.rfind("COM1 ", 0) == 0 && row.find(" 0.5 s ") != std::string::npos);
    EXPECT_TRUE(timed) << run->out();
}

// One port named twice (by number and by its device) is written once, and that is said.
TEST_F(CliFlash, PortNamedTwiceIsWrittenOnceAndSaid) {
    auto devices = sims(1);
    char target[256] = {};
    ASSERT_GT(::readlink(ws_.link(1).c_str(), target, sizeof target - 1), 0);
    auto run = flash({rom_, "COM1", target});
    EXPECT_EQ(run->wait(), 0) << run->err();
    expectFlashed(*devices[0]);
    EXPECT_NE(
        run->err().find("COM1 and " + std::string(target) + " are one port; it is written once"),
        std::string::npos)
        << run->err();
    EXPECT_NE(run->out().find("1 of 1 devices done"), std::string::npos) << run->out();
}

// A production line's summary has a row for every port given, with its counts, also for a port
// that never had a board, whether it was there or not; the failed boards follow. The exit
// status reports the boards.
TEST_F(CliFlash, LoopSummaryNamesEveryPortAndItsFailedBoards) {
    auto devices = sims(2, {{2, "silent-after:20"}});
    auto run = flash({"--loop", "--timeout", "0.5", rom_, "COM1", "COM2", "COM3", "COM4"});
    ASSERT_TRUE(waitFor(
        [&] {
            return run->out().find("COM1 done") != std::string::npos &&
                   run->out().find("COM2 failed") != std::string::npos;
        },
        30000))
        << run->out() << run->err();
    // COM3: there, no board; COM4: never there.
    Sim idle(ws_, 3, {"--start", "signal"});
    ASSERT_TRUE(idle.ready());
    ASSERT_TRUE(
        waitFor([&] { return run->out().find("COM3 waiting") != std::string::npos; }, 10000))
        << run->out();
    run->signal(SIGINT);
    EXPECT_EQ(run->wait(), 1) << run->err();
    const std::vector<std::string> out = lines(run->out());
    const auto header = std::find_if(out.begin(), out.end(), [](const std::string& row) {
        return row.rfind("PORT ", 0) == 0 && row.find("PASSED") != std::string::npos;
    });
    ASSERT_NE(header, out.end()) << run->out();
    const std::vector<std::string> ports(header + 1, header + 5);
    const std::vector<std::vector<std::string>> expected{{"COM1", "1", "0", "done"},
                                                         {"COM2", "0", "1", "failed"},
                                                         {"COM3", "0", "0", "no board"},
                                                         {"COM4", "0", "0", "no board"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        std::istringstream row(ports[i]);
        std::string port, serial, passed, failed;
        row >> port >> serial >> passed >> failed;
        std::string last;
        std::getline(row >> std::ws, last);
        EXPECT_EQ(
            (std::vector<std::string>{port, passed, failed, last.substr(0, expected[i][3].size())}),
            expected[i])
            << ports[i];
    }
    const auto boards = std::find_if(header + 5, out.end(), [](const std::string& row) {
        return row.rfind("PORT ", 0) == 0 && row.find("BOARD") != std::string::npos;
    });
    ASSERT_NE(boards, out.end()) << run->out();
    ASSERT_LT(boards + 1, out.end());
    EXPECT_EQ(boards[1].rfind("COM2 ", 0), 0u) << boards[1];
    EXPECT_NE(boards[1].find("no answer for 0.5 s"), std::string::npos) << boards[1];
    EXPECT_NE(run->out().find("1 of 2 devices done"), std::string::npos) << run->out();
}

// A line stopped before any board came ends the same way whether its port was there or not.
TEST_F(CliFlash, LoopWithoutABoardEndsTheSameWithOrWithoutItsPort) {
    for (const bool present : {true, false}) {
        SCOPED_TRACE(present ? "port present" : "port absent");
        std::unique_ptr<Sim> idle;
        if (present) {
            idle = std::make_unique<Sim>(ws_, 5, std::vector<std::string>{"--start", "signal"});
            ASSERT_TRUE(idle->ready());
        }
        auto run = flash({"--loop", rom_, "COM5"}, present ? "present" : "absent");
        ASSERT_TRUE(
            waitFor([&] { return run->out().find("COM5 waiting") != std::string::npos; }, 10000))
            << run->out() << run->err();
        run->signal(SIGINT);
        EXPECT_EQ(run->wait(), 0) << run->err();
        EXPECT_NE(run->out().find("no board"), std::string::npos) << run->out();
        EXPECT_NE(run->out().find("0 of 0 devices done"), std::string::npos) << run->out();
        if (idle) {
            idle->process().signal(SIGTERM);
            idle->process().wait();
            ::unlink(ws_.link(5).c_str());
        }
    }
}

TEST_F(CliFlash, ListNamesEveryPortWithItsDevice) {
    auto devices = sims(2);
    auto run = flash({"--list"});
    ASSERT_EQ(run->wait(), 0) << run->err();
    const std::vector<std::string> out = lines(run->out());
    ASSERT_EQ(out.size(), 3u) << run->out();
    auto json = flash({"--list", "--json"}, "json");
    ASSERT_EQ(json->wait(), 0) << json->err();
    bool allJson = false;
    const std::vector<QJsonObject> records = jsonLines(json->out(), &allJson);
    EXPECT_TRUE(allJson) << json->out();
    ASSERT_EQ(records.size(), 2u) << json->out();
    for (int n : {1, 2}) {
        char target[256] = {};
        ASSERT_GT(::readlink(ws_.link(n).c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(out[static_cast<std::size_t>(n)].rfind("COM" + std::to_string(n) + " ", 0), 0u);
        EXPECT_NE(out[static_cast<std::size_t>(n)].find(target), std::string::npos) << run->out();
        const QJsonObject& r = records[static_cast<std::size_t>(n - 1)];
        EXPECT_EQ(r["port"].toString().toStdString(), "COM" + std::to_string(n));
        EXPECT_EQ(r["device"].toString().toStdString(), target);
        EXPECT_TRUE(r.contains("usb") && r.contains("serial") && r.contains("product"));
    }
}

std::string fileSha256(const std::string& path) {
    QFile file(QString::fromStdString(path));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return {};
    return hash.result().toHex().toStdString();
}

// Standard output holds JSON records only: states, tenths of the write, and the result.
TEST_F(CliFlash, JsonRecordsAndNothingElse) {
    auto devices = sims(1);
    char target[256] = {};
    ASSERT_GT(::readlink(ws_.link(1).c_str(), target, sizeof target - 1), 0);
    auto run = flash({"--json", rom_, "COM1"});
    ASSERT_EQ(run->wait(), 0) << run->out() << run->err();
    expectFlashed(*devices[0]);
    bool allJson = false;
    const std::vector<QJsonObject> records = jsonLines(run->out(), &allJson);
    EXPECT_TRUE(allJson) << run->out();
    ASSERT_FALSE(records.empty());

    std::vector<std::string> states;
    int progress = 0;
    for (const QJsonObject& r : records) {
        EXPECT_EQ(r["run_id"], records.front()["run_id"]);
        if (r["event"] == "run" || r["event"] == "run_end")
            continue;
        EXPECT_EQ(r["port"].toString().toStdString(), "COM1");
        EXPECT_EQ(r["device"].toString().toStdString(), target);
        EXPECT_EQ(r["firmware"].toString().toStdString(), rom_);
        EXPECT_EQ(r["sha256"].toString().toStdString(), fileSha256(rom_));
        EXPECT_FALSE(r["time"].toString().isEmpty());
        const std::string event = r["event"].toString().toStdString();
        if (event == "state")
            states.push_back(r["state"].toString().toStdString());
        progress += event == "progress";
    }
    EXPECT_EQ(states, (std::vector<std::string>{"waiting", "writing", "done"}));
    EXPECT_EQ(progress, 10);
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records.back()["event"].toString(), "run_end");
    const QJsonObject& result = records[records.size() - 2];
    EXPECT_EQ(result["event"].toString(), "result");
    EXPECT_EQ(result["state"].toString(), "done");
    EXPECT_EQ(result["blocks"].toInt(), 245);
    EXPECT_EQ(result["block"].toInt(), 244);
    EXPECT_EQ(result["error"].toString(), "");
    EXPECT_GT(result["write_seconds"].toDouble(), 0);
    // The summary goes to standard error with --json.
    EXPECT_NE(run->err().find("1 of 1 devices done"), std::string::npos) << run->err();
}

// ---- the run's records

// What the device gets, computed here: three bytes of each word of blocks 0..244.
std::string sentImageSha256(const kestrova::testing::Bytes& image) {
    QByteArray sent;
    for (std::size_t i = 0; i < 245 * 4096; i += 4)
        sent.append(reinterpret_cast<const char*>(&image[i]), 3);
    return QCryptographicHash::hash(sent, QCryptographicHash::Sha256).toHex().toStdString();
}

// The run record names the firmware alike whatever file carries it: a ROM file, the HEX file
// of the same image, a path given relative. No port is there (exit 4); the record comes first.
TEST_F(CliFlash, RunRecordNamesTheFirmwareSent) {
    const std::string relative =
        QDir::current().relativeFilePath(QString::fromStdString(rom_)).toStdString();
    const struct {
        std::string given, absolute, kind;
    } cases[] = {{rom_, rom_, "rom"}, {hex_, hex_, "hex"}, {relative, rom_, "rom"}};
    for (const auto& c : cases) {
        auto run = flash({"--json", c.given, "COM7"});
        EXPECT_EQ(run->wait(), 4) << run->err();
        const std::vector<QJsonObject> records = jsonLines(run->out());
        ASSERT_FALSE(records.empty()) << run->out();
        const QJsonObject& first = records.front();
        EXPECT_EQ(first["event"].toString(), "run");
        EXPECT_EQ(first["firmware"].toString().toStdString(), c.absolute);
        EXPECT_EQ(first["kind"].toString().toStdString(), c.kind);
        EXPECT_EQ(first["length"].toInteger(), static_cast<qint64>(readText(c.absolute).size()));
        EXPECT_EQ(first["sha256"].toString().toStdString(), fileSha256(c.absolute));
        EXPECT_EQ(first["image_sha256"].toString().toStdString(), sentImageSha256(firmware_))
            << c.given;
    }
}

// A run's records as a database takes them: the run first, the run's end last with its exit
// code and counts; the run id and the tags in every record; every board numbered, its start on
// disk before its result.
TEST_F(CliFlash, RecordsFrameTheRunAndNumberItsBoards) {
    auto devices = sims(2, {{2, "silent-after:20"}});
    const std::string log = ws_.path("results.jsonl");
    const std::vector<std::string> args{
        "--json",         "--log", log,         "--tag", "work_order=WO-7",
        "--tag",          "op=A",  "--timeout", "1",     "--expect-sha256",
        fileSha256(rom_), rom_,    "COM1",      "COM2"};
    auto run = flash(args);
    ASSERT_EQ(run->wait(), 1) << run->out() << run->err();
    expectFlashed(*devices[0]);
    const QJsonObject tags{{"work_order", "WO-7"}, {"op", "A"}};
    for (const std::string& text : {run->out(), readText(log)}) {
        const std::vector<QJsonObject> records = jsonLines(text);
        ASSERT_GE(records.size(), 6u) << text;
        const QJsonObject& first = records.front();
        EXPECT_EQ(first["event"].toString(), "run");
        EXPECT_EQ(first["schema"].toInt(), 1);
        EXPECT_FALSE(first["version"].toString().isEmpty());
        EXPECT_EQ(first["host"].toString(), QSysInfo::machineHostName());
        QJsonArray command{QString::fromStdString(KESTROVA_FLASH_PATH)};
        for (const std::string& a : args) command.append(QString::fromStdString(a));
        EXPECT_EQ(first["command"].toArray(), command);
        EXPECT_EQ(first["run_id"].toString().size(), 36);

        std::map<int, std::string> boards;  // number: port
        std::map<int, bool> startedFirst;
        for (const QJsonObject& r : records) {
            EXPECT_EQ(r["run_id"], first["run_id"]) << text;
            EXPECT_EQ(r["tags"].toObject(), tags) << text;
            const int board = r["board"].toInt();
            if (r["event"] == "started")
                startedFirst[board] = true;
            if (r["event"] == "result") {
                EXPECT_TRUE(startedFirst[board]) << text;
                boards[board] = r["port"].toString().toStdString();
            }
        }
        EXPECT_EQ(boards.size(), 2u) << text;
        EXPECT_EQ(boards.count(1) + boards.count(2), 2u) << text;
        const QJsonObject& last = records.back();
        EXPECT_EQ(last["event"].toString(), "run_end");
        EXPECT_EQ(last["exit_code"].toInt(), 1);
        EXPECT_EQ(last["boards"].toInt(), 2);
        EXPECT_EQ(last["passed"].toInt(), 1);
        EXPECT_EQ(last["failed"].toInt(), 1);
    }
}

// A ROM file longer than the device's 245 blocks: the device gets their firmware, and the run
// warns, naming the file, its length and what the device takes (with --json as a record too).
TEST_F(CliFlash, RomBeyondTheDeviceIsWrittenWithAWarning) {
    kestrova::testing::Bytes longer = firmware_;
    longer.resize(firmware_.size() + 512, 0x5A);
    const std::string big = ws_.path("big.rom");
    std::ofstream(big, std::ios::binary) << bytes(kestrova::testing::romContainer(longer));
    auto devices = sims(1);
    auto run = flash({"--json", big, "COM1"});
    ASSERT_EQ(run->wait(), 0) << run->out() << run->err();
    expectFlashed(*devices[0]);
    const std::string warning = "the file " + big +
                                " is larger than the device's memory: 1004032 bytes, the device "
                                "takes only the first 1003520 bytes (245 blocks)";
    EXPECT_NE(run->err().find("kestrova-flash: " + warning + "\n"), std::string::npos)
        << run->err();
    std::vector<std::string> warnings;
    for (const QJsonObject& r : jsonLines(run->out()))
        if (r["event"] == "warning")
            warnings.push_back(r["message"].toString().toStdString());
    EXPECT_EQ(warnings, std::vector<std::string>{warning}) << run->out();
}

// Two devices in a row on one port (the first unplugged, the next plugged in), then Ctrl-C
// while the port waits: no write was cut, so exit 0, the summary, and both results on disk in
// the log.
TEST_F(CliFlash, LoopTakesDeviceAfterDeviceUntilInterrupted) {
    const std::string log = ws_.path("results.jsonl");
    std::ofstream(log) << "{\"earlier\":true}\n";  // appended to, not replaced
    auto first = std::make_unique<Sim>(ws_, 1, std::vector<std::string>{}, "a");
    ASSERT_TRUE(first->ready());
    auto run = flash({"--loop", "--json", "--log", log, rom_, "COM1"});
    const auto results = [&] {
        int n = 0;
        for (const QJsonObject& r : jsonLines(run->out())) n += r["event"] == "result";
        return n;
    };
    ASSERT_TRUE(waitFor([&] { return results() == 1; }, 60000)) << run->out() << run->err();
    expectFlashed(*first);
    // The simulator has closed its pseudo-terminal and removed its link: the port is gone.
    ASSERT_TRUE(waitFor(
        [&] {
            for (const QJsonObject& r : jsonLines(run->out()))
                if (r["detail"].toString().contains("vanished"))
                    return true;
            return false;
        },
        30000))
        << run->out();
    Sim second(ws_, 1, {}, "b");
    ASSERT_TRUE(second.ready());
    ASSERT_TRUE(waitFor([&] { return results() == 2; }, 60000)) << run->out() << run->err();
    expectFlashed(second);
    // The port waits for the next device until Ctrl-C.
    ASSERT_TRUE(run->running());
    run->signal(SIGINT);
    EXPECT_EQ(run->wait(), 0) << run->err();
    EXPECT_NE(run->err().find("2 of 2 devices done\n"), std::string::npos) << run->err();

    const std::vector<QJsonObject> all = jsonLines(readText(log));
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(all[0]["earlier"].toBool());
    std::vector<std::string> events;
    std::vector<QJsonObject> logged;
    for (const QJsonObject& r : all) {
        events.push_back(r["event"].toString().toStdString());
        if (r["event"] == "result")
            logged.push_back(r);
    }
    // Each board's start on disk before its result, the run's start and end around them.
    EXPECT_EQ(events, (std::vector<std::string>{"", "run", "started", "result", "started", "result",
                                                "run_end"}))
        << readText(log);
    ASSERT_EQ(logged.size(), 2u) << readText(log);
    for (std::size_t i : {0u, 1u}) {
        EXPECT_EQ(logged[i]["state"].toString(), "done");
        EXPECT_EQ(logged[i]["blocks"].toInt(), 245);
        EXPECT_EQ(logged[i]["port"].toString(), "COM1");
        EXPECT_EQ(logged[i]["board"].toInt(), static_cast<int>(i) + 1);
    }
    // The Ctrl-C came while both ports waited: no write was cut, and every board passed.
    EXPECT_EQ(all.back()["exit_code"].toInt(), 0);
}

// --reset sends the reset command at 115200 baud before the write, as "reload" does. The
// simulated device is already in its bootloader: it takes the command as bytes outside the
// protocol, then offers its menu, and the write runs at the write's rate.
TEST_F(CliFlash, ResetGoesOutBeforeTheWrite) {
    auto devices = sims(1);
    auto run = flash({"--reset", rom_, "COM1"});
    ASSERT_EQ(run->wait(), 0) << run->out() << run->err();
    expectFlashed(*devices[0]);
    std::string outside;
    for (const std::string& line : lines(devices[0]->log()))
        if (line.rfind("byte outside the protocol: ", 0) == 0)
            outside += line.substr(27, 2) + " ";
    EXPECT_NE(outside.find("FE 0D 52 45 53 45 54 0D"), std::string::npos) << devices[0]->log();
}

// With --loop, a device that vanishes behind its link without any notice (the simulator
// killed: its pseudo-terminal is gone, the link dangles) is noticed, and the next device on
// that link is written.
TEST_F(CliFlash, LoopNoticesAPortGoneBehindItsLink) {
    auto gone = std::make_unique<Sim>(ws_, 1, std::vector<std::string>{"--start", "signal"}, "a");
    ASSERT_TRUE(gone->ready());
    auto run = flash({"--loop", "--json", rom_, "COM1"});
    const auto stateSeen = [&](const QString& detail) {
        for (const QJsonObject& r : jsonLines(run->out()))
            if (r["event"] == "state" && r["detail"].toString().contains(detail))
                return true;
        return false;
    };
    ASSERT_TRUE(waitFor(
        [&] {
            const auto records = jsonLines(run->out());
            return !records.empty() && records.back()["state"] == "waiting";
        },
        30000))
        << run->out() << run->err();
    gone->process().signal(SIGKILL);
    ASSERT_TRUE(waitFor([&] { return stateSeen("vanished"); }, 30000)) << run->out();
    Sim next(ws_, 1, {}, "b");
    ASSERT_TRUE(waitFor(
        [&] {
            for (const QJsonObject& r : jsonLines(run->out()))
                if (r["event"] == "result")
                    return true;
            return false;
        },
        60000))
        << run->out() << run->err();
    expectFlashed(next);
    run->signal(SIGINT);
    EXPECT_EQ(run->wait(), 0);
    EXPECT_NE(run->err().find("1 of 1 devices done\n"), std::string::npos) << run->err();
}

// ---- the view on a terminal

std::vector<std::string> rowsStartingWith(const std::vector<std::string>& rows,
                                          const std::string& start) {
    std::vector<std::string> out;
    for (const std::string& row : rows)
        if (row.rfind(start, 0) == 0)
            out.push_back(row);
    return out;
}

bool anyRowHas(const std::vector<std::string>& rows, const std::string& part) {
    for (const std::string& row : rows)
        if (row.find(part) != std::string::npos)
            return true;
    return false;
}

// The view fits any terminal: no line wraps, one line per port in the order of their numbers
// (or, with more ports than rows, one cell per port and the failing ports' lines, the failing
// port never out of view), the view's last drawing shows each port's verdict, and once the run
// ends only the summary stays on the terminal. Colour unless NO_COLOR is set. A terminal too
// small for any view gets plain lines.
struct ViewCase {
    const char* name;
    int columns, rows, ports;
    bool grid;  // more ports than rows
    bool noColour;
    int failing;                 // the port whose device falls silent
    bool plain = false;          // too small for the view, or not a terminal it can draw on
    const char* term = "xterm";  // "": TERM unset
};

class CliTerminalView : public CliFlash, public ::testing::WithParamInterface<ViewCase> {};

TEST_P(CliTerminalView, FitsTheTerminalAndLeavesOnlyTheSummary) {
    const ViewCase c = GetParam();
    const int failing = c.failing;
    auto devices = sims(c.ports, {{failing, "silent-after:20"}});
    std::vector<std::string> args{rom_, "--timeout", "1"};
    for (int n = c.ports; n >= 1; --n) args.push_back("COM" + std::to_string(n));
    TerminalProcess run(KESTROVA_FLASH_PATH, args, ws_.portDir(), c.columns, c.rows,
                        {{"NO_COLOR", c.noColour ? "1" : ""}, {"TERM", c.term}});
    if (!c.grid && !c.plain) {
        // While a port writes its line shows how far, the numbers whole however narrow.
        EXPECT_TRUE(run.waitUntil(
            [](const kestrova::testing::TerminalScreen& s) {
                for (const std::string& row : s.rows())
                    if (row.rfind("COM", 0) == 0 && row.find("/245") != std::string::npos &&
                        row.find("FAILED") == std::string::npos &&
                        row.find(" 245/245") == std::string::npos) {
                        const std::size_t slash = row.find("/245");
                        return slash >= 3 &&
                               std::isdigit(static_cast<unsigned char>(row[slash - 1]));
                    }
                return false;
            },
            30000))
            << run.out();
    }
    EXPECT_EQ(run.finish(), 1) << run.out();
    if (c.plain) {
        expectFlashed(*devices[0]);
        EXPECT_TRUE(run.screen().lastSecondScreen().empty()) << run.out();
        EXPECT_EQ(run.out().find("\x1b[?1049h"), std::string::npos) << run.out();
        return;
    }
    expectFlashed(*devices[0]);
    const auto& screen = run.screen();
    EXPECT_EQ(screen.secondScreenWraps(), 0) << run.out();
    const std::vector<std::string>& view = screen.lastSecondScreen();
    ASSERT_FALSE(view.empty()) << run.out();
    const std::string failingPort = "COM" + std::to_string(failing);
    const auto failedRows = rowsStartingWith(view, failingPort + " ");
    ASSERT_EQ(failedRows.size(), 1u) << ::testing::PrintToString(view);
    EXPECT_NE(
        failedRows[0].find(c.columns >= 80 ? "FAILED 21/245: no answer for 1 s" : "FAILED 21/245"),
        std::string::npos)
        << failedRows[0];
    EXPECT_TRUE(anyRowHas(view, "total: " + std::to_string(c.ports - 1) + " passed, 1 failed"))
        << ::testing::PrintToString(view);
    if (c.grid) {
        EXPECT_TRUE(anyRowHas(view, " 1 ok")) << ::testing::PrintToString(view);
        EXPECT_TRUE(anyRowHas(view, std::to_string(failing) + " FAIL"));
        std::size_t cells = 0;
        for (const std::string& row : view)
            for (std::size_t at = row.find(" ok"); at != std::string::npos;
                 at = row.find(" ok", at + 1))
                ++cells;
        if (cells + 1 < static_cast<std::size_t>(c.ports))
            EXPECT_TRUE(anyRowHas(view, "+" + std::to_string(c.ports - 1 - cells)))
                << ::testing::PrintToString(view);
    } else {
        // Every port once, by number; a header, the ports, the total line and nothing stale.
        std::vector<std::string> order;
        for (const std::string& row : view)
            if (row.rfind("COM", 0) == 0)
                order.push_back(row.substr(0, row.find(' ')));
        std::vector<std::string> expected;
        for (int n = 1; n <= c.ports; ++n) expected.push_back("COM" + std::to_string(n));
        EXPECT_EQ(order, expected) << ::testing::PrintToString(view);
        EXPECT_EQ(rowsStartingWith(view, "COM1 ")[0].find("done"),
                  rowsStartingWith(view, "COM1 ")[0].rfind("done"));
        std::size_t filled = 0;
        for (const std::string& row : view) filled += !row.empty();
        EXPECT_EQ(filled, static_cast<std::size_t>(c.ports) + 2) << ::testing::PrintToString(view);
    }
    // What stays: the summary, and nothing of the view.
    const std::vector<std::string> left = screen.mainText();
    EXPECT_FALSE(anyRowHas(left, "total:")) << ::testing::PrintToString(left);
    EXPECT_FALSE(anyRowHas(left, "writing")) << ::testing::PrintToString(left);
    EXPECT_TRUE(anyRowHas(
        left, std::to_string(c.ports - 1) + " of " + std::to_string(c.ports) + " devices done"))
        << ::testing::PrintToString(left);
    EXPECT_EQ(run.out().find("\x1b[31m") != std::string::npos, !c.noColour);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, CliTerminalView,
    ::testing::Values(ViewCase{"wide", 80, 24, 12, false, false, 10},
                      ViewCase{"smallFewPorts", 40, 10, 4, false, true, 2},
                      ViewCase{"smallManyPorts", 40, 10, 12, true, false, 10},
                      // More cells than rows: the failing port first, a "+N" for the rest.
                      ViewCase{"smallManyMorePorts", 40, 10, 40, true, false, 38},
                      ViewCase{"narrow", 30, 10, 4, false, false, 2},
                      ViewCase{"tooSmall", 8, 3, 4, false, false, 2, true},
                      ViewCase{"kindUnknown", 80, 24, 4, false, false, 2, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// In production mode each port keeps its last board's verdict on view while it waits for the
// next one, with its counts and the total; a smaller terminal gets the view redrawn to its size.
TEST_F(CliFlash, LoopKeepsEachVerdictInViewAndRedrawsOnResize) {
    auto devices = sims(2, {{2, "silent-after:20"}});
    TerminalProcess run(KESTROVA_FLASH_PATH, {"--loop", "--timeout", "0.5", rom_, "COM1", "COM2"},
                        ws_.portDir(), 80, 24);
    const auto verdicts = [](const kestrova::testing::TerminalScreen& s) {
        const std::vector<std::string> rows = s.rows();
        const auto one = rowsStartingWith(rows, "COM1 ");
        const auto two = rowsStartingWith(rows, "COM2 ");
        return s.onSecondScreen() && one.size() == 1 && two.size() == 1 &&
               one[0].find("   1    0  done ") != std::string::npos &&
               two[0].find("   0    1  FAILED 21/245") != std::string::npos &&
               anyRowHas(rows, "total: 1 passed, 1 failed, 0 writing");
    };
    ASSERT_TRUE(run.waitUntil(verdicts, 60000)) << ::testing::PrintToString(run.screen().rows());
    expectFlashed(*devices[0]);
    // The device that passed has hung up and its port waits again: the verdicts stay.
    ASSERT_GE(devices[0]->process().wait(10000), 0);
    run.waitUntil([](const auto&) { return false; }, 1500);
    EXPECT_TRUE(verdicts(run.screen())) << ::testing::PrintToString(run.screen().rows());

    // Three rows: no room for a line per port, a cell each instead.
    run.resize(40, 3);
    EXPECT_TRUE(run.waitUntil(
        [](const auto& s) {
            const std::vector<std::string> rows = s.rows();
            return rows[0].find("1 ok") != std::string::npos &&
                   rows[0].find("2 FAIL") != std::string::npos;
        },
        5000))
        << ::testing::PrintToString(run.screen().rows());
    EXPECT_EQ(run.screen().secondScreenWraps(), 0);
    run.signal(SIGINT);
    EXPECT_EQ(run.finish(), 1);
    EXPECT_TRUE(anyRowHas(run.screen().mainText(), "1 of 2 devices done"))
        << ::testing::PrintToString(run.screen().mainText());
}

// A line of boards on two ports, each board a new device. Its link is turned to it while the
// last board's device is still there, which then hangs up: every board is opened once, written
// once and filed under its own port with its own device.
TEST_F(CliFlash, LoopWritesEveryBoardOnceUnderItsPort) {
    const std::string log = ws_.path("results.jsonl");
    auto run = flash({"--loop", "--json", "--log", log, rom_, "COM1", "COM2"});
    std::vector<std::unique_ptr<Sim>> boards;
    std::map<std::string, std::multiset<std::string>> devices;  // by port
    const auto logged = [&] { return resultLines(readText(log)).size(); };
    for (std::size_t round = 0; round < 3; ++round) {
        for (int port : {1, 2}) {
            boards.push_back(std::make_unique<Sim>(ws_, port, std::vector<std::string>{},
                                                   std::to_string(round), false));
            // Its own device, as it says (the link may still be the last board's a moment).
            Sim& board = *boards.back();
            ASSERT_TRUE(
                waitFor([&] { return board.log().find(" -> ") != std::string::npos; }, 10000));
            const std::string said = lines(board.log())[0];
            devices["COM" + std::to_string(port)].insert(said.substr(said.find(" -> ") + 4));
        }
        // The last boards' devices hang up only now, their links already turned.
        if (round > 0)
            for (std::size_t i = boards.size() - 4; i < boards.size() - 2; ++i)
                boards[i]->process().signal(SIGTERM);
        ASSERT_TRUE(waitFor([&] { return logged() == 2 * (round + 1); }, 30000))
            << run->out() << run->err();
        for (std::size_t i = boards.size() - 2; i < boards.size(); ++i)
            ASSERT_TRUE(waitFor(
                [&] { return boards[i]->log().find("write done") != std::string::npos; }, 10000))
                << boards[i]->log();
    }
    run->signal(SIGINT);
    EXPECT_EQ(run->wait(), 0) << run->err();
    for (auto& board : boards) {
        board->process().signal(SIGTERM);
        board->process().wait();
        const std::string said = board->log();
        EXPECT_TRUE(board->image() == bytes(kestrova::testing::deviceImage(firmware_))) << said;
        const std::size_t done = said.find("write done: 245 blocks, 0 bad and 0 short frames");
        EXPECT_NE(done, std::string::npos) << said;
        EXPECT_EQ(said.find("write done", done + 1), std::string::npos) << said;
    }
    std::map<std::string, std::multiset<std::string>> filed;
    for (const QJsonObject& r : resultLines(readText(log))) {
        EXPECT_EQ(r["state"].toString(), "done") << readText(log);
        filed[r["port"].toString().toStdString()].insert(r["device"].toString().toStdString());
    }
    EXPECT_EQ(filed, devices) << readText(log);
    EXPECT_NE(run->err().find("6 of 6 devices done\n"), std::string::npos) << run->err();
}

// Boards one after the other on two ports, linked as a line's own script does (the links stay
// when a board goes): a board on COM1 is written and hangs up, and the next board, meant for
// COM2, gets the node COM1's old link still names. It is written once, under COM2; COM1 waits
// until its own link is made for its next board.
TEST_F(CliFlash, LoopFilesABoardOnAReusedNodeUnderThePortMadeForIt) {
    const std::string log = ws_.path("results.jsonl");
    auto run = flash({"--loop", "--json", "--log", log, rom_, "COM1", "COM2"});
    std::vector<std::unique_ptr<Sim>> boards;
    std::vector<std::pair<std::string, std::string>> made;  // port, device
    int reused = 0;
    for (int round = 0; round < 3; ++round) {
        for (int port : {1, 2}) {
            const std::string name = "COM" + std::to_string(port);
            const std::string tag = name + "-" + std::to_string(round);
            boards.push_back(std::make_unique<Sim>(ws_, ws_.path("board-" + tag), tag));
            Sim& board = *boards.back();
            ASSERT_TRUE(waitFor([&] { return !board.device().empty(); }, 10000));
            const std::string device = board.device();
            ::unlink(ws_.link(port).c_str());
            ASSERT_EQ(::symlink(device.c_str(), ws_.link(port).c_str()), 0);
            if (!made.empty() && made.back().second == device)
                ++reused;
            made.emplace_back(name, device);
            // Written, then hung up (it exits half a second after its write): its node is free
            // for the next board.
            ASSERT_EQ(board.process().wait(30000), 0) << board.log() << run->err();
        }
    }
    ASSERT_TRUE(waitFor([&] { return resultLines(readText(log)).size() == made.size(); }, 30000))
        << readText(log) << run->err();
    run->signal(SIGINT);
    EXPECT_EQ(run->wait(), 0) << run->err();
    for (auto& board : boards) {
        const std::string said = board->log();
        EXPECT_TRUE(board->image() == bytes(kestrova::testing::deviceImage(firmware_))) << said;
        const std::size_t done = said.find("write done: 245 blocks, 0 bad and 0 short frames");
        EXPECT_NE(done, std::string::npos) << said;
        EXPECT_EQ(said.find("write done", done + 1), std::string::npos) << said;
    }
    std::vector<std::pair<std::string, std::string>> filed;
    for (const QJsonObject& r : resultLines(readText(log))) {
        EXPECT_EQ(r["state"].toString(), "done") << readText(log);
        filed.emplace_back(r["port"].toString().toStdString(),
                           r["device"].toString().toStdString());
    }
    EXPECT_EQ(filed, made) << readText(log) << run->err();
    EXPECT_EQ(run->err().find("not opened"), std::string::npos) << run->err();
    // The kernel hands out the lowest free pseudo-terminal: the next board gets the last one's
    // node unless another program took it in between.
    EXPECT_GT(reused, 0) << "no board got the node of the board before it";
}

// A port whose own link never moves, made once to a name that each device makes anew when it
// comes (as udev makes /dev/serial/by-id names for an adapter plugged in again): every board
// that comes through it is taken, also when it gets the node the last one had.
TEST_F(CliFlash, LoopTakesEveryBoardThroughALinkThatNeverMoves) {
    const std::string byId = ws_.path("by-id-adapter");
    ASSERT_EQ(::symlink(byId.c_str(), ws_.link(1).c_str()), 0);
    const std::string log = ws_.path("results.jsonl");
    auto run = flash({"--loop", "--json", "--log", log, rom_, "COM1"});
    for (int board = 1; board <= 3; ++board) {
        Sim device(ws_, byId, "plugged" + std::to_string(board));
        ASSERT_EQ(device.process().wait(30000), 0) << device.log() << run->err();
        EXPECT_TRUE(device.image() == bytes(kestrova::testing::deviceImage(firmware_)));
        ASSERT_TRUE(
            waitFor([&] { return resultLines(readText(log)).size() == std::size_t(board); }, 10000))
            << readText(log);
        EXPECT_EQ(resultLines(readText(log)).back()["device"].toString().toStdString(),
                  device.device());
    }
    run->signal(SIGINT);
    EXPECT_EQ(run->wait(), 0) << run->err();
}

// Two ports that lead to one device would write it twice at once: refused before anything is
// opened, naming both.
TEST_F(CliFlash, TwoPortsOnOneDeviceAreRefused) {
    auto devices = sims(1);
    char target[256] = {};
    ASSERT_GT(::readlink(ws_.link(1).c_str(), target, sizeof target - 1), 0);
    ASSERT_EQ(::symlink(target, ws_.link(2).c_str()), 0);
    auto run = flash({rom_, "COM1", "COM2"});
    EXPECT_EQ(run->wait(), 2) << run->out() << run->err();
    EXPECT_NE(run->err().find("COM1 and COM2 are the same device (" + std::string(target) + ")"),
              std::string::npos)
        << run->err();
    EXPECT_EQ(devices[0]->log().find("write"), std::string::npos) << devices[0]->log();
}

// --wait covers the port appearing (an adapter powered together with its board), then the
// greeting; a port that does not come within it fails as not present.
struct LatePortCase {
    const char* name;
    const char* wait;
    int appearsAfterMs;  // < 0: never
    int exitCode;
    const char* error;  // the result's, when it failed
};

class CliLatePort : public CliFlash, public ::testing::WithParamInterface<LatePortCase> {};

TEST_P(CliLatePort, WaitCoversThePort) {
    const LatePortCase c = GetParam();
    auto run = flash({"--json", "--wait", c.wait, rom_, "COM1"});
    std::unique_ptr<Sim> device;
    if (c.appearsAfterMs >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.appearsAfterMs));
        device = std::make_unique<Sim>(ws_, 1);
    }
    ASSERT_EQ(run->wait(), c.exitCode) << run->out() << run->err();
    if (device)
        expectFlashed(*device);
    for (const QJsonObject& r : jsonLines(run->out()))
        if (r["event"] == "result") {
            EXPECT_EQ(r["error"].toString().toStdString(), c.error);
            EXPECT_EQ(r["code"].toString(), c.exitCode ? "no_port" : "");
        }
}

INSTANTIATE_TEST_SUITE_P(Waits, CliLatePort,
                         ::testing::Values(LatePortCase{"appearsInTime", "10", 1000, 0, ""},
                                           LatePortCase{"neverAppears", "0.5", -1, 4,
                                                        "COM1 is not present (waited 0.5 s)"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A device asks for a block again when its check of the frame failed. The repeats are counted;
// past --retries of one block the device fails, rather than being answered for ever.
struct RejectCase {
    const char* name;
    const char* fault;  // nullptr: none
    std::vector<std::string> args;
    int exitCode;
    const char* error;
    int retries;
};

class CliRejectedBlock : public CliFlash, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(CliRejectedBlock, RepeatsAreCountedAndBounded) {
    const RejectCase c = GetParam();
    auto devices = c.fault ? sims(1, {{1, c.fault}}) : sims(1);
    std::vector<std::string> args{"--json", hex_, "COM1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = flash(args);
    ASSERT_EQ(run->wait(), c.exitCode) << run->out() << run->err();
    int results = 0;
    for (const QJsonObject& r : jsonLines(run->out()))
        if (r["event"] == "result") {
            ++results;
            EXPECT_EQ(r["error"].toString().toStdString(), c.error);
            EXPECT_EQ(r["code"].toString(), c.exitCode ? "rejected_block" : "");
            EXPECT_EQ(r["retries"].toInt(), c.retries);
        }
    EXPECT_EQ(results, 1) << run->out();
    if (c.exitCode == 0)
        expectFlashed(*devices[0], 245 + c.retries);
}

INSTANTIATE_TEST_SUITE_P(
    Rejections, CliRejectedBlock,
    ::testing::Values(RejectCase{"forGood",
                                 "reject:50",
                                 {},
                                 1,
                                 "device rejects block 50 (wrong key or line errors?)",
                                 4},
                      RejectCase{"twiceThenTaken", "reject:50:2", {}, 0, "", 2},
                      RejectCase{"twiceWithOneRetry",
                                 "reject:50:2",
                                 {"--retries", "1"},
                                 1,
                                 "device rejects block 50 (wrong key or line errors?)",
                                 2},
                      RejectCase{"wrongKey",
                                 nullptr,
                                 {"--key", "not the key", "--retries", "1"},
                                 1,
                                 "device rejects block 0 (wrong key or line errors?)",
                                 2}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- ending early: signals, a reader gone, a log file that takes nothing

// Ctrl-C, SIGTERM and SIGHUP (the terminal closed, an SSH session dropped) stop a run alike.
// The first takes no new device: the write under way finishes (its line says so) and the port
// still waiting for its device ends; a second one cuts the write. Every port ends with exactly
// one result, in the JSON stream and in the log; exit 130 only when a write was cut.
struct StopCase {
    const char* name;
    std::vector<int> sent;  // in this order
    int exitCode;
    const char* writingState;  // COM1's result
    const char* writingCode;
};

class CliStopSignal : public CliFlash, public ::testing::WithParamInterface<StopCase> {};

TEST_P(CliStopSignal, EveryPortEndsWithOneResult) {
    const StopCase c = GetParam();
    Sim writing(ws_, 1, {"--pace"});
    Sim silent(ws_, 2, {"--start", "signal"});
    ASSERT_TRUE(writing.ready() && silent.ready());
    const std::string log = ws_.path("results.jsonl");
    auto run = flash({"--json", "--log", log, rom_, "COM1", "COM2"});
    ASSERT_TRUE(
        waitFor([&] { return run->out().find("\"progress\"") != std::string::npos; }, 30000))
        << run->out() << run->err();
    for (std::size_t i = 0; i < c.sent.size(); ++i) {
        run->signal(c.sent[i]);
        if (i + 1 < c.sent.size()) {
            // The first signal is seen, and the write goes on.
            ASSERT_TRUE(waitFor(
                [&] {
                    return run->out().find("stopping: the write finishes") != std::string::npos;
                },
                10000))
                << run->out();
            EXPECT_TRUE(run->running());
        }
    }
    EXPECT_EQ(run->wait(), c.exitCode) << run->err();
    // One progress record for each tenth of the write: the note does not start them again.
    int tenth = 0;
    for (const QJsonObject& r : jsonLines(run->out()))
        if (r["event"] == "progress") {
            EXPECT_GT(r["blocks"].toInt() * 10 / 245, tenth) << run->out();
            tenth = r["blocks"].toInt() * 10 / 245;
        }
    for (const std::string& records : {run->out(), readText(log)}) {
        std::map<std::string, std::vector<QJsonObject>> results;
        for (const QJsonObject& r : jsonLines(records))
            if (r["event"] == "result" || !r.contains("event"))
                results[r["port"].toString().toStdString()].push_back(r);
        ASSERT_EQ(results["COM1"].size(), 1u) << records;
        ASSERT_EQ(results["COM2"].size(), 1u) << records;
        EXPECT_EQ(results.size(), 2u) << records;
        EXPECT_EQ(results["COM1"][0]["state"].toString(), c.writingState) << records;
        EXPECT_EQ(results["COM1"][0]["code"].toString(), c.writingCode) << records;
        EXPECT_EQ(results["COM2"][0]["state"].toString(), "interrupted");
        EXPECT_EQ(results["COM2"][0]["code"].toString(), "stopped");
        EXPECT_EQ(results["COM2"][0]["error"].toString(), "stopped before the device greeted");
    }
    if (c.exitCode == 130)
        EXPECT_NE(readText(log).find("interrupted; last block asked for: "), std::string::npos);
    else
        expectFlashed(writing);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, CliStopSignal,
    ::testing::Values(
        StopCase{"sigintLetsTheWriteFinish", {SIGINT}, 1, "done", ""},
        StopCase{"sigtermTwiceCuts", {SIGTERM, SIGTERM}, 130, "interrupted", "interrupted"},
        StopCase{"sighupThenSigintCuts", {SIGHUP, SIGINT}, 130, "interrupted", "interrupted"}),
    [](const auto& info) { return std::string(info.param.name); });

// `kestrova-flash --json ... | grep -m1 progress`: the reader goes away early; the write goes on
// to its end, the log gets its result, and the exit code is the write's.
TEST_F(CliFlash, ReaderThatGoesAwayStopsOnlyTheOutput) {
    Sim device(ws_, 1, {"--pace"});
    ASSERT_TRUE(device.ready());
    const std::string log = ws_.path("results.jsonl");
    Process run(KESTROVA_FLASH_PATH, {"--json", "--log", log, rom_, "COM1"}, "",
                ws_.path("flash.err"), ws_.portDir());
    std::string seen;
    ASSERT_TRUE(waitFor(
        [&] {
            char buffer[4096];
            pollfd p{run.outPipe(), POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) {
                const ssize_t got = ::read(run.outPipe(), buffer, sizeof buffer);
                if (got > 0)
                    seen.append(buffer, static_cast<std::size_t>(got));
            }
            return seen.find("\"progress\"") != std::string::npos;
        },
        30000))
        << seen << run.err();
    run.closeOutPipe();
    EXPECT_EQ(run.wait(), 0) << run.err();
    expectFlashed(device);
    std::vector<QJsonObject> logged;
    for (const QJsonObject& r : jsonLines(readText(log)))
        if (r["event"] == "result")
            logged.push_back(r);
    ASSERT_EQ(logged.size(), 1u) << readText(log);
    EXPECT_EQ(logged[0]["state"].toString(), "done");
    EXPECT_NE(run.err().find("standard output is gone (the reading program has ended)"),
              std::string::npos)
        << run.err();
    EXPECT_NE(run.err().find("1 of 1 devices done"), std::string::npos) << run.err();
}

// Standard output closed before the start (`>&-`): said once in words; nothing meant for it
// lands in a port or file the run opens in its place, and the device is written.
TEST_F(CliFlash, ClosedStandardOutputIsSaidAndTakesNoPortsPlace) {
    Sim device(ws_, 1);
    ASSERT_TRUE(device.ready());
    const std::string log = ws_.path("results.jsonl");
    Process run(
        "/bin/sh",
        {"-c", "exec \"$0\" \"$@\" >&-", KESTROVA_FLASH_PATH, "--json", "--log", log, rom_, "COM1"},
        ws_.path("flash.out"), ws_.path("flash.err"), ws_.portDir());
    EXPECT_EQ(run.wait(), 0) << run.err();
    expectFlashed(device);
    EXPECT_EQ(lines(run.err()).front(),
              "kestrova-flash: standard output is closed; the run goes on")
        << run.err();
    bool whole = false;
    EXPECT_EQ(resultLines(readText(log)).size(), 1u);
    jsonLines(readText(log), &whole);
    EXPECT_TRUE(whole) << readText(log);
}

// A result that does not reach the --log file counts as a failure: exit 1, the record on
// standard error. With --loop no new board is taken then: the write under way on the other
// port finishes and the run ends by itself. The file fills up in the middle of the next record
// once both boards have started (the flasher's file size limit lowered to a little more than
// what the file holds): what did get in is cut off again, so every line of the file is a whole
// record, and the next run's records follow on lines of their own.
class CliLogFull : public CliFlash, public ::testing::WithParamInterface<bool> {};

TEST_P(CliLogFull, ResultNotLoggedCountsAsFailed) {
    Sim first(ws_, 1, {"--pace"});
    Sim second(ws_, 2, {"--pace"});
    ASSERT_TRUE(first.ready() && second.ready());
    const std::string log = ws_.path("results.jsonl");
    std::vector<std::string> args{"--log", log, rom_, "COM1", "COM2"};
    if (GetParam())
        args.push_back("--loop");
    auto run = flash(args);
    ASSERT_TRUE(waitFor(
        [&] {
            int started = 0;
            for (const QJsonObject& r : jsonLines(readText(log)))
                started += r["event"] == "started";
            return started == 2;
        },
        30000))
        << readText(log) << run->err();
    const rlim_t full = static_cast<rlim_t>(readText(log).size() + 40);
    const rlimit limit{full, full};
    ASSERT_EQ(::prlimit(run->pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
    EXPECT_EQ(run->wait(60000), 1) << run->out() << run->err();
    expectFlashed(first);
    expectFlashed(second);
    for (const char* port : {"COM1", "COM2"}) {
        EXPECT_NE(run->err().find(std::string(port) + ": cannot write the log file " + log + ": "),
                  std::string::npos)
            << run->err();
        bool recorded = false;
        for (const std::string& line : lines(run->err()))
            if (line.rfind("kestrova-flash: not in the log file: ", 0) == 0) {
                const auto records = jsonLines(line.substr(line.find('{')));
                recorded = recorded || (records.size() == 1 && records[0]["port"] == port &&
                                        records[0]["state"] == "done");
            }
        EXPECT_TRUE(recorded) << port << "\n" << run->err();
    }
    EXPECT_NE(run->out().find("2 of 2 devices done; 2 not in the log file\n"), std::string::npos)
        << run->out();
    bool whole = false;
    jsonLines(readText(log), &whole);
    EXPECT_TRUE(whole) << readText(log);

    auto next = flash({"--log", log, rom_, "COM9"}, "next");
    EXPECT_EQ(next->wait(), 4) << next->err();
    const std::vector<QJsonObject> records = jsonLines(readText(log), &whole);
    EXPECT_TRUE(whole) << readText(log);
    ASSERT_GE(records.size(), 3u);
    std::vector<QString> last;
    for (std::size_t i = records.size() - 3; i < records.size(); ++i)
        last.push_back(records[i]["event"].toString());
    EXPECT_EQ(last, (std::vector<QString>{"run", "result", "run_end"})) << readText(log);
}

// A log that a crash or a power cut left ending inside a record: the next run's records start
// on a line of their own, and the cut-off line stays as it was.
TEST_F(CliFlash, LogCutOffInsideARecordGetsItsOwnLine) {
    const std::string log = ws_.path("results.jsonl");
    const std::string cut = R"({"block":244,"blocks":245,"device":"/de)";
    std::ofstream(log, std::ios::binary) << cut;
    auto run = flash({"--log", log, rom_, "COM9"});
    EXPECT_EQ(run->wait(), 4) << run->err();
    const std::string text = readText(log);
    ASSERT_EQ(text.rfind(cut + "\n", 0), 0u) << text;
    bool whole = false;
    const std::vector<QJsonObject> records = jsonLines(text.substr(cut.size() + 1), &whole);
    EXPECT_TRUE(whole) << text;
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front()["event"].toString(), "run");
    EXPECT_EQ(records.back()["event"].toString(), "run_end");
}

INSTANTIATE_TEST_SUITE_P(OnceAndLoop, CliLogFull, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "loop" : "once"; });

// ---- the language: German under a German locale, English otherwise

// One run in both languages: the same exit code and the same machine-readable records, the
// human texts in the locale's language. "@" in a text stands for the workspace folder.
struct LanguageCase {
    const char* name;
    std::vector<std::string> args;  // "@x" is the workspace's file x
    bool silentDevice;              // a device on COM1 that never greets
    int exitCode;
    bool onStdout;        // the text is on standard output (else standard error)
    const char* german;   // part of the output under LANG=de_DE.UTF-8
    const char* english;  // the same under LANG=C
    const char* code;     // with --json: the code of the error or result record; "" for none
};

class CliLanguage : public CliFlash, public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(CliLanguage, SpeaksTheLocalesLanguageAndKeepsTheRecords) {
    const LanguageCase c = GetParam();
    std::ofstream(ws_.path("bad.hex")) << ":00000001FF\n:0400000001020304F2\n";
    std::unique_ptr<Sim> device;
    if (c.silentDevice) {
        device = std::make_unique<Sim>(ws_, 1, std::vector<std::string>{"--start", "signal"});
        ASSERT_TRUE(device->ready());
    }
    const auto withFolder = [this](std::string text) {
        for (std::size_t at; (at = text.find('@')) != std::string::npos;)
            text.replace(at, 1, ws_.path(""));
        return text;
    };
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(a[0] == '@' ? withFolder(a) : a);
    std::map<std::string, std::vector<std::string>> codes;  // by language, with --json
    for (const char* lang : {"de_DE.UTF-8", "C"}) {
        const bool german = std::string(lang) != "C";
        auto run = flash(args, std::string("lang-") + (german ? "de" : "en"), {{"LANG", lang}});
        EXPECT_EQ(run->wait(), c.exitCode) << lang << "\n" << run->out() << run->err();
        const std::string output = c.onStdout ? run->out() : run->err();
        const std::string expected = withFolder(german ? c.german : c.english);
        EXPECT_NE(output.find(expected), std::string::npos)
            << lang << ": no \"" << expected << "\" in\n"
            << output;
        if (!*c.code)
            continue;
        std::vector<std::string> args2 = args;
        args2.insert(args2.begin(), "--json");
        auto json = flash(args2, std::string("json-") + lang, {{"LANG", lang}});
        EXPECT_EQ(json->wait(), c.exitCode) << json->out() << json->err();
        for (const QJsonObject& r : jsonLines(json->out()))
            codes[lang].push_back(r["event"].toString().toStdString() + " " +
                                  r["code"].toString().toStdString() + " " +
                                  r["state"].toString().toStdString());
    }
    if (*c.code) {
        EXPECT_EQ(codes["de_DE.UTF-8"], codes["C"]);
        bool found = false;
        for (const std::string& r : codes["C"])
            found = found || r.find(c.code) != std::string::npos;
        EXPECT_TRUE(found) << c.code;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CliLanguage,
    ::testing::Values(
        LanguageCase{"missingFile",
                     {"@nothere.rom", "COM1"},
                     false,
                     3,
                     false,
                     "kestrova-flash: Datei „@nothere.rom“ kann nicht geöffnet werden: Datei "
                     "oder Ordner nicht gefunden\n",
                     "kestrova-flash: cannot open the file @nothere.rom: no such file or folder\n",
                     "error bad_firmware"},
        LanguageCase{"badHexLine",
                     {"@bad.hex", "COM1"},
                     false,
                     3,
                     false,
                     "kestrova-flash: Datei „@bad.hex“, Zeile 2: weitere Zeilen nach "
                     "Ende-Markierung\n",
                     "kestrova-flash: @bad.hex, line 2: more lines after the end-of-file record\n",
                     "error bad_firmware"},
        LanguageCase{"usageError",
                     {"@nothere.rom"},
                     false,
                     2,
                     false,
                     "kestrova-flash: kein Port angegeben (Ports nennen oder --match oder --all "
                     "verwenden)\n(siehe kestrova-flash --help)\n",
                     "kestrova-flash: no port given (name ports, or use --match or --all)\n"
                     "(see kestrova-flash --help)\n",
                     ""},
        LanguageCase{"unknownOption",
                     {"--fast"},
                     false,
                     2,
                     false,
                     "kestrova-flash: Unbekannte Option „fast“.\n",
                     "kestrova-flash: Unknown option 'fast'.\n",
                     ""},
        LanguageCase{"help",
                     {"--help"},
                     false,
                     0,
                     true,
                     "Aufruf: kestrova-flash [Optionen] FIRMWARE [PORT ...]\n",
                     "usage: kestrova-flash [options] FIRMWARE [PORT ...]\n",
                     ""},
        LanguageCase{"noGreeting",
                     {"@firmware.rom", "COM1", "--wait", "0.5"},
                     true,
                     1,
                     true,
                     "COM1 fehlgeschlagen 0/245: keine Meldung des Geräts innerhalb von 0,5 s\n",
                     "COM1 failed 0/245: no greeting within 0.5 s\n",
                     "result no_greeting failed"}),
    [](const auto& info) { return std::string(info.param.name); });

// The locale's language as the C library orders the variables: LC_ALL before LC_MESSAGES
// before LANG.
TEST_F(CliFlash, LanguageFollowsTheLocaleVariablesInOrder) {
    const struct {
        std::map<std::string, std::string> env;
        bool german;
    } cases[] = {
        {{{"LANG", "de_DE.UTF-8"}}, true},
        {{{"LANG", "de_AT.UTF-8"}}, true},
        {{{"LANG", "C.UTF-8"}}, false},
        {{{"LANG", "fr_FR.UTF-8"}}, false},
        {{{"LANG", "C"}, {"LC_MESSAGES", "de_DE.UTF-8"}}, true},
        {{{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "C"}}, false},
        {{{"LANG", "C"}, {"LC_ALL", "de_DE.UTF-8"}}, true},
    };
    for (const auto& c : cases) {
        auto run = flash({"--help"}, "help", c.env);
        EXPECT_EQ(run->wait(), 0);
        std::string env;
        for (const auto& [name, value] : c.env) env += name + "=" + value + " ";
        EXPECT_EQ(run->out().rfind(c.german ? "Aufruf: " : "usage: ", 0), 0u) << env << run->out();
    }
}

}  // namespace
