/*
 * Drives Dialogue, the exchange with the device's bootloader, through scripted doubles for the
 * port, the view and the sleeper. A command such as Button2Click sets a mode and sends its command
 * bytes. Each serRxChar then reads what is waiting and, byte by byte and according to the current
 * mode, sends frames or single answers, appends log lines, pauses or enables the menu. SetUp marks
 * every transfer block with its own number, so each sent frame can be traced back to the block it
 * carries. Table-driven tests compare logs, sends, mode, pauses and menu state, and the single
 * tests pin orderings: the mode is set before a command's bytes go out, a request's log line
 * follows its frame, "FERTIG!" follows the pause, and a transfer's frames come from the image as
 * it was at the command.
 */
#include "protocol/dialogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol_doubles.h"

namespace kestrova {
namespace {

using testing::RecordingSleeper;
using testing::RecordingView;
using testing::ScriptPort;

const std::string kKey = "R7M!_Q452908W6P_J5V";

// Word 0 of every block names the block, so a frame tells which block it carries.
void markBlock(FirmwareStore& store, int32_t block, uint8_t fill) {
    uint8_t* p = store.image() + static_cast<std::size_t>(block) * kBlockBytes;
    for (std::size_t i = 0; i < kBlockBytes; ++i) p[i] = fill;
    // Bytes 0 and 1 hold the block number, little-endian, and byte 2 holds 0x42; these are the
    // three bytes packing keeps from word 0. Packing drops byte 3, so frame byte 3 is block byte
    // 4, which still holds the fill.
    p[0] = static_cast<uint8_t>(block);
    p[1] = static_cast<uint8_t>(block >> 8);
    p[2] = 0x42;
}

// Single bytes as two hex digits; frames as "F" and the block they carry.
std::vector<std::string> describe(const std::vector<std::vector<uint8_t>>& sends,
                                  const std::string& key = kKey) {
    std::vector<std::string> out;
    for (const auto& s : sends) {
        char text[16];
        if (s.size() == 1) {
            std::snprintf(text, sizeof text, "%02X", s[0]);
        } else if (s.size() == kFrameBytes) {
            // Frame bytes 0 and 1 are block bytes 0 and 1 XORed with the first two key characters,
            // so undoing the XOR gives the number markBlock wrote. The modulo keeps a
            // one-character key in range.
            const int block = (s[0] ^ key[0]) | ((s[1] ^ key[1 % key.size()]) << 8);
            std::snprintf(text, sizeof text, "F%d", block);
        } else {
            // A send of any other length shows as "?" and its size, so an unexpected length fails
            // the comparison visibly.
            std::snprintf(text, sizeof text, "?%zu", s.size());
        }
        out.push_back(text);
    }
    return out;
}

class DialogueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Every block gets fill 0x11, so frames can be told apart by their number and a later
        // re-mark can be detected.
        for (int32_t b = 0; b < kTransferBlocks; ++b) markBlock(store, b, 0x11);
    }
    // Calls serRxChar until the port is empty, so scripts that are not about batching do not
    // depend on how many bytes one event takes.
    void receive(const std::vector<uint8_t>& bytes) {
        port.deliver(bytes);
        while (port.waiting() > 0) dialogue.serRxChar();
    }

    FirmwareStore store;
    ScriptPort port;
    RecordingView view;
    RecordingSleeper sleeper;
    Dialogue dialogue{store, port, view, sleeper};
};

enum class Command { None, WriteAll, ReadAll, WriteSingle, ReadSingle };

// In write mode a request byte n asks for block 255 − n, which starts at (255 − n) × 0x800. So 255
// asks for block 0 at $0000, 254 for block 1 at $0800, and 11 for block 244 at $7A000, while 10 is
// already unknown. Byte 2 ends a write with "FERTIG!", and only write-all pauses, only when
// release is ticked, and only for 3000. Read-all logs the old status for its one byte and then
// goes back to the idle rules.
struct Script {
    const char* name;
    Command command;
    bool release;
    std::vector<uint8_t> bytes;
    std::vector<std::string> log;
    std::vector<std::string> sends;  // after the command's own bytes
    int32_t modeAfter;
    // The values the sleeper was called with, in order.
    std::vector<int> pauses;
    bool menuAfter;
};

// clang-format off
const Script kScripts[] = {
    // name, command first, release ticked, device bytes, log, sends, mode after, pauses, menu
    {"greeting", Command::None, true, {255}, {"Bootloader Starten?"}, {"55"}, 0, {}, false},
    {"menu_prompt", Command::None, true, {254}, {"Menü:"}, {}, 0, {}, true},
    {"end_message", Command::None, true, {1}, {"Bootloader Beendet!"}, {}, 0, {}, false},
    {"done_byte_when_idle", Command::None, true, {2}, {"Unknown Command: 2"}, {}, 0, {}, false},
    {"greeting_and_menu_in_one_event", Command::None, true, {255, 254},
        {"Bootloader Starten?", "Menü:"}, {"55"}, 0, {}, true},
    {"greeting_and_prompt_are_requests_when_writing", Command::WriteAll, true, {255, 254},
        {"255 Anfrage Block: $0000 -> $07FF ...", "254 Anfrage Block: $0800 -> $0FFF ..."},
        {"F0", "F1"}, 1, {}, false},
    {"byte_10_is_no_request", Command::WriteAll, true, {10},
        {"Unknown Command: 10"}, {}, 1, {}, false},
    {"byte_11_asks_for_block_244", Command::WriteAll, true, {11},
        {"11 Anfrage Block: $7A000 -> $7A7FF ..."}, {"F244"}, 1, {}, false},
    {"write_all_done_with_release", Command::WriteAll, true, {2, 1},
        {"FERTIG!", "Bootloader Beendet!"}, {}, 0, {3000}, false},
    {"write_all_done_without_release", Command::WriteAll, false, {2},
        {"FERTIG!"}, {}, 0, {}, false},
    {"single_write_done_never_pauses", Command::WriteSingle, true, {253, 2},
        {"253 Anfrage Block: $1000 -> $17FF ...", "FERTIG!"}, {"F2"}, 0, {}, false},
    {"single_write_unknown_byte", Command::WriteSingle, true, {0, 1},
        {"Unknown Command: 0", "Unknown Command: 1"}, {}, 3, {}, false},
    {"read_all_takes_one_byte_and_logs_the_old_status", Command::ReadAll, true, {254},
        {"Bootloader Kestrova"}, {}, 0, {}, false},
    {"read_all_then_idle_rules", Command::ReadAll, true, {7, 9, 1},
        {"Bootloader Kestrova", "Unknown Command: 9", "Bootloader Beendet!"}, {}, 0, {}, false},
    {"read_single_captures_silently", Command::ReadSingle, true, {255, 254, 1},
        {}, {}, 4, {}, false},
};
// clang-format on

class DialogueScriptTest : public DialogueTest, public ::testing::WithParamInterface<Script> {};

TEST_P(DialogueScriptTest, HandlesTheDeviceBytes) {
    const Script& s = GetParam();
    view.releaseTicked = s.release;
    switch (s.command) {
        case Command::None:
            break;
        case Command::WriteAll:
            dialogue.Button2Click();
            break;
        case Command::ReadAll:
            dialogue.Button3Click();
            break;
        case Command::WriteSingle:
            dialogue.Button4Click(2);
            break;
        case Command::ReadSingle:
            dialogue.Button5Click(2);
            break;
    }
    // Clearing the sends leaves only the reaction to the device bytes, so the command's own bytes
    // stay out of the comparison.
    port.clearSends();
    receive(s.bytes);
    EXPECT_EQ(view.log(), s.log);
    EXPECT_EQ(describe(port.sends()), s.sends);
    EXPECT_EQ(dialogue.mode(), s.modeAfter);
    EXPECT_EQ(sleeper.pauses(), s.pauses);
    EXPECT_EQ(view.menuEnabled.load(), s.menuAfter);
}

INSTANTIATE_TEST_SUITE_P(Scripts, DialogueScriptTest, ::testing::ValuesIn(kScripts),
                         [](const auto& info) { return std::string(info.param.name); });

struct CommandCase {
    const char* name;
    std::function<void(Dialogue&)> run;
    std::vector<std::string> sends;
    int32_t mode;
};

TEST_F(DialogueTest, CommandsSendTheirBytesWithTheirModeAlreadySet) {
    // A single-block command sends the block number complemented: block 2 goes out as FD, 0 as FF
    // and 255 as 00.
    const CommandCase cases[] = {
        {"write all", [](Dialogue& d) { d.Button2Click(); }, {"A1"}, 1},
        {"read all", [](Dialogue& d) { d.Button3Click(); }, {"A2"}, 2},
        {"write single blk 2", [](Dialogue& d) { d.Button4Click(2); }, {"A3", "FD"}, 3},
        {"read single blk 2", [](Dialogue& d) { d.Button5Click(2); }, {"A4", "FD"}, 4},
        {"write single blk 0", [](Dialogue& d) { d.Button4Click(0); }, {"A3", "FF"}, 3},
        {"read single blk 255", [](Dialogue& d) { d.Button5Click(255); }, {"A4", "00"}, 4},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptPort fresh;
        Dialogue d(store, fresh, view, sleeper);
        view.menuEnabled = true;
        std::vector<int32_t> modesAtSend;
        // Recording the mode at each send proves the command's mode is in force before its first
        // byte reaches the port.
        fresh.onSend = [&](uint32_t) { modesAtSend.push_back(d.mode()); };
        c.run(d);
        EXPECT_EQ(describe(fresh.sends()), c.sends);
        EXPECT_EQ(modesAtSend, std::vector<int32_t>(c.sends.size(), c.mode));
        // view.menuEnabled is set before each case, so this proves every command disables the menu
        // group.
        EXPECT_FALSE(view.menuEnabled.load());
        if (c.mode == 4) {
            EXPECT_EQ(d.captureCount(), 0);
        }
    }
}

TEST_F(DialogueTest, WriteAllStopsTimer2BeforeSending) {
    int stopsAtSend = -1;
    // Reading timer2Stops at the moment of sending shows that the timer was stopped once before
    // the frame went out.
    port.onSend = [&](uint32_t) { stopsAtSend = view.timer2Stops.load(); };
    dialogue.Button2Click();
    EXPECT_EQ(stopsAtSend, 1);
}

TEST_F(DialogueTest, MenuPromptStartsTimer2OnlyWithAutoWriteAndALoadedFirmware) {
    const std::string noFirmware =
        "Keine Firmware geladen: Gerät nicht beschrieben. Erst die Firmware laden, dann das Gerät "
        "aus- und wieder einschalten.";
    struct Case {
        const char* name;
        bool autoWrite, loaded;
        int timer2Starts;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"auto write, firmware loaded", true, true, 1, {"Menü:"}},
        {"auto write, nothing loaded", true, false, 0, {"Menü:", noFirmware}},
        {"no auto write, firmware loaded", false, true, 0, {"Menü:"}},
        {"no auto write, nothing loaded", false, false, 0, {"Menü:"}},
    };
    // A fresh view and port for each case keep the timer counts and logs from carrying over
    // between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingView fresh;
        ScriptPort freshPort;
        Dialogue d(store, freshPort, fresh, sleeper);
        fresh.autoWriteTicked = c.autoWrite;
        fresh.firmwareInImage = c.loaded;
        freshPort.deliver({254});
        d.serRxChar();
        EXPECT_EQ(fresh.timer2Starts.load(), c.timer2Starts);
        EXPECT_EQ(fresh.log(), c.log);
        EXPECT_EQ(fresh.status(), "Menü:");
        // The device is left in its menu: nothing is sent, the menu group is enabled.
        EXPECT_TRUE(freshPort.sends().empty());
        EXPECT_TRUE(fresh.menuEnabled.load());
        EXPECT_EQ(d.mode(), 0);
    }
}

// One receive event handles everything waiting, 255 bytes per ReceiveData, each byte in the
// mode in force when its turn comes: nothing is left for a next arrival that may never come.
TEST_F(DialogueTest, OneEventHandlesEverythingWaiting) {
    // 300 bytes need two ReceiveData calls in one event, 255 and then 45. Byte 3 is unknown in
    // mode 0, so every byte logs one line.
    port.deliver(std::vector<uint8_t>(300, 3));
    dialogue.serRxChar();
    EXPECT_EQ(port.waiting(), 0u);
    EXPECT_EQ(port.receiveCalls(), 2);
    EXPECT_EQ(view.logSize(), 300u);
    EXPECT_EQ(view.log().back(), "Unknown Command: 3");
}

TEST_F(DialogueTest, OneEventEndsASingleBlockReadAndHandlesWhatFollowsInMode0) {
    dialogue.Button5Click(2);
    // Button5Click(2) puts the dialogue in mode 4, so these 3073 bytes fill the capture.
    std::vector<uint8_t> bytes(kFrameBytes, 0x5A);
    bytes.push_back(9);    // ends the capture uninterpreted
    bytes.push_back(254);  // a menu prompt again
    port.deliver(bytes);
    dialogue.serRxChar();
    EXPECT_EQ(port.waiting(), 0u);
    // 3075 bytes at 255 per read take 13 reads, all within this one event.
    EXPECT_EQ(port.receiveCalls(), int((bytes.size() + 254) / 255));
    EXPECT_EQ(dialogue.mode(), 0);
    // The byte after the frame raises the count to 3074 as it ends the capture, without being
    // interpreted.
    EXPECT_EQ(dialogue.captureCount(), int32_t(kFrameBytes) + 1);
    EXPECT_EQ(view.log(), std::vector<std::string>{"Menü:"});
    EXPECT_TRUE(view.menuEnabled.load());
}

TEST_F(DialogueTest, TwoRequestsInOneEventGetTwoFramesAndLogLinesInOrder) {
    dialogue.Button2Click();
    port.clearSends();
    std::vector<std::size_t> logSizeAtSend;
    port.onSend = [&](uint32_t) { logSizeAtSend.push_back(view.logSize()); };
    port.deliver({200, 100});
    dialogue.serRxChar();
    // Bytes 200 and 100 ask for blocks 55 and 155; for example 55 × 0x800 = $1B800.
    EXPECT_EQ(describe(port.sends()), (std::vector<std::string>{"F55", "F155"}));
    EXPECT_EQ(view.log(), (std::vector<std::string>{"200 Anfrage Block: $1B800 -> $1BFFF ...",
                                                    "100 Anfrage Block: $4D800 -> $4DFFF ..."}));
    // Each line is appended after its frame was handed to the port.
    EXPECT_EQ(logSizeAtSend, (std::vector<std::size_t>{0, 1}));
}

TEST_F(DialogueTest, FertigIsLoggedAfterThePauseAndTheModeReturnsToIdle) {
    dialogue.Button2Click();
    std::size_t logDuringPause = 99;
    int32_t modeDuringPause = -1;
    // The callback runs inside the pause, while mode 1 still holds and nothing has been logged
    // yet.
    sleeper.onSleep = [&] {
        logDuringPause = view.logSize();
        modeDuringPause = dialogue.mode();
    };
    receive({2});
    EXPECT_EQ(logDuringPause, 0u);
    EXPECT_EQ(modeDuringPause, 1);
    EXPECT_EQ(view.status(), "FERTIG!");
    EXPECT_EQ(view.log(), std::vector<std::string>{"FERTIG!"});
    EXPECT_EQ(dialogue.mode(), 0);
}

TEST_F(DialogueTest, CommandDuringThePauseKeepsItsMode) {
    dialogue.Button2Click();
    // A command issued inside the pause sets mode 2, and finishing the write-all must leave that
    // mode in place; an unconditional reset to 0 after the sleep would fail this.
    sleeper.onSleep = [&] { dialogue.Button3Click(); };
    receive({2});
    EXPECT_EQ(dialogue.mode(), 2);
}

// A device that fell silent mid-write and greets again after the port was reopened is
// greeted back, not served block 0.
TEST_F(DialogueTest, AbortedTransferTakesTheNextGreetingAsAGreeting) {
    // Covers a write-all and a single-block read, which are modes 1 and 4.
    for (const int command : {1, 4}) {
        SCOPED_TRACE(command);
        ScriptPort fresh;
        Dialogue d(store, fresh, view, sleeper);
        if (command == 1) {
            d.Button2Click();
        } else {
            d.Button5Click(2);
        }
        // abortTransfer clears both the mode and the capture count. Without it, the 255 would be
        // served as a request for block 0 or swallowed by the capture.
        d.abortTransfer();
        EXPECT_EQ(d.mode(), 0);
        EXPECT_EQ(d.captureCount(), 0);
        fresh.deliver({255});
        d.serRxChar();
        EXPECT_EQ(describe(fresh.sends()).back(), "55");
        EXPECT_EQ(view.status(), "Bootloader Starten?");
    }
}

TEST_F(DialogueTest, CaptureKeeps3073BytesAndTheNextByteEndsItUnseen) {
    dialogue.Button5Click(2);
    std::vector<uint8_t> bytes(kFrameBytes);
    // Multiplying by 7 gives varied bytes, so the comparison catches any shift in the buffer.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    receive(bytes);
    EXPECT_EQ(dialogue.mode(), 4);
    EXPECT_EQ(dialogue.captureCount(), 3073);
    const auto buffer = dialogue.blockBuffer();
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), buffer.begin()));

    // The 3074th byte ends the capture silently, so this 254 causes no menu, log line or timer
    // start. Only the second 254, handled in mode 0, enables the menu.
    receive({254});
    EXPECT_EQ(dialogue.mode(), 0);
    EXPECT_EQ(dialogue.captureCount(), 3074);
    EXPECT_TRUE(view.log().empty());
    EXPECT_FALSE(view.menuEnabled.load());
    EXPECT_EQ(view.timer2Starts.load(), 0);
    receive({254});
    EXPECT_TRUE(view.menuEnabled.load());
}

TEST_F(DialogueTest, FramesOfATransferComeFromTheImageAsItWasAtTheCommand) {
    dialogue.Button2Click();
    // Re-marking block 0 after the command must not reach this transfer's frames.
    markBlock(store, 0, 0x99);  // a ROM read or HEX load during the transfer
    port.clearSends();
    receive({255});
    ASSERT_EQ(port.sends().size(), 1u);
    std::vector<uint8_t> frame = port.sends()[0];
    scramble(frame.data(), frame.size(), kKey);
    // Packing drops block byte 3, so frame byte 3 is block byte 4, which holds the fill.
    EXPECT_EQ(frame[3], 0x11) << "word 1 of block 0 as it was when the write started";

    receive({2});
    // Only a new command takes up the image as it stands now, so its frame carries the 0x99 fill.
    dialogue.Button4Click(0);  // the next transfer takes the new firmware
    port.clearSends();
    receive({255});
    frame = port.sends()[0];
    scramble(frame.data(), frame.size(), kKey);
    EXPECT_EQ(frame[3], 0x99);
}

TEST_F(DialogueTest, TransmittBlockRefusesBlocksOutsideTheImageAndAnEmptyKey) {
    for (int32_t block : {-1, 65536, INT32_MIN, INT32_MAX}) {
        // Refused blocks send nothing and each logs a refusal, including the extremes of int32_t,
        // which shows the range check does not overflow.
        dialogue.TransmittBlock(block);
        EXPECT_TRUE(port.sends().empty()) << block;
    }
    EXPECT_EQ(view.log().back(), "Block 2147483647 liegt außerhalb des Speichers: nicht gesendet");

    dialogue.TransmittBlock(65535);  // the last block ends at the image's last byte
    EXPECT_EQ(port.sends().size(), 1u);

    port.clearSends();
    // With an empty key the frame is refused with a log line, both on a direct call and on a
    // device request during write-all. The refusal line comes before the request's own line.
    view.setKey("");
    dialogue.TransmittBlock(3);
    EXPECT_TRUE(port.sends().empty());
    EXPECT_EQ(view.log().back(), "Schlüssel ist leer: Block 3 nicht gesendet");

    dialogue.Button2Click();
    port.clearSends();
    receive({255});
    EXPECT_TRUE(port.sends().empty());
    EXPECT_EQ(view.log(), (std::vector<std::string>{
                              "Block -1 liegt außerhalb des Speichers: nicht gesendet",
                              "Block 65536 liegt außerhalb des Speichers: nicht gesendet",
                              "Block -2147483648 liegt außerhalb des Speichers: nicht gesendet",
                              "Block 2147483647 liegt außerhalb des Speichers: nicht gesendet",
                              "Schlüssel ist leer: Block 3 nicht gesendet",
                              "Schlüssel ist leer: Block 0 nicht gesendet",
                              "255 Anfrage Block: $0000 -> $07FF ...",
                          }));
}

// Every send passes the same buffer pointer, so one frame buffer is reused, and a block sent twice
// gives identical bytes.
TEST_F(DialogueTest, TransmittBlockSendsOneFrameFromTheOneBuffer) {
    std::vector<const void*> buffers;
    struct Port : ScriptPort {
        std::vector<const void*>* seen;
        uint32_t SendData(const void* buffer, uint32_t count) override {
            seen->push_back(buffer);
            return ScriptPort::SendData(buffer, count);
        }
    } recording;
    recording.seen = &buffers;
    Dialogue d(store, recording, view, sleeper);
    d.TransmittBlock(7);
    d.TransmittBlock(7);
    d.TransmittBlock(8);
    const auto sends = recording.sends();
    ASSERT_EQ(sends.size(), 3u);
    EXPECT_EQ(sends[0].size(), kFrameBytes);
    EXPECT_EQ(sends[0], sends[1]);
    EXPECT_EQ(buffers[0], buffers[2]);
    EXPECT_EQ(describe(sends), (std::vector<std::string>{"F7", "F7", "F8"}));
}

// The events a progress view follows, each after the texts of its step; a request that sends
// nothing (empty key) has no "sent".
struct EventScript {
    const char* name;
    bool emptyKey;
    std::vector<uint8_t> beforeWrite;  // mode 0, then "Write all"
    std::vector<uint8_t> bytes;        // after "Write all"
    std::vector<std::string> events;
};

class DialogueEventTest : public DialogueTest, public ::testing::WithParamInterface<EventScript> {};

// Events are compared as short tags such as "request 0" and "sent 0". The bytes sent before "Write
// all" are handled in mode 0.
TEST_P(DialogueEventTest, ReportsEachStep) {
    const EventScript& c = GetParam();
    if (c.emptyKey)
        view.setKey("");
    receive(c.beforeWrite);
    dialogue.Button2Click();
    receive(c.bytes);
    EXPECT_EQ(view.events(), c.events);
}

// In unknownBytes, 10, 0 and 3 are unknown in write mode while 255 still asks for block 0. In
// emptyKey, request 0 has no "sent 0" because the frame was refused.
const EventScript kEventScripts[] = {
    {"wholeExchange",
     false,
     {255, 254},
     {255, 254, 11, 2, 1},
     {"greeting", "menu", "write", "request 0", "sent 0", "request 1", "sent 1", "request 244",
      "sent 244", "done", "end"}},
    {"unknownBytes",
     false,
     {7},
     {10, 0, 255, 3},
     {"unknown 7", "write", "unknown 10", "unknown 0", "request 0", "sent 0", "unknown 3"}},
    {"emptyKey", true, {}, {255, 2}, {"write", "request 0", "done"}},
};

INSTANTIATE_TEST_SUITE_P(Events, DialogueEventTest, ::testing::ValuesIn(kEventScripts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova
