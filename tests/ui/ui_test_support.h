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

namespace kestrova::test {

// Finds a named object of the window; fails the test run when it is missing.
template <class T = QWidget>
T* child(const QObject& form, const char* name) {
    T* object = form.findChild<T*>(QString::fromLatin1(name));
    if (!object)
        qFatal("no object named %s", name);
    return object;
}

inline QStringList logLines(const QObject& form) {
    const QString text = child<QPlainTextEdit>(form, "Memo1")->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(u'\n');
}

// Records the pauses asked for and returns at once; used from the GUI and the event thread.
class RecordingSleeper : public Sleeper {
  public:
    void sleepMs(int milliseconds) override {
        std::lock_guard<std::mutex> lock(mutex_);
        pauses_.push_back(milliseconds);
    }
    std::vector<int> pauses() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return pauses_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<int> pauses_;
};

// The smallest useful HEX file: one word 0x040200 at address 0, then the end record.
inline const char* kOneWordHex = ":0400000000020400F6\n:00000001FF\n";

inline void writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write fixture");
    file.write(content);
}

}  // namespace kestrova::test
