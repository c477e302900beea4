// A whole file through the loader. Properties: the log starts with the "Lade :  " line; a load
// ends in exactly one of three ways, each with its own last words; the fill reaches 16 MiB and
// stops there.
#include "firmware/intel_hex.h"
#include "fuzz_support.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FirmwareStore store;
    static fuzz::MemFile file;
    const std::string& path = file.write(data, size);

    store.image()[kHexFillSize] = 0x5A;  // just past the fill: a load must not touch it
    fuzz::RecordingLog log;
    const bool showHex = size > 0 && (data[0] & 1);
    const LoadResult result = LoadHex(path, kHexAddressLimit, store, log, showHex);

    FUZZ_CHECK(result != LoadResult::IoFailed);
    FUZZ_CHECK(!log.lines.empty() && log.lines[0] == "Lade :  " + path);
    FUZZ_CHECK(store.image()[kHexFillSize] == 0x5A ||
               store.hex().upperAddress >= 0x100);  // only a record up there may write it
    if (result == LoadResult::Loaded) {
        FUZZ_CHECK(log.status().rfind("Letzte Adresse: $", 0) == 0);
        FUZZ_CHECK(log.status().size() >= 17 + 6);
        FUZZ_CHECK(log.lines.size() <= 1 + 1024);
        if (!showHex)
            FUZZ_CHECK(log.lines.size() == 1);
    } else {
        FUZZ_CHECK(log.status() == "Lade :  " + path);
        FUZZ_CHECK(log.lines.size() == 3);
        FUZZ_CHECK(log.lines.back().rfind("Zeile Nr. ", 0) == 0);
    }
    return 0;
}
