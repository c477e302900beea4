/*
 * Table-driven tests of the platform-independent helpers. They cover port numbers parsed from COM
 * names, mode text parsed into a Dcb line record, German error texts for errno values and Windows
 * codes, deciding which Windows errors mean the device is gone, and USB identity: maker names,
 * rates adapters are known to make, and ids taken from Windows instance ids. Each failing case
 * streams its input so the message names it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/file_error.h"
#include "serial/platform/platform_common.h"

namespace kestrova::serial {
namespace {

TEST(PortNames, NumberFromName) {
    const struct {
        const char* name;
        int number;
    } cases[] = {
        {"COM1", 1},   {"COM3", 3},         {"COM12", 12}, {"\\\\.\\COM12", 12}, {"\\\\.\\COM3", 3},
        {"com7", 7},   {"COM99", 99},       {"COM0", -1},  {"COM100", -1},       {"COM012", -1},
        {"COM", -1},   {"COM3x", -1},       {"LPT1", -1},  {"\\\\.\\", -1},      {"", -1},
        {"COM-1", -1}, {"\\\\?\\COM3", -1}, {" COM3", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(portNumberFromName(c.name), c.number) << c.name;
}

// Windows gives COM numbers up to 256.
TEST(PortNames, NumberFromNameUpToAHighestNumber) {
    const struct {
        const char* name;
        int number;
    } cases[] = {
        {"COM5", 5},     {"COM99", 99},  {"COM100", 100}, {"\\\\.\\COM112", 112},
        {"COM256", 256}, {"COM257", -1}, {"COM1000", -1}, {"COM0100", -1},
    };
    // With kHighestWindowsPortNumber as the limit, numbers up to 256 pass and 257 fails; a leading
    // zero is still refused.
    for (const auto& c : cases)
        EXPECT_EQ(portNumberFromName(c.name, kHighestWindowsPortNumber), c.number) << c.name;
}

TEST(ModeText, FillsNamedFieldsOnly) {
    Dcb dcb;
    // Preset values show which fields parsing touches: BaudRate is overwritten, while XonLim keeps
    // its 77 because no pair names it.
    dcb.BaudRate = 1;
    dcb.XonLim = 77;
    ASSERT_TRUE(parseModeText("baud=9600 parity=N data=8 stop=1", dcb));
    EXPECT_EQ(dcb.BaudRate, 9600u);
    EXPECT_EQ(dcb.Parity, 0);
    EXPECT_EQ(dcb.ByteSize, 8);
    // Stop bits are coded, not literal: "1" gives 0, "1.5" gives 1 and "2" gives 2.
    EXPECT_EQ(dcb.StopBits, 0);
    // A successful parse replaces Flags with DCB_fBinary alone, and sets DCBlength to 28 on the
    // next check.
    EXPECT_EQ(dcb.Flags, static_cast<uint32_t>(DCB_fBinary));
    EXPECT_EQ(dcb.XonLim, 77);
    EXPECT_EQ(dcb.DCBlength, 28u);

    // Keys and values are case-insensitive and spaces around pairs are ignored. BaudRate keeps
    // 9600 from the first call because this text does not name it, and a parity other than none
    // turns DCB_fParity on.
    ASSERT_TRUE(parseModeText("  STOP=1.5  data=5 Parity=e  ", dcb));
    EXPECT_EQ(dcb.BaudRate, 9600u);
    EXPECT_EQ(dcb.Parity, 2);
    EXPECT_EQ(dcb.ByteSize, 5);
    EXPECT_EQ(dcb.StopBits, 1);
    EXPECT_TRUE(dcb.Flags & DCB_fParity);
}

TEST(ModeText, ValuesAndRefusals) {
    const struct {
        const char* mode;
        bool ok;
        uint8_t parity;
        uint8_t stop;
    } cases[] = {
        {"parity=o", true, 1, 0},         {"parity=m", true, 3, 0},
        {"parity=s", true, 4, 0},         {"stop=2", true, 0, 2},
        {"baud=708923", true, 0, 0},      {"", false, 0, 0},
        {"baud=0", false, 0, 0},          {"baud=-9600", false, 0, 0},
        {"baud=96x", false, 0, 0},        {"parity=X", false, 0, 0},
        {"parity=NO", false, 0, 0},       {"data=3", false, 0, 0},
        {"data=9", false, 0, 0},          {"stop=3", false, 0, 0},
        {"xon=on", false, 0, 0},          {"baud", false, 0, 0},
        {"baud=", false, 0, 0},           {"=9600", false, 0, 0},
        {"baud=9600 to=on", false, 0, 0},
    };
    for (const auto& c : cases) {
        Dcb dcb;
        const Dcb before = dcb;
        EXPECT_EQ(parseModeText(c.mode, dcb), c.ok) << c.mode;
        if (c.ok) {
            EXPECT_EQ(dcb.Parity, c.parity) << c.mode;
            EXPECT_EQ(dcb.StopBits, c.stop) << c.mode;
        } else {
            // Only Flags is compared: on refusal it must keep the value it had before the call.
            EXPECT_EQ(dcb.Flags, before.Flags) << c.mode;  // untouched on failure
        }
    }
}

TEST(ErrorTexts, GermanWithDialoutHint) {
    EXPECT_NE(portErrorText(EACCES).find("Zugriff verweigert"), std::string::npos);
    EXPECT_NE(portErrorText(EACCES).find("Benutzer zur Gruppe dialout hinzufügen"),
              std::string::npos);
    // EPERM shares the EACCES text, and an unknown code is worded with its number.
    EXPECT_EQ(portErrorText(EPERM), portErrorText(EACCES));
    EXPECT_EQ(portErrorText(EBUSY), "Schnittstelle wird bereits verwendet");
    EXPECT_EQ(portErrorText(ENOENT), "Datei oder Ordner nicht gefunden");
    EXPECT_EQ(portErrorText(4242), "Systemfehler 4242");
}

// A port message words an errno as a file message does; it may only add a likely cause.
TEST(ErrorTexts, PortTextsStartWithTheToolsOneText) {
    for (int e : {0,     EACCES,    EPERM,  ENOENT, ENODEV, ENXIO,  EBUSY, EAGAIN,  EINVAL, EIO,
                  EBADF, ETIMEDOUT, ENOTTY, EMFILE, ENFILE, ENOMEM, EINTR, ENOTDIR, ELOOP,  4242}) {
        const std::string file = errnoText(e);
        // Each port text must begin with errnoText of the same value, including 0 and the unknown
        // 4242, so only a suffix may differ.
        EXPECT_EQ(portErrorText(e).compare(0, file.size(), file), 0) << e;
    }
    EXPECT_EQ(portErrorText(EIO), "Ein-/Ausgabefehler (Gerät getrennt?)");
}

// Windows codes are worded as the errno value of the same failure; a port adds the likely
// cause, above all that "access denied" means another program holds it.
TEST(ErrorTexts, WindowsCodesInTheWordsOfTheirErrnoTwins) {
    const struct {
        uint32_t code;
        int twin;
        const char* portHint;  // what a port message adds, "" for nothing
    } cases[] = {
        {0, 0, ""},
        {2, ENOENT, " (Adapter eingesteckt?)"},
        {3, ENOENT, " (Adapter eingesteckt?)"},
        {5, EACCES, " (von einem anderen Programm belegt?)"},
        {6, EBADF, ""},
        {31, EIO, " (Gerät getrennt?)"},
        {22, EIO, " (Gerät getrennt?)"},
        {1167, ENODEV, " (Gerät getrennt?)"},
        {433, ENODEV, ""},
        {87, EINVAL, ""},
        {1460, ETIMEDOUT, ""},
        {121, ETIMEDOUT, ""},
        {995, EINTR, ""},
        {170, EBUSY, ""},
        {8, ENOMEM, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(windowsErrorText(c.code), errnoText(c.twin)) << c.code;
        EXPECT_EQ(windowsPortErrorText(c.code), errnoText(c.twin) + c.portHint) << c.code;
    }
    EXPECT_EQ(windowsPortErrorText(5), "Zugriff verweigert (von einem anderen Programm belegt?)");
    EXPECT_EQ(windowsErrorText(4242), "Systemfehler 4242");
    // On a port whose device has gone, "access denied" is no other program's doing.
    EXPECT_EQ(windowsPortErrorText(5 | kWindowsDeviceGone), "Zugriff verweigert (Gerät getrennt?)");
    EXPECT_EQ(windowsPortErrorText(1617), "Gerät nicht vorhanden (Gerät getrennt?)");
}

// Which Windows errors of a call on an open port say that its device has gone.
TEST(ErrorTexts, WindowsRemovalErrors) {
    const struct {
        uint32_t code;
        bool goneIfNotCancelled;
        bool goneIfCancelledHere;
    } cases[] = {
        {21, true, true},     {22, true, true},    {31, true, true},   {55, true, true},
        {433, true, true},    {1117, true, true},  {1167, true, true}, {1617, true, true},
        {5, true, false},     {995, true, false},  {6, false, false},  {87, false, false},
        {1460, false, false}, {121, false, false}, {0, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(windowsDeviceGone(c.code, false), c.goneIfNotCancelled) << c.code;
        EXPECT_EQ(windowsDeviceGone(c.code, true), c.goneIfCancelledHere) << c.code;
    }
}

TEST(UsbIdentity, MakerByVendorId) {
    // Vendor ids are matched case-insensitively; an unknown or empty id gives an empty name.
    EXPECT_EQ(usbVendorName("0403"), "FTDI");
    EXPECT_EQ(usbVendorName("10C4"), "Silicon Labs");
    EXPECT_EQ(usbVendorName("1a86"), "QinHeng Electronics (WCH)");
    EXPECT_EQ(usbVendorName("ffff"), "");
    EXPECT_EQ(usbVendorName(""), "");
}

// What an adapter makes of the line's 708923 bit/s (and of a few other rates) where its driver
// reports the rate as set: Silicon Labs' older chips take the nearest rate of their table.
TEST(UsbIdentity, RateTheAdapterIsKnownToMake) {
    const struct {
        const char *vendor, *product, *text;
        uint32_t requested, made;  // made 0: not known to differ
    } cases[] = {
        {"10c4", "ea60", "CP2102 USB to UART Bridge Controller", 708923, 921600},
        {"10c4", "ea60", "CP2102 USB to UART Bridge Controller", 115200, 115200},
        {"10c4", "ea60", "CP2102 USB to UART Bridge Controller", 500000, 500000},
        {"10c4", "ea60", "CP2102 USB to UART Bridge Controller", 600000, 576000},
        {"10c4", "ea60", "CP2102 USB to UART Bridge Controller", 1000000, 0},
        {"10c4", "ea60", "CP2109 USB to UART Bridge Controller", 708923, 921600},
        {"10c4", "ea71", "", 708923, 921600},  // CP2108
        {"10c4", "ea60", "CP2102N USB to UART Bridge Controller", 708923, 0},
        {"10c4", "ea60", "CP2104 USB to UART Bridge Controller", 708923, 0},
        {"10c4", "ea60", "", 708923, 0},  // CP2102 or CP2102N: the identity does not tell
        {"0403", "6001", "FT232R USB UART", 708923, 0},
        {"1a86", "7523", "USB Serial", 708923, 0},
    };
    for (const auto& c : cases) {
        PortInfo info;
        info.vendorId = c.vendor;
        info.productId = c.product;
        info.product = c.text;
        EXPECT_EQ(knownAdapterRate(info, c.requested), c.made) << c.text << " " << c.requested;
    }
}

TEST(UsbIdentity, FromWindowsInstanceIds) {
    using Ids = std::vector<std::string>;
    const struct {
        const char* what;
        Ids ids;  // the port's own first, then its parents'
        const char *vendor, *product, *serial;
    } cases[] = {
        {"USB device with serial number",
         {"USB\\VID_0403&PID_6001\\A600XYZ"},
         "0403",
         "6001",
         "A600XYZ"},
        {"FTDI bus below its USB device",
         {"FTDIBUS\\VID_0403+PID_6015+DK0AB1CDA\\0000", "USB\\VID_0403&PID_6015\\DK0AB1CD"},
         "0403",
         "6015",
         "DK0AB1CD"},
        {"interface of a composite device",
         {"USB\\VID_2341&PID_0043&MI_00\\6&1A2B3C&0&0000", "USB\\VID_2341&PID_0043\\7563331"},
         "2341",
         "0043",
         "7563331"},
        {"no serial number (made-up id)",
         {"USB\\VID_1A86&PID_7523\\5&2E1F3A&0&2"},
         "1a86",
         "7523",
         ""},
        {"built-in port", {"ACPI\\PNP0501\\1", "ACPI\\PNP0A08\\0"}, "", "", ""},
        {"broken digits", {"USB\\VID_04G3&PID_6001\\X"}, "", "", ""},
        {"nothing", {}, "", "", ""},
    };
    for (const auto& c : cases) {
        PortInfo info;
        usbIdentityFromInstanceIds(c.ids, info);
        EXPECT_EQ(info.vendorId, c.vendor) << c.what;
        EXPECT_EQ(info.productId, c.product) << c.what;
        EXPECT_EQ(info.serialNumber, c.serial) << c.what;
    }
}

}  // namespace
}  // namespace kestrova::serial
