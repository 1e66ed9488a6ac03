/*
 * Installs Qt's Russian translation on the application. If loading or installing fails, it deletes
 * the translator and warns.
 */
#include "qtrussian.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QTranslator>

QString qtTranslationsPath()
{
    return QLibraryInfo::location(QLibraryInfo::TranslationsPath);
}

bool installQtRussian(QCoreApplication *app, const QString &folder)
{
    if (!app)
        return false;
    auto *translator = new QTranslator(app);
    const QString base = QStringLiteral("qtbase_ru");
    if (!translator->load(base, folder) || !app->installTranslator(translator)) {
        qWarning("%s", qUtf8Printable(QStringLiteral("Не загружен перевод Qt %1.qm из %2")
                                          .arg(base, QDir::toNativeSeparators(folder))));
        // Deleted at once so a failed translator does not stay as a child of app.
        delete translator;
        return false;
    }
    return true;
}
