#pragma once

#include <QString>

class QCoreApplication;

// Folder where the system keeps Qt's own translations.
QString qtTranslationsPath();

// Loads Qt's own Russian texts ("qtbase_ru.qm" from folder): standard dialog
// buttons, context menus and the like then speak Russian. The translator is a
// child of app and lives as long as it does. When the file is missing or
// unreadable, logs a warning and returns false; the program goes on with
// Qt's English texts. GUI thread.
bool installQtRussian(QCoreApplication *app, const QString &folder = qtTranslationsPath());
