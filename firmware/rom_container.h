#pragma once

#include <cstdint>
#include <string>

#include "base/status_log.h"
#include "firmware/firmware_store.h"

namespace kestrova {

constexpr std::size_t kRomBlockBytes = 512;  // a ROM container is a whole number of these
constexpr std::size_t kMaxKeyLength = 255;

// "ROM laden": reads the file into the ROM buffer and descrambles it into image positions
// 0..n-1; positions n up to the end of the device's last block read zero, those beyond stay.
// False on failure, which is reported on the status line and in the log; the image is then
// unchanged. An empty file is such a failure: it holds no firmware. Success is silent; length
// then holds n.
bool readRom(const std::string& path, const std::string& key, FirmwareStore& store, StatusLog& log,
             std::size_t* length = nullptr);

// Empty when a ROM file of length bytes fits the device's blocks. Otherwise the warning for a
// file of which the device never receives the tail, most likely the wrong file: "Datei „path“
// ist größer als der Speicher des Geräts: <length> Bytes, das Gerät nimmt nur die ersten
// 1003520 Bytes (245 Blöcke) auf".
std::string romBeyondDevice(const std::string& path, std::size_t length);

// "ROM speichern": scrambles the image from position 0 to the end of the 512-byte block that
// holds romWriteEnd() into the ROM buffer and writes those blocks to path, through a temporary
// file in the same folder that replaces path only when complete. False on failure (reported); the
// previous file is then left as it was.
bool writeRom(const std::string& path, const std::string& key, FirmwareStore& store,
              StatusLog& log);

// The last image position the writer scrambles (its L).
uint32_t romWriteEnd(const FirmwareStore& store);

}  // namespace kestrova
