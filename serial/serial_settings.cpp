/*
 * Turns a port's settings into a fixed-width 95-character text and back. SettingsToString writes
 * each field as zero-padded decimal digits at fixed columns after a four-character tag, then a
 * three-digit XOR check of the first 92 columns. StringToSettings checks the tag and the check,
 * then parses the fields in column order with parseNumber. GetSettings and SetSettings copy
 * between the object's properties and a TSerialSettings, where Valid 0 marks a record to ignore. A
 * text is made by GetSettings then SettingsToString, and applied by StringToSettings then
 * SetSettings.
 */
#include <cstdint>
#include <limits>

#include "serial/Serial.h"

namespace kestrova::serial {

namespace {

// Columns 0 to 91 hold the tag and the fields, and 92 to 94 hold the check, so kLength is
// kCheckColumn plus its 3 digits.
constexpr size_t kLength = 95;
constexpr size_t kCheckColumn = 92;

// Decimal text zero-padded in front to the width; a longer text keeps its first characters.
void putNumber(std::string& out, size_t column, size_t width, long long value) {
    // Example: value 7 at width 3 gives "007", and 1234567 at width 6 gives "123456".
    std::string text = std::to_string(value);
    if (text.size() < width)
        text.insert(0, width - text.size(), '0');
    out.replace(column, width, text, 0, width);
}

// XORs the byte values of columns 0 to 91 only, so the check field never feeds into its own value;
// the result is 0 to 255 and fits the three check digits.
uint8_t checkOf(const std::string& text) {
    uint8_t x = 0;
    for (size_t i = 0; i < kCheckColumn && i < text.size(); ++i) x ^= static_cast<uint8_t>(text[i]);
    return x;
}

struct Parsed {
    bool ok = false;
    int32_t value = 0;  // the whole number when ok; else the digits before the first wrong one
};

// Optional leading blanks, one sign, then only digits up to the end; fits in 32 bits.
Parsed parseNumber(const std::string& text) {
    Parsed r;
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t v = 0;
    bool digits = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            // On a wrong character the scan stops with ok false; for example, "12a" gives value
            // 12.
            r.value = static_cast<int32_t>(negative ? -v : v);
            return r;
        }
        v = v * 10 + (c - '0');
        digits = true;
        // The bound is one past the int32 maximum so that "-2147483648" still parses; a longer run
        // of digits ends the scan here with value 0 and ok false, before v can overflow.
        if (v > int64_t{std::numeric_limits<int32_t>::max()} + 1)
            return r;
    }
    const int64_t signedValue = negative ? -v : v;
    // An empty text, blanks only or a lone sign have no digits and fail with value 0.
    if (!digits || signedValue > std::numeric_limits<int32_t>::max() ||
        signedValue < std::numeric_limits<int32_t>::min())
        return r;
    r.ok = true;
    r.value = static_cast<int32_t>(signedValue);
    return r;
}

}  // namespace

// Compares every field, Valid included, so two records that differ only in Valid are unequal.
bool TSerialSettings::operator==(const TSerialSettings& o) const {
    return Valid == o.Valid && COMPort == o.COMPort && Baudrate == o.Baudrate &&
           DataBits == o.DataBits && ParityBit == o.ParityBit && StopBits == o.StopBits &&
           BufSizeTrm == o.BufSizeTrm && BufSizeRec == o.BufSizeRec &&
           HandshakeRtsCts == o.HandshakeRtsCts && HandshakeDtrDsr == o.HandshakeDtrDsr &&
           HandshakeXOnXOff == o.HandshakeXOnXOff && RTSActive == o.RTSActive &&
           DTRActive == o.DTRActive && XOnChar == o.XOnChar && XOffChar == o.XOffChar &&
           XOffLimit == o.XOffLimit && XOnLimit == o.XOnLimit && ErrorChar == o.ErrorChar &&
           EofChar == o.EofChar && EventChar == o.EventChar && ContinueOnXOff == o.ContinueOnXOff &&
           UseErrorChar == o.UseErrorChar && EliminateNullChar == o.EliminateNullChar &&
           AbortOnError == o.AbortOnError && RecTimeOut == o.RecTimeOut &&
           TrmTimeOut == o.TrmTimeOut;
}

// Fills every field from the current properties and marks the record valid; StringToSettings
// relies on it for the fields a text does not set.
void TSerial::GetSettings(TSerialSettings& s) {
    s.Valid = 1;
    s.COMPort = COMPort();
    s.Baudrate = Baudrate();
    s.DataBits = DataBits();
    s.ParityBit = ParityBit();
    s.StopBits = StopBits();
    s.BufSizeTrm = BufSizeTrm();
    s.BufSizeRec = BufSizeRec();
    s.HandshakeRtsCts = HandshakeRtsCts();
    s.HandshakeDtrDsr = HandshakeDtrDsr();
    s.HandshakeXOnXOff = HandshakeXOnXOff();
    s.RTSActive = RTSActive();
    s.DTRActive = DTRActive();
    s.XOnChar = XOnChar();
    s.XOffChar = XOffChar();
    s.XOffLimit = XOffLimit();
    s.XOnLimit = XOnLimit();
    s.ErrorChar = ErrorChar();
    s.EofChar = EofChar();
    s.EventChar = EventChar();
    s.ContinueOnXOff = ContinueOnXOff();
    s.UseErrorChar = UseErrorChar();
    s.EliminateNullChar = EliminateNullChar();
    s.AbortOnError = AbortOnError();
    s.RecTimeOut = RecTimeOut();
    s.TrmTimeOut = TrmTimeOut();
}

// Each value goes through its setter, so it is clamped as a direct call would clamp it: a port the
// registry does not list is ignored, a baud rate snaps to 9216000 divided by a whole number, and
// the buffers stay at least 4096.
void TSerial::SetSettings(const TSerialSettings& s) {
    if (s.Valid == 0)
        return;
    SetCOMPort(s.COMPort);
    SetBaudrate(s.Baudrate);
    SetDataBits(s.DataBits);
    SetParityBit(s.ParityBit);
    SetStopBits(s.StopBits);
    SetBufSizeTrm(s.BufSizeTrm);
    SetBufSizeRec(s.BufSizeRec);
    SetHandshakeRtsCts(s.HandshakeRtsCts);
    SetHandshakeDtrDsr(s.HandshakeDtrDsr);
    SetHandshakeXOnXOff(s.HandshakeXOnXOff);
    SetRTSActive(s.RTSActive);
    SetDTRActive(s.DTRActive);
    SetXOnChar(s.XOnChar);
    SetXOffChar(s.XOffChar);
    // BufSizeRec is set first because both limits are clamped against it. XOffLimit is clamped
    // against the XOn limit still in force: with XOnLimit 2048, a stored XOffLimit 1000 and
    // XOnLimit 500 end as 2049 and 500.
    SetXOffLimit(s.XOffLimit);
    SetXOnLimit(s.XOnLimit);
    SetErrorChar(s.ErrorChar);
    SetEofChar(s.EofChar);
    SetEventChar(s.EventChar);
    SetContinueOnXOff(s.ContinueOnXOff);
    SetUseErrorChar(s.UseErrorChar);
    SetEliminateNullChar(s.EliminateNullChar);
    SetAbortOnError(s.AbortOnError);
    SetRecTimeOut(s.RecTimeOut);
    SetTrmTimeOut(s.TrmTimeOut);
}

std::string TSerial::SettingsToString(const TSerialSettings& s) {
    if (s.Valid == 0)
        return {};
    std::string t(kLength, '0');
    // StringToSettings refuses any text that does not start with this tag.
    t.replace(0, 4, "RRS1");
    // Characters are stored as their unsigned byte value, 0 to 255, in three digits, so a char
    // with the high bit set is never written as a negative number.
    auto code = [](char c) { return static_cast<long long>(static_cast<uint8_t>(c)); };
    putNumber(t, 4, 3, s.COMPort);
    putNumber(t, 7, 6, s.Baudrate);
    putNumber(t, 13, 1, s.DataBits);
    putNumber(t, 14, 1, s.ParityBit);
    putNumber(t, 15, 1, s.StopBits);
    putNumber(t, 16, 8, s.BufSizeTrm);
    putNumber(t, 24, 8, s.BufSizeRec);
    putNumber(t, 32, 1, s.HandshakeRtsCts);
    putNumber(t, 33, 1, s.HandshakeDtrDsr);
    putNumber(t, 34, 1, s.HandshakeXOnXOff);
    putNumber(t, 35, 1, s.RTSActive);
    putNumber(t, 36, 1, s.DTRActive);
    putNumber(t, 37, 3, code(s.XOnChar));
    putNumber(t, 40, 3, code(s.XOffChar));
    putNumber(t, 43, 8, s.XOffLimit);
    putNumber(t, 51, 8, s.XOnLimit);
    putNumber(t, 59, 3, code(s.ErrorChar));
    putNumber(t, 62, 3, code(s.EofChar));
    putNumber(t, 65, 3, code(s.EventChar));
    putNumber(t, 68, 1, s.ContinueOnXOff);
    putNumber(t, 69, 1, s.UseErrorChar);
    putNumber(t, 70, 1, s.EliminateNullChar);
    putNumber(t, 71, 1, s.AbortOnError);
    putNumber(t, 72, 10, s.RecTimeOut);
    putNumber(t, 82, 10, s.TrmTimeOut);
    // Written last, so the check covers every field already in place.
    putNumber(t, kCheckColumn, 3, checkOf(t));
    return t;
}

void TSerial::StringToSettings(const std::string& text, TSerialSettings& s) {
    // Starts from the object's settings with Valid 0. On refusal, s keeps those settings, except
    // for fields before the one that failed, which already hold the text's values.
    GetSettings(s);
    s.Valid = 0;
    if (text.size() <= 4)
        return;
    // A longer text is cut to 95 characters; in a shorter one, fields past its end come out empty
    // or partial and fail to parse.
    const std::string t = text.substr(0, kLength);
    // A field's text: its columns up to the end of the text.
    auto field = [&](size_t column, size_t width) -> std::string {
        if (column >= t.size())
            return {};
        return t.substr(column, width);
    };
    if (t.compare(0, 4, "RRS1") != 0)
        return;
    // The check must parse as a whole number equal to the XOR of the text's first 92 columns.
    const Parsed check = parseNumber(field(kCheckColumn, 3));
    if (!check.ok || check.value != checkOf(t))
        return;

    auto number = [&](size_t column, size_t width, int32_t& out) {
        const Parsed p = parseNumber(field(column, width));
        if (p.ok)
            out = p.value;
        return p.ok;
    };
    auto flag = [&](size_t column, bool& out) {
        const Parsed p = parseNumber(field(column, 1));
        // Any digit above 0 counts as set; a blank or sign alone has no digits and fails.
        if (p.ok)
            out = p.value > 0;
        return p.ok;
    };
    // Never refused: a text that does not convert gives the digits before the wrong character.
    auto character = [&](size_t column, char& out) {
        // Example: "300" gives 300 & 0xFF = 44, and "12x" gives 12.
        out = static_cast<char>(static_cast<uint8_t>(parseNumber(field(column, 3)).value & 0xFF));
        return true;
    };
    // Accepts a single digit from 0 to below - 1: data bits and parity take 0 to 4, and stop bits
    // take 0 to 2.
    auto enumeration = [&](size_t column, int32_t below, auto& out) {
        const Parsed p = parseNumber(field(column, 1));
        if (!p.ok || p.value < 0 || p.value >= below)
            return false;
        out = static_cast<std::remove_reference_t<decltype(out)>>(p.value);
        return true;
    };
    // Uses the same 50 to 921600 range as SetBaudrate, but refuses an out-of-range value instead
    // of clamping it.
    auto baudrate = [&](size_t column, size_t width, int32_t& out) {
        const Parsed p = parseNumber(field(column, width));
        if (!p.ok || p.value < 50 || p.value > 921600)
            return false;
        out = p.value;
        return true;
    };

    // The && chain parses in column order and stops at the first field that fails, leaving s.Valid
    // 0.
    const bool ok =
        number(4, 3, s.COMPort) && baudrate(7, 6, s.Baudrate) && enumeration(13, 5, s.DataBits) &&
        enumeration(14, 5, s.ParityBit) && enumeration(15, 3, s.StopBits) &&
        number(16, 8, s.BufSizeTrm) && number(24, 8, s.BufSizeRec) && flag(32, s.HandshakeRtsCts) &&
        flag(33, s.HandshakeDtrDsr) && flag(34, s.HandshakeXOnXOff) && flag(35, s.RTSActive) &&
        flag(36, s.DTRActive) && character(37, s.XOnChar) && character(40, s.XOffChar) &&
        number(43, 8, s.XOffLimit) && number(51, 8, s.XOnLimit) && character(59, s.ErrorChar) &&
        character(62, s.EofChar) && character(65, s.EventChar) && flag(68, s.ContinueOnXOff) &&
        flag(69, s.UseErrorChar) && flag(70, s.EliminateNullChar) && flag(71, s.AbortOnError) &&
        number(72, 10, s.RecTimeOut) && number(82, 10, s.TrmTimeOut);
    if (ok)
        s.Valid = 1;
}

}  // namespace kestrova::serial
