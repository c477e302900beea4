/*
 * Checks the Intel HEX reader at two levels. dointel decodes one line into a FirmwareStore's image
 * and its HexLoadState; on a bad line it logs exactly one message, throws LineFailure and leaves
 * the store and state as they were. LoadHex drives it over a whole file: it clears the log, logs
 * the path, fills the first kHexFillSize bytes with 0xFF, resets the state and splits the text
 * into lines. It then ends with a status holding the last address, or logs the failing line's
 * number and sets no final status. Tests of dointel alone must first give the state a start with
 * startLoad. The last tests cover fileDateStamp, which packs a file's modification time the DOS
 * way and gives -1 when there is no file.
 */
#include "firmware/intel_hex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <ctime>

#include "firmware/rom_container.h"
#include "firmware_test_support.h"
#include "tests/support/system.h"

namespace kestrova {
namespace {

using test::kEndRecord;
using test::record;
using test::RecordingLog;
using test::TempDir;
using test::upperRecord;
using test::writeFile;

// The whole log lines dointel writes for failing lines; decode's result is compared to them for
// equality.
const char kNotHex[] = "Zeile ist kein Intel Hex";
const char kBadChar[] = "ungültiges Zeichen in Datei";
const char kBadSum[] = "Checksumme stimmt nicht";
const char kBadLength[] = "Zeilenlänge stimmt nicht";
const char kAfterEnd[] = "weitere Zeilen nach Ende-Markierung";
const char kBadEnd[] = "Ende-Markierung fehlerhaft";
const char kBad04[] = "Zeile mit Typ 04 ist fehlerhaft";

// Decodes one line; returns the logged message, "" when the line was accepted.
std::string decode(const std::string& line, FirmwareStore& store) {
    // A fresh log per line, so the count below belongs to this line alone.
    RecordingLog log;
    try {
        dointel(line, store, log);
    } catch (const LineFailure&) {
        EXPECT_EQ(log.lines.size(), 1u) << "a failing line logs exactly one message";
        // A throw that logged nothing returns a marker, so it can never pass for an accepted
        // line's "".
        return log.lines.empty() ? "<no message>" : log.lines.front();
    }
    // An accepted line logs nothing and sets no status.
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(log.statuses.empty());
    return "";
}

void startLoad(FirmwareStore& store) {
    // Gives the state LoadHex sets before a file's first line: everything reset and the address
    // limit at kHexAddressLimit.
    store.hex() = HexLoadState{};
    store.hex().addressLimit = kHexAddressLimit;
}

struct LineCase {
    const char* what;
    std::string line;
    bool afterEnd;  // an end record was decoded before
    std::string message;
};

TEST(Dointel, MessagesAndAcceptedLines) {
    // 255 data bytes plus the count, address, type and checksum make 260 bytes, i.e. 520 hex
    // digits after the colon, the longest record; the cases past 520 digits rely on this.
    const std::string fullRecord = record(0x00, 0x0100, std::vector<uint8_t>(255, 0x5A));
    // Some pairs fix the order of the checks. ":0200000011EE" claims count 2 but holds one data
    // byte, and its bytes 02+00+00+00+11+EE sum to 0x101, so the sum fails first. ":0200000011ED"
    // sums to 0x100 and fails on length instead. Characters are checked over the whole line first,
    // even past 520 digits. A repeated end record and a type 04 after the end are accepted; data
    // after the end is not.
    const LineCase cases[] = {
        {"empty line", "", false, kNotHex},
        {"no colon", "00000001FF", false, kNotHex},
        {"leading space", " :00000001FF", false, kNotHex},
        {"end record", kEndRecord, false, ""},
        {"second end record", kEndRecord, true, ""},
        {"lower-case end record", ":00000001ff", false, ""},
        {"mixed-case digits", ":0400000012aB3c4Db6", false, ""},
        {"end record with address", ":00010001FE", false, kBadEnd},
        {"end record with count", record(0x01, 0, {0x00}), false, kBadEnd},
        {"space after colon", ": 00000001FF", false, kBadChar},
        {"tab inside", ":000000\t01FF", false, kBadChar},
        {"letter G", ":0G000001FF", false, kBadChar},
        {"carriage return", ":00000001FF\r", false, kBadChar},
        {"bad character past 520 digits", ":" + std::string(600, '0') + "x", false, kBadChar},
        {"wrong sum", ":00000001FE", false, kBadSum},
        {"wrong sum wins over wrong length", ":0200000011EE", false, kBadSum},
        {"colon alone", ":", false, kBadLength},
        {"colon alone after end", ":", true, kBadLength},
        {"count 2, one data byte, sum right", ":0200000011ED", false, kBadLength},
        {"one digit too many", record(0x00, 0, {0x11}) + "0", false, kBadLength},
        {"one byte too many", record(0x00, 0, {0x11}) + "00", false, kBadLength},
        {"more than 520 digits", ":" + std::string(522, '0'), false, kBadLength},
        {"full 255-byte record", fullRecord, false, ""},
        {"data after end", record(0x00, 0x10, {1, 2}), true, kAfterEnd},
        {"type 04", upperRecord(1), false, ""},
        {"type 04 after end", upperRecord(1), true, ""},
        {"type 04 with count 4", record(0x04, 0, {0, 1, 0, 0}), false, kBad04},
        {"type 04 with address", record(0x04, 1, {0, 1}), false, kBad04},
        {"type 02", ":020000021000EC", false, "Datentyp 2 wird nicht unterstützt"},
        {"type 05", record(0x05, 0, {0, 0, 0, 0}), false, "Datentyp 5 wird nicht unterstützt"},
        {"type 255", record(0xFF, 0, {}), true, "Datentyp 255 wird nicht unterstützt"},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.what);
        FirmwareStore store;
        startLoad(store);
        // Nonzero marks in the state and a 0x400-byte pattern of 0xEE in the image, so any change
        // a failing line made would show below.
        store.hex().endRecord = c.afterEnd;
        store.hex().highestAddress = 0x33;
        store.hex().upperAddress = 0;
        std::memset(store.image(), 0xEE, 0x400);
        const HexLoadState before = store.hex();

        EXPECT_EQ(decode(c.line, store), c.message);
        if (!c.message.empty()) {
            // A failing line changes nothing.
            EXPECT_EQ(store.hex().highestAddress, before.highestAddress);
            EXPECT_EQ(store.hex().endRecord, before.endRecord);
            EXPECT_EQ(store.hex().upperAddress, before.upperAddress);
            EXPECT_EQ(store.dataEnd(), 0u);
            // ASSERT stops at the first changed byte instead of reporting up to 1024 of them.
            for (int i = 0; i < 0x400; ++i) ASSERT_EQ(store.image()[i], 0xEE) << i;
        }
    }
}

TEST(Dointel, RecordsStoreTheirDataBytesOnly) {
    FirmwareStore store;
    startLoad(store);
    std::memset(store.image(), 0xFF, 0x100);
    // Three bytes at 0x10 land at 0x10 through 0x12.
    EXPECT_EQ(decode(record(0x00, 0x0010, {0x01, 0x02, 0x03}), store), "");
    EXPECT_EQ(store.image()[0x0F], 0xFF);
    EXPECT_EQ(store.image()[0x10], 0x01);
    EXPECT_EQ(store.image()[0x12], 0x03);
    EXPECT_EQ(store.image()[0x13], 0xFF) << "the checksum byte is not firmware";

    // Mixed-case digits decode alike: 12 AB 3C 4D land at positions 0 to 3.
    EXPECT_EQ(decode(":0400000012aB3c4Db6", store), "");
    EXPECT_EQ(store.image()[0], 0x12);
    EXPECT_EQ(store.image()[1], 0xAB);
    EXPECT_EQ(store.image()[3], 0x4D);
}

TEST(Dointel, UpperAddressWordMovesLaterRecords) {
    FirmwareStore store;
    startLoad(store);
    // Data bytes 00 01 set upper word 1, so a record at 0x0000 lands at 0x10000 and position 0 is
    // left alone; highestAddress is the last byte written, 0x10001.
    EXPECT_EQ(decode(":020000040001F9", store), "");
    EXPECT_EQ(store.hex().upperAddress, 1);
    EXPECT_EQ(decode(record(0x00, 0x0000, {0xAB, 0xCD}), store), "");
    EXPECT_EQ(store.image()[0x10000], 0xAB);
    EXPECT_EQ(store.image()[0x10001], 0xCD);
    EXPECT_EQ(store.image()[0], 0x00);
    EXPECT_EQ(store.hex().highestAddress, 0x10001);
}

TEST(Dointel, AddressLimitComparesTheStartOnly) {
    FirmwareStore store;
    startLoad(store);
    const std::vector<uint8_t> sixteen(16, 0x77);
    // Upper 0x007F with 0xFFFE gives a start of 0x7FFFFE, which passes the limit check, so all 16
    // bytes are stored, through 0x80000D.
    EXPECT_EQ(decode(upperRecord(0x007F), store), "");
    EXPECT_EQ(decode(record(0x00, 0xFFFE, sixteen), store), "");
    EXPECT_EQ(store.image()[0x7FFFFE], 0x77);
    EXPECT_EQ(store.image()[0x80000D], 0x77) << "stored whole past the limit";
    EXPECT_EQ(store.image()[0x80000E], 0x00);
    EXPECT_EQ(store.hex().highestAddress, 0x80000D);

    // A start of 0x7FFFFF fails the check, so the record is skipped and the byte keeps what the
    // previous record wrote.
    EXPECT_EQ(decode(record(0x00, 0xFFFF, {0x55}), store), "") << "skipped without a message";
    EXPECT_EQ(store.image()[0x7FFFFF], 0x77);

    // Upper 0x0080 with address 0 starts at 0x800000 and is skipped as well; highestAddress stays
    // at 0x80000D.
    EXPECT_EQ(decode(upperRecord(0x0080), store), "");
    EXPECT_EQ(decode(record(0x00, 0x0000, {0x55}), store), "");
    EXPECT_EQ(store.image()[0x800000], 0x77);
    EXPECT_EQ(store.hex().highestAddress, 0x80000D);
}

TEST(Dointel, LimitBeyondTheImageCannotWritePastIt) {
    FirmwareStore store;
    startLoad(store);
    // A limit far beyond the image, so only the image's own bound can stop a record.
    store.hex().addressLimit = INT32_MAX;
    EXPECT_EQ(decode(upperRecord(0x0FFF), store), "");
    // Upper 0x0FFF with 0xFF01 starts 255 bytes before the image's end, so this record fills up to
    // kImageSize - 1.
    EXPECT_EQ(decode(record(0x00, 0xFF01, std::vector<uint8_t>(255, 0x11)), store), "");
    EXPECT_EQ(store.image()[kImageSize - 1], 0x11);
    // One byte later, at kImageSize - 254, is the clamped limit: the record is skipped and the
    // byte keeps 0x11.
    EXPECT_EQ(decode(record(0x00, 0xFF02, std::vector<uint8_t>(1, 0x22)), store), "");
    EXPECT_EQ(store.image()[kImageSize - 254], 0x11) << "a record at the clamped limit is skipped";
    // Upper 0xFFFF puts the start far past the image; the record is skipped without a message.
    EXPECT_EQ(decode(upperRecord(0xFFFF), store), "");
    EXPECT_EQ(decode(record(0x00, 0xFFF0, {0x33}), store), "");
}

// The highest address is the last position any stored record wrote.
TEST(Dointel, HighestAddressIsTheLastPositionWritten) {
    struct Step {
        uint16_t address;
        unsigned count;
        int32_t highest;
    };
    // The highest address only grows. An overlap that reaches further raises it to 0x08 + 32 - 1 =
    // 0x27, while a lower or empty record leaves it alone, and an empty record on its own leaves
    // it at 0.
    const struct {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"one record at 0", {{0x0000, 16, 0x0F}}},
        {"growing", {{0x0000, 16, 0x0F}, {0x0010, 16, 0x1F}}},
        {"overlap reaching further", {{0x0010, 16, 0x1F}, {0x0008, 32, 0x27}}},
        {"out of order", {{0x0100, 16, 0x10F}, {0x0000, 16, 0x10F}}},
        {"empty record", {{0x0000, 4, 0x03}, {0x0020, 0, 0x03}}},
        {"empty record alone", {{0x0020, 0, 0x00}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FirmwareStore store;
        startLoad(store);
        for (const Step& s : c.steps) {
            EXPECT_EQ(decode(record(0x00, s.address, std::vector<uint8_t>(s.count, 0xA5)), store),
                      "");
            EXPECT_EQ(store.hex().highestAddress, s.highest);
        }
    }
}

class LoadHexTest : public ::testing::Test {
  protected:
    // Writes the text into the fixture's folder and returns the path.
    std::string put(const std::string& name, const std::string& text) {
        const std::string p = dir.file(name);
        writeFile(p, text);
        return p;
    }
    LoadResult load(const std::string& path, bool showHex = false) {
        // A fresh log per load, so each case's lines and statuses stand alone; the store is kept,
        // so LoadHex's own fill must wipe the previous case's bytes.
        log = RecordingLog();
        return LoadHex(path, kHexAddressLimit, store, log, showHex);
    }

    TempDir dir;
    FirmwareStore store;
    RecordingLog log;
};

TEST_F(LoadHexTest, WholeFiles) {
    // r1 fills 0 to 3 and r2 fills 0x10 to 0x11. The status shows highestAddress / 2 in six hex
    // digits: 0x11 / 2 gives "000008", and with only r1, 0x03 / 2 gives "000001".
    const std::string r1 = record(0x00, 0x0000, {0x00, 0x02, 0x04, 0x00});
    const std::string r2 = record(0x00, 0x0010, {0x11, 0x22});
    struct FileCase {
        const char* what;
        std::string text;
        std::vector<std::string> after;  // log lines after "Lade :  " + path
        const char* address;             // final status, nullptr when a line failed
        bool hasR1, hasR2;
    };
    // LoadHex needs no end record: the leading-CR case loads without one. A dropped CR joins what
    // stood on either side of it, so after "\n\r" a Ctrl-Z still stands at line start and ends the
    // text, and "\n\r\n" leaves an empty line that fails. A Ctrl-Z inside a line drops only the
    // rest of that line.
    const FileCase cases[] = {
        {"empty file", "", {}, "000000", false, false},
        {"first line bad", "hello\n" + r1 + "\n", {kNotHex, "Zeile Nr. 1"}, nullptr, false, false},
        {"LF", r1 + "\n" + r2 + "\n" + kEndRecord + "\n", {}, "000008", true, true},
        {"CR LF", r1 + "\r\n" + r2 + "\r\n" + kEndRecord + "\r\n", {}, "000008", true, true},
        {"mixed", r1 + "\r\n" + r2 + "\n" + kEndRecord + "\r\n", {}, "000008", true, true},
        {"no final line end", r1 + "\n" + r2 + "\n" + kEndRecord, {}, "000008", true, true},
        {"lone CR dropped",
         r1.substr(0, 5) + "\r" + r1.substr(5) + "\n" + r2 + "\r",
         {},
         "000008",
         true,
         true},
        // A CR that no LF follows is dropped wherever it stands, also before a line's colon.
        {"LF CR line ends",
         r1 + "\n\r" + r2 + "\n\r" + kEndRecord + "\n\r",
         {},
         "000008",
         true,
         true},
        {"leading CR", "\r" + r1 + "\n" + r2 + "\n", {}, "000008", true, true},
        {"CR CR LF", r1 + "\r\r\n" + r2 + "\r\r\n", {}, "000008", true, true},
        {"CR before a Ctrl-Z at line start",
         r1 + "\n\r\x1A" + "garbage\n" + r2 + "\n",
         {},
         "000001",
         true,
         false},
        {"CR only", "\r", {}, "000000", false, false},
        {"CR then an empty line",
         r1 + "\n\r\n" + r2 + "\n",
         {kNotHex, "Zeile Nr. 2"},
         nullptr,
         true,
         false},
        {"trailing empty line",
         r1 + "\n" + r2 + "\n" + kEndRecord + "\n\n",
         {kNotHex, "Zeile Nr. 4"},
         nullptr,
         true,
         true},
        {"empty line in the middle",
         r1 + "\n\n" + r2 + "\n",
         {kNotHex, "Zeile Nr. 2"},
         nullptr,
         true,
         false},
        {"Ctrl-Z at line start ends the text",
         r1 + "\n\x1A" + "garbage\n" + r2 + "\n",
         {},
         "000001",
         true,
         false},
        {"Ctrl-Z inside a line ends that line",
         r1 + "\x1A" + "garbage\n" + r2 + "\n",
         {},
         "000008",
         true,
         true},
        {"Ctrl-Z at the end", r1 + "\n" + r2 + "\n\x1A", {}, "000008", true, true},
        {"bad line after good ones",
         r1 + "\n" + r2 + "\n:00000001FE\n" + r1,
         {kBadSum, "Zeile Nr. 3"},
         nullptr,
         true,
         true},
        {"data after end",
         kEndRecord + "\n" + r2 + "\n",
         {kAfterEnd, "Zeile Nr. 2"},
         nullptr,
         false,
         false},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = put("case.hex", c.text);
        // Loaded exactly when the case has a final address.
        EXPECT_EQ(load(path), c.address ? LoadResult::Loaded : LoadResult::LineFailed);
        std::vector<std::string> expected = {"Lade :  " + path};
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(log.lines, expected);
        // LoadHex clears the log once per load.
        EXPECT_EQ(log.clears, 1);
        std::vector<std::string> statuses = {"Lade :  " + path};
        if (c.address)
            statuses.push_back(std::string("Letzte Adresse: $") + c.address);
        EXPECT_EQ(log.statuses, statuses);
        // Byte 2 of r1 and byte 0 of r2 show which records survive the refill.
        EXPECT_EQ(store.image()[2], c.hasR1 ? 0x04 : 0xFF);
        EXPECT_EQ(store.image()[0x10], c.hasR2 ? 0x11 : 0xFF);
        EXPECT_EQ(store.image()[0x12], 0xFF) << "no checksum or zero byte stored";
    }
}

TEST_F(LoadHexTest, ListingRowsShowThreeBytesOfEachWord) {
    // Eight bytes at 0 and four at 0x14; the bytes between stay 0xFF fill.
    const std::string path =
        put("list.hex", record(0x00, 0x0000, {0x00, 0x02, 0x04, 0x00, 0, 0, 0, 0}) + "\n" +
                            record(0x00, 0x0014, {0x01, 0x02, 0x03, 0x99}) + "\n" + kEndRecord);
    EXPECT_EQ(load(path, true), LoadResult::Loaded);
    // Each row covers 16 bytes as four 4-byte words. A word shows its bytes 2, 1, 0 and leaves out
    // byte 3, so 01 02 03 99 reads "030201". The row label is the byte position / 2, so the second
    // row, at byte 0x10, reads "0008". Rows stop with the one holding the highest address, 0x17,
    // whose half gives the status $00000B.
    const std::vector<std::string> expected = {
        "Lade :  " + path,
        "0000: 040200  000000  FFFFFF  FFFFFF  ",
        "0008: FFFFFF  030201  FFFFFF  FFFFFF  ",
    };
    EXPECT_EQ(log.lines, expected);
    EXPECT_EQ(log.status(), "Letzte Adresse: $00000B");
    EXPECT_EQ(log.statuses.size(), 2u);
}

TEST_F(LoadHexTest, EmptyFileListsOneRowOfFill) {
    const std::string path = put("empty.hex", "");
    // With no data the listing still has the row at 0, all fill.
    EXPECT_EQ(load(path, true), LoadResult::Loaded);
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[1], "0000: FFFFFF  FFFFFF  FFFFFF  FFFFFF  ");
    EXPECT_EQ(log.status(), "Letzte Adresse: $000000");
}

TEST_F(LoadHexTest, FirmwareUpToAAFFFListsAtMost1024Rows) {
    std::string text;
    // 0xAB000 bytes of 16-byte records, each filled with its position / 16, with a type 04 record
    // at each 64 KiB page start.
    for (uint32_t pos = 0; pos < 0xAB000; pos += 16) {
        if ((pos & 0xFFFF) == 0)
            text += upperRecord(static_cast<uint16_t>(pos >> 16)) + "\n";
        text +=
            record(0x00, static_cast<uint16_t>(pos), std::vector<uint8_t>(16, pos >> 4 & 0xFF)) +
            "\n";
    }
    const std::string path = put("aafff.hex", text + kEndRecord + "\n");
    EXPECT_EQ(load(path, true), LoadResult::Loaded);
    EXPECT_EQ(store.hex().highestAddress, 0xAAFFF);
    // 0xAAFFF / 2 = 0x557FF.
    EXPECT_EQ(log.status(), "Letzte Adresse: $0557FF");
    // 0xAB000 / 16 would be 43776 rows, but the listing stops after 1024: the last row covers
    // bytes from 1023 × 16 = 0x3FF0 and is labelled 0x3FF0 / 2 = 0x1FF8.
    ASSERT_EQ(log.lines.size(), 1u + 1024u);
    EXPECT_EQ(log.lines.back().substr(0, 6), "1FF8: ");
    EXPECT_EQ(romWriteEnd(store), 0xAAFFFu);
}

TEST_F(LoadHexTest, RecordsCrossingA64KiBPage) {
    std::vector<uint8_t> a(16), b(16);
    for (int i = 0; i < 16; ++i) {
        a[i] = static_cast<uint8_t>(i);
        b[i] = static_cast<uint8_t>(16 + i);
    }
    // Sixteen bytes at the end of page 0 and sixteen at the start of page 1 make one unbroken run
    // from 0xFFF0 to 0x1000F; the status is 0x1000F / 2 = 0x8007.
    const std::string path =
        put("cross.hex", upperRecord(0) + "\n" + record(0x00, 0xFFF0, a) + "\n" + upperRecord(1) +
                             "\n" + record(0x00, 0x0000, b) + "\n" + kEndRecord + "\n");
    EXPECT_EQ(load(path), LoadResult::Loaded);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(store.image()[0xFFF0 + i], i) << i;
    EXPECT_EQ(store.image()[0x10010], 0xFF);
    EXPECT_EQ(store.image()[0xFFEF], 0xFF);
    EXPECT_EQ(log.status(), "Letzte Adresse: $008007");
}

TEST_F(LoadHexTest, FillsFirst16MiBOnlyAndResetsState) {
    // Marks inside and just past the filled range plus stale state, to see what a load of a lone
    // end record resets.
    store.image()[0] = 0x12;
    store.image()[kHexFillSize - 1] = 0x34;
    store.image()[kHexFillSize] = 0x56;
    store.hex().endRecord = true;
    store.hex().upperAddress = 7;
    store.hex().highestAddress = 99;
    const std::string path = put("end.hex", kEndRecord + "\n");
    EXPECT_EQ(load(path), LoadResult::Loaded);
    EXPECT_EQ(store.image()[0], 0xFF);
    EXPECT_EQ(store.image()[kHexFillSize - 1], 0xFF);
    // The byte at kHexFillSize lies past the fill and keeps its mark.
    EXPECT_EQ(store.image()[kHexFillSize], 0x56);
    // True here because the file ends with an end record.
    EXPECT_TRUE(store.hex().endRecord);
    EXPECT_EQ(store.hex().upperAddress, 0);
    EXPECT_EQ(store.hex().highestAddress, 0);
    EXPECT_EQ(store.hex().addressLimit, kHexAddressLimit);
    // The load records the file's date stamp in the state.
    EXPECT_EQ(store.hex().fileDateStamp, fileDateStamp(path));
    EXPECT_GT(store.hex().fileDateStamp, 0);
}

// Lines of many lengths, so the loader's read chunks end at every place inside a line.
TEST_F(LoadHexTest, LinesSplitAcrossReadsDecodeAsWholeLines) {
    // The expected image is built by feeding each line straight to dointel over a 0xFF fill, the
    // way LoadHex starts.
    FirmwareStore expected;
    startLoad(expected);
    std::memset(expected.image(), 0xFF, kHexFillSize);
    RecordingLog ignored;
    std::string text;
    uint32_t pos = 0;
    for (unsigned i = 0; text.size() < 300000; ++i) {
        // Lengths run from 1 to 37, every third line uses lower-case digits, and CRLF and LF ends
        // alternate, so about 300000 bytes of text end lines at every offset of the loader's
        // reads.
        std::vector<uint8_t> data(1 + i % 37);
        for (std::size_t j = 0; j < data.size(); ++j) data[j] = static_cast<uint8_t>(i * 31 + j);
        std::string line = record(0x00, static_cast<uint16_t>(pos), data);
        if (i % 3 == 0)
            for (auto& ch : line) ch = static_cast<char>(std::tolower(ch));
        // A record that would reach 0xFFFF of its page is replaced by a type 04 record for the
        // next page, and the position moves to that page's start; data is cleared so pos does not
        // advance by the dropped record.
        if ((pos & 0xFFFF) + data.size() > 0xFFFF) {
            pos = (pos & ~0xFFFFu) + 0x10000;
            line = upperRecord(static_cast<uint16_t>(pos >> 16));
            data.clear();
        }
        dointel(line, expected, ignored);
        text += line + (i % 2 ? "\r\n" : "\n");
        pos += static_cast<uint32_t>(data.size());
    }
    EXPECT_EQ(load(put("chunks.hex", text)), LoadResult::Loaded);
    EXPECT_EQ(store.hex().highestAddress, expected.hex().highestAddress);
    // The whole filled range must match byte for byte.
    EXPECT_EQ(0, std::memcmp(store.image(), expected.image(), kHexFillSize));
}

TEST_F(LoadHexTest, MegabyteLineFailsOnItsLength) {
    const std::string r = record(0x00, 0x0000, {0x42});
    // A 1 MiB line of zeros between two good records.
    const std::string path =
        put("long.hex", r + "\n:" + std::string(1 << 20, '0') + "\n" + r + "\n");
    EXPECT_EQ(load(path), LoadResult::LineFailed);
    const std::vector<std::string> expected = {"Lade :  " + path, kBadLength, "Zeile Nr. 2"};
    EXPECT_EQ(log.lines, expected);
    EXPECT_EQ(store.image()[0], 0x42);
}

// Steps up to the log's first line have run; then one message names the file and the reason.
TEST_F(LoadHexTest, FileThatCannotBeReadIsReported) {
    struct IoCase {
        const char* what;
        std::string path;
        std::string message;
    };
    std::vector<IoCase> cases = {
        {"missing", dir.file("missing.hex"),
         "Datei „" + dir.file("missing.hex") +
             "“ kann nicht geöffnet werden: Datei oder Ordner nicht gefunden"},
        {"folder", dir.path(),
         "Datei „" + dir.path() + "“ kann nicht geöffnet werden: ist ein Ordner"},
        {"missing folder", dir.file("nope/x.hex"),
         "Datei „" + dir.file("nope/x.hex") +
             "“ kann nicht geöffnet werden: Datei oder Ordner nicht gefunden"},
    };
    // Opens fine but every read fails: nothing is mapped at address 0.
    if (kestrova::testing::haveUnreadableProcFile())
        cases.push_back({"read error", "/proc/self/mem",
                         "Datei „/proc/self/mem“ kann nicht gelesen werden: Ein-/Ausgabefehler"});
    // A file made unreadable by clearing every permission bit.
    const std::string locked = put("locked.hex", kEndRecord + "\n");
    ::chmod(locked.c_str(), 0);
    // access tells whether the lock really holds for this user, so the case is added only then.
    if (::access(locked.c_str(), R_OK) != 0)  // root reads it anyway
        cases.push_back({"no permission", locked,
                         "Datei „" + locked + "“ kann nicht geöffnet werden: Zugriff verweigert"});

    for (const IoCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Stale values before each load; the expected 0xFF and 0 afterwards show that the fill and
        // the reset ran before the open failed.
        store.image()[5] = 0x00;
        store.hex().upperAddress = 3;
        // Both the log and the status get the path and then one message naming the file and the
        // reason.
        EXPECT_EQ(load(c.path, true), LoadResult::IoFailed);
        const std::vector<std::string> expected = {"Lade :  " + c.path, c.message};
        EXPECT_EQ(log.lines, expected);
        const std::vector<std::string> statuses = {"Lade :  " + c.path, c.message};
        EXPECT_EQ(log.statuses, statuses);
        EXPECT_EQ(store.image()[5], 0xFF);
        EXPECT_EQ(store.hex().upperAddress, 0);
    }
    // A missing file has stamp -1.
    EXPECT_EQ(fileDateStamp(dir.file("missing.hex")), -1);
}

// The programs pass paths as UTF-8: a name outside ASCII loads and is watched like any other.
TEST_F(LoadHexTest, NameOutsideAscii) {
    const std::string text = record(0x00, 0x0000, {0x12, 0x34}) + "\n" + kEndRecord + "\n";
    const std::string p = put("Übung Ω.hex", text);
    EXPECT_EQ(load(p), LoadResult::Loaded);
    EXPECT_EQ(store.image()[1], 0x34);
    // fileVersion, reached through the UTF-8 name, reports exactly the byte count written.
    EXPECT_EQ(fileVersion(p).size, static_cast<int64_t>(text.size()));
    EXPECT_GE(fileDateStamp(p), 0);
}

TEST(FileDateStamp, MissingAndFolderGiveMinusOne) {
    TempDir dir;
    // A missing file, a folder and an empty path all give -1.
    EXPECT_EQ(fileDateStamp(dir.file("none")), -1);
    EXPECT_EQ(fileDateStamp(dir.path()), -1);
    EXPECT_EQ(fileDateStamp(""), -1);
}

void setMtime(const std::string& path, std::time_t t) {
    // setModificationTime reports failure, and this turns it into a test failure.
    ASSERT_TRUE(kestrova::testing::setModificationTime(path, t));
}

std::time_t localTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // -1 leaves daylight saving time to the library, so the result stands for the wall-clock time
    // given.
    t.tm_isdst = -1;
    return std::mktime(&t);
}

TEST(FileDateStamp, PacksLocalTimeTheDosWay) {
    TempDir dir;
    const std::string p = dir.file("f.hex");
    writeFile(p, "x");
    setMtime(p, localTime(2026, 12, 12, 14, 40, 11));
    // DOS date is (year − 1980) << 9 | month << 5 | day, so 2026-12-12 packs as 46, 12, 12. DOS
    // time is hour << 11 | minute << 5 | seconds / 2, so 11 s becomes 5. The stamp is date << 16 |
    // time.
    const uint32_t date = (46u << 9) | (12u << 5) | 12u;
    const uint32_t time = (14u << 11) | (40u << 5) | 5u;
    EXPECT_EQ(fileDateStamp(p), static_cast<int32_t>(date << 16 | time));

    setMtime(p, localTime(1975, 6, 1, 12, 0, 0));
    // A time before 1980 clamps to 1980-01-01 00:00:00: month 1, day 1, time 0.
    EXPECT_EQ(fileDateStamp(p), static_cast<int32_t>(((1u << 5) | 1u) << 16)) << "1980-01-01";
    setMtime(p, localTime(2050, 1, 1, 0, 0, 0));
    // A plain packing of 2050 would give year 70, and 70 << 25 sets the top bit, making the int32
    // negative; the stamp must stay ≥ 0 so that it never reads like a missing file's -1.
    EXPECT_GE(fileDateStamp(p), 0) << "an existing file never looks missing";
}

TEST(FileDateStamp, ChangesInTwoSecondSteps) {
    TempDir dir;
    const std::string p = dir.file("f.hex");
    writeFile(p, "x");
    const std::time_t even = localTime(2026, 3, 4, 5, 6, 8);
    setMtime(p, even);
    const int32_t s0 = fileDateStamp(p);
    setMtime(p, even + 1);
    // Seconds are stored halved: 8 s and 9 s both pack to 4, while 10 s packs to 5.
    EXPECT_EQ(fileDateStamp(p), s0) << "same 2-second step";
    setMtime(p, even + 2);
    EXPECT_NE(fileDateStamp(p), s0);
    ::unlink(p.c_str());
    // Once the file is unlinked the stamp reads -1.
    EXPECT_EQ(fileDateStamp(p), -1);
}

}  // namespace
}  // namespace kestrova
