/*
 * Stores every Qt log message in a mutex-guarded process-wide list, using a handler installed for
 * the life of a MessageCapture object. The constructor clears the list before installing the
 * handler, and the destructor puts the previous handler back. texts() filters the stored messages
 * by a severity rank.
 */
#include "messagecapture.h"

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

namespace {

QMutex captureLock; // guards captured: messages arrive from the engine's threads
QList<MessageCapture::Message> captured;

void captureHandler(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    QMutexLocker locker(&captureLock);
    captured.append(MessageCapture::Message{type, text});
}

// QtMsgType values are not ordered by severity (QtInfoMsg comes after QtFatalMsg), so an explicit
// rank is needed for the comparison.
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

MessageCapture::MessageCapture()
{
    clear();
    m_previous = qInstallMessageHandler(captureHandler);
}

MessageCapture::~MessageCapture()
{
    qInstallMessageHandler(m_previous);
}

QList<MessageCapture::Message> MessageCapture::messages() const
{
    QMutexLocker locker(&captureLock);
    return captured;
}

QStringList MessageCapture::texts(QtMsgType atLeast) const
{
    QStringList out;
    for (const Message &m : messages()) {
        // Debug messages are dropped even when atLeast is QtDebugMsg.
        if (severity(m.type) >= severity(atLeast) && m.type != QtDebugMsg)
            out << m.text;
    }
    return out;
}

void MessageCapture::clear()
{
    QMutexLocker locker(&captureLock);
    captured.clear();
}
