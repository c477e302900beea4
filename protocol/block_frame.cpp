/*
 * Turns one 4096-byte image block into the 3073-byte frame that goes to the device. packBlock
 * keeps three of every four bytes, and checkByte appends the XOR check over that plain data.
 * scramble then XORs the whole frame, check byte included, with the key, whose index wraps so that
 * a 3-byte key repeats every 3 bytes.
 */
#include "protocol/block_frame.h"

namespace kestrova {

void packBlock(const uint8_t* blockImage4096, uint8_t* frame3072) {
    for (std::size_t i = 0; i < kWordsPerBlock; ++i) {
        frame3072[3 * i] = blockImage4096[4 * i];
        frame3072[3 * i + 1] = blockImage4096[4 * i + 1];
        frame3072[3 * i + 2] = blockImage4096[4 * i + 2];
    }
}

uint8_t checkByte(const uint8_t* data3072) {
    uint8_t x = kCheckStart;
    for (std::size_t k = 0; k < kFrameDataBytes; ++k) x ^= data3072[k];
    return x;
}

void scramble(uint8_t* data, size_t n, const std::string& key) {
    const std::size_t length = key.size();
    std::size_t j = 0;
    for (std::size_t k = 0; k < n; ++k) {
        data[k] ^= static_cast<uint8_t>(key[j]);
        if (++j == length)
            j = 0;
    }
}

void buildFrame(const uint8_t* blockImage4096, const std::string& key, uint8_t* frame3073) {
    packBlock(blockImage4096, frame3073);
    frame3073[kFrameDataBytes] = checkByte(frame3073);
    scramble(frame3073, kFrameBytes, key);
}

}  // namespace kestrova
