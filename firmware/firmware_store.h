#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kestrova {

// Byte addresses exactly as an Intel HEX file gives them; every instruction word takes 4 bytes.
constexpr std::size_t kImageSize = 0x10000000;      // 256 MiB firmware image
constexpr std::size_t kRomBufferSize = 0x10000000;  // 256 MiB scrambled ROM container bytes
constexpr std::size_t kHexFillSize = 0x1000000;     // a HEX load fills the first 16 MiB with 0xFF
constexpr std::size_t kBlockBytes = 4096;           // one device block: 1024 words of 4 bytes
constexpr int32_t kHexAddressLimit = 0x7FFFFF;      // limit every HEX load is given
constexpr std::size_t kDeviceBlocks = 245;          // the device asks for blocks 0..244
constexpr std::size_t kDeviceImageBytes = kDeviceBlocks * kBlockBytes;  // what a write sends

// Values that describe the last HEX load.
struct HexLoadState {
    int32_t highestAddress = 0;  // last image position written by a data record
    bool endRecord = false;      // an end-of-file record was decoded in this load
    uint16_t upperAddress = 0;   // upper 16 address bits from the last type 04 record
    int32_t addressLimit = 0;    // data records starting at or above it are skipped
    int32_t fileDateStamp = 0;   // packed DOS date stamp of the HEX file, -1 when missing
};

// The firmware image, the ROM buffer and the HEX load state: one of each for the whole run.
// Both arrays are anonymous mappings reserved without backing, so pages that were never
// written cost no resident memory although 512 MiB are reserved. Start contents are zero.
// Only the GUI thread touches the store; the event thread sends from a snapshot instead.
class FirmwareStore {
  public:
    FirmwareStore();
    ~FirmwareStore();
    FirmwareStore(const FirmwareStore&) = delete;
    FirmwareStore& operator=(const FirmwareStore&) = delete;

    uint8_t* image() { return image_; }
    const uint8_t* image() const { return image_; }
    uint8_t* romBuffer() { return rom_; }
    const uint8_t* romBuffer() const { return rom_; }
    HexLoadState& hex() { return hex_; }
    const HexLoadState& hex() const { return hex_; }

    // One past the highest image position that loaded data (a HEX data record or a ROM read)
    // wrote, 0 when nothing was loaded. The ROM writer ends its file there instead of
    // scanning 256 MiB for the end of the firmware.
    std::size_t dataEnd() const { return dataEnd_; }
    void setDataEnd(std::size_t end) { dataEnd_ = end; }

    // Blocks 0..244 as they are now, for a write to send from while the image may change.
    // Writes that start while the image holds the same bytes share one copy, so that many
    // ports writing one firmware hold it once; a copy lives as long as a write keeps it.
    std::shared_ptr<const std::vector<uint8_t>> deviceSnapshot();

  private:
    uint8_t* image_;
    uint8_t* rom_;
    HexLoadState hex_;
    std::size_t dataEnd_ = 0;
    std::weak_ptr<const std::vector<uint8_t>> lastSnapshot_;
};

}  // namespace kestrova
