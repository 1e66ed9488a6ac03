/*
 * Finds the folder where recordings go. recordFolder writes "." for a missing key, resolves the
 * stored value against the working directory and uses it only if isUsableFolder can create a file
 * there. Otherwise it warns and returns the working directory.
 */
#include "recordfolder.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryFile>

const char *const kRecordFolderKey = "Global/RecordFolder";

bool isUsableFolder(const QString &path, QString *reason)
{
    const QFileInfo info(path);
    QString why;
    if (!info.exists()) {
        why = QStringLiteral("папка не существует");
    } else if (!info.isDir()) {
        why = QStringLiteral("это не папка");
    } else {
        // Permission bits say nothing for a privileged user or a read-only
        // mount: try to make a file there instead.
        QTemporaryFile probe(QDir(path).absoluteFilePath(QStringLiteral(".trelvo-probe-XXXXXX")));
        if (!probe.open())
            why = QStringLiteral("нет права записи");
    }
    if (reason)
        *reason = why;
    // An empty reason means usable, so each failing branch must set non-empty text.
    return why.isEmpty();
}

QString recordFolder(QSettings &settings)
{
    const QString key = QString::fromLatin1(kRecordFolderKey);
    if (!settings.contains(key))
        settings.setValue(key, QStringLiteral("."));
    const QString stored = settings.value(key).toString();
    const QString working = QDir::currentPath();
    // A blank value stands for the working directory itself, which is returned without the write
    // probe.
    if (stored.trimmed().isEmpty())
        return working;
    // An absolute stored path stays as it is and a relative one is joined, so "rec" under /home/op
    // becomes /home/op/rec.
    const QString path = QDir(working).absoluteFilePath(stored);
    QString reason;
    if (isUsableFolder(path, &reason))
        return QDir::cleanPath(path);
    qWarning("%s", qUtf8Printable(QStringLiteral("Папка записи \"%1\" (%2) недоступна: %3. Запись "
                                                 "ведётся в рабочую папку \"%4\"")
                                      .arg(stored, key, reason, working)));
    return working;
}
