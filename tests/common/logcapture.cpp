/*
 * Installs a process-wide message handler that appends each message's type and text to a global
 * list guarded by a mutex. The constructor empties the list and keeps the handler it displaces;
 * the destructor reinstalls that handler and empties the list. Queries copy or filter the list
 * under the same lock.
 */
#include "logcapture.h"

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

namespace {
QMutex g_lock; // guards g_entries and g_previous: messages arrive from any thread
QList<LogCapture::Entry> g_entries;
QtMessageHandler g_previous = nullptr;

// Messages are only recorded, never passed to the displaced handler, so they stay out of the
// normal output.
void handler(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    QMutexLocker locker(&g_lock);
    g_entries.append({type, text});
}
} // namespace

LogCapture::LogCapture()
{
    QMutexLocker locker(&g_lock);
    g_entries.clear();
    g_previous = qInstallMessageHandler(handler);
}

LogCapture::~LogCapture()
{
    QMutexLocker locker(&g_lock);
    qInstallMessageHandler(g_previous);
    g_previous = nullptr;
    g_entries.clear();
}

QList<LogCapture::Entry> LogCapture::entries() const
{
    QMutexLocker locker(&g_lock);
    return g_entries;
}

QStringList LogCapture::texts(QtMsgType type) const
{
    QMutexLocker locker(&g_lock);
    QStringList out;
    for (const Entry &e : g_entries)
        if (e.type == type)
            out << e.text;
    return out;
}

// Ranks the types by severity explicitly; any type not listed ranks 0, like debug.
static int severity(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return 0;
    case QtInfoMsg:
        return 1;
    case QtWarningMsg:
        return 2;
    case QtCriticalMsg:
        return 3;
    case QtFatalMsg:
        return 4;
    }
    return 0;
}

QStringList LogCapture::textsAtLeast(QtMsgType type) const
{
    QMutexLocker locker(&g_lock);
    QStringList out;
    for (const Entry &e : g_entries)
        if (e.type != QtDebugMsg && severity(e.type) >= severity(type))
            out << e.text;
    return out;
}

void LogCapture::clear()
{
    QMutexLocker locker(&g_lock);
    g_entries.clear();
}
