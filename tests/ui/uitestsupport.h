#pragma once

#include "engine.h"
#include "messagelog.h"
#include "module.h"
#include "moduledouble.h"

#include <QDir>
#include <QImage>
#include <QList>
#include <QMutex>
#include <QPixmap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <functional>

class QLabel;
class QSettings;
class QWidget;

// Runs the body in its own temporary working directory and returns to the
// previous one afterwards.
class WorkDir
{
public:
    WorkDir();
    ~WorkDir();
    bool isValid() const { return m_dir.isValid(); }
    QString path() const { return m_dir.path(); }
    QString iniPath() const { return m_dir.filePath(QStringLiteral("trelvo.ini")); }
    // Writes trelvo.ini with the given text.
    bool writeIni(const QByteArray &text);
    QByteArray readIni() const;

private:
    QTemporaryDir m_dir;
    QString m_previous;
};

Engine::Crate crate(const QString &serial, const QList<int> &slotNumbers,
                    const QString &moduleName = QStringLiteral("KSXA"));

// The image a label shows, in a form comparable to a loaded resource image.
QImage labelImage(const QLabel *label);
QImage resourceImage(const QString &path);

// Calls `handle` with the next modal widget as soon as one is shown (polled,
// bounded by timeoutMs); if none appears in time every visible dialog is
// rejected so that no exec() is left hanging, and `handle` gets nullptr.
void whenModal(std::function<void(QWidget *)> handle, int timeoutMs = 5000);

// A local TCP port on which nothing listens.
quint16 closedPort();
