// One HEX line through the decoder, from a load state the first input bytes choose.
// Property: a failing line appends exactly one message and changes neither the image nor
// the load state; a good line appends nothing and never lowers the highest address.
#include <cstring>

#include "firmware/intel_hex.h"
#include "fuzz_support.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FirmwareStore store;
    static std::vector<uint8_t> before(0x10000 + 256);
    if (size < 2)
        return 0;

    HexLoadState start;
    start.endRecord = data[0] & 1;
    start.upperAddress = static_cast<uint16_t>((data[0] >> 1) & 0x7F);  // up to 0x7F0000
    start.highestAddress = data[1] * 0x1000;
    start.addressLimit = kHexAddressLimit;
    start.fileDateStamp = 7;
    store.hex() = start;

    // A record can only write its 64 KiB page plus one record's overrun.
    const size_t base = static_cast<size_t>(start.upperAddress) << 16;
    std::memcpy(before.data(), store.image() + base, before.size());

    fuzz::RecordingLog log;
    const std::string_view line(reinterpret_cast<const char*>(data + 2), size - 2);
    bool failed = false;
    try {
        dointel(line, store, log);
    } catch (const LineFailure&) {
        failed = true;
    }
    const HexLoadState& after = store.hex();
    if (failed) {
        FUZZ_CHECK(log.lines.size() == 1);
        FUZZ_CHECK(std::memcmp(before.data(), store.image() + base, before.size()) == 0);
        FUZZ_CHECK(after.highestAddress == start.highestAddress);
        FUZZ_CHECK(after.endRecord == start.endRecord);
        FUZZ_CHECK(after.upperAddress == start.upperAddress);
    } else {
        FUZZ_CHECK(log.lines.empty());
        FUZZ_CHECK(after.highestAddress >= start.highestAddress);
        FUZZ_CHECK(!line.empty() && line[0] == ':');
    }
    FUZZ_CHECK(after.addressLimit == start.addressLimit);
    FUZZ_CHECK(after.fileDateStamp == start.fileDateStamp);
    return 0;
}
