// The rate check after an open: what the driver reports back against what was asked for.

#include <gtest/gtest.h>

#include "tests/serial/serial_test_support.h"

namespace kestrova::serial {
namespace {

using testing::FakePortsTest;

// These cases sit around the 2 % limit. 691200 for 708923 is 17723 below, just under 2.5 %, shown
// rounded as -2,5. 750000 is 41077 above, about 5.79 %, shown as +5,8.
TEST(LineRateWarning, MoreThanTwoPercentOffIsSaid) {
    const struct {
        uint32_t requested;
        uint32_t actual;
        const char* line;  // empty: no line
    } cases[] = {
        {708923, 708923, ""},
        {708923, 691200,
         "Port COM3 (/dev/ttyUSB0) läuft mit 691200 statt 708923 Baud (-2,5 %): die "
         "Übertragung kann mit diesem Adapter fehlschlagen."},
        {708923, 750000,
         "Port COM3 (/dev/ttyUSB0) läuft mit 750000 statt 708923 Baud (+5,8 %): die "
         "Übertragung kann mit diesem Adapter fehlschlagen."},
        {100000, 102000, ""},  // exactly 2 % is still within
        {100000, 98000, ""},
        {100000, 102001,
         "Port COM3 (/dev/ttyUSB0) läuft mit 102001 statt 100000 Baud (+2,0 %): die "
         "Übertragung kann mit diesem Adapter fehlschlagen."},
        {115200, 0, ""},  // nothing read back
    };
    // 102000 is exactly 2 % above 100000 and stays quiet, while 102001 is 2.001 % above and is
    // reported, printed as +2,0. An actual rate of 0 gives an empty string.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.requested) + " -> " + std::to_string(c.actual));
        EXPECT_EQ(LineRateWarning(3, "/dev/ttyUSB0", c.requested, c.actual), c.line);
    }
    // With an empty device path, the parenthesised part is left out of the line.
    EXPECT_EQ(LineRateWarning(12, "", 708923, 691200),
              "Port COM12 läuft mit 691200 statt 708923 Baud (-2,5 %): die Übertragung kann mit "
              "diesem Adapter fehlschlagen.");
}

class LineRateOfAnOpenPort : public FakePortsTest {
  protected:
    // Port 3 gets the device path that the warning names, and 708923 is requested, but nothing is
    // opened yet.
    void SetUp() override {
        FakePortsTest::SetUp();
        COMManager->ScanPorts(99);
        PortInfo info;
        info.devicePath = "/dev/ttyUSB0";
        fake.setPortInfo(3, info);
        ser = std::make_unique<TSerial>();
        ser->SetCOMPort(3);
        ser->SetBaudrate(708923);
    }
    void TearDown() override {
        ser.reset();
        FakePortsTest::TearDown();
    }
    std::unique_ptr<TSerial> ser;
};

TEST_F(LineRateOfAnOpenPort, AdapterRunningANearbyRateIsReported) {
    // Once 708923 is set, the fake's driver reports 691200, so the open port reads back a rate 2.5
    // % below the request.
    fake.setDriverRate(708923, 691200);
    EXPECT_EQ(LineRateWarning(*ser), "");  // closed: nothing to ask
    ASSERT_TRUE(ser->Open());
    EXPECT_EQ(LineRateWarning(*ser),
              "Port COM3 (/dev/ttyUSB0) läuft mit 691200 statt 708923 Baud (-2,5 %): die "
              "Übertragung kann mit diesem Adapter fehlschlagen.");
}

TEST_F(LineRateOfAnOpenPort, DriverReportingTheRequestedRateIsQuiet) {
    ASSERT_TRUE(ser->Open());
    EXPECT_EQ(LineRateWarning(*ser), "");
    // The rate mapping is set only after Open, and the read-back itself is then made to fail, so
    // the check has no rate to compare.
    fake.setDriverRate(708923, 691200);
    fake.injectFailure(FakeSerialPlatform::Op::GetCommState, EIO);
    EXPECT_EQ(LineRateWarning(*ser), "");  // cannot be read back: nothing to say
}

}  // namespace
}  // namespace kestrova::serial
