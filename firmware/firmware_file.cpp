#include "firmware/firmware_file.h"

#include <unistd.h>

#include <cerrno>

#include "base/file_error.h"
#include "base/os.h"
#include "base/translate.h"
#include "base/unique_fd.h"
#include "firmware/intel_hex.h"
#include "firmware/rom_container.h"

namespace kestrova {

const char* const kDefaultKey = "R7M!_Q452908W6P_J5V";

namespace {

bool refuse(StatusLog& log, const std::string& text) {
    log.setStatus(text);
    log.appendLog(text);
    return false;
}

bool endsWith(const std::string& text, const std::string& tail) {
    if (text.size() < tail.size())
        return false;
    for (std::size_t i = 0; i < tail.size(); ++i) {
        char c = text[text.size() - tail.size() + i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != tail[i])
            return false;
    }
    return true;
}

}  // namespace

FirmwareKind firmwareKind(const std::string& path) {
    UniqueFd fd(os::openForReading(path));
    char head[512];
    ssize_t got = -1;
    if (fd.get() >= 0) {
        do {
            got = ::read(fd.get(), head, sizeof head);
        } while (got < 0 && errno == EINTR);
    }
    if (got <= 0)
        return endsWith(path, ".hex") ? FirmwareKind::Hex : FirmwareKind::Rom;
    // A compiler's HEX file is printable text from its first byte on; a ROM container is
    // scrambled with its position, so it is neither.
    bool seenColon = false;
    for (ssize_t i = 0; i < got; ++i) {
        const unsigned char c = static_cast<unsigned char>(head[i]);
        const bool lineEnd = c == '\r' || c == '\n';
        if (!seenColon) {
            if (c == ':')
                seenColon = true;
            else if (!lineEnd && c != ' ' && c != '\t')
                return FirmwareKind::Rom;
        } else if (!lineEnd && c != 0x1A && (c < 0x20 || c > 0x7E)) {
            return FirmwareKind::Rom;
        }
    }
    return seenColon ? FirmwareKind::Hex : FirmwareKind::Rom;
}

bool loadFirmwareFile(const std::string& path, const std::string& key, FirmwareStore& store,
                      StatusLog& log, FirmwareKind* kindOut) {
    // A device or a pipe may never end (/dev/zero), and is not the same file when read again
    // for its hash: only a file that holds its firmware is taken.
    os::FileStatus st;
    if (os::fileStatus(path, st) && !st.regular && !st.directory)
        return refuse(log, fileMessage(path, FileFailure::Read,
                                       translate("firmware", "keine gewöhnliche Datei")));
    const FirmwareKind kind = firmwareKind(path);
    if (kindOut)
        *kindOut = kind;
    if (kind == FirmwareKind::Rom) {
        if (!readRom(path, key, store, log))
            return false;
    } else {
        if (LoadHex(path, kHexAddressLimit, store, log, false) != LoadResult::Loaded)
            return false;
        // A file the compiler is still writing: its firmware may be cut off anywhere.
        if (!store.hex().endRecord)
            return refuse(log, fileMessage(path, FileFailure::Incomplete,
                                           translate("firmware", "die Ende-Markierung fehlt")));
    }
    // Writing nothing but the fill would erase the device.
    if (store.dataEnd() == 0)
        return refuse(log, noFirmwareMessage(path));
    return true;
}

}  // namespace kestrova
