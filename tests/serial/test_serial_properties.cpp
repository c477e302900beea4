// Published properties, their write rules, and the settings string.

#include <gtest/gtest.h>

#include <QMetaProperty>
#include <climits>

#include "tests/serial/serial_test_support.h"

namespace kestrova::serial {
namespace {

using testing::FakePortsTest;
using testing::Recorder;

// Callbacks compare equal only when both the target object and the member match, so the same
// member on another Recorder or another member on the same Recorder is unequal. A
// default-constructed callback tests false. Invoking one forwards to the bound member, here with a
// null sender.
TEST(BoundCallback, EqualOnlyForSameOperationAndObject) {
    Recorder a, b;
    const TListener aListener(&a, &Recorder::Listener);
    EXPECT_EQ(aListener, TListener(&a, &Recorder::Listener));
    EXPECT_NE(aListener, TListener(&b, &Recorder::Listener));
    const TNotifyEvent rx(&a, &Recorder::RxChar);
    EXPECT_NE(rx, TNotifyEvent(&a, &Recorder::TxEmpty));
    EXPECT_FALSE(TNotifyEvent());
    EXPECT_TRUE(rx);
    rx(nullptr);
    EXPECT_EQ(a.log(), std::vector<std::string>{"RxChar"});
}

using SerialProperties = FakePortsTest;

TEST_F(SerialProperties, ConstructionValues) {
    TSerial ser;
    // The fixture registers ports before the object is built, and a new TSerial takes the first
    // one.
    EXPECT_EQ(ser.COMPort(), 3);  // the first registered port
    EXPECT_EQ(ser.ThreadPriority(), tpNormal);
    EXPECT_FALSE(ser.Active());
    EXPECT_EQ(ser.Baudrate(), 9600);
    EXPECT_EQ(ser.DataBits(), db_8);
    EXPECT_EQ(ser.ParityBit(), none);
    EXPECT_EQ(ser.StopBits(), sb_1);
    EXPECT_EQ(ser.BufSizeTrm(), 16384);
    EXPECT_EQ(ser.BufSizeRec(), 16384);
    EXPECT_FALSE(ser.HandshakeRtsCts() || ser.HandshakeDtrDsr() || ser.HandshakeXOnXOff() ||
                 ser.RTSActive() || ser.DTRActive());
    EXPECT_EQ(ser.XOnChar(), 17);
    EXPECT_EQ(ser.XOffChar(), 19);
    EXPECT_EQ(ser.XOffLimit(), 8192);
    EXPECT_EQ(ser.XOnLimit(), 512);
    EXPECT_EQ(ser.ErrorChar(), '?');
    EXPECT_EQ(ser.EofChar(), 26);
    EXPECT_EQ(ser.EventChar(), 13);
    EXPECT_EQ(ser.DataSize(), 0);
    EXPECT_FALSE(ser.ParityCheck() || ser.ContinueOnXOff() || ser.UseErrorChar() ||
                 ser.EliminateNullChar() || ser.AbortOnError());
    EXPECT_EQ(ser.RecTimeOut(), 0);
    EXPECT_EQ(ser.TrmTimeOut(), 0);
    EXPECT_FALSE(ser.SyncEventHandling());
    EXPECT_TRUE(ser.EnableEvents());
    EXPECT_TRUE(ser.SyncWait());
    EXPECT_FALSE(ser.OnRxChar() || ser.OnData() || ser.OnCOMRemoved());

    // TCustomSerial starts at idle priority, while TSerial raises its default to normal.
    TCustomSerial bare;
    EXPECT_EQ(bare.ThreadPriority(), tpIdle);
}

// This test installs its own fake without registering any ports. The inner block destroys the
// module and the serial object before the fake is detached, so neither outlives the platform it
// uses.
TEST(SerialPropertiesNoPorts, EmptyRegistryGivesPortZero) {
    FakeSerialPlatform fake;
    setPlatform(&fake);
    setPortDirectory(&fake);
    {
        SerialModule module;
        TSerial ser;
        EXPECT_EQ(ser.COMPort(), 0);
        // With an empty registry, index 0 is not a port, and the port stays 0.
        ser.SelectPortByIndex(0);
        EXPECT_EQ(ser.COMPort(), 0);
    }
    setPlatform(nullptr);
    setPortDirectory(nullptr);
}

// Written baud rates are clamped to 50..921600, and some in-range rates are stored as a nearby
// value, such as 500000 as 512000 or 56000 as 56195. Rates below 50, including zero and negative
// values, become 50. Rates above 921600 become 921600.
TEST_F(SerialProperties, BaudrateWrites) {
    const struct {
        int written, stored;
    } cases[] = {
        {9600, 9600},
        {19200, 19200},
        {57600, 57600},
        {115200, 115200},
        {921600, 921600},
        {708923, 708923},
        {500000, 512000},
        {56000, 56195},
        {1000000, 921600},
        {40, 50},
        {-9600, 50},
        {300, 300},
        // No divisor exists for these; they take the nearest end of the range.
        {0, 50},
        {9216000, 921600},
        {9216001, 921600},
        {INT_MAX, 921600},
        {-9216001, 50},
        {INT_MIN, 50},
    };
    TSerial ser;
    for (const auto& c : cases) {
        ser.SetBaudrate(c.written);
        EXPECT_EQ(ser.Baudrate(), c.stored) << "written " << c.written;
    }
}

// Each step writes one property on the object left by the steps before it.
TEST_F(SerialProperties, BufferAndFlowControlLimits) {
    // These rules show in the steps below. BufSizeRec has a floor of 4096. XOffLimit is capped at
    // BufSizeRec and kept at least XOnLimit+1. XOnLimit stays between 0 and XOffLimit-1. Writing
    // 1000 to BufSizeRec stores 4096 and pulls XOffLimit from 8192 down to 4096.
    TSerial ser;
    const struct {
        const char* write;
        int value;
        int bufSizeRec, xOffLimit, xOnLimit;
    } steps[] = {
        {"BufSizeRec", 1000, 4096, 4096, 512},  // pulls XOffLimit in
        {"XOffLimit", 100, 4096, 513, 512},     // raised above XOnLimit
        {"XOnLimit", 9000, 4096, 513, 512},     // lowered below XOffLimit
        {"XOffLimit", 9000, 4096, 4096, 512},   // capped at BufSizeRec
        {"XOnLimit", -5, 4096, 4096, 0},       {"BufSizeRec", 20000, 20000, 4096, 0},
        {"XOnLimit", 4095, 20000, 4096, 4095}, {"BufSizeRec", 0, 4096, 4096, 4095},
        {"XOffLimit", 8192, 4096, 4096, 4095},
    };
    for (const auto& s : steps) {
        // setProperty goes through the same setters as the direct calls, so the clamping applies
        // here too.
        ASSERT_TRUE(ser.setProperty(s.write, s.value));
        EXPECT_EQ(ser.BufSizeRec(), s.bufSizeRec) << s.write << " " << s.value;
        EXPECT_EQ(ser.XOffLimit(), s.xOffLimit) << s.write << " " << s.value;
        EXPECT_EQ(ser.XOnLimit(), s.xOnLimit) << s.write << " " << s.value;
    }

    TSerial fresh;
    // XOffLimit is still 8192 here, so 9000 becomes 8192-1 = 8191.
    fresh.SetXOnLimit(9000);
    EXPECT_EQ(fresh.XOnLimit(), 8191);
    // The transmit buffer has the same 4096 floor as the receive buffer.
    fresh.SetBufSizeTrm(10);
    EXPECT_EQ(fresh.BufSizeTrm(), 4096);
    // BufSizeRec becomes 4096, XOffLimit is capped to 4096, and XOnLimit must drop to 4095 to stay
    // below it.
    fresh.SetBufSizeRec(1000);  // XOnLimit 8191 follows XOffLimit down
    EXPECT_EQ(fresh.XOffLimit(), 4096);
    EXPECT_EQ(fresh.XOnLimit(), 4095);
}

TEST_F(SerialProperties, DataSizeTimeoutsAndParityCheck) {
    TSerial ser;
    // DataSize is clamped to 0..16384, the upper bound here matching both default buffer sizes.
    ser.SetDataSize(-1);
    EXPECT_EQ(ser.DataSize(), 0);
    ser.SetDataSize(100000);
    EXPECT_EQ(ser.DataSize(), 16384);
    ser.SetDataSize(10);
    EXPECT_EQ(ser.DataSize(), 10);
    // Negative timeouts are stored as 0.
    ser.SetRecTimeOut(-3);
    ser.SetTrmTimeOut(-1);
    EXPECT_EQ(ser.RecTimeOut(), 0);
    EXPECT_EQ(ser.TrmTimeOut(), 0);
    // ParityCheck is derived from the parity setting, true for any parity other than none, and
    // cannot be written directly.
    ser.SetParityBit(even);
    EXPECT_TRUE(ser.ParityCheck());
    ser.SetParityBit(none);
    EXPECT_FALSE(ser.ParityCheck());
}

TEST_F(SerialProperties, COMPortOnlyTakesRegisteredPorts) {
    TSerial ser;
    // Port 7 is not registered, so the write is ignored and the port stays 3.
    ser.SetCOMPort(7);
    EXPECT_EQ(ser.COMPort(), 3);
    ser.SetCOMPort(12);  // not probed yet: the registry holds 1..4 only
    EXPECT_EQ(ser.COMPort(), 3);
    // Scanning up to 99 adds port 12 to the registry, and after that the same write succeeds. Port
    // 0 is always accepted.
    COMManager->ScanPorts(99);
    ser.SetCOMPort(12);
    EXPECT_EQ(ser.COMPort(), 12);
    ser.SetCOMPort(0);
    EXPECT_EQ(ser.COMPort(), 0);

    // Indices follow registry order, 3 then 12 here. Any index outside 0..1 leaves the port
    // unchanged.
    ser.SelectPortByIndex(1);
    EXPECT_EQ(ser.COMPort(), 12);
    for (int bad : {-1, 2, 50}) {
        ser.SelectPortByIndex(bad);
        EXPECT_EQ(ser.COMPort(), 12) << bad;
    }
    ser.SelectPortByIndex(0);
    EXPECT_EQ(ser.COMPort(), 3);
}

// A stored layout assigns the properties by name, in the published order.
TEST_F(SerialProperties, PublishedInOrderAndAssignedThroughWriteRules) {
    const std::vector<std::string> expected = {"Tag",
                                               "COMPort",
                                               "ThreadPriority",
                                               "OnCOMRemoved",
                                               "Active",
                                               "Baudrate",
                                               "DataBits",
                                               "ParityBit",
                                               "StopBits",
                                               "BufSizeTrm",
                                               "BufSizeRec",
                                               "HandshakeRtsCts",
                                               "HandshakeDtrDsr",
                                               "HandshakeXOnXOff",
                                               "RTSActive",
                                               "DTRActive",
                                               "XOnChar",
                                               "XOffChar",
                                               "XOffLimit",
                                               "XOnLimit",
                                               "ErrorChar",
                                               "EofChar",
                                               "EventChar",
                                               "DataSize",
                                               "ParityCheck",
                                               "ContinueOnXOff",
                                               "UseErrorChar",
                                               "EliminateNullChar",
                                               "AbortOnError",
                                               "RecTimeOut",
                                               "TrmTimeOut",
                                               "SyncEventHandling",
                                               "EnableEvents",
                                               "SyncWait",
                                               "OnBreak",
                                               "OnCts",
                                               "OnDsr",
                                               "OnError",
                                               "OnRing",
                                               "OnDcd",
                                               "OnRxChar",
                                               "OnEventChar",
                                               "OnTxEmpty",
                                               "OnData"};
    const QMetaObject& meta = TSerial::staticMetaObject;
    std::vector<std::string> names;
    // Starting at TCustomSerial's property offset skips QObject's own properties, so only the
    // serial classes' published list is compared.
    for (int i = TCustomSerial::staticMetaObject.propertyOffset(); i < meta.propertyCount(); ++i)
        names.push_back(meta.property(i).name());
    EXPECT_EQ(names, expected);
    EXPECT_FALSE(meta.property(meta.indexOfProperty("ParityCheck")).isWritable());
    // Name, the first of all, is QObject's.
    EXPECT_STREQ(QObject::staticMetaObject.property(0).name(), "objectName");

    Recorder r;
    TSerial ser;
    EXPECT_EQ(ser.Tag(), 0);
    EXPECT_TRUE(ser.setProperty("Tag", 42));
    EXPECT_EQ(ser.Tag(), 42);
    // Each write below passes through its setter's rules. Baudrate 500000 is stored as 512000, and
    // odd parity turns ParityCheck on.
    EXPECT_TRUE(ser.setProperty("COMPort", 0));
    EXPECT_TRUE(ser.setProperty("Baudrate", 500000));
    EXPECT_TRUE(ser.setProperty("StopBits", QVariant::fromValue(sb_2)));
    EXPECT_TRUE(ser.setProperty("ParityBit", QVariant::fromValue(odd)));
    EXPECT_TRUE(
        ser.setProperty("OnRxChar", QVariant::fromValue(TNotifyEvent(&r, &Recorder::RxChar))));
    EXPECT_EQ(ser.COMPort(), 0);
    EXPECT_EQ(ser.Baudrate(), 512000);
    EXPECT_EQ(ser.StopBits(), sb_2);
    EXPECT_TRUE(ser.ParityCheck());
    EXPECT_EQ(ser.OnRxChar(), TNotifyEvent(&r, &Recorder::RxChar));
}

// ---- settings string

// The main window's settings with port 3 chosen.
void windowSettings(TSerial& ser) {
    // These settings produce kWindowString. The other fields keep the construction defaults.
    ser.SetCOMPort(3);
    ser.SetBaudrate(708923);
    ser.SetStopBits(sb_2);
}

constexpr const char* kWindowString =
    "RRS10037089234020001638400016384000000170190000819200000512063026013000000000000000000000000"
    "105";
constexpr const char* kPort1String =
    "RRS10010096004000001638400016384000000170190000819200000512063026013000000000000000000000000"
    "097";

// Fixes columns 92..94 after a change, so the parse reaches the changed field.
std::string withCheck(std::string text) {
    // The check is the XOR of the first 92 bytes, which always fits in 0..255 and so in three
    // digits. buf holds those digits plus the terminator.
    uint8_t x = 0;
    for (size_t i = 0; i < 92; ++i) x ^= static_cast<uint8_t>(text[i]);
    char buf[4];
    std::snprintf(buf, sizeof buf, "%03u", x);
    return text.replace(92, 3, buf);
}

std::string changed(std::string text, size_t column, const std::string& with) {
    // The field is replaced in place, keeping the length, and the check is then recomputed, so the
    // parse fails only if the new field itself is rejected.
    return withCheck(text.replace(column, with.size(), with));
}

using SettingsString = FakePortsTest;

TEST_F(SettingsString, KnownStrings) {
    TSerial ser;
    windowSettings(ser);
    TSerialSettings s;
    ser.GetSettings(s);
    EXPECT_EQ(ser.SettingsToString(s), kWindowString);

    s.COMPort = 1;
    s.Baudrate = 9600;
    s.StopBits = sb_1;
    EXPECT_EQ(ser.SettingsToString(s), kPort1String);

    // A settings record marked invalid is written as an empty string.
    s.Valid = 0;
    EXPECT_EQ(ser.SettingsToString(s), "");
}

TEST_F(SettingsString, RoundTripAndSetSettingsOnSameObject) {
    TSerial ser;
    windowSettings(ser);
    ser.SetParityBit(mark);
    ser.SetHandshakeXOnXOff(true);
    // Character 200, a ten-digit timeout and non-default flags are chosen to test field widths and
    // values beyond the defaults on the round trip.
    ser.SetXOnChar(static_cast<char>(200));
    ser.SetRecTimeOut(1234567890);
    ser.SetTrmTimeOut(5);
    ser.SetUseErrorChar(true);
    TSerialSettings taken;
    ser.GetSettings(taken);

    TSerial other;
    TSerialSettings parsed;
    // Parsing uses a different object than writing, so the result cannot come from the parser's
    // own current settings.
    other.StringToSettings(ser.SettingsToString(taken), parsed);
    EXPECT_EQ(parsed.Valid, 1);
    EXPECT_EQ(parsed, taken);

    // Applying the settings back to the object that produced them must leave every field as read.
    ser.SetSettings(taken);
    TSerialSettings again;
    ser.GetSettings(again);
    EXPECT_EQ(again, taken);

    other.SetSettings(parsed);
    TSerialSettings copied;
    other.GetSettings(copied);
    EXPECT_EQ(copied, taken);
}

TEST_F(SettingsString, AlteredStrings) {
    const std::string good = kWindowString;
    const struct {
        const char* name;
        std::string text;
        bool valid;
    } cases[] = {
        {"unchanged", good, true},
        {"empty", "", false},
        {"four characters", "RRS1", false},
        {"magic lower case", withCheck("rrs1" + good.substr(4)), false},
        {"digit changed without check", std::string(good).replace(20, 1, "9"), false},
        {"check not a number", std::string(good).replace(92, 3, "1x5"), false},
        {"baudrate 000049", changed(good, 7, "000049"), false},
        {"baudrate 000050", changed(good, 7, "000050"), true},
        {"baudrate 921600", changed(good, 7, "921600"), true},
        {"baudrate 921601", changed(good, 7, "921601"), false},
        {"data bits 4", changed(good, 13, "4"), true},
        {"data bits 5", changed(good, 13, "5"), false},
        {"parity 5", changed(good, 14, "5"), false},
        {"stop bits 3", changed(good, 15, "3"), false},
        {"boolean 7", changed(good, 32, "7"), true},
        {"boolean letter", changed(good, 33, "x"), false},
        {"port with sign", changed(good, 4, "+12"), true},
        {"port with blank", changed(good, 4, " 12"), true},
        {"port with inner blank", changed(good, 4, "1 2"), false},
        {"character 1A3", changed(good, 37, "1A3"), true},
        {"character letters", changed(good, 59, "ABC"), true},
        {"timeout too large", changed(good, 72, "9999999999"), false},
        {"timeout negative", changed(good, 72, "-000000001"), true},
        {"appended characters", good + "garbage", true},
        {"94 characters", good.substr(0, 94), false},  // check field "10" is not 105
    };
    TSerial ser;
    for (const auto& c : cases) {
        TSerialSettings s;
        ser.StringToSettings(c.text, s);
        EXPECT_EQ(s.Valid != 0, c.valid) << c.name;
    }
}

TEST_F(SettingsString, FieldValues) {
    const std::string good = kPort1String;  // check 097: two digits suffice for it
    TSerial ser;
    TSerialSettings s;

    // The two remaining digits "97" still equal the computed check of 97, so the shortened text
    // parses as valid.
    ser.StringToSettings(good.substr(0, 92) + "97", s);
    EXPECT_EQ(s.Valid, 1) << "a 94-character text compares its two check digits";

    ser.StringToSettings(changed(good, 32, "7"), s);
    EXPECT_TRUE(s.HandshakeRtsCts);
    ser.StringToSettings(changed(good, 37, "1A3"), s);
    EXPECT_EQ(static_cast<uint8_t>(s.XOnChar), 1);
    // 300 does not fit in a byte and is stored as 300 mod 256 = 44.
    ser.StringToSettings(changed(good, 40, "300"), s);
    EXPECT_EQ(static_cast<uint8_t>(s.XOffChar), 44);
    ser.StringToSettings(changed(good, 59, "ABC"), s);
    EXPECT_EQ(static_cast<uint8_t>(s.ErrorChar), 0);
    ser.StringToSettings(changed(good, 72, "-000000001"), s);
    EXPECT_EQ(s.RecTimeOut, -1);

    // The first failure stops the parse: fields before it hold parsed values, the failing one
    // and those after it the object's own.
    ser.SetDataBits(db_7);
    ser.SetStopBits(sb_15);
    // The baud rate parses, and parity 7 then fails. So COMPort, Baudrate and DataBits hold parsed
    // values (db_8 from index 4), while ParityBit and StopBits keep the object's none and sb_15.
    std::string t = changed(good, 7, "019200");
    t = changed(t, 14, "7");
    ser.StringToSettings(t, s);
    EXPECT_EQ(s.Valid, 0);
    EXPECT_EQ(s.COMPort, 1);
    EXPECT_EQ(s.Baudrate, 19200);
    EXPECT_EQ(s.DataBits, db_8);
    EXPECT_EQ(s.ParityBit, none);
    EXPECT_EQ(s.StopBits, sb_15);

    // With a text this short nothing is parsed, so even DataBits keeps the object's db_7.
    ser.StringToSettings("RRS", s);
    EXPECT_EQ(s.Valid, 0);
    EXPECT_EQ(s.DataBits, db_7);
}

TEST_F(SettingsString, WideValueLosesItsLastDigits) {
    TSerial ser;
    TSerialSettings s;
    ser.GetSettings(s);
    // Nine digits do not fit the eight-column field. The writer keeps the first eight and computes
    // the check over the truncated text, so the string still parses as valid with BufSizeRec
    // 12345678.
    s.BufSizeRec = 123456789;
    const std::string text = ser.SettingsToString(s);
    EXPECT_EQ(text.substr(24, 8), "12345678");
    TSerialSettings parsed;
    ser.StringToSettings(text, parsed);
    EXPECT_EQ(parsed.Valid, 1);
    EXPECT_EQ(parsed.BufSizeRec, 12345678);
}

TEST_F(SettingsString, SetSettingsAppliesWriteRulesInOrder) {
    TSerial ser;
    TSerialSettings s;
    ser.GetSettings(s);
    s.XOffLimit = 300;
    s.XOnLimit = 100;
    // XOffLimit is applied before XOnLimit. At that point XOnLimit is still 512, so 300 is raised
    // to 513, and the later XOnLimit of 100 is then accepted below it.
    ser.SetSettings(s);
    EXPECT_EQ(ser.XOffLimit(), 513);
    EXPECT_EQ(ser.XOnLimit(), 100);

    ser.GetSettings(s);
    s.COMPort = 7;  // not registered: ignored
    s.Baudrate = 500000;
    s.BufSizeTrm = 5;
    s.RecTimeOut = -4;
    s.ParityBit = space;
    // Each field goes through its setter: the unregistered port is ignored, 500000 becomes 512000,
    // the buffer size takes the 4096 floor, the timeout clamps to 0, and space parity sets
    // ParityCheck.
    ser.SetSettings(s);
    EXPECT_EQ(ser.COMPort(), 3);
    EXPECT_EQ(ser.Baudrate(), 512000);
    EXPECT_EQ(ser.BufSizeTrm(), 4096);
    EXPECT_EQ(ser.RecTimeOut(), 0);
    EXPECT_TRUE(ser.ParityCheck());

    s.Valid = 0;
    s.Baudrate = 300;
    // A record with Valid 0 is ignored as a whole, so the baud rate stays 512000.
    ser.SetSettings(s);
    EXPECT_EQ(ser.Baudrate(), 512000);
}

}  // namespace
}  // namespace kestrova::serial
