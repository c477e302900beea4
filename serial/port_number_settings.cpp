#include "serial/port_number_settings.h"

#include <unistd.h>

#include <cerrno>

#include <QFile>
#include <QSettings>

#include "base/file_error.h"
#include "base/translate.h"

namespace kestrova::serial {
namespace {

const QString kGroup = QStringLiteral("PortNumbers");

// QSettings reads bytes that are not UTF-8 as U+FFFD and a NUL as the end of a line, and a
// save writes what it read back as a whole: a file with such bytes would be rewritten. Not a
// settings file of ours, then, and left alone.
bool holdsText(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return true;  // missing or unreadable: the callers say so in their own words
    const QByteArray bytes = file.readAll();
    // UTF-8 comes back from the round trip byte for byte; other bytes come back as U+FFFD.
    return !bytes.contains('\0') && QString::fromUtf8(bytes).toUtf8() == bytes;
}

std::string notText() {
    return translate("serial", "keine Textdatei: sie enthält Bytes, die kein UTF-8-Text sind");
}

// A whole decimal number and nothing else; -1 otherwise.
int wholeNumber(const QVariant& value) {
    bool ok = false;
    const int n = value.toString().trimmed().toInt(&ok);
    return ok ? n : -1;
}

}  // namespace

SettingsPortNumbers::SettingsPortNumbers() = default;

SettingsPortNumbers::SettingsPortNumbers(const QString& iniFile) : iniFile_(iniFile) {}

std::unique_ptr<QSettings> SettingsPortNumbers::open() const {
    if (iniFile_.isEmpty())
        return std::make_unique<QSettings>();
    return std::make_unique<QSettings>(iniFile_, QSettings::IniFormat);
}

std::string SettingsPortNumbers::location() const {
    return open()->fileName().toStdString();
}

bool SettingsPortNumbers::load(std::vector<NumberedDevice>& entries, std::string& problem) {
    entries.clear();
    const auto settings = open();
    const QByteArray path = QFile::encodeName(settings->fileName());
    // QSettings reads an unreadable file as an empty one: ask first.
    if (::access(path.constData(), F_OK) == 0 && ::access(path.constData(), R_OK) != 0) {
        problem = errnoText(errno);
        return false;
    }
    if (!holdsText(settings->fileName())) {
        problem = notText();
        return false;
    }
    if (settings->status() != QSettings::NoError) {
        problem = settings->status() == QSettings::FormatError
                      ? translate("serial", "kein gültiges INI-Format")
                      : translate("serial", "nicht lesbar");
        return false;
    }
    settings->beginGroup(kGroup);
    if (settings->childKeys().isEmpty() && settings->childGroups().isEmpty())
        return true;
    const int size = wholeNumber(settings->value(QStringLiteral("size")));
    if (size < 0 || size > 99) {
        problem = translate("serial", "Eintrag „size“ fehlt oder ist keine Zahl von 0 bis 99");
        return false;
    }
    for (int i = 1; i <= size; ++i) {
        const QString prefix = QString::number(i) + '/';
        const QVariant device = settings->value(prefix + QStringLiteral("device"));
        const int number = wholeNumber(settings->value(prefix + QStringLiteral("number")));
        if (device.typeId() != QMetaType::QString || number < 0) {
            problem =
                fillIn(translate("serial", "Eintrag %1 ist unvollständig"), {std::to_string(i)});
            return false;
        }
        entries.push_back(NumberedDevice{device.toString().toStdString(), number});
    }
    return true;
}

bool SettingsPortNumbers::save(const std::vector<NumberedDevice>& entries, std::string& problem) {
    const auto settings = open();
    if (!holdsText(settings->fileName())) {
        problem = notText();
        return false;
    }
    settings->remove(kGroup);
    settings->beginWriteArray(kGroup, static_cast<int>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        settings->setArrayIndex(static_cast<int>(i));
        settings->setValue(QStringLiteral("device"), QString::fromStdString(entries[i].identity));
        settings->setValue(QStringLiteral("number"), entries[i].number);
    }
    settings->endArray();
    settings->sync();
    if (settings->status() == QSettings::NoError)
        return true;
    problem = settings->status() == QSettings::AccessError
                  ? translate("serial", "Datei nicht beschreibbar")
                  : translate("serial", "kein gültiges INI-Format");
    return false;
}

}  // namespace kestrova::serial
