#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "firmware/firmware_store.h"
#include "protocol/block_frame.h"
#include "protocol/bootloader_io.h"

namespace kestrova {

// The program's side of the dialogue with the device's bootloader. serRxChar runs on the port's
// event thread; the commands and the views run on the GUI thread. The mode, the capture count,
// the block buffer and the transfer snapshot are shared by both and guarded by one mutex, which
// is never held while the view is called or during the pause after a write.
class Dialogue {
  public:
    Dialogue(FirmwareStore& store, BootloaderPort& port, BootloaderView& view, Sleeper& sleeper);
    Dialogue(const Dialogue&) = delete;
    Dialogue& operator=(const Dialogue&) = delete;

    // One receive event: handles every waiting byte, reading 255 at a time.
    void serRxChar();

    void Button2Click();         // "Write all", also the Timer2 tick
    void Button3Click();         // "Read all"
    void Button4Click(int blk);  // "Write Single Block", blk from the spin field 0..255
    void Button5Click(int blk);  // "Read Single Block"
    void Button6Click();         // "DAT ->": unscrambles the block buffer and lists it

    // Back to mode 0 without sending anything: the port was opened anew or the device was
    // reset, so a transfer the device left unfinished (it fell silent or hung up) is over and
    // its next greeting is a greeting again.
    void abortTransfer();
    void Button10Click();  // "test": packs block 3 of the image and lists words 0..40

    // Builds the frame of a block of the live image and sends it; GUI thread only. The frames
    // of a transfer are cut from its snapshot instead. Numbers outside 0..65535 and an empty key
    // are refused with a log line and nothing is sent.
    void TransmittBlock(int32_t block);

    int32_t mode() const;
    int32_t captureCount() const;
    std::array<uint8_t, kFrameBytes> blockBuffer() const;

  private:
    void handleByte(uint8_t n);
    void handleIdle(uint8_t n);
    void handleWrite(uint8_t n, int32_t mode, uint64_t command);
    // False when nothing was sent (empty key).
    bool serveRequest(int32_t block);
    void takeSnapshotLocked();
    void sendByte(uint8_t byte);

    FirmwareStore& store_;
    BootloaderPort& port_;
    BootloaderView& view_;
    Sleeper& sleeper_;

    mutable std::mutex mutex_;
    int32_t mode_ = 0;
    int32_t captureCount_ = 0;
    uint64_t commands_ = 0;  // counts commands, so a write's end does not undo a later command
    std::array<uint8_t, kFrameBytes> block_{};
    // Blocks 0..244 as they were when the write command ran; none before the first one.
    std::shared_ptr<const std::vector<uint8_t>> snapshot_;
};

}  // namespace kestrova
