/*
 * Tests the scrambled ROM container: the writer, the reader, and the last-position value L that
 * sets how many 512-byte blocks a file holds. Each test works on one FirmwareStore, which has an
 * image and a separate ROM buffer for raw file bytes, and on a RecordingLog inside a TempDir. Some
 * tests run LoadHex before or after a ROM read, to check how each one moves the data end. The
 * helpers check that a failure writes exactly one log line and then reset the log, so each later
 * check starts from an empty log.
 */
#include "firmware/rom_container.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "firmware/intel_hex.h"
#include "firmware_test_support.h"

namespace kestrova {
namespace {

using test::readFile;
using test::record;
using test::RecordingLog;
using test::TempDir;
using test::writeFile;

const std::string kKey = "R7M!_Q452908W6P_J5V";

// Computes the expected file byte for an image byte of zero at position i: the key byte, repeating
// every key.size() positions, XORed with 0xAA and the low byte of i. With the one-character key
// "\xAA", the first two terms cancel and position 300 gives 300 & 0xFF = 44.
uint8_t scrambleByte(const std::string& key, std::size_t i) {
    return static_cast<uint8_t>(static_cast<uint8_t>(key[i % key.size()]) ^ 0xAA ^ (i & 0xFF));
}

class RomTest : public ::testing::Test {
  protected:
    // Image bytes that differ at every position, marked as loaded up to end.
    static uint8_t loadPatternByte(std::size_t i) { return static_cast<uint8_t>(i * 7 + (i >> 9)); }
    // The (i >> 9) term moves the pattern up by one in each 512-byte block, so blocks that share
    // an offset still hold different bytes.
    void loadPattern(std::size_t end) {
        for (std::size_t i = 0; i < end; ++i) store.image()[i] = loadPatternByte(i);
        store.setDataEnd(end);
    }
    bool write(const std::string& key = kKey) { return writeRom(romPath, key, store, log); }
    bool read(const std::string& path, const std::string& key = kKey) {
        return readRom(path, key, store, log);
    }
    std::string put(const std::string& name, const std::string& bytes) {
        const std::string p = dir.file(name);
        writeFile(p, bytes);
        return p;
    }
    // The path must appear between the „ and “ quotes, and the status line must equal the log
    // line. Resetting the log afterwards lets a loop call this once per case.
    void expectReported(const std::string& path, const std::string& text) {
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.statuses, log.lines);
        EXPECT_NE(log.lines[0].find("„" + path + "“"), std::string::npos) << log.lines[0];
        EXPECT_NE(log.lines[0].find(text), std::string::npos) << log.lines[0];
        log = RecordingLog();
    }

    TempDir dir;
    std::string romPath = dir.file("test.rom");
    FirmwareStore store;
    RecordingLog log;
};

// Position 600 lies past the data end but inside the second 512-byte block, so the file is 1024
// bytes and its tail is scrambled zeros.
TEST_F(RomTest, FileBytesFollowTheScrambleRule) {
    store.image()[1] = 0x9C;  // equals its own pattern byte: stored as 0x00
    store.image()[300] = 0xFF;
    store.setDataEnd(600);
    ASSERT_TRUE(write());
    const std::string file = readFile(romPath);
    ASSERT_EQ(file.size(), 1024u);
    const uint8_t expectedStart[8] = {0xF8, 0x00, 0xE5, 0x88, 0xF1, 0xFE, 0x98, 0x98};
    EXPECT_EQ(0, std::memcmp(file.data(), expectedStart, 8));
    EXPECT_EQ(static_cast<uint8_t>(file[19]), 0xEB) << "key index restarts every 19 bytes";
    EXPECT_EQ(static_cast<uint8_t>(file[256]), 0x93) << "position byte restarts at 256";
    EXPECT_EQ(static_cast<uint8_t>(file[300]),
              static_cast<uint8_t>(scrambleByte(kKey, 300) ^ 0xFF));
    EXPECT_EQ(static_cast<uint8_t>(file[599]), scrambleByte(kKey, 599));
    EXPECT_EQ(static_cast<uint8_t>(file[600]), scrambleByte(kKey, 600)) << "tail scrambled too";
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(log.statuses.empty());
}

TEST_F(RomTest, OneCharacterKeyShowsThePositionByte) {
    store.setDataEnd(1024);
    ASSERT_TRUE(write("\xAA"));
    const std::string file = readFile(romPath);
    ASSERT_EQ(file.size(), 1024u);
    for (std::size_t i = 0; i < file.size(); ++i)
        ASSERT_EQ(static_cast<uint8_t>(file[i]), i % 256) << "position " << i;
}

// The memset clears end + 512 bytes so that any leftover bytes in the last block must come from
// the file. After the read, the data end is the file size in whole blocks, not the original end.
TEST_F(RomTest, RoundTripRestoresPositionsUpToL) {
    for (std::size_t end :
         {std::size_t{1}, std::size_t{512}, std::size_t{4865}, std::size_t{0xAB000}}) {
        SCOPED_TRACE(end);
        loadPattern(end);
        ASSERT_TRUE(write());
        std::memset(store.image(), 0, end + 512);
        store.setDataEnd(0);
        ASSERT_TRUE(read(romPath));
        for (std::size_t i = 0; i < end; ++i) ASSERT_EQ(store.image()[i], loadPatternByte(i)) << i;
        EXPECT_EQ(store.dataEnd(), readFile(romPath).size());
    }
}

// L is the data end minus one, or 0 when nothing is loaded, and the file covers L in whole blocks.
// For example, 513 gives L = 512, which lies in block 1, so the file is 2 × 512 = 1024 bytes.
TEST_F(RomTest, FileSizeCoversLInWholeBlocks) {
    const struct {
        std::size_t dataEnd;
        uint32_t last;
        std::size_t fileBytes;
    } cases[] = {
        {0, 0, 512},                 // nothing loaded
        {512, 511, 512},             // L = 511
        {513, 512, 1024},            // L = 512
        {699392, 699391, 699392},    // 1366 blocks, no tail
        {0xAB000, 0xAAFFF, 700416},  // 1368 blocks, no tail
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dataEnd);
        store.setDataEnd(c.dataEnd);
        EXPECT_EQ(romWriteEnd(store), c.last);
        ASSERT_TRUE(write());
        EXPECT_EQ(readFile(romPath).size(), c.fileBytes);
    }
}

TEST_F(RomTest, LFollowsWhatWasLoaded) {
    const std::string hex = dir.file("fw.hex");
    std::string text;
    // Writes 16-byte records from 0x100 up to 0x100 + 700 KiB, with an upper-address record at
    // each 64 KiB boundary. L = 717055, and (L + 1) / 512 = 1400.5, which rounds up to 1401
    // blocks.
    for (uint32_t pos = 0x100; pos < 0x100 + 700 * 1024; pos += 16) {
        if ((pos & 0xFFFF) == 0)
            text += test::upperRecord(static_cast<uint16_t>(pos >> 16)) + "\n";
        text += record(0x00, static_cast<uint16_t>(pos), std::vector<uint8_t>(16, 0x3C)) + "\n";
    }
    writeFile(hex, text + test::kEndRecord + "\n");
    ASSERT_EQ(LoadHex(hex, kHexAddressLimit, store, log, false), LoadResult::Loaded);
    EXPECT_EQ(romWriteEnd(store), 0x100u + 700 * 1024 - 1);
    ASSERT_TRUE(write());
    EXPECT_EQ(readFile(romPath).size(), 1401u * 512) << "about 700 KB, not 16 MiB";

    // A shorter ROM read replaces the HEX firmware on the device's blocks: L ends with it.
    const std::string small = put("small.rom", std::string(1024, '\0'));
    ASSERT_TRUE(read(small));
    EXPECT_EQ(romWriteEnd(store), 1023u);
    EXPECT_EQ(store.image()[0x2000], 0);

    // The next HEX load's fill replaces everything loaded below 16 MiB.
    writeFile(hex, record(0x00, 0x0010, {1, 2, 3, 4}) + "\n");
    ASSERT_EQ(LoadHex(hex, kHexAddressLimit, store, log, false), LoadResult::Loaded);
    EXPECT_EQ(romWriteEnd(store), 0x13u);

    // A ROM read beyond 16 MiB survives the fill.
    store.setDataEnd(kHexFillSize + 4096);
    ASSERT_EQ(LoadHex(hex, kHexAddressLimit, store, log, false), LoadResult::Loaded);
    EXPECT_EQ(romWriteEnd(store), kHexFillSize + 4095);
}

// A ROM read leaves the image as the first read of a fresh program would: the file's bytes,
// then zeros up to the end of the device's last block (244), so no tail of an earlier, longer
// firmware is sent with it. Positions beyond block 244 are never sent and stay as they were.
TEST_F(RomTest, ReadReplacesTheDeviceBlocksAndKeepsWhatLiesBeyond) {
    // Filling one block past kDeviceImageBytes with 0x5A shows the exact edge: the read zeroes
    // positions up to the device end and leaves the byte at kDeviceImageBytes unchanged.
    std::memset(store.image(), 0x5A, kDeviceImageBytes + 4096);
    std::string bytes(1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(scrambleByte(kKey, i) ^ 0x11);
    ASSERT_TRUE(read(put("k.rom", bytes)));
    for (std::size_t i = 0; i < 1024; ++i) ASSERT_EQ(store.image()[i], 0x11) << i;
    for (std::size_t i = 1024; i < kDeviceImageBytes; ++i) ASSERT_EQ(store.image()[i], 0) << i;
    EXPECT_EQ(store.image()[kDeviceImageBytes], 0x5A);
    EXPECT_EQ(0, std::memcmp(store.romBuffer(), bytes.data(), bytes.size())) << "raw bytes kept";
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(log.statuses.empty());

    // An empty file counts as success but touches neither the image nor the data end.
    ASSERT_TRUE(read(put("empty.rom", "")));
    EXPECT_EQ(store.image()[0], 0x11) << "an empty file changes nothing";
    EXPECT_EQ(store.image()[kDeviceImageBytes], 0x5A);
}

// A long ROM file, then a short one: L follows the short one, the long one's tail reads zero.
TEST_F(RomTest, ShortRomAfterALongOneLeavesNoOldTail) {
    loadPattern(kDeviceImageBytes);
    ASSERT_TRUE(write());
    const std::string long_ = dir.file("long.rom");
    // Renaming keeps the long file while the next write() would reuse romPath.
    ASSERT_EQ(::rename(romPath.c_str(), long_.c_str()), 0);
    std::memset(store.image(), 0, kDeviceImageBytes);
    store.setDataEnd(0);
    ASSERT_TRUE(read(long_));
    ASSERT_EQ(store.image()[kDeviceImageBytes - 1], loadPatternByte(kDeviceImageBytes - 1));

    ASSERT_TRUE(read(put("short.rom", std::string(1024, '\0'))));
    // The short file is all zeros, so each image byte equals the bare scramble byte.
    for (std::size_t i = 0; i < 1024; ++i) ASSERT_EQ(store.image()[i], scrambleByte(kKey, i)) << i;
    for (std::size_t i = 1024; i < kDeviceImageBytes; ++i) ASSERT_EQ(store.image()[i], 0) << i;
    EXPECT_EQ(romWriteEnd(store), 1023u);
}

// The writer scrambles the image up to the end of its last block, whatever the ROM buffer held
// before, so reading the file back reproduces the whole block. A file of an older version, whose
// tail was written unscrambled from the ROM buffer, still reads: its positions 0..L are right.
TEST_F(RomTest, WrittenFileReadsBackOverItsWholeLastBlock) {
    // Fills the ROM buffer with 0x77, so a writer that copied the tail from that buffer, instead
    // of scrambling the image, would fail the loop below.
    ASSERT_TRUE(read(put("sevens.rom", std::string(1024, '\x77'))));
    loadPattern(100);
    std::memset(store.image() + 100, 0xFF, 412);  // the fill a HEX load leaves past the data
    const std::vector<uint8_t> before(store.image(), store.image() + 512);
    ASSERT_TRUE(write());
    const std::string file = readFile(romPath);
    ASSERT_EQ(file.size(), 512u);
    for (std::size_t i = 0; i < 512; ++i)
        ASSERT_EQ(static_cast<uint8_t>(file[i]), scrambleByte(kKey, i) ^ before[i]) << i;

    std::memset(store.image(), 0x5A, 512);
    ASSERT_TRUE(read(romPath));
    EXPECT_EQ(std::vector<uint8_t>(store.image(), store.image() + 512), before);

    std::string old = file;
    // Builds a file in the older layout, with an unscrambled tail of 0x77 after position 100.
    // Positions 0 to 99 still decode correctly, and position 100 decodes to 0x77 XOR its scramble
    // byte.
    std::fill(old.begin() + 100, old.end(), '\x77');
    ASSERT_TRUE(read(put("old.rom", old)));
    EXPECT_EQ(std::vector<uint8_t>(store.image(), store.image() + 100),
              std::vector<uint8_t>(before.begin(), before.begin() + 100));
    EXPECT_EQ(store.image()[100], static_cast<uint8_t>(0x77 ^ scrambleByte(kKey, 100)));
}

TEST_F(RomTest, RefusedFilesLeaveImageAndBufferUnchanged) {
    std::memset(store.image(), 0x5A, 2048);
    std::memset(store.romBuffer(), 0x33, 2048);
    const std::string big = dir.file("big.rom");
    {
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // Makes a file one byte over kRomBufferSize with ftruncate, so the test can hit the size
        // limit without writing that much data.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kRomBufferSize) + 1), 0);  // sparse
        ::close(fd);
    }
    const struct {
        std::string path;
        std::string key;
        std::string reason;
    } cases[] = {
        {put("513.rom", std::string(513, 'a')), kKey, "513 Bytes ist kein Vielfaches von 512"},
        {put("1.rom", "a"), kKey, "1 Byte ist kein Vielfaches von 512"},
        {big, kKey, "268435457 Bytes größer als der ROM-Puffer"},
        {dir.file("missing.rom"), kKey,
         "kann nicht geöffnet werden: Datei oder Ordner nicht gefunden"},
        {dir.path(), kKey, "ist ein Ordner"},
        {put("ok.rom", std::string(512, 'a')), "", "der Schlüssel ist leer"},
        {put("ok.rom", std::string(512, 'a')), std::string(256, 'k'), "länger als 255 Zeichen"},
    };
    // Each refused case, whether about size, path, a folder or the key length, must leave the
    // image and the ROM buffer untouched. The final line shows that 255 key characters is still
    // accepted.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.reason);
        EXPECT_FALSE(read(c.path, c.key));
        expectReported(c.path, c.reason);
        EXPECT_EQ(store.image()[0], 0x5A);
        EXPECT_EQ(store.image()[512], 0x5A);
        EXPECT_EQ(store.romBuffer()[0], 0x33);
    }
    EXPECT_TRUE(read(put("ok.rom", std::string(512, 'a')), std::string(255, 'k')));
}

TEST_F(RomTest, WritingTwiceReplacesTheFileAndLeavesNoTemporary) {
    const auto permissions = [](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return st.st_mode & 0777;
    };
    loadPattern(5000);
    ASSERT_TRUE(write());
    ASSERT_EQ(::chmod(romPath.c_str(), 0640), 0);
    // Windows (and FAT) keep no POSIX permissions, only a read-only flag.
    const bool posixPermissions = permissions(romPath) == 0640;
    loadPattern(700);
    ASSERT_TRUE(write());
    EXPECT_EQ(readFile(romPath).size(), 1024u);
    // A single entry shows that the replacing write left no temporary file next to test.rom.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"test.rom"});
    if (posixPermissions) {
        EXPECT_EQ(permissions(romPath), 0640u) << "a replaced file keeps its permissions";
    }
}

// The programs pass paths as UTF-8; the name on the disk is the one the user chose.
TEST_F(RomTest, NamesOutsideAsciiAreWrittenAndReadAsTheyAre) {
    const std::string name = "Prüfstand Ω.rom";
    loadPattern(600);
    ASSERT_TRUE(writeRom(dir.file(name), kKey, store, log));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{name});
    std::memset(store.image(), 0, 600);
    ASSERT_TRUE(read(dir.file(name)));
    EXPECT_EQ(store.image()[599], loadPatternByte(599));
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(RomTest, FailedWriteKeepsThePreviousFile) {
    loadPattern(600);
    EXPECT_FALSE(write(""));
    expectReported(romPath, "kann nicht geschrieben werden: der Schlüssel ist leer");
    // The key is checked before anything is scrambled, so the ROM buffer keeps its first byte.
    EXPECT_EQ(store.romBuffer()[0], 0) << "nothing scrambled";

    const std::string nowhere = dir.file("no/test.rom");
    EXPECT_FALSE(writeRom(nowhere, kKey, store, log));
    expectReported(nowhere, "kann nicht geschrieben werden: Datei oder Ordner nicht gefunden");

    ASSERT_TRUE(write());
    const std::string before = readFile(romPath);
    // A read-only folder blocks creating the replacement file. If this process can still write
    // there, it skips the test instead.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
    if (::access(dir.path().c_str(), W_OK) == 0) {
        ::chmod(dir.path().c_str(), 0700);
        GTEST_SKIP() << "running with rights that ignore folder permissions";
    }
    loadPattern(3000);
    EXPECT_FALSE(write());
    ::chmod(dir.path().c_str(), 0700);
    expectReported(romPath, "kann nicht geschrieben werden: Zugriff verweigert");
    EXPECT_EQ(readFile(romPath), before);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"test.rom"});
}

}  // namespace
}  // namespace kestrova
