#include "firmware/intel_hex.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/file_error.h"
#include "base/os.h"
#include "base/translate.h"
#include "base/unique_fd.h"

namespace kestrova {
namespace {

constexpr std::size_t kRecordBytes = 260;  // count, address (2), type, 255 data, checksum
constexpr std::size_t kMaxDigits = 2 * kRecordBytes;  // digits after the colon that fit
constexpr std::size_t kListingRows = 1024;            // rows of the listing that reach the log

constexpr int8_t kBad = -1;
constexpr int8_t kLineBreak = -2;  // LF, CR and Ctrl-Z: the loader's business, never a digit

constexpr std::array<int8_t, 256> makeCharClasses() {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = kBad;
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<int8_t>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<int8_t>(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<int8_t>(c - 'a' + 10);
    t['\n'] = t['\r'] = t[0x1A] = kLineBreak;
    return t;
}
constexpr std::array<int8_t, 256> kCharClass = makeCharClasses();

int charClass(char c) {
    return kCharClass[static_cast<unsigned char>(c)];
}

// Eight hexadecimal digits to four bytes in one go; false (out untouched) unless all eight
// are digits. Bytes of the word are the characters in order (little-endian load).
bool decodeEight(const char* p, uint8_t out[4]) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    uint64_t x;
    std::memcpy(&x, p, 8);
    if (x & kHigh)
        return false;
    // For bytes below 0x80: high bit of x + (0x80 - lo) is set when x >= lo, high bit of
    // x + (0x7F - hi) is set when x > hi; no carry crosses a byte.
    const auto inRange = [](uint64_t v, unsigned lo, unsigned hi) {
        return (v + kOnes * (0x80 - lo)) & ~(v + kOnes * (0x7F - hi)) & kHigh;
    };
    const uint64_t digit = inRange(x, '0', '9');
    const uint64_t letter = inRange(x | kOnes * 0x20, 'a', 'f');
    if ((digit | letter) != kHigh)
        return false;
    const uint64_t nibbles = (x & kOnes * 0x0F) + (letter >> 7) * 9;
    const uint64_t pairs =
        ((nibbles & 0x000F000F000F000FULL) << 4) | ((nibbles >> 8) & 0x000F000F000F000FULL);
    out[0] = static_cast<uint8_t>(pairs);
    out[1] = static_cast<uint8_t>(pairs >> 16);
    out[2] = static_cast<uint8_t>(pairs >> 32);
    out[3] = static_cast<uint8_t>(pairs >> 48);
    return true;
#else
    (void)p;
    (void)out;
    return false;  // the byte loop does the work
#endif
}

// A record is short: plain moves beat the setup cost of a general copy of unknown size.
void copyBytes(uint8_t* dst, const uint8_t* src, unsigned n) {
    for (; n >= 16; n -= 16, dst += 16, src += 16) std::memcpy(dst, src, 16);
    for (; n >= 4; n -= 4, dst += 4, src += 4) std::memcpy(dst, src, 4);
    for (; n > 0; --n) *dst++ = *src++;
}

// Decodes one record line that may arrive in pieces, so the loader can pass a line of any
// length straight from its read buffer without copying it.
class LineDecoder {
  public:
    LineDecoder() {
        std::memset(rec_, 0, sizeof rec_);
        digits_ = 0;
        sumWhole_ = 0;
        state_ = State::Start;
    }

    // Ready for the next line. The record buffer is not cleared: each byte is written fresh by
    // its first digit, and the length rule refuses every line that would use a byte it did
    // not write.
    void reset() {
        digits_ = 0;
        sumWhole_ = 0;
        state_ = State::Start;
    }

    // Takes the line's characters from p up to the first LF, CR or Ctrl-Z (returned) or end.
    const char* consume(const char* p, const char* end) {
        if (p == end)
            return p;
        if (state_ == State::Start) {
            // A line break before the first character is the loader's to judge: a CR there is
            // dropped like any other, so it must not make the line "kein Intel Hex".
            if (charClass(*p) == kLineBreak)
                return p;
            if (*p == ':') {
                state_ = State::Digits;
                ++p;
            } else {
                state_ = State::NotHex;
            }
        }
        if (state_ == State::Digits) {
            // Locals: stores through uint8_t may alias the members and would force reloads.
            std::size_t d = digits_;
            unsigned sum = sumWhole_;
            // Whole bytes, eight digits and then two at a time, while the line continues.
            if (d % 2 == 0) {
                uint8_t four[4];
                for (; end - p >= 8 && d + 8 <= kMaxDigits && decodeEight(p, four); p += 8) {
                    std::memcpy(rec_ + d / 2, four, 4);
                    sum += four[0] + four[1] + four[2] + four[3];
                    d += 8;
                }
                for (; end - p >= 2; p += 2) {
                    const int hi = charClass(p[0]);
                    const int lo = charClass(p[1]);
                    if ((hi | lo) < 0)
                        break;
                    if (d < kMaxDigits) {
                        const unsigned byte = static_cast<unsigned>(hi << 4 | lo);
                        rec_[d / 2] = static_cast<uint8_t>(byte);
                        sum += byte;
                        d += 2;
                    } else {
                        d = kMaxDigits + 1;
                        break;
                    }
                }
            }
            for (; p < end; ++p) {
                const int v = charClass(*p);
                if (v < 0)
                    break;
                // Digits past the record buffer are only counted (capped), never stored.
                if (d < kMaxDigits) {
                    if (d % 2 == 0) {
                        rec_[d / 2] = static_cast<uint8_t>(v);
                    } else {
                        rec_[d / 2] = static_cast<uint8_t>(rec_[d / 2] * 16 + v);
                        sum += rec_[d / 2];
                    }
                    ++d;
                } else {
                    d = kMaxDigits + 1;
                }
            }
            digits_ = d;
            sumWhole_ = sum;
            if (p == end || charClass(*p) == kLineBreak)
                return p;
            state_ = State::BadChar;
        }
        while (p < end && charClass(*p) != kLineBreak) ++p;
        return p;
    }

    // Takes a whole line: here LF, CR and Ctrl-Z are characters like any other.
    void feed(const char* p, std::size_t n) {
        const char* const end = p + n;
        while ((p = consume(p, end)) != end) {
            if (state_ == State::Start)
                state_ = State::NotHex;
            if (state_ == State::Digits)
                state_ = State::BadChar;
            ++p;
        }
    }

    // Checks the line and applies it. On failure returns false with the message in msg and
    // leaves image and load state untouched: every check precedes the first change.
    //
    // Rule order: "kein Intel Hex", then every character of the line (a bad one anywhere gives
    // "ungültiges Zeichen"), then the checksum, then the length (digits = 2 x (count + 5)), then
    // the type rules. The length rule comes after the checksum so that a line with a bad sum
    // keeps getting the checksum message; a line of more than 520 digits does not fit the
    // record buffer and fails on its length before the sum.
    bool finish(FirmwareStore& store, std::string& msg) const {
        if (state_ == State::Start || state_ == State::NotHex) {
            msg = translate("firmware", "Zeile ist kein Intel Hex");
            return false;
        }
        if (state_ == State::BadChar) {
            msg = translate("firmware", "ungültiges Zeichen in Datei");
            return false;
        }
        if (digits_ > kMaxDigits) {
            msg = translate("firmware", "Zeilenlänge stimmt nicht");
            return false;
        }
        // A lone last digit is a byte of its own.
        const unsigned sum = sumWhole_ + (digits_ % 2 == 1 ? rec_[digits_ / 2] : 0u);
        if ((sum & 0xFF) != 0) {
            msg = translate("firmware", "Checksumme stimmt nicht");
            return false;
        }
        const unsigned count = rec_[0];
        if (digits_ != 2 * (count + 5)) {
            msg = translate("firmware", "Zeilenlänge stimmt nicht");
            return false;
        }

        HexLoadState& h = store.hex();
        const unsigned type = rec_[3];
        switch (type) {
            case 0x00: {
                if (h.endRecord) {
                    msg = translate("firmware", "weitere Zeilen nach Ende-Markierung");
                    return false;
                }
                const uint32_t address =
                    (uint32_t{h.upperAddress} << 16) | (uint32_t{rec_[1]} << 8) | rec_[2];
                // A record of 255 bytes that starts just below the limit must still fit the
                // image, whatever limit a caller set.
                const int64_t limit = std::min<int64_t>(h.addressLimit, int64_t{kImageSize} - 254);
                if (int64_t{address} >= limit)
                    return true;  // skipped, counts as good
                if (count == 0)
                    return true;
                copyBytes(store.image() + address, rec_ + 4, count);
                const int32_t last = static_cast<int32_t>(address + count - 1);
                h.highestAddress = std::max(h.highestAddress, last);
                store.setDataEnd(std::max<std::size_t>(store.dataEnd(), address + count));
                return true;
            }
            case 0x01:
                if (count != 0 || rec_[1] != 0 || rec_[2] != 0) {
                    msg = translate("firmware", "Ende-Markierung fehlerhaft");
                    return false;
                }
                h.endRecord = true;
                return true;
            case 0x04:
                if (count != 2 || rec_[1] != 0 || rec_[2] != 0) {
                    msg = translate("firmware", "Zeile mit Typ 04 ist fehlerhaft");
                    return false;
                }
                h.upperAddress = static_cast<uint16_t>((rec_[4] << 8) | rec_[5]);
                return true;
            default:
                msg = fillIn(translate("firmware", "Datentyp %1 wird nicht unterstützt"),
                             {std::to_string(type)});
                return false;
        }
    }

  private:
    enum class State : uint8_t { Start, Digits, NotHex, BadChar };
    uint8_t rec_[kRecordBytes];
    std::size_t digits_;
    unsigned sumWhole_;  // sum of the bytes completed so far
    State state_;
};

void appendHex(std::string& out, uint32_t value, int minDigits) {
    static const char kDigits[] = "0123456789ABCDEF";
    char buf[8];
    int n = 0;
    do {
        buf[n++] = kDigits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    for (int i = n; i < minDigits; ++i) out += '0';
    while (n > 0) out += buf[--n];
}

// Rows of 16 image positions (four words), labelled with the device address of the first word;
// each word shows its three low bytes, most significant first.
void appendListing(const FirmwareStore& store, StatusLog& log) {
    const uint8_t* img = store.image();
    const uint32_t highest = static_cast<uint32_t>(std::max(store.hex().highestAddress, 0));
    const uint32_t rows = std::min<uint32_t>(highest / 16 + 1, kListingRows);
    std::string row;
    row.reserve(48);
    for (uint32_t r = 0; r < rows; ++r) {
        row.clear();
        appendHex(row, r * 8, 4);
        row += ": ";
        for (uint32_t j = 0; j < 4; ++j) {
            const uint8_t* w = img + 16 * r + 4 * j;
            appendHex(row, w[2], 2);
            appendHex(row, w[1], 2);
            appendHex(row, w[0], 2);
            row += "  ";
        }
        log.appendLog(row);
    }
}

LoadResult reportIo(StatusLog& log, const std::string& path, FileFailure what, int err) {
    const std::string msg = fileMessage(path, what, fileErrorReason(err));
    log.setStatus(msg);
    log.appendLog(msg);
    return LoadResult::IoFailed;
}

}  // namespace

std::string hexUpper(uint32_t value, int minDigits) {
    std::string s;
    appendHex(s, value, minDigits);
    return s;
}

void dointel(std::string_view line, FirmwareStore& store, StatusLog& log) {
    LineDecoder dec;
    dec.feed(line.data(), line.size());
    std::string msg;
    if (!dec.finish(store, msg)) {
        log.appendLog(msg);
        throw LineFailure{};
    }
}

LoadResult LoadHex(const std::string& path, int32_t limit, FirmwareStore& store, StatusLog& log,
                   bool showHex) {
    HexLoadState& h = store.hex();
    h.fileDateStamp = fileDateStamp(path);
    h.addressLimit = limit;
    const std::string loading = "Lade :  " + path;
    log.setStatus(loading);
    h.highestAddress = 0;
    std::memset(store.image(), 0xFF, kHexFillSize);
    // The fill replaces whatever was loaded below 16 MiB; a ROM read beyond it still counts.
    if (store.dataEnd() <= kHexFillSize)
        store.setDataEnd(0);
    h.endRecord = false;
    h.upperAddress = 0;
    log.clearLog();
    log.appendLog(loading);

    UniqueFd fd(os::openForReading(path));
    if (fd.get() < 0)
        return reportIo(log, path, FileFailure::Open, errno);
    os::FileStatus st;
    if (!os::fileStatus(fd.get(), st))
        return reportIo(log, path, FileFailure::Open, errno);
    if (st.directory)
        return reportIo(log, path, FileFailure::Open, EISDIR);

    // Line rules: LF ends a line, every CR is dropped wherever it stands (so CR LF ends a line
    // too, and LF CR line ends or a CR before a line's colon leave no trace), a Ctrl-Z ends the
    // text when no character of the line has been kept yet and otherwise ends the line's text,
    // skipping the rest of the physical line.
    LineDecoder dec;
    std::string msg;
    int32_t lineNo = 0;
    bool failed = false;
    bool textEnded = false;
    bool kept = false;       // characters of the current line reached the decoder
    bool skipToEol = false;  // after a Ctrl-Z inside a line

    auto endLine = [&] {
        ++lineNo;
        if (!dec.finish(store, msg)) {
            log.appendLog(msg);
            log.appendLog("Zeile Nr. " + std::to_string(lineNo));
            failed = true;
        }
        dec.reset();
        kept = false;
    };

    std::vector<char> buf(std::size_t{1} << 16);
    while (!failed && !textEnded) {
        const ssize_t got = ::read(fd.get(), buf.data(), buf.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return reportIo(log, path, FileFailure::Read, errno);
        }
        if (got == 0)
            break;
        const char* p = buf.data();
        const char* const end = p + got;
        while (p < end && !failed && !textEnded) {
            if (skipToEol) {
                const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
                if (lf == nullptr) {
                    p = end;
                    break;
                }
                p = static_cast<const char*>(lf) + 1;
                skipToEol = false;
                continue;
            }
            const char* q = dec.consume(p, end);
            if (q > p)
                kept = true;
            if (q == end) {
                p = end;
                break;
            }
            const char c = *q;
            p = q + 1;
            if (c == '\n') {
                endLine();
            } else if (c == '\r') {
                // Dropped: a CR of its own is no line (a file with LF CR line ends ends in CR).
            } else if (!kept) {
                textEnded = true;
            } else {
                endLine();
                skipToEol = true;
            }
        }
    }
    if (!failed && !textEnded && kept)
        endLine();  // last line without a line end

    if (failed)
        return LoadResult::LineFailed;
    if (showHex)
        appendListing(store, log);
    log.setStatus("Letzte Adresse: $" +
                  hexUpper(static_cast<uint32_t>(std::max(h.highestAddress, 0)) / 2, 6));
    return LoadResult::Loaded;
}

std::string reloadResetRefusal(LoadResult result, const HexLoadState& hex) {
    switch (result) {
        case LoadResult::IoFailed:
            return "die Datei ließ sich nicht lesen";
        case LoadResult::LineFailed:
            return "die Datei enthält eine fehlerhafte Zeile und ist nicht ganz geladen";
        case LoadResult::Loaded:
            break;
    }
    if (!hex.endRecord)
        return "die Datei hat keine Ende-Markierung (wird sie noch geschrieben?)";
    return {};
}

FileVersion fileVersion(const std::string& path) {
    os::FileStatus st;
    if (!os::fileStatus(path, st) || st.directory)
        return {};
    return {st.device, st.file, st.size, st.mtimeNs};
}

int32_t fileDateStamp(const std::string& path) {
    os::FileStatus st;
    if (!os::fileStatus(path, st) || st.directory)
        return -1;
    std::tm t{};
    std::time_t mtime = static_cast<std::time_t>(st.mtimeNs / 1000000000);
    if (st.mtimeNs % 1000000000 < 0)
        --mtime;  // whole seconds are rounded down, also before 1970
    if (!os::localTime(mtime, t))
        return -1;
    // DOS dates start in 1980: earlier times count as its first second. The year field keeps
    // 6 bits instead of 7, so a file that exists never gets a negative stamp (from 2044 on the
    // year wraps; stamps are only compared for equality).
    if (t.tm_year < 80) {
        t.tm_year = 80;
        t.tm_mon = 0;
        t.tm_mday = 1;
        t.tm_hour = t.tm_min = t.tm_sec = 0;
    }
    const uint32_t date =
        (uint32_t(t.tm_year - 80) & 0x3F) << 9 | uint32_t(t.tm_mon + 1) << 5 | uint32_t(t.tm_mday);
    const uint32_t time =
        uint32_t(t.tm_hour) << 11 | uint32_t(t.tm_min) << 5 | uint32_t(t.tm_sec / 2);
    return static_cast<int32_t>((date << 16) | time);
}

}  // namespace kestrova
