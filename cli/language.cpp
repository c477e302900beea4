#include "cli/language.h"

#include <QCoreApplication>
#include <QLocale>
#include <QTranslator>

#include <string>

#include "base/translate.h"

namespace kestrova::flash {

namespace {

std::string translateWithQt(const char* context, const char* source) {
    return QCoreApplication::translate(context, source).toStdString();
}

}  // namespace

void installTranslations() {
    // Lives as long as the program: the application keeps a pointer to it.
    static QTranslator translator;
    const bool german = QLocale::system().language() == QLocale::German;
    const QString file = german ? QStringLiteral(":/i18n/kestrova-flash_de.qm")
                                : QStringLiteral(":/i18n/kestrova-core_en.qm");
    if (translator.load(file))
        QCoreApplication::installTranslator(&translator);
    setTranslateFunction(&translateWithQt);
}

}  // namespace kestrova::flash
