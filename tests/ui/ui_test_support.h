#pragma once

// Helpers shared by the window's test programs.

#include <QFile>
#include <QPlainTextEdit>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <atomic>
#include <mutex>
#include <vector>

#include "protocol/bootloader_io.h"
#include "tests/support/recording_sleeper.h"
#include "tests/support/widgets.h"

namespace kestrova::test {

// The window's named objects and the recording sleeper come from the shared test support.
using kestrova::testing::child;
using kestrova::testing::RecordingSleeper;

inline QStringList logLines(const QObject& form) {
    const QString text = child<QPlainTextEdit>(form, "Memo1")->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(u'\n');
}

// The smallest useful HEX file: one word 0x040200 at address 0, then the end record.
inline const char* kOneWordHex = ":0400000000020400F6\n:00000001FF\n";

inline void writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write fixture");
    file.write(content);
}

}  // namespace kestrova::test
