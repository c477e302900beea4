// LoadHex against GNU objcopy: the image a load leaves must equal
// `objcopy -I ihex -O binary --gap-fill 0xff` over the first 16 MiB.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "firmware/intel_hex.h"
#include "firmware_test_support.h"

namespace kestrova {
namespace {

using test::RecordingLog;
using test::TempDir;

// Runs objcopy through the shell with all output discarded; an exit status of 0 is taken to mean
// objcopy is installed, and the tests skip otherwise.
bool haveObjcopy() {
    return std::system("objcopy --version >/dev/null 2>&1") == 0;
}

std::string objcopyBinary(const std::string& hexPath, const std::string& binPath) {
    // Both paths go in single quotes for the shell and objcopy's error output is discarded;
    // --gap-fill 0xff fills the holes between records, so the binary runs from the lowest to the
    // highest data byte.
    const std::string cmd =
        "objcopy -I ihex -O binary --gap-fill 0xff '" + hexPath + "' '" + binPath + "' 2>/dev/null";
    // A failed run returns a marker that the caller checks for, instead of file content.
    if (std::system(cmd.c_str()) != 0)
        return "<objcopy failed>";
    return test::readFile(binPath);
}

// Keeps the records LoadHex stores (start below the limit) so objcopy sees the same data;
// returns the lowest stored position in *lowest.
std::string keepBelowLimit(const std::string& text, uint32_t* lowest) {
    std::istringstream in(text);
    std::string out, line;
    uint32_t upper = 0;
    *lowest = UINT32_MAX;
    while (std::getline(in, line)) {
        // Dropping the CR lets CRLF files parse like LF ones.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Eleven characters is the shortest record: a colon, then two digits each for the count,
        // type and checksum and four for the address. Anything shorter, or without a leading
        // colon, is dropped.
        if (line.size() < 11 || line[0] != ':')
            continue;
        const unsigned type = std::stoul(line.substr(7, 2), nullptr, 16);
        const unsigned count = std::stoul(line.substr(1, 2), nullptr, 16);
        // The upper word comes from the first two data bytes and moves every later data record by
        // upper << 16; for example, upper 0x0002 with address 0x1000 gives 0x21000.
        if (type == 0x04)
            upper = std::stoul(line.substr(9, 4), nullptr, 16);
        if (type == 0x00) {
            const uint32_t address = upper << 16 | std::stoul(line.substr(3, 4), nullptr, 16);
            // Only the start is compared, as in LoadHex, which stores a record that starts below
            // the limit in full.
            if (address >= static_cast<uint32_t>(kHexAddressLimit))
                continue;
            // Empty data records are kept but do not count toward the lowest position.
            if (count > 0)
                *lowest = std::min(*lowest, address);
        }
        // Type 04, end and every other kept record pass through unchanged.
        out += line + "\n";
    }
    return out;
}

// Loads the file and compares the image with objcopy's output of the records below the limit.
void expectSameAsObjcopy(const std::string& hexPath, const TempDir& dir) {
    FirmwareStore store;
    RecordingLog log;
    // On failure the second log line, the decoder's message, is shown.
    ASSERT_EQ(LoadHex(hexPath, kHexAddressLimit, store, log, false), LoadResult::Loaded)
        << (log.lines.size() > 1 ? log.lines[1] : "");
    // The only expected line is the loader's path line: with showHex false there is no listing,
    // and there is no message.
    ASSERT_EQ(log.lines.size(), 1u);

    uint32_t lowest = 0;
    const std::string filtered = dir.file("filtered.hex");
    test::writeFile(filtered, keepBelowLimit(test::readFile(hexPath), &lowest));
    const std::string bin = objcopyBinary(filtered, dir.file("out.bin"));
    ASSERT_NE(bin, "<objcopy failed>");
    // objcopy's binary starts at the lowest data position, so the image is checked in three
    // ranges: fill before lowest, the binary itself, then fill after it up to kHexFillSize.
    ASSERT_LT(lowest, kHexFillSize);
    ASSERT_LE(lowest + bin.size(), kHexFillSize);

    const uint8_t* img = store.image();
    // Returns the first index in [from, to) where the image differs, or to when none does, so each
    // EXPECT_EQ reports the first bad position.
    const auto firstMismatch = [&](std::size_t from, std::size_t to, auto expected) {
        for (std::size_t i = from; i < to; ++i)
            if (img[i] != expected(i))
                return i;
        return to;
    };
    const auto fill = [](std::size_t) { return uint8_t{0xFF}; };
    EXPECT_EQ(firstMismatch(0, lowest, fill), lowest);
    const std::size_t end = lowest + bin.size();
    EXPECT_EQ(firstMismatch(lowest, end,
                            [&](std::size_t i) { return static_cast<uint8_t>(bin[i - lowest]); }),
              end);
    EXPECT_EQ(firstMismatch(end, kHexFillSize, fill), kHexFillSize);
    // objcopy's output ends at the last data byte, so highestAddress + 1 must equal the end of the
    // binary's range.
    EXPECT_EQ(static_cast<std::size_t>(store.hex().highestAddress) + 1, end)
        << "highest address is the last position written";
}

TEST(HexVersusObjcopy, GeneratedFirmware) {
    if (!haveObjcopy())
        GTEST_SKIP() << "objcopy not installed";
    // Shape fields in order: start, bytes, recordLen, gapEvery, gapLen, seed. The seed makes each
    // case's random data the same on every run.
    const struct {
        const char* what;
        test::FirmwareShape shape;
    } cases[] = {
        {"700 KB of 16-byte records", {0, 700 * 1024, 16, 0, 0, 1}},
        {"32-byte records with gaps", {0x200, 400 * 1024, 32, 6000, 1234, 2}},
        {"starting high, odd lengths", {0x2FFF0, 150000, 16, 65536, 70000, 3}},
        {"gaps across pages", {0x1F000, 300 * 1024, 32, 0x8000, 0x18000, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh folder per case keeps one case's gen.hex, filtered.hex and out.bin apart from
        // the next case's.
        TempDir dir;
        const std::string path = dir.file("gen.hex");
        test::writeFile(path, test::generateHex(c.shape).text);
        expectSameAsObjcopy(path, dir);
    }
}

#ifdef KESTROVA_HEX_TESTDATA
// CI sets KESTROVA_REQUIRE_TESTDATA=1: there the compiler output is always beside the tree, and
// a test that skipped would pass without having checked anything.
bool testdataRequired() {
    const char* v = std::getenv("KESTROVA_REQUIRE_TESTDATA");
    // Only the exact value "1" turns absent test data into a failure.
    return v && std::string(v) == "1";
}

// When data is required, FAIL() returns from the test before the skip is reached; do/while(0)
// makes the macro a single statement after an if.
#define SKIP_OR_FAIL_WITHOUT_TESTDATA(why)                     \
    do {                                                       \
        if (testdataRequired())                                \
            FAIL() << why << " (KESTROVA_REQUIRE_TESTDATA=1)"; \
        GTEST_SKIP() << why;                                   \
    } while (0)

TEST(HexVersusObjcopy, CompilerOutput) {
    if (!haveObjcopy())
        SKIP_OR_FAIL_WITHOUT_TESTDATA("objcopy not installed");
    std::vector<std::string> files;
    DIR* d = ::opendir(KESTROVA_HEX_TESTDATA);
    if (!d)
        SKIP_OR_FAIL_WITHOUT_TESTDATA("HEX test data folder missing: " KESTROVA_HEX_TESTDATA);
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        // Takes names longer than ".hex" that end in that exact, case-sensitive suffix; files are
        // checked in the order readdir returns them.
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".hex") == 0)
            files.push_back(std::string(KESTROVA_HEX_TESTDATA) + "/" + n);
    }
    ::closedir(d);
    if (files.empty())
        SKIP_OR_FAIL_WITHOUT_TESTDATA("no HEX files in " KESTROVA_HEX_TESTDATA);
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        TempDir dir;
        expectSameAsObjcopy(f, dir);
    }
}
#endif

}  // namespace
}  // namespace kestrova
