#include "firmware_store.h"

#include "firmware/os.h"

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

}  // namespace kestrova
