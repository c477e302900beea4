#pragma once

#include <cstdint>
#include <string>

#include "base/status_log.h"

namespace kestrova {

// What the dialogue needs of the serial port: the three transfers of the port object.
// With the port closed, RxWaiting and ReceiveData answer 0 and SendData sends nothing.
class BootloaderPort {
  public:
    virtual ~BootloaderPort() = default;
    virtual uint32_t RxWaiting() = 0;
    virtual uint32_t ReceiveData(void* buffer, uint32_t count) = 0;
    virtual uint32_t SendData(const void* buffer, uint32_t count) = 0;
};

// What the dialogue did, for a view that follows the transfer (a progress display) rather than
// reading its texts. value: the block for BlockRequested and BlockSent, the byte for Unknown.
enum class DialogueEvent {
    Greeting,        // 255 in mode 0, answered with 0x55
    MenuPrompt,      // 254 in mode 0
    WriteStarted,    // "Write all": the snapshot is taken, 0xA1 goes out next
    BlockRequested,  // a request in mode 1 or 3, before its frame is built
    BlockSent,       // that block's frame was handed to the port
    Done,            // 2 in mode 1 or 3 ("FERTIG!"), after the pause
    End,             // 1 in mode 0 ("Bootloader Beendet!")
    Unknown,         // a byte without meaning in mode 0, 1 or 3
};

// What the dialogue needs of the window. Called from the thread that delivers the bytes;
// an implementation that owns widgets forwards each call to its GUI thread, in call order.
class BootloaderView : public StatusLog {
  public:
    // Appends the status line as it stands after every earlier call (mode 2 logs it unchanged).
    virtual void appendStatusToLog() = 0;
    virtual void setMenuEnabled(bool enabled) = 0;
    // Enable Timer2; enabling it while it already runs does not restart its interval.
    virtual void startTimer2() = 0;
    virtual void stopTimer2() = 0;
    // Copies of the check boxes and the key field that the GUI thread keeps current.
    virtual bool autoWrite() const = 0;
    virtual bool releaseAfterWrite() const = 0;
    virtual std::string key() const = 0;
    // Whether the last load attempt left a whole firmware in the image. Without one the menu
    // prompt starts no automatic write: writing an image that nothing was loaded into (or that
    // a failed load left behind) would erase the device.
    virtual bool firmwareLoaded() const = 0;
    // Called after the status line and log calls of the same step; the window needs none.
    virtual void dialogueEvent(DialogueEvent event, int32_t value) {
        (void)event;
        (void)value;
    }
};

// The pause after "FERTIG!"; tests inject one that does not sleep.
class Sleeper {
  public:
    virtual ~Sleeper() = default;
    virtual void sleepMs(int milliseconds) = 0;
};

}  // namespace kestrova
