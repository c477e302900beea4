#include "firmware_store.h"

#include <cstring>

#include "base/os.h"

namespace kestrova {

FirmwareStore::FirmwareStore() : image_(os::reserveZeroed(kImageSize)), rom_(nullptr) {
    try {
        rom_ = os::reserveZeroed(kRomBufferSize);
    } catch (...) {
        os::releaseZeroed(image_, kImageSize);
        throw;
    }
}

FirmwareStore::~FirmwareStore() {
    os::releaseZeroed(image_, kImageSize);
    os::releaseZeroed(rom_, kRomBufferSize);
}

std::shared_ptr<const std::vector<uint8_t>> FirmwareStore::deviceSnapshot() {
    // Comparing 1 MB costs less than copying it, and the image may have been changed through
    // image() since the last snapshot, so the bytes decide, not a record of changes.
    if (auto last = lastSnapshot_.lock();
        last && std::memcmp(last->data(), image_, kDeviceImageBytes) == 0)
        return last;
    auto copy = std::make_shared<const std::vector<uint8_t>>(image_, image_ + kDeviceImageBytes);
    lastSnapshot_ = copy;
    return copy;
}

}  // namespace kestrova
