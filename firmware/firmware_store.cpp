#include "firmware_store.h"

#include <sys/mman.h>

#include <new>

namespace kestrova {
namespace {

uint8_t* reserveZeroed(std::size_t size) {
    // MAP_NORESERVE: the kernel hands out zero pages on first touch only.
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    return static_cast<uint8_t*>(p);
}

}  // namespace

FirmwareStore::FirmwareStore() : image_(reserveZeroed(kImageSize)), rom_(nullptr) {
    try {
        rom_ = reserveZeroed(kRomBufferSize);
    } catch (...) {
        munmap(image_, kImageSize);
        throw;
    }
}

FirmwareStore::~FirmwareStore() {
    munmap(image_, kImageSize);
    munmap(rom_, kRomBufferSize);
}

}  // namespace kestrova
