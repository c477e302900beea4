#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "firmware/firmware_store.h"

namespace kestrova {

constexpr std::size_t kWordsPerBlock = 1024;
constexpr std::size_t kFrameDataBytes = 3072;  // 1024 words of 3 bytes
constexpr std::size_t kFrameBytes = 3073;      // data and check byte
constexpr uint8_t kCheckStart = 0x55;          // also the answer to the device's greeting
constexpr int32_t kHighestBlock = 65535;       // the image has room for blocks 0..65535
constexpr int32_t kTransferBlocks = static_cast<int32_t>(kDeviceBlocks);  // blocks 0..244

// Packs the 1024 words of one block (4 image bytes each, the fourth never sent) into 3072
// frame bytes, least significant byte first.
void packBlock(const uint8_t* blockImage4096, uint8_t* frame3072);

// 0x55 XOR all 3072 plain data bytes.
uint8_t checkByte(const uint8_t* data3072);

// XORs byte k with key[k mod L]; the key index runs on across word boundaries. Applying it twice
// restores the data. The key must not be empty.
void scramble(uint8_t* data, size_t n, const std::string& key);

// Builds a whole frame in place: packed block, check byte over the plain data, all 3073 bytes
// scrambled. The key must not be empty.
void buildFrame(const uint8_t* blockImage4096, const std::string& key, uint8_t* frame3073);

}  // namespace kestrova
