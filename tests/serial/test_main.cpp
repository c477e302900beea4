#include <gtest/gtest.h>

#include <QCoreApplication>

// The serial component needs an application object: queued deliveries and device notices
// run in its event loop.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
