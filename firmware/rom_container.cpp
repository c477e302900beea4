#include "firmware/rom_container.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/file_error.h"
#include "base/os.h"
#include "base/translate.h"
#include "base/unique_fd.h"

namespace kestrova {
namespace {

constexpr std::size_t kIoChunk = std::size_t{1} << 20;

constexpr FileFailure kCannotRead = FileFailure::Read;
constexpr FileFailure kCannotWrite = FileFailure::Write;

bool refuse(StatusLog& log, const std::string& msg) {
    log.setStatus(msg);
    log.appendLog(msg);
    return false;
}

bool report(StatusLog& log, const std::string& path, FileFailure what, const std::string& reason) {
    return refuse(log, fileMessage(path, what, reason));
}

// Empty when the key can be used, else the reason.
std::string keyProblem(const std::string& key) {
    if (key.empty())
        return translate("firmware", "der Schlüssel ist leer");
    if (key.size() > kMaxKeyLength)
        return fillIn(translate("firmware", "der Schlüssel ist länger als 255 Zeichen (%1)"),
                      {std::to_string(key.size())});
    return {};
}

// File byte i is image byte i XOR (key[i mod K] XOR 0xAA) XOR (i mod 256). The combined pattern
// repeats every K * 256 bytes, so one table of that length serves the whole file.
std::vector<uint8_t> scramblePattern(const std::string& key) {
    const std::size_t k = key.size();
    std::vector<uint8_t> pattern(k * 256);
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<uint8_t>(static_cast<uint8_t>(key[i % k]) ^ 0xAA ^ (i & 0xFF));
    return pattern;
}

void applyPattern(const uint8_t* in, uint8_t* out, std::size_t n,
                  const std::vector<uint8_t>& pattern) {
    const std::size_t period = pattern.size();
    for (std::size_t base = 0; base < n; base += period) {
        const std::size_t len = std::min(period, n - base);
        const uint8_t* pat = pattern.data();
        for (std::size_t j = 0; j < len; ++j) out[base + j] = in[base + j] ^ pat[j];
    }
}

std::string sizeReason(std::size_t bytes) {
    return fillIn(bytes == 1
                      ? translate("firmware", "Länge von %1 Byte ist kein Vielfaches von 512")
                      : translate("firmware", "Länge von %1 Bytes ist kein Vielfaches von 512"),
                  {std::to_string(bytes)});
}

std::string tooLargeReason(unsigned long long bytes) {
    return fillIn(translate("firmware", "mit %1 Bytes größer als der ROM-Puffer (%2 Bytes)"),
                  {std::to_string(bytes), std::to_string(kRomBufferSize)});
}

bool writeAll(int fd, const uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t put = ::write(fd, p, std::min(n, kIoChunk));
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (put == 0) {
            errno = EIO;
            return false;
        }
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

uint32_t romWriteEnd(const FirmwareStore& store) {
    // L covers exactly what was loaded: a HEX load's data records (its 0xFF fill is not data)
    // and the bytes of ROM reads, tracked in dataEnd as they are stored. Nothing loaded: L = 0,
    // one block.
    const std::size_t end = std::min(store.dataEnd(), kImageSize);
    return end == 0 ? 0 : static_cast<uint32_t>(end - 1);
}

bool readRom(const std::string& path, const std::string& key, FirmwareStore& store, StatusLog& log,
             std::size_t* length) {
    if (const std::string why = keyProblem(key); !why.empty())
        return report(log, path, kCannotRead, why);

    UniqueFd fd(os::openForReading(path));
    if (fd.get() < 0)
        return report(log, path, FileFailure::Open, fileErrorReason(errno));
    os::FileStatus st;
    if (!os::fileStatus(fd.get(), st))
        return report(log, path, kCannotRead, fileErrorReason(errno));
    if (st.directory)
        return report(log, path, kCannotRead, fileErrorReason(EISDIR));
    // Refused by size before any byte is read, so neither buffer changes.
    const auto size = static_cast<unsigned long long>(st.size);
    if (st.regular) {
        if (size > kRomBufferSize)
            return report(log, path, kCannotRead, tooLargeReason(size));
        if (size % kRomBlockBytes != 0)
            return report(log, path, kCannotRead, sizeReason(size));
    }

    // Read to the end, never past the buffer: the file may change while it is read.
    uint8_t* rom = store.romBuffer();
    std::size_t n = 0;
    for (;;) {
        uint8_t probe;
        const std::size_t want = std::min(kIoChunk, kRomBufferSize - n);
        uint8_t* dst = want > 0 ? rom + n : &probe;
        const ssize_t got = ::read(fd.get(), dst, want > 0 ? want : 1);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return report(log, path, kCannotRead, fileErrorReason(errno));
        }
        if (got == 0)
            break;
        if (want == 0)
            return report(log, path, kCannotRead, tooLargeReason(kRomBufferSize + 1ULL));
        n += static_cast<std::size_t>(got);
    }
    if (n % kRomBlockBytes != 0)
        return report(log, path, kCannotRead, sizeReason(n));
    // Loading nothing would leave the previous firmware to be written as if it were this one.
    if (n == 0)
        return refuse(log, noFirmwareMessage(path));

    applyPattern(rom, store.image(), n, scramblePattern(key));
    // The image then reads as after a fresh program's first ROM read: zeros from the file's end
    // up to the end of the device's last block, so a write does not send the tail of an earlier,
    // longer firmware with this one. Positions beyond are never sent and keep what they held.
    if (n < kDeviceImageBytes) {
        std::memset(store.image() + n, 0, kDeviceImageBytes - n);
        if (store.dataEnd() <= kDeviceImageBytes)
            store.setDataEnd(n);
    }
    store.setDataEnd(std::max(store.dataEnd(), n));
    if (length)
        *length = n;
    return true;
}

std::string romBeyondDevice(const std::string& path, std::size_t length) {
    if (length <= kDeviceImageBytes)
        return {};
    return fileMessage(
        path, FileFailure::BeyondDevice,
        fillIn(translate("firmware",
                         "%1 Bytes, das Gerät nimmt nur die ersten %2 Bytes (%3 Blöcke) auf"),
               {std::to_string(length), std::to_string(kDeviceImageBytes),
                std::to_string(kDeviceBlocks)}));
}

bool writeRom(const std::string& path, const std::string& key, FirmwareStore& store,
              StatusLog& log) {
    if (const std::string why = keyProblem(key); !why.empty())
        return report(log, path, kCannotWrite, why);

    // The temporary file lives in the target's folder so the rename stays on one file system.
    const std::size_t slash = path.find_last_of(os::kPathSeparators);
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    static std::atomic<unsigned> counter{0};
    std::string tmp;
    int raw = -1;
    for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
        tmp = dir + "." + base + "." + std::to_string(os::processId()) + "." +
              std::to_string(++counter) + ".tmp";
        raw = os::createNew(tmp);
        if (raw < 0 && errno != EEXIST)
            break;
    }
    if (raw < 0)
        return report(log, path, kCannotWrite, fileErrorReason(errno));
    UniqueFd fd(raw);

    const uint32_t last = romWriteEnd(store);
    const std::size_t bytes = (std::size_t{last} / kRomBlockBytes + 1) * kRomBlockBytes;
    uint8_t* rom = store.romBuffer();
    // The whole last block is scrambled from the image, not only 0..L: its tail would otherwise
    // go out as an earlier read left the ROM buffer and come back as other bytes than the image
    // holds there. The reader needs nothing new; files written before still read.
    applyPattern(store.image(), rom, bytes, scramblePattern(key));

    int err = 0;
    if (!writeAll(fd.get(), rom, bytes) || !os::flushToDisk(fd.get()))
        err = errno;
    if (::close(fd.release()) != 0 && err == 0)
        err = errno;
    // A replaced file keeps its permissions, as it did when it was overwritten in place.
    if (err == 0 && !os::replaceFile(tmp, path))
        err = errno;
    if (err != 0) {
        os::removeFile(tmp);
        return report(log, path, kCannotWrite, fileErrorReason(err));
    }
    return true;
}

}  // namespace kestrova
