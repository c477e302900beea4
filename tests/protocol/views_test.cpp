/*
 * Checks the word listings the dialogue writes to the log, using ScriptPort so a sent frame can be
 * captured and fed back. TransmittBlock sends a block of the store as a frame and leaves a check
 * byte at index 3072 of the block buffer. Button6Click then logs the buffer's 1024 words plus a
 * device and a PC check row, while Button10Click packs block 3 into the buffer and logs its words
 * 0 to 40. Each word row prints its three sent bytes most significant first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protocol/dialogue.h"
#include "protocol_doubles.h"

namespace kestrova {
namespace {

using testing::RecordingSleeper;
using testing::RecordingView;
using testing::ScriptPort;

// Each test gets a new store, port and view; before any load the store reads as zeros.
class ViewsTest : public ::testing::Test {
  protected:
    FirmwareStore store;
    ScriptPort port;
    RecordingView view;
    RecordingSleeper sleeper;
    Dialogue dialogue{store, port, view, sleeper};
};

TEST_F(ViewsTest, DatListsTheSentAllFFFrameWithMatchingCheckRows) {
    // Block 5 spans bytes 5*kBlockBytes up to, but not including, 6*kBlockBytes.
    std::fill(store.image() + 5 * kBlockBytes, store.image() + 6 * kBlockBytes, 0xFF);
    dialogue.TransmittBlock(5);
    dialogue.Button6Click();
    const auto log = view.log();
    // 1024 word rows plus the two check rows.
    ASSERT_EQ(log.size(), 1026u);
    EXPECT_EQ(log[0], "0: FFFFFF");
    EXPECT_EQ(log[1023], "1023: FFFFFF");
    for (std::size_t i = 0; i < 1024; ++i) ASSERT_EQ(log[i], std::to_string(i) + ": FFFFFF");
    // For an all-FF frame, both checks come to 55.
    EXPECT_EQ(log[1024], "CRC Device: 55");
    EXPECT_EQ(log[1025], "CRC PC: 55");
}

TEST_F(ViewsTest, DatShowsACapturedFrameWordsMostSignificantByteFirst) {
    uint8_t* block = store.image() + 9 * kBlockBytes;
    block[0] = 0x00;
    block[1] = 0x02;
    block[2] = 0x04;
    block[3] = 0x99;  // never sent
    // Word 1023 starts at byte 4*1023; its bytes AB 00 0C print as 0C00AB.
    block[4 * 1023] = 0xAB;
    block[4 * 1023 + 2] = 0x0C;
    dialogue.TransmittBlock(9);
    // The first send ScriptPort recorded is block 9's frame.
    const std::vector<uint8_t> frame = port.sends().at(0);

    // Called before the frame is delivered, so serRxChar takes its bytes into the capture; the
    // loop then drains whatever ScriptPort still holds.
    dialogue.Button5Click(2);
    port.deliver(frame);
    dialogue.serRxChar();
    while (port.waiting() > 0) dialogue.serRxChar();
    // 1024 words of three bytes make 3072, plus the check byte.
    ASSERT_EQ(dialogue.captureCount(), 3073);
    view.clearLog();
    dialogue.Button6Click();
    const auto log = view.log();
    ASSERT_EQ(log.size(), 1026u);
    // Bytes 00 02 04 of word 0 print most significant first, and the 0x99 in byte 3 is absent.
    EXPECT_EQ(log[0], "0: 040200");
    EXPECT_EQ(log[1], "1: 000000");
    EXPECT_EQ(log[1023], "1023: 0C00AB");
    ASSERT_EQ(log[1024].rfind("CRC Device: ", 0), 0u);
    ASSERT_EQ(log[1025].rfind("CRC PC: ", 0), 0u);
    // The device and PC check values agree for an intact frame.
    EXPECT_EQ(log[1024].substr(12), log[1025].substr(8));
}

TEST_F(ViewsTest, DatTwiceScramblesAgain) {
    std::fill(store.image(), store.image() + kBlockBytes, 0xFF);
    dialogue.TransmittBlock(0);
    dialogue.Button6Click();
    view.clearLog();
    // The second call works on what the first left in the buffer, so its rows differ from the
    // first listing's.
    dialogue.Button6Click();
    const auto log = view.log();
    EXPECT_EQ(log[0], "0: B2C8AD");  // FF FF FF XOR "R7M"
    EXPECT_EQ(log[1024], "CRC Device: 63");
}

TEST_F(ViewsTest, DatRefusesAnEmptyKey) {
    view.setKey("");
    // With an empty key, the refusal is the only line, and no rows or checks are listed.
    dialogue.Button6Click();
    EXPECT_EQ(view.log(),
              std::vector<std::string>{"Schlüssel ist leer: Block nicht entschlüsselt"});
}

TEST_F(ViewsTest, TestListsWords0To40OfBlock3AndKeepsTheCheckByteSlot) {
    // The check-byte slot is zero before anything is sent.
    EXPECT_EQ(dialogue.blockBuffer()[3072], 0);
    dialogue.TransmittBlock(0);  // zero block: scrambled check byte is 0x55 ^ '6'
    uint8_t* block3 = store.image() + 3 * kBlockBytes;
    for (std::size_t i = 0; i < 1024; ++i) {
        // Word i of block 3 holds i, 0x10, 0xC0, 0xEE, so word 40 prints as C01028 (40 is 0x28)
        // and the 0xEE never shows.
        block3[4 * i] = static_cast<uint8_t>(i);
        block3[4 * i + 1] = 0x10;
        block3[4 * i + 2] = 0xC0;
        block3[4 * i + 3] = 0xEE;
    }
    block3[-1] = 0x77;  // block 2's last byte stays out
    dialogue.Button10Click();
    dialogue.Button10Click();
    const auto log = view.log();
    // Two calls of 41 rows each, covering words 0 to 40.
    ASSERT_EQ(log.size(), 82u);
    EXPECT_EQ(log[0], "0: C01000");
    EXPECT_EQ(log[40], "40: C01028");
    // Button10Click lists the same rows both times, unlike a second Button6Click.
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 41),
              std::vector<std::string>(log.begin() + 41, log.end()));
    // Packing block 3 fills indices 0..3071, ending with word 1023's 0xC0, and leaves the check
    // byte from TransmittBlock(0) in place.
    EXPECT_EQ(dialogue.blockBuffer()[3072], 0x63);
    EXPECT_EQ(dialogue.blockBuffer()[3071], 0xC0);
}

TEST_F(ViewsTest, TestBeforeAnyLoadListsZeros) {
    // With nothing loaded or sent, block 3 is all zeros.
    dialogue.Button10Click();
    const auto log = view.log();
    ASSERT_EQ(log.size(), 41u);
    EXPECT_EQ(log[0], "0: 000000");
    EXPECT_EQ(log[40], "40: 000000");
}

}  // namespace
}  // namespace kestrova
