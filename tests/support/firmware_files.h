#pragma once

// Firmware made without the tool's code: a sample image, its ROM container and Intel HEX file,
// and what a device keeps of it. Written from the file formats and the frame layout alone, so
// tests compare the tool against an independent reading rather than against itself.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::testing {

using Bytes = std::vector<uint8_t>;

constexpr int kBlocks = 245;
constexpr std::size_t kFirmwareBytes = kBlocks * 4096;
constexpr std::size_t kFrameBytes = 3073;
const std::string kKey = "R7M!_Q452908W6P_J5V";

// 245 blocks of instruction words from a fixed generator; the unused fourth byte of a word is 0.
inline Bytes sampleImage(uint32_t seed) {
    Bytes image(kFirmwareBytes, 0);
    uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < image.size(); i += 4) {
        x = x * 1664525u + 1013904223u;
        image[i] = static_cast<uint8_t>(x >> 8);
        image[i + 1] = static_cast<uint8_t>(x >> 16);
        image[i + 2] = static_cast<uint8_t>(x >> 24);
    }
    return image;
}

// The ROM container: file byte i is image byte i XOR key[i mod K] XOR 0xAA XOR (i mod 256).
inline Bytes romContainer(const Bytes& image, const std::string& key = kKey) {
    Bytes out(image.size());
    for (std::size_t i = 0; i < image.size(); ++i)
        out[i] = static_cast<uint8_t>(image[i] ^ static_cast<uint8_t>(key[i % key.size()]) ^ 0xAA ^
                                      (i & 0xFF));
    return out;
}

inline std::string hexRecord(uint8_t type, uint16_t address, const uint8_t* data, std::size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string line = ":";
    uint8_t sum = 0;
    const auto put = [&](uint8_t b) {
        line += digits[b >> 4];
        line += digits[b & 15];
        sum = static_cast<uint8_t>(sum + b);
    };
    put(static_cast<uint8_t>(n));
    put(static_cast<uint8_t>(address >> 8));
    put(static_cast<uint8_t>(address));
    put(type);
    for (std::size_t i = 0; i < n; ++i) put(data[i]);
    put(static_cast<uint8_t>(-sum));
    return line + "\n";
}

// Intel HEX as a compiler writes it: 16-byte data records, an 04 record per 64 KiB, the end.
inline std::string hexFile(const Bytes& image) {
    std::string text;
    for (std::size_t at = 0; at < image.size(); at += 16) {
        if (at % 0x10000 == 0) {
            const uint8_t upper[2] = {static_cast<uint8_t>(at >> 24),
                                      static_cast<uint8_t>(at >> 16)};
            text += hexRecord(4, 0, upper, 2);
        }
        text += hexRecord(0, static_cast<uint16_t>(at), image.data() + at,
                          std::min<std::size_t>(16, image.size() - at));
    }
    return text + ":00000001FF\n";
}

// The plain 3072 data bytes of a block frame, or nothing when its check byte is wrong.
inline std::optional<Bytes> unscrambleFrame(const Bytes& frame, const std::string& key = kKey) {
    if (frame.size() != kFrameBytes)
        return std::nullopt;
    Bytes plain(kFrameBytes);
    uint8_t check = 0x55;
    for (std::size_t i = 0; i < kFrameBytes; ++i) {
        plain[i] = frame[i] ^ static_cast<uint8_t>(key[i % key.size()]);
        if (i < kFrameBytes - 1)
            check ^= plain[i];
    }
    if (check != plain.back())
        return std::nullopt;
    plain.pop_back();
    return plain;
}

// Block b of an image as a device keeps it: three bytes a word, the fourth 0.
inline Bytes deviceBlock(const Bytes& image, int b) {
    Bytes block(image.begin() + b * 4096, image.begin() + (b + 1) * 4096);
    for (std::size_t i = 3; i < block.size(); i += 4) block[i] = 0;
    return block;
}
inline Bytes wordsToBlock(const Bytes& plain) {
    Bytes block(4096, 0);
    for (std::size_t w = 0; w < 1024; ++w)
        for (std::size_t j = 0; j < 3; ++j) block[4 * w + j] = plain[3 * w + j];
    return block;
}
inline Bytes deviceImage(const Bytes& image) {
    Bytes out(image.begin(), image.begin() + kFirmwareBytes);
    for (std::size_t i = 3; i < out.size(); i += 4) out[i] = 0;
    return out;
}

}  // namespace kestrova::testing
