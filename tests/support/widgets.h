#pragma once

#include <QObject>
#include <QString>
#include <QWidget>
#include <QtGlobal>

namespace kestrova::testing {

// Finds a named object of the window; fails the test run when it is missing.
template <class T = QWidget>
T* child(const QObject& form, const char* name) {
    T* object = form.findChild<T*>(QString::fromLatin1(name));
    if (!object)
        qFatal("no object named %s", name);
    return object;
}

}  // namespace kestrova::testing
