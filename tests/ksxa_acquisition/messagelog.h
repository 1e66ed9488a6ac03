#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <cstdio>

// Collects the messages that reach the application's message handler, from
// any thread, so that a test can check what was logged and at what level.
class MessageLog
{
public:
    struct Entry
    {
        QtMsgType type;
        QString text;
    };

    MessageLog() = default;
    ~MessageLog()
    {
        if (m_installed)
            qInstallMessageHandler(m_previous);
        instance() = nullptr;
    }
    MessageLog(const MessageLog &) = delete;
    MessageLog &operator=(const MessageLog &) = delete;

    // Call from initTestCase: the test framework installs its own handler
    // when it starts running the test functions.
    void install()
    {
        instance() = this;
        m_previous = qInstallMessageHandler(&MessageLog::handler);
        m_installed = true;
    }

    void clear()
    {
        QMutexLocker guard(&m_lock);
        m_entries.clear();
    }
    QList<Entry> entries() const
    {
        QMutexLocker guard(&m_lock);
        return m_entries;
    }
    QStringList texts(QtMsgType type) const
    {
        QStringList out;
        for (const Entry &e : entries()) {
            if (e.type == type)
                out << e.text;
        }
        return out;
    }
    int count(QtMsgType type, const QString &text) const { return texts(type).count(text); }
    int countStartingWith(QtMsgType type, const QString &prefix) const
    {
        int n = 0;
        for (const QString &t : texts(type))
            n += t.startsWith(prefix) ? 1 : 0;
        return n;
    }
    int size() const
    {
        QMutexLocker guard(&m_lock);
        return m_entries.size();
    }

private:
    static MessageLog *&instance()
    {
        static MessageLog *log = nullptr;
        return log;
    }
    static void handler(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        if (type == QtDebugMsg)
            return;
        if (MessageLog *log = instance()) {
            QMutexLocker guard(&log->m_lock);
            log->m_entries.append({type, text});
        }
        std::fprintf(stderr, "[%d] %s\n", int(type), text.toUtf8().constData());
    }

    mutable QMutex m_lock; // guards m_entries, appended from every thread
    QList<Entry> m_entries;
    QtMessageHandler m_previous = nullptr;
    bool m_installed = false;
};
