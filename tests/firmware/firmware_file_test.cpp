// Loading a firmware file of either kind, told apart by content: what the flasher accepts and
// the German messages for what it refuses.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "firmware/firmware_file.h"
#include "tests/support/recording_log.h"
#include "tests/support/temp_dir.h"

namespace kestrova {
namespace {

// One data record (4 bytes at 0) and the end record.
const std::string kHex = ":0400000001020304F2\n:00000001FF\n";

std::string romOf(std::size_t blocks) {
    return std::string(blocks * 512, '\x5A');
}

struct FileCase {
    const char* name;
    const char* fileName;
    std::string content;
    FirmwareKind kind;
    bool loads;
    const char* message;  // part of the last log line when it does not load
};

class FirmwareFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(FirmwareFile, KindAndResult) {
    const FileCase& c = GetParam();
    testing::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir / c.fileName;
    std::ofstream(path, std::ios::binary) << c.content;
    FirmwareStore store;
    testing::RecordingLog log;
    FirmwareKind kind{};
    EXPECT_EQ(firmwareKind(path), c.kind);
    EXPECT_EQ(loadFirmwareFile(path, kDefaultKey, store, log, &kind), c.loads);
    EXPECT_EQ(kind, c.kind);
    if (!c.loads) {
        ASSERT_FALSE(log.lines.empty());
        EXPECT_NE(log.lines.back().find(c.message), std::string::npos) << log.lines.back();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, FirmwareFile,
    ::testing::Values(
        FileCase{"hex", "a.hex", kHex, FirmwareKind::Hex, true, ""},
        FileCase{"hexNamedRom", "a.rom", kHex, FirmwareKind::Hex, true, ""},
        FileCase{"hexWithCrLf", "a.hex", ":0400000001020304F2\r\n:00000001FF\r\n",
                 FirmwareKind::Hex, true, ""},
        // Text after blank lines is still a HEX file; the loader names the empty line.
        FileCase{"hexAfterBlankLine", "a.rom", "\n:0400000001020304F2\n:00000001FF\n",
                 FirmwareKind::Hex, false, "Zeile Nr. 1"},
        FileCase{"rom", "a.rom", romOf(2), FirmwareKind::Rom, true, ""},
        FileCase{"romNamedHex", "a.hex", romOf(1), FirmwareKind::Rom, true, ""},
        // A scrambled container may start with ':' by chance; what follows is no text.
        FileCase{"romStartingWithColon", "a.rom", ":" + std::string(511, '\x01'), FirmwareKind::Rom,
                 true, ""},
        FileCase{"emptyRom", "a.rom", "", FirmwareKind::Rom, false, "enthält keine Firmware"},
        FileCase{"hexWithoutEndRecord", "a.hex", ":0400000001020304F2\n", FirmwareKind::Hex, false,
                 "die Ende-Markierung fehlt"},
        FileCase{"hexWithoutData", "a.hex", ":00000001FF\n", FirmwareKind::Hex, false,
                 "enthält keine Firmware"},
        FileCase{"hexBadChecksum", "a.hex", ":0400000001020304F1\n:00000001FF\n", FirmwareKind::Hex,
                 false, "Zeile Nr. 1"},
        // Judged by its name, so the HEX loader names what is wrong.
        FileCase{"emptyHex", "a.hex", "", FirmwareKind::Hex, false, "die Ende-Markierung fehlt"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova
