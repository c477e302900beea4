#include <gtest/gtest.h>

#include "firmware/firmware_store.h"

namespace kestrova {
namespace {

// Many ports writing one firmware share one copy of it (64 ports would otherwise hold 64 MB),
// while a change of the image gives the next write a copy of its own and leaves the copy a
// write under way sends from as it was.
TEST(FirmwareStoreTest, WritesOfOneFirmwareShareOneSnapshot) {
    FirmwareStore store;
    store.image()[0] = 0x11;
    const auto first = store.deviceSnapshot();
    EXPECT_EQ(store.deviceSnapshot(), first) << "unchanged image";

    store.image()[kDeviceImageBytes] = 0x22;  // beyond what a write sends
    EXPECT_EQ(store.deviceSnapshot(), first);

    store.image()[kDeviceImageBytes - 1] = 0x33;  // the last byte of block 244
    const auto second = store.deviceSnapshot();
    ASSERT_NE(second, first);
    EXPECT_EQ((*second)[kDeviceImageBytes - 1], 0x33);
    EXPECT_EQ((*first)[kDeviceImageBytes - 1], 0x00) << "the earlier write's copy is kept";
    EXPECT_EQ((*second)[0], 0x11);
    EXPECT_EQ(second->size(), kDeviceImageBytes);
    EXPECT_EQ(store.deviceSnapshot(), second);
}

}  // namespace
}  // namespace kestrova
