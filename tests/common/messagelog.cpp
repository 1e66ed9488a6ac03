/*
 * Keeps one process-wide record of log messages behind a single mutex. start() empties it, sets
 * whether to echo, and installs capture only once. capture stamps each message from the counter
 * that nextSequence() also hands out. uninstall() restores the displaced handler unless another
 * has replaced capture since. The static queries copy the list under the lock and filter the copy.
 */
#include "messagelog.h"

#include <QMutex>
#include <QMutexLocker>

#include <atomic>
#include <cstdio>

namespace {

std::atomic<int> g_sequence{0};

QMutex
    g_lock; // guards g_entries, g_previous, g_echo and g_installed: messages come from every thread
QList<MessageLog::Entry> g_entries;
QtMessageHandler g_previous = nullptr;
bool g_echo = false;
bool g_installed = false;

// A handler that hands the message back to us (one we displaced and then put
// back) must not send a thread into endless recursion.
thread_local bool t_inCapture = false;

void capture(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    // When capture is re-entered on the same thread, the message goes straight to stderr without
    // being recorded, which breaks the loop.
    if (t_inCapture) {
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        return;
    }
    t_inCapture = true;
    // The next handler is read under the lock but called after the lock is released, so other
    // threads can record while it runs.
    QtMessageHandler next = nullptr;
    {
        QMutexLocker locker(&g_lock);
        // The number is taken inside the lock, so sequence numbers rise in list order.
        g_entries.append({type, text, nextSequence()});
        if (g_echo)
            next = g_previous;
    }
    if (next)
        next(type, context, text);
    else if (type == QtFatalMsg) // Qt aborts right after: say why
        std::fprintf(stderr, "FATAL: %s\n", text.toLocal8Bit().constData());
    t_inCapture = false;
}

void start(bool echo)
{
    QMutexLocker locker(&g_lock);
    g_entries.clear();
    g_echo = echo;
    // A second start() only empties the record and sets echo. Installing again would save capture
    // itself as the previous handler.
    if (g_installed)
        return;
    g_installed = true;
    g_previous = qInstallMessageHandler(capture);
}

int severity(QtMsgType type)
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

} // namespace

int nextSequence()
{
    return g_sequence.fetch_add(1);
}

MessageLog::MessageLog()
{
    start(false);
}

MessageLog::~MessageLog()
{
    uninstall();
}

void MessageLog::install()
{
    start(true);
}

void MessageLog::uninstall()
{
    QMutexLocker locker(&g_lock);
    if (!g_installed)
        return;
    g_installed = false;
    // Swaps the saved handler in. If what comes out is not capture, that handler goes back, so a
    // handler installed after capture stays in place.
    const QtMessageHandler current = qInstallMessageHandler(g_previous);
    if (current != capture)
        qInstallMessageHandler(current);
    g_previous = nullptr;
}

void MessageLog::clear()
{
    QMutexLocker locker(&g_lock);
    g_entries.clear();
}

QList<MessageLog::Entry> MessageLog::entries()
{
    QMutexLocker locker(&g_lock);
    return g_entries;
}

int MessageLog::size()
{
    QMutexLocker locker(&g_lock);
    return g_entries.size();
}

QStringList MessageLog::texts(QtMsgType type)
{
    QStringList out;
    // Filters a copy, so the lock is not held during the loop.
    for (const Entry &e : entries())
        if (e.type == type)
            out << e.text;
    return out;
}

QStringList MessageLog::textsAtLeast(QtMsgType type)
{
    QStringList out;
    for (const Entry &e : entries())
        if (e.type != QtDebugMsg && severity(e.type) >= severity(type))
            out << e.text;
    return out;
}

int MessageLog::count(QtMsgType type, const QString &text)
{
    return texts(type).count(text);
}

int MessageLog::countStartingWith(QtMsgType type, const QString &prefix)
{
    int n = 0;
    for (const QString &t : texts(type))
        n += t.startsWith(prefix) ? 1 : 0;
    return n;
}

bool MessageLog::contains(QtMsgType type, const QString &part)
{
    for (const QString &t : texts(type))
        if (t.contains(part))
            return true;
    return false;
}

int MessageLog::sequenceOf(const QString &text)
{
    for (const Entry &e : entries())
        if (e.text == text)
            return e.sequence;
    return -1;
}
