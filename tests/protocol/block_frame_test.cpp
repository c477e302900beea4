/*
 * Checks the block framing routines against frames worked out independently. packBlock packs a
 * 4096-byte block into the front of a kFrameBytes frame, checkByte computes the check over those
 * packed bytes, scramble XORs a key across a buffer, and buildFrame produces the finished frame
 * that tests compare byte for byte. The golden cases pin the first four bytes, the last three and
 * a hash of the whole frame. The remaining tests pin the packing layout, how the key runs through
 * the bytes and undoes itself, and that an unscrambled built frame ends in the check of its own
 * data.
 */
#include "protocol/block_frame.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace kestrova {
namespace {

const std::string kKey = "R7M!_Q452908W6P_J5V";

enum class Fill { AllFF, AllZero, Pattern };

// Pattern puts (p² + 3p + 1) mod 251 at position p, so bytes change from word to word and the
// packing of every position shows in the hash.
std::vector<uint8_t> blockOf(Fill fill) {
    std::vector<uint8_t> block(4096);
    for (std::size_t p = 0; p < block.size(); ++p) {
        switch (fill) {
            case Fill::AllFF:
                block[p] = 0xFF;
                break;
            case Fill::AllZero:
                block[p] = 0x00;
                break;
            case Fill::Pattern:
                block[p] = static_cast<uint8_t>((p * p + 3 * p + 1) % 251);
                break;
        }
    }
    return block;
}

// Standard 64-bit FNV-1a, with its usual offset basis and prime, folds a whole frame into one
// number to compare against the golden value.
uint64_t fnv1a(const uint8_t* data, std::size_t n) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < n; ++i) {
        h ^= data[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

// Expected frames were computed apart from this code; the hash covers all 3073 bytes.
struct GoldenFrame {
    const char* name;
    Fill fill;
    std::string key;
    // The check byte of the packed but unscrambled block, as checkByte returns it.
    uint8_t plainCheck;
    std::array<uint8_t, 4> head;  // frame bytes 0..3
    std::array<uint8_t, 3> tail;  // frame bytes 3070..3072, the last the scrambled check byte
    uint64_t hash;
};

// clang-format off
const GoldenFrame kGolden[] = {
    {"all_ff_default_key",   Fill::AllFF,   kKey, 0x55, {0xAD, 0xC8, 0xB2, 0xDE}, {0xC7, 0xA8, 0x63}, 0xdf86cb1690fd2986ull},
    {"all_ff_one_char_key",  Fill::AllFF,   "K",  0x55, {0xB4, 0xB4, 0xB4, 0xB4}, {0xB4, 0xB4, 0x1E}, 0x4c42ae982a613d41ull},
    {"all_zero_default_key", Fill::AllZero, kKey, 0x55, {0x52, 0x37, 0x4D, 0x21}, {0x38, 0x57, 0x63}, 0xd20dfce85c0f4c52ull},
    {"pattern_default_key",  Fill::Pattern, kKey, 0x10, {0x53, 0x32, 0x46, 0x3C}, {0xB1, 0x7B, 0x26}, 0x58539b8846286240ull},
    {"pattern_one_char_key", Fill::Pattern, "K",  0x10, {0x4A, 0x4E, 0x40, 0x56}, {0xC2, 0x67, 0x5B}, 0x0e0672d4a40bfcf3ull},
};
// clang-format on

class GoldenFrameTest : public ::testing::TestWithParam<GoldenFrame> {};

TEST_P(GoldenFrameTest, BuildsTheKnownFrame) {
    const GoldenFrame& g = GetParam();
    const std::vector<uint8_t> block = blockOf(g.fill);
    std::array<uint8_t, kFrameBytes> frame{};
    packBlock(block.data(), frame.data());
    EXPECT_EQ(checkByte(frame.data()), g.plainCheck);

    // Refilling with 0xEE means any frame byte buildFrame failed to write would keep that value
    // and change the hash.
    frame.fill(0xEE);
    buildFrame(block.data(), g.key, frame.data());
    EXPECT_EQ(frame[0], g.head[0]);
    EXPECT_EQ(frame[1], g.head[1]);
    EXPECT_EQ(frame[2], g.head[2]);
    EXPECT_EQ(frame[3], g.head[3]);
    EXPECT_EQ(frame[3070], g.tail[0]);
    EXPECT_EQ(frame[3071], g.tail[1]);
    EXPECT_EQ(frame[3072], g.tail[2]);
    EXPECT_EQ(fnv1a(frame.data(), frame.size()), g.hash);
}

INSTANTIATE_TEST_SUITE_P(Frames, GoldenFrameTest, ::testing::ValuesIn(kGolden),
                         [](const auto& info) { return std::string(info.param.name); });

// Word i is laid out as i, i >> 8, 0xA5, 0xEE, so each word's three kept bytes must land at frame
// bytes 3i to 3i+2. For example word 511 gives 0xFF, 0x01, 0xA5 at bytes 1533 to 1535, and 0xEE
// never appears in the data.
TEST(BlockFrame, PackingSkipsTheFourthByteOfEveryWord) {
    std::vector<uint8_t> block(4096, 0xEE);
    for (std::size_t i = 0; i < 1024; ++i) {
        block[4 * i] = static_cast<uint8_t>(i);
        block[4 * i + 1] = static_cast<uint8_t>(i >> 8);
        block[4 * i + 2] = 0xA5;
    }
    std::array<uint8_t, kFrameBytes> frame{};
    // A sentinel in the check-byte slot shows that packBlock writes only the 3072 data bytes.
    frame[3072] = 0x77;
    packBlock(block.data(), frame.data());
    for (std::size_t i : {0u, 1u, 511u, 1023u}) {
        EXPECT_EQ(frame[3 * i], static_cast<uint8_t>(i)) << i;
        EXPECT_EQ(frame[3 * i + 1], static_cast<uint8_t>(i >> 8)) << i;
        EXPECT_EQ(frame[3 * i + 2], 0xA5) << i;
    }
    EXPECT_EQ(frame[3072], 0x77) << "packing writes data bytes only";
}

// On zeros, scramble leaves the key itself, so byte i becomes "ABC"[i % 3]; byte 3 and byte 39 (39
// % 3 == 0) are both 'A'. A second pass XORs the key out again and restores the zeros.
TEST(BlockFrame, ScrambleRunsTheKeyAcrossWordsAndUndoesItself) {
    std::vector<uint8_t> data(40, 0);
    scramble(data.data(), data.size(), "ABC");
    EXPECT_EQ(data[0], 'A');
    EXPECT_EQ(data[2], 'C');
    EXPECT_EQ(data[3], 'A');
    EXPECT_EQ(data[39], 'A');
    scramble(data.data(), data.size(), "ABC");
    EXPECT_EQ(data, std::vector<uint8_t>(40, 0));
}

TEST(BlockFrame, UnscrambledCheckByteMatchesTheDataItCovers) {
    const std::vector<uint8_t> block = blockOf(Fill::Pattern);
    std::array<uint8_t, kFrameBytes> frame{};
    buildFrame(block.data(), kKey, frame.data());
    // Scrambling with the same key undoes buildFrame's scrambling, leaving the plain frame, whose
    // last byte must equal checkByte of its data.
    scramble(frame.data(), frame.size(), kKey);
    EXPECT_EQ(frame[3072], checkByte(frame.data()));
}

}  // namespace
}  // namespace kestrova
