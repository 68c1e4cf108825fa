#include "qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QString>
#include <QTranslator>

bool installQtTranslations(int32_t langId)
{
    static QTranslator* installed = nullptr;
    if (installed) {
        QCoreApplication::removeTranslator(installed);
        delete installed;
        installed = nullptr;
    }
    // Qt speaks English without a catalogue; every other id shows our Chinese
    // built-in texts, so Qt's dialogs follow them.
    if (langId == 1033)
        return true;
    const QString name = langId == 1028 ? "qtbase_zh_TW" : "qtbase_zh_CN";
    QTranslator* translator = new QTranslator;
    if (!translator->load(name, QLibraryInfo::location(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    installed = translator;
    return true;
}
