/*
 * Runs the bootloader conversation as a small state machine. serRxChar feeds each received byte to
 * handleByte, which interprets it by mode_: 0 is idle (greeting, menu prompt, end), 1 and 3 serve
 * block requests while writing, 2 logs one answer after "read all", and 4 captures one block into
 * block_. The button handlers set mode_ and bump commands_ under mutex_ before their command byte
 * goes out. mutex_ guards mode_, commands_, captureCount_, block_ and snapshot_, while view calls
 * on the byte path are made outside it.
 */
#include "protocol/dialogue.h"

#include <cstdio>

namespace kestrova {
namespace {

constexpr uint8_t kGreeting = 255;
constexpr uint8_t kMenuPrompt = 254;
constexpr uint8_t kEnd = 1;
constexpr uint8_t kDone = 2;
constexpr uint8_t kFirstRequest = 11;  // request bytes 11..255 ask for blocks 244..0
constexpr uint8_t kWriteAll = 0xA1;
constexpr uint8_t kReadAll = 0xA2;
constexpr uint8_t kWriteSingle = 0xA3;
constexpr uint8_t kReadSingle = 0xA4;
constexpr int kReleasePauseMs = 3000;
// Offset of the check byte, the last of the 3073 frame bytes a capture keeps.
constexpr int32_t kCaptureLast = static_cast<int32_t>(kFrameBytes) - 1;

std::string hex(unsigned value, int minDigits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", minDigits, value);
    return text;
}

std::string unknownCommand(uint8_t n) {
    return "Unknown Command: " + std::to_string(n);
}

// Request byte 254 asks for block 1, shown as "$0800 -> $0FFF"; 255 gives "$0000 -> $07FF".
std::string requestText(uint8_t n) {
    const unsigned block = 255u - n;
    return std::to_string(n) + " Anfrage Block: $" + hex(2048 * block, 4) + " -> $" +
           hex(2048 * (block + 1) - 1, 4) + " ...";
}

// The device stays in its menu; a load alone does not bring it back to the greeting.
constexpr const char* kNoFirmwareText =
    "Keine Firmware geladen: Gerät nicht beschrieben. Erst die Firmware laden, dann das Gerät "
    "aus- und wieder einschalten.";

std::string emptyKeyText(int32_t block) {
    return "Schlüssel ist leer: Block " + std::to_string(block) + " nicht gesendet";
}

// Prints word i of a packed buffer most significant byte first: the bytes 34 12 AB at 3i give "i:
// AB1234".
std::string wordRow(const uint8_t* buffer, std::size_t i) {
    return std::to_string(i) + ": " + hex(buffer[3 * i + 2], 2) + hex(buffer[3 * i + 1], 2) +
           hex(buffer[3 * i], 2);
}

}  // namespace

Dialogue::Dialogue(FirmwareStore& store, BootloaderPort& port, BootloaderView& view,
                   Sleeper& sleeper)
    : store_(store), port_(port), view_(view), sleeper_(sleeper) {}

void Dialogue::serRxChar() {
    // Everything waiting, 255 bytes at a time: a device that sent its last burst waits for an
    // answer, and no further arrival would bring the rest to a later event.
    uint8_t buffer[256];
    for (;;) {
        // At most 255 bytes per round; got is clamped as well, so a port that returns more than
        // was asked cannot overrun buffer.
        uint32_t n = port_.RxWaiting();
        if (n > 255)
            n = 255;
        if (n == 0)
            return;
        uint32_t got = port_.ReceiveData(buffer, n);
        if (got > n)
            got = n;
        if (got == 0)
            return;  // the port closed meanwhile
        for (uint32_t i = 0; i < got; ++i) handleByte(buffer[i]);
    }
}

// Mode and command counter are read under the lock, but the handlers run after it is released
// because they call the view and may sleep.
void Dialogue::handleByte(uint8_t n) {
    int32_t mode;
    uint64_t command;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mode = mode_;
        command = commands_;
        if (mode == 4) {
            // Keeps offsets 0..3072; the byte after them ends the capture uninterpreted.
            if (captureCount_ > kCaptureLast) {
                mode_ = 0;
            } else {
                block_[static_cast<std::size_t>(captureCount_)] = n;
            }
            ++captureCount_;
            return;
        }
        // Mode 2 reacts to a single byte only: every later byte is handled as idle.
        if (mode == 2)
            mode_ = 0;
    }
    switch (mode) {
        case 0:
            handleIdle(n);
            break;
        case 1:
        case 3:
            handleWrite(n, mode, command);
            break;
        case 2:
            view_.appendStatusToLog();
            break;
        default:
            break;
    }
}

// Each branch sets the status, then the log follows, then the event, which is the order the view
// expects.
void Dialogue::handleIdle(uint8_t n) {
    std::string status;
    bool refusedWrite = false;
    if (n == kMenuPrompt) {
        status = "Menü:";
        view_.setStatus(status);
        view_.setMenuEnabled(true);
        // An automatic write waits for Timer2 and happens only when a whole firmware is loaded;
        // otherwise the device is left in its menu and the log says why.
        if (view_.autoWrite()) {
            refusedWrite = !view_.firmwareLoaded();
            if (!refusedWrite)
                view_.startTimer2();
        }
    } else if (n == kGreeting) {
        status = "Bootloader Starten?";
        view_.setStatus(status);
        sendByte(kCheckStart);
    } else if (n == kEnd) {
        status = "Bootloader Beendet!";
        view_.setStatus(status);
    } else {
        status = unknownCommand(n);
        view_.setStatus(status);
    }
    view_.appendLog(status);
    if (refusedWrite)
        view_.appendLog(kNoFirmwareText);
    if (n == kMenuPrompt)
        view_.dialogueEvent(DialogueEvent::MenuPrompt, n);
    else if (n == kGreeting)
        view_.dialogueEvent(DialogueEvent::Greeting, n);
    else if (n == kEnd)
        view_.dialogueEvent(DialogueEvent::End, n);
    else
        view_.dialogueEvent(DialogueEvent::Unknown, n);
}

// The block is 255 - n, so 11..255 map to blocks 244..0. Bytes below 11 other than 2 are unknown.
// A request whose key was empty logs its status but raises neither BlockSent nor Unknown.
void Dialogue::handleWrite(uint8_t n, int32_t mode, uint64_t command) {
    std::string status;
    bool sent = false;
    if (n >= kFirstRequest) {
        status = requestText(n);
        view_.setStatus(status);
        view_.dialogueEvent(DialogueEvent::BlockRequested, 255 - n);
        sent = serveRequest(255 - n);
    } else if (n == kDone) {
        status = "FERTIG!";
        view_.setStatus(status);
        // Only "write all" with release ticked pauses; a single-block write returns to idle at
        // once.
        if (mode == 1 && view_.releaseAfterWrite())
            sleeper_.sleepMs(kReleasePauseMs);
        std::lock_guard<std::mutex> lock(mutex_);
        // A command given during the pause keeps the mode it set.
        if (commands_ == command)
            mode_ = 0;
    } else {
        status = unknownCommand(n);
        view_.setStatus(status);
    }
    view_.appendLog(status);
    if (sent)
        view_.dialogueEvent(DialogueEvent::BlockSent, 255 - n);
    else if (n == kDone)
        view_.dialogueEvent(DialogueEvent::Done, n);
    else if (n < kFirstRequest)
        view_.dialogueEvent(DialogueEvent::Unknown, n);
}

// Frames come from snapshot_, taken when the write command was given, not from store_.image() as
// in TransmittBlock.
bool Dialogue::serveRequest(int32_t block) {
    const std::string key = view_.key();
    if (key.empty()) {
        view_.appendLog(emptyKeyText(block));
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Held during SendData, so no view or capture touches the bytes while they are handed over.
    buildFrame(snapshot_->data() + static_cast<std::size_t>(block) * kBlockBytes, key,
               block_.data());
    port_.SendData(block_.data(), kFrameBytes);
    return true;
}

// Sends one block of the live image outside any transfer and leaves mode_ unchanged; the range is
// checked before the key.
void Dialogue::TransmittBlock(int32_t block) {
    if (block < 0 || block > kHighestBlock) {
        view_.appendLog("Block " + std::to_string(block) +
                        " liegt außerhalb des Speichers: nicht gesendet");
        return;
    }
    const std::string key = view_.key();
    if (key.empty()) {
        view_.appendLog(emptyKeyText(block));
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    buildFrame(store_.image() + static_cast<std::size_t>(block) * kBlockBytes, key, block_.data());
    port_.SendData(block_.data(), kFrameBytes);
}

// The caller holds mutex_.
void Dialogue::takeSnapshotLocked() {
    snapshot_ = store_.deviceSnapshot();
}

void Dialogue::sendByte(uint8_t byte) {
    port_.SendData(&byte, 1);
}

// Every command sets its mode before its command byte goes out, so a device that answers at
// once is already handled in the new mode on the event thread.

void Dialogue::Button2Click() {
    view_.stopTimer2();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        takeSnapshotLocked();
        mode_ = 1;
        ++commands_;
    }
    view_.dialogueEvent(DialogueEvent::WriteStarted, 0);
    sendByte(kWriteAll);
    view_.setMenuEnabled(false);
}

// Bumping commands_ also keeps a running "FERTIG!" pause from touching mode_ afterwards.
void Dialogue::abortTransfer() {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = 0;
    captureCount_ = 0;
    ++commands_;
}

void Dialogue::Button3Click() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mode_ = 2;
        ++commands_;
    }
    sendByte(kReadAll);
    view_.setMenuEnabled(false);
}

// The block goes out as 255 - blk: blk 3 is sent as 252, which the device then requests in mode 3.
void Dialogue::Button4Click(int blk) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        takeSnapshotLocked();
        mode_ = 3;
        ++commands_;
    }
    sendByte(kWriteSingle);
    view_.setMenuEnabled(false);
    sendByte(static_cast<uint8_t>(255 - blk));
}

// The count is reset before the command leaves, so the answer is stored from offset 0.
void Dialogue::Button5Click(int blk) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mode_ = 4;
        captureCount_ = 0;
        ++commands_;
    }
    sendByte(kReadSingle);
    view_.setMenuEnabled(false);
    sendByte(static_cast<uint8_t>(255 - blk));
}

// Unscrambles block_ in place, since the XOR is its own inverse; a second click therefore
// scrambles it again. The two CRC rows match when the captured data and check byte agree.
void Dialogue::Button6Click() {
    const std::string key = view_.key();
    if (key.empty()) {
        view_.appendLog("Schlüssel ist leer: Block nicht entschlüsselt");
        return;
    }
    std::vector<std::string> rows;
    rows.reserve(kWordsPerBlock + 2);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        scramble(block_.data(), kFrameBytes, key);
        for (std::size_t i = 0; i < kWordsPerBlock; ++i) rows.push_back(wordRow(block_.data(), i));
        rows.push_back("CRC Device: " + hex(block_[kFrameDataBytes], 2));
        rows.push_back("CRC PC: " + hex(checkByte(block_.data()), 2));
    }
    for (const std::string& row : rows) view_.appendLog(row);
}

// Overwrites block_, including any capture, with block 3 of the live image packed unscrambled, and
// logs its words 0 to 40.
void Dialogue::Button10Click() {
    std::vector<std::string> rows;
    rows.reserve(41);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        packBlock(store_.image() + 3 * kBlockBytes, block_.data());
        for (std::size_t i = 0; i <= 40; ++i) rows.push_back(wordRow(block_.data(), i));
    }
    for (const std::string& row : rows) view_.appendLog(row);
}

int32_t Dialogue::mode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mode_;
}

int32_t Dialogue::captureCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return captureCount_;
}

// Returns a copy made under the lock, so the caller never sees a half-written frame.
std::array<uint8_t, kFrameBytes> Dialogue::blockBuffer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return block_;
}

}  // namespace kestrova
