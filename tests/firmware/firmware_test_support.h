#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/status_log.h"
#include "tests/support/recording_log.h"
#include "tests/support/temp_dir.h"

namespace kestrova::test {

// The status log double and temporary folders come from the shared test support.
using kestrova::testing::RecordingLog;
using kestrova::testing::TempDir;

// Paths are UTF-8, as the tool takes them.
inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(std::filesystem::u8path(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One Intel HEX record with a correct checksum, upper-case digits, no line end.
inline std::string record(uint8_t type, uint16_t address, const std::vector<uint8_t>& data) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(data.size()),
                                  static_cast<uint8_t>(address >> 8),
                                  static_cast<uint8_t>(address & 0xFF), type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (uint8_t b : bytes) sum += b;
    bytes.push_back(static_cast<uint8_t>(-sum & 0xFF));
    std::string line = ":";
    for (uint8_t b : bytes) {
        line += kDigits[b >> 4];
        line += kDigits[b & 0xF];
    }
    return line;
}

inline std::string upperRecord(uint16_t upper) {
    return record(0x04, 0, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper & 0xFF)});
}

inline const std::string kEndRecord = ":00000001FF";

// A firmware as a compiler lays it out: runs of data records of one length separated by gaps,
// with a type 04 record wherever a record starts in a new 64 KiB page.
struct FirmwareShape {
    uint32_t start = 0;  // first data position
    uint32_t bytes = 0;  // data bytes in all
    unsigned recordLen = 16;
    uint32_t gapEvery = 0;  // after this many data bytes a gap follows (0: no gaps)
    uint32_t gapLen = 0;
    unsigned seed = 1;
};

struct GeneratedHex {
    std::string text;
    uint32_t lowest = 0;
    uint32_t highestEnd = 0;  // one past the last data position
};

inline GeneratedHex generateHex(const FirmwareShape& s) {
    std::mt19937 rng(s.seed);
    GeneratedHex g;
    g.lowest = s.start;
    uint32_t pos = s.start;
    uint32_t written = 0;
    uint32_t sinceGap = 0;
    int upper = -1;
    std::vector<uint8_t> data;
    while (written < s.bytes) {
        const unsigned n = std::min<uint32_t>(s.recordLen, s.bytes - written);
        // Records do not cross a 64 KiB page: split at the page end as linkers do.
        const unsigned inPage = std::min<uint32_t>(n, 0x10000 - (pos & 0xFFFF));
        if (static_cast<int>(pos >> 16) != upper) {
            upper = static_cast<int>(pos >> 16);
            g.text += upperRecord(static_cast<uint16_t>(upper)) + "\n";
        }
        data.resize(inPage);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        g.text += record(0x00, static_cast<uint16_t>(pos & 0xFFFF), data) + "\n";
        pos += inPage;
        written += inPage;
        sinceGap += inPage;
        g.highestEnd = pos;
        if (s.gapEvery != 0 && sinceGap >= s.gapEvery) {
            pos += s.gapLen;
            sinceGap = 0;
        }
    }
    g.text += kEndRecord + "\n";
    return g;
}

}  // namespace kestrova::test
