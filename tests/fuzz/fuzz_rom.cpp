// A file through the ROM reader, with a key the first input bytes choose. Properties: a read
// either restores exactly the descrambled file, with zeros from its end to the end of the
// device's blocks (no older firmware's tail), or reports one failure and leaves the image
// unchanged (an empty file too: it holds no firmware); what the writer stores reads back to the
// same image.
#include <unistd.h>

#include <cstring>

#include "firmware/rom_container.h"
#include "fuzz_support.h"

using namespace kestrova;

static uint8_t expected(const uint8_t* file, size_t i, const std::string& key) {
    return file[i] ^ (static_cast<uint8_t>(key[i % key.size()]) ^ 0xAA) ^ (i & 0xFF);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FirmwareStore store;
    static fuzz::MemFile file;
    static const std::string outPath = [] {
        char dir[] = "/tmp/kestrova-fuzz-rom-XXXXXX";
        if (!mkdtemp(dir))
            std::abort();
        return std::string(dir) + "/test.rom";
    }();
    if (size < 1)
        return 0;

    // Key lengths 0..300 reach the refusals of an empty and an over-long key.
    const size_t keyLength = data[0] < 250 ? data[0] % 24 : 250 + (data[0] - 250) * 10;
    std::string key(keyLength, '\0');
    for (size_t i = 0; i < keyLength; ++i) key[i] = static_cast<char>('A' + (i * 7 + data[0]) % 26);
    const uint8_t* body = data + 1;
    const size_t n = size - 1;

    std::vector<uint8_t> before(store.image(), store.image() + n + 512);
    fuzz::RecordingLog log;
    size_t length = 0;
    const bool ok = readRom(file.write(body, n), key, store, log, &length);
    const bool keyUsable = !key.empty() && key.size() <= kMaxKeyLength;
    FUZZ_CHECK(ok == (keyUsable && n > 0 && n % 512 == 0));
    if (!ok) {
        FUZZ_CHECK(log.lines.size() == 1 && log.status() == log.lines[0]);
        FUZZ_CHECK(std::memcmp(before.data(), store.image(), before.size()) == 0);
        return 0;
    }
    FUZZ_CHECK(log.lines.empty() && length == n);
    for (size_t i = 0; i < n; ++i) FUZZ_CHECK(store.image()[i] == expected(body, i, key));
    // A file shorter than the device's blocks leaves zeros up to their end, and what lies beyond
    // them as it was.
    for (size_t i = n; i < n + 512; ++i)
        FUZZ_CHECK(store.image()[i] == (i < kDeviceImageBytes ? 0 : before[i]));

    // Write what was read and read it back.
    const uint32_t last = romWriteEnd(store);
    std::vector<uint8_t> image(store.image(), store.image() + last + 1);
    FUZZ_CHECK(writeRom(outPath, key, store, log));
    FUZZ_CHECK(readRom(outPath, key, store, log));
    FUZZ_CHECK(std::memcmp(image.data(), store.image(), image.size()) == 0);
    FUZZ_CHECK(last + 1 >= n);
    return 0;
}
