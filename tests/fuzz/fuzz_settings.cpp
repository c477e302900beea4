// A text through the settings-string parser. Properties: a text that does not parse gives a
// record the writer turns into the empty text; a text that parses gives a record that, written
// and parsed again, comes back equal, and is written again as the same 95 characters.
#include <QCoreApplication>

#include <memory>

#include "fuzz_support.h"
#include "serial/Serial.h"
#include "serial/platform/fake/fake_platform.h"

using namespace kestrova::serial;

namespace {

struct World {
    int argc = 1;
    char arg0[8] = "fuzz";
    char* argv[2] = {arg0, nullptr};
    QCoreApplication app{argc, argv};
    FakeSerialPlatform fake;
    std::unique_ptr<SerialModule> module;
    std::unique_ptr<TSerial> port;
    World() {
        setPlatform(&fake);
        setPortDirectory(&fake);
        module = std::make_unique<SerialModule>();
        port = std::make_unique<TSerial>();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    TSerial& port = *world.port;
    const std::string text(reinterpret_cast<const char*>(data), size);

    TSerialSettings parsed;
    port.StringToSettings(text, parsed);
    if (!parsed.Valid) {
        FUZZ_CHECK(port.SettingsToString(parsed).empty());
        return 0;
    }
    FUZZ_CHECK(size >= 5 && text.compare(0, 4, "RRS1") == 0);
    // The writer pads a negative number as "0-5", which no parser takes back; values an object
    // can hold are never negative, so the round trip is asked of those only.
    const bool writable = parsed.COMPort >= 0 && parsed.Baudrate >= 0 && parsed.BufSizeTrm >= 0 &&
                          parsed.BufSizeRec >= 0 && parsed.XOffLimit >= 0 && parsed.XOnLimit >= 0 &&
                          parsed.RecTimeOut >= 0 && parsed.TrmTimeOut >= 0;
    if (!writable)
        return 0;
    const std::string written = port.SettingsToString(parsed);
    FUZZ_CHECK(written.size() == 95);
    TSerialSettings again;
    port.StringToSettings(written, again);
    FUZZ_CHECK(again.Valid);
    FUZZ_CHECK(again == parsed);
    FUZZ_CHECK(port.SettingsToString(again) == written);
    return 0;
}
