#pragma once

#include <QString>

class QSettings;

// Settings key of the folder that recordings go to.
extern const char *const kRecordFolderKey; // "Global/RecordFolder"

// Whether files can be created in path (it exists, is a folder, takes a file).
bool isUsableFolder(const QString &path, QString *reason = nullptr);

// The recording folder from the settings, as an absolute path. A missing key
// gets the working directory (".") written as its default; a folder that is
// missing, not a folder or not writable falls back to the working directory
// with a warning, and the stored value is left as the operator set it.
QString recordFolder(QSettings &settings);
