/*
 * Turns the flasher's command line into an Options value inside a ParseResult. parseOptions lets
 * QCommandLineParser split the arguments, answers --help, --version and --list early, then checks
 * each value in turn: ports go through parsePortSpec, --match through parseUsbMatch, and times
 * through parseSeconds. The first bad value returns usageError, which sets exitNow to the usage
 * code and puts the message in output. A result with exitNow unset carries options to run with.
 * UsbMatch::matches later compares a listed adapter against one --match entry, folding the serial
 * number's case where the port directory says the platform does.
 */
#include "cli/options.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <algorithm>
#include <cmath>

#include "base/translate.h"
#include "firmware/firmware_file.h"
#include "serial/platform/port_directory.h"

namespace kestrova::flash {

namespace {

// True only when the text has exactly n characters and each one is a hex digit of either case. It
// checks the four-digit USB ids and the 64-digit SHA-256.
bool isHexDigits(const std::string& s, std::size_t n) {
    if (s.size() != n)
        return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Works on its own copy and returns it. The cast to unsigned char keeps bytes above 127 from
// reaching tolower as negative values.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Seconds as a decimal number, at most a day; milliseconds out. A time above 0 is at least
// 1 ms: rounded to 0 it would mean "no bound" to --wait.
std::optional<long long> parseSeconds(const QString& text, bool zeroAllowed) {
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    // This refuses text that is not a number, NaN or infinity, negatives, and anything above 86400
    // s. It also refuses zero when the caller (--timeout) needs a time above 0.
    if (!ok || !std::isfinite(seconds) || seconds < 0 || seconds > 86400 ||
        (!zeroAllowed && seconds == 0))
        return std::nullopt;
    // Zero is returned here so that the max below cannot raise it to 1 ms.
    if (seconds == 0)
        return 0;
    // Examples: "1.5" gives 1500; "0.0004" rounds to 0 ms and is lifted to 1; "86400" gives
    // 86400000.
    return std::max(1LL, static_cast<long long>(std::llround(seconds * 1000)));
}

// The command-line parser's own messages, which Qt translates through the installed
// translator: listed here so they land in the flasher's translation file.
[[maybe_unused]] const char* const kParserMessages[] = {
    QT_TRANSLATE_NOOP("QCommandLineParser", "Unknown option '%1'."),
    QT_TRANSLATE_NOOP("QCommandLineParser", "Unknown options: %1."),
    QT_TRANSLATE_NOOP("QCommandLineParser", "Missing value after '%1'."),
    QT_TRANSLATE_NOOP("QCommandLineParser", "Unexpected value after '%1'."),
};

// The message is prefixed with the program's name and followed by a pointer to --help. The options
// stay at their defaults.
ParseResult usageError(const std::string& message) {
    ParseResult r;
    r.exitNow = kExitUsage;
    r.output = "kestrova-flash: " + message + "\n" +
               translate("flasher", "(see kestrova-flash --help)") + "\n";
    return r;
}

}  // namespace

// vendorId and productId were lower-cased by parseUsbMatch, so only the reported ids need folding
// here. An empty serial accepts any adapter with those ids.
bool UsbMatch::matches(const std::string& vendor, const std::string& product,
                       const std::string& serialNumber) const {
    // Windows reports serial numbers in upper case where Linux shows the adapter's own.
    const bool sameSerial = serial::portDirectory().serialNumbersFoldCase()
                                ? lower(serialNumber) == lower(serial)
                                : serialNumber == serial;
    return lower(vendor) == vendorId && lower(product) == productId &&
           (serial.empty() || sameSerial);
}

// "COM" with at least one character after it, in any case, must be followed by one to three
// decimal digits in the range 1..highestPort. For example, "com07" gives 7, while "COM0" and
// "COMx" are refused instead of being taken as paths. Shorter texts such as "COM" fall through to
// the path case.
std::optional<PortSpec> parsePortSpec(const std::string& text) {
    PortSpec spec;
    spec.text = text;
    if (text.size() >= 4 && lower(text.substr(0, 3)) == "com") {
        const std::string digits = text.substr(3);
        if (digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        // stoi cannot fail or overflow here: digits holds one to three decimal digits.
        spec.number = std::stoi(digits);
        if (spec.number < 1 || spec.number > serial::portDirectory().highestPort())
            return std::nullopt;
        return spec;
    }
    if (text.empty())
        return std::nullopt;
    // A name without a slash is looked up under /dev, so "ttyUSB0" becomes "/dev/ttyUSB0". Any
    // text with a slash, relative or absolute, is kept as given.
    spec.path = text.find('/') == std::string::npos ? "/dev/" + text : text;
    return spec;
}

// The text is split at its first two colons, and the serial is everything after the second,
// including any further colons. For example, "0403:6001:A5" gives vendor "0403", product "6001"
// and serial "A5". A trailing colon with nothing after it is refused.
std::optional<UsbMatch> parseUsbMatch(const std::string& text) {
    UsbMatch m;
    const std::size_t first = text.find(':');
    if (first == std::string::npos)
        return std::nullopt;
    const std::size_t second = text.find(':', first + 1);
    m.vendorId = lower(text.substr(0, first));
    // Without a second colon the product id runs to the end; otherwise it is the second - first -
    // 1 characters between the colons.
    m.productId = lower(text.substr(
        first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
    if (second != std::string::npos) {
        m.serial = text.substr(second + 1);
        if (m.serial.empty())
            return std::nullopt;
    }
    // The ids are checked after lower-casing, so "0403:600A" is accepted and stored as "600a".
    if (!isHexDigits(m.vendorId, 4) || !isHexDigits(m.productId, 4))
        return std::nullopt;
    return m;
}

// The whole usage text is a single translatable message.
std::string helpText() {
    return translate("flasher", R"(usage: kestrova-flash [options] FIRMWARE [PORT ...]
       kestrova-flash --list

Writes FIRMWARE into Kestrova devices through their serial bootloader, on every PORT at once.
Each port is opened at 708923 baud 8N2 and waits for its device to be switched on; the device
greets, the write starts by itself and ends at "FERTIG!" and "Bootloader Beendet!".

FIRMWARE  a ROM container (.rom, descrambled with --key) or an Intel HEX file (.hex); the two
          are told apart by content.
PORT      COM<n> as the window lists it, or a device path (/dev/ttyUSB0,
          /dev/serial/by-id/...).

options:
  --key KEY                 the device's key: every frame is scrambled with it, and a ROM
                            file read with it (default: the window's key)
  --match VID:PID[:SERIAL]  every USB adapter with that identity (repeatable)
  --all                     every port the registry lists, now and later
  --wait SECONDS            longest wait for a port to be there and its device's greeting
                            (default: a missing port fails at once, and no bound on the
                            greeting on a terminal, 60 s otherwise; 0: no bound; refused with
                            --loop)
  --timeout SECONDS         fail a device that falls silent during the write (default 5)
  --retries N               fail a device that asks for one block again more than N times
                            (default 3)
  --reset                   first send the reset command at 115200 baud, so a running device
                            restarts into its bootloader
  --loop                    production mode: after each device, wait for the next one on the
                            same port, until Ctrl-C; adapters plugged in later that match
                            --all or --match join. The first Ctrl-C takes no new device and
                            lets the writes under way finish; a second one cuts them
  --json                    one JSON object per line on standard output for every event and
                            every result, and nothing else there
  --log FILE                append the run's records to FILE (its start, each board's start
                            and result, its end), each on disk before the run goes on; a
                            result that does not get there counts as failed, and --loop then
                            takes no further device
  --tag KEY=VALUE           copied into every record (work order, operator, fixture;
                            repeatable)
  --expect-sha256 HASH      refuse a firmware file whose SHA-256 is another (exit 3)
  --list                    list the ports (number, device, USB identity, product, serial
                            number) and exit; with --json one JSON object per port
  -h, --help                this text
  --version                 the program's version

exit codes:
  0    every device finished (also after a Ctrl-C that let the writes finish)
  1    at least one device failed or timed out, or its result is not in the --log file
  2    usage error
  3    firmware file unreadable, invalid or not the expected one
  4    no port could be opened (not with --loop, whose exit code reports the boards)
  130  a write was cut (a second Ctrl-C, SIGTERM or SIGHUP)

environment:
  KESTROVA_PORT_DIR         a folder whose COM<n> entries are the ports (as for the window);
                            one that is no readable folder is a usage error
)");
}

ParseResult parseOptions(const QStringList& arguments) {
    QCommandLineParser parser;
    // A single dash before a word is read as a long option, so -key works like --key.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption key(QStringLiteral("key"), {}, QStringLiteral("KEY"));
    const QCommandLineOption match(QStringLiteral("match"), {}, QStringLiteral("ID"));
    const QCommandLineOption all(QStringLiteral("all"));
    const QCommandLineOption wait(QStringLiteral("wait"), {}, QStringLiteral("SECONDS"));
    const QCommandLineOption timeout(QStringLiteral("timeout"), {}, QStringLiteral("SECONDS"));
    const QCommandLineOption retries(QStringLiteral("retries"), {}, QStringLiteral("N"));
    const QCommandLineOption reset(QStringLiteral("reset"));
    const QCommandLineOption loop(QStringLiteral("loop"));
    const QCommandLineOption json(QStringLiteral("json"));
    const QCommandLineOption log(QStringLiteral("log"), {}, QStringLiteral("FILE"));
    const QCommandLineOption list(QStringLiteral("list"));
    const QCommandLineOption tag(QStringLiteral("tag"), {}, QStringLiteral("KEY=VALUE"));
    const QCommandLineOption expect(QStringLiteral("expect-sha256"), {}, QStringLiteral("HASH"));
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption version(QStringLiteral("version"));
    parser.addOptions({key, match, all, wait, timeout, retries, reset, loop, json, log, list, tag,
                       expect, help, version});
    // These only name the positional arguments; the parser does not limit how many are given.
    parser.addPositionalArgument(QStringLiteral("FIRMWARE"), {});
    parser.addPositionalArgument(QStringLiteral("PORT"), {});

    // Parsing fails on an unknown option or a missing value. Its error text comes through the
    // messages listed in kParserMessages.
    if (!parser.parse(arguments))
        return usageError(parser.errorText().toStdString());
    // Help is checked before version and before any value is checked. It still needs the parse
    // above to have succeeded.
    if (parser.isSet(help)) {
        ParseResult r;
        r.exitNow = kExitDone;
        r.output = helpText();
        return r;
    }
    if (parser.isSet(version)) {
        ParseResult r;
        r.exitNow = kExitDone;
        r.output = "kestrova-flash " + QCoreApplication::applicationVersion().toStdString() + "\n";
        return r;
    }

    // An option that takes one value, given twice: which one was meant is not for us to guess.
    for (const QCommandLineOption* once : {&key, &wait, &timeout, &retries, &log, &expect})
        if (parser.values(*once).size() > 1)
            return usageError(fillIn(translate("flasher", "--%1 given twice"),
                                     {once->names().constFirst().toStdString()}));

    Options o;
    o.list = parser.isSet(list);
    o.json = parser.isSet(json);
    QStringList positional = parser.positionalArguments();
    // --list returns with only list and json set. The other options are neither checked nor kept.
    if (o.list) {
        if (!positional.isEmpty())
            return usageError(translate("flasher", "--list takes no firmware or ports"));
        ParseResult r;
        r.options = o;
        return r;
    }
    if (positional.isEmpty())
        return usageError(translate("flasher", "no firmware file given"));
    // The first positional argument is the firmware, and the rest are ports in the order given.
    o.firmware = positional.takeFirst().toStdString();
    for (const QString& p : positional) {
        const auto spec = parsePortSpec(p.toStdString());
        if (!spec)
            return usageError(
                fillIn(translate("flasher", "not a port: %1 (COM1..COM%2 or a device path)"),
                       {p.toStdString(), std::to_string(serial::portDirectory().highestPort())}));
        o.ports.push_back(*spec);
    }
    for (const QString& m : parser.values(match)) {
        const auto usb = parseUsbMatch(m.toStdString());
        if (!usb)
            return usageError(fillIn(translate("flasher",
                                               "--match needs VID:PID[:SERIAL] with 4 "
                                               "hex digits each, not %1"),
                                     {m.toStdString()}));
        o.matches.push_back(*usb);
    }
    o.all = parser.isSet(all);
    // At least one source of ports is required: named ports, --match or --all.
    if (o.ports.empty() && o.matches.empty() && !o.all)
        return usageError(
            translate("flasher", "no port given (name ports, or use --match or --all)"));
    // The key's length limit applies to its Latin-1 bytes, from 1 to 255.
    o.key = parser.isSet(key) ? parser.value(key).toLatin1().toStdString() : kDefaultKey;
    if (o.key.empty() || o.key.size() > 255)
        return usageError(translate("flasher", "--key needs 1 to 255 characters"));
    if (parser.isSet(wait)) {
        const auto ms = parseSeconds(parser.value(wait), true);
        if (!ms)
            return usageError(translate("flasher", "--wait needs seconds from 0 to 86400"));
        // --wait 0 is stored as -1, which means no bound. Leaving --wait out leaves waitMs unset,
        // so the caller picks the default.
        o.waitMs = *ms == 0 ? -1 : *ms;
    }
    if (parser.isSet(timeout)) {
        const auto ms = parseSeconds(parser.value(timeout), false);
        if (!ms)
            return usageError(
                translate("flasher", "--timeout needs seconds above 0, at most 86400"));
        o.timeoutMs = *ms;
    }
    if (parser.isSet(retries)) {
        bool ok = false;
        // toInt refuses anything but a plain integer, and the range is 0..1000.
        o.retries = parser.value(retries).toInt(&ok);
        if (!ok || o.retries < 0 || o.retries > 1000)
            return usageError(translate("flasher", "--retries needs a number from 0 to 1000"));
    }
    o.reset = parser.isSet(reset);
    o.loop = parser.isSet(loop);
    // A production line waits for its next board as long as it takes.
    if (o.loop && o.waitMs)
        return usageError(
            translate("flasher",
                      "--wait has no meaning with --loop, which waits for each board as long as "
                      "it takes"));
    if (parser.isSet(log)) {
        o.logFile = parser.value(log).toStdString();
        if (o.logFile.empty())
            return usageError(translate("flasher", "--log needs a file"));
    }
    if (parser.isSet(expect)) {
        // The hash is lower-cased first, so a hash in upper case is accepted and compared in lower
        // case.
        o.expectSha256 = lower(parser.value(expect).toStdString());
        if (!isHexDigits(o.expectSha256, 64))
            return usageError(translate("flasher", "--expect-sha256 needs 64 hex digits"));
    }
    for (const QString& t : parser.values(tag)) {
        const std::string text = t.toStdString();
        const std::size_t equals = text.find('=');
        // The name runs up to the first '=', or is the whole text when there is none. That case is
        // refused just below.
        const std::string name = text.substr(0, equals);
        // A key a database can take as a column name.
        const bool plainName = !name.empty() && name.find_first_not_of(
                                                    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOP"
                                                    "QRSTUVWXYZ0123456789_.-") == std::string::npos;
        if (equals == std::string::npos || !plainName)
            return usageError(
                fillIn(translate("flasher",
                                 "--tag needs KEY=VALUE, KEY of letters, digits, _ . -, not %1"),
                       {text}));
        // A repeated name is found by a linear scan, which keeps the tags in the order given. For
        // example, "op=a" then "op=b" is a usage error.
        for (const auto& [known, value] : o.tags)
            if (known == name)
                return usageError(fillIn(translate("flasher", "--tag %1 given twice"), {name}));
        // The value is everything after the first '=', so "op=a=b" stores the value "a=b". It may
        // be empty.
        o.tags.emplace_back(name, text.substr(equals + 1));
    }
    // On success exitNow stays unset and output stays empty.
    ParseResult r;
    r.options = o;
    return r;
}

}  // namespace kestrova::flash
