#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Records the messages of every thread of the process so that a test can
// check what was logged, at which level and in which order.
//
// The process has one message handler, so there is one log: every query is
// static and reads the same record. Two ways to switch it on:
//   - `MessageLog log;` inside a test function records from there until the
//     object goes, keeping the messages out of the test output (a scoped log);
//   - `MessageLog::install()` from initTestCase records for the whole run and
//     passes every message on to the test framework's handler, so the output
//     still shows them. Not earlier: the framework puts its own handler in
//     front when it starts the test functions. A test object member therefore
//     waits: `MessageLog m_log{MessageLog::installLater};`.
// One log at a time: a scoped log must not live while install() is in effect.
class MessageLog
{
public:
    struct Entry
    {
        QtMsgType type;
        QString text;
        // Place in the order shared with nextSequence().
        int sequence;
    };

    struct InstallLater
    {
    };
    static constexpr InstallLater installLater{};

    // Scoped: starts an empty record now.
    MessageLog();
    // Records nothing until install() is called.
    explicit MessageLog(InstallLater) {}
    // Takes the log out (see uninstall()).
    ~MessageLog();
    MessageLog(const MessageLog &) = delete;
    MessageLog &operator=(const MessageLog &) = delete;

    // Starts an empty record, passing messages on to the handler found in
    // place. Calling it again while installed only empties the record.
    static void install();
    // Restores the handler found in place at install(), unless another
    // handler has taken over since; the record stays readable.
    static void uninstall();

    static void clear();
    static QList<Entry> entries();
    static int size();
    // Texts of the messages of exactly this type.
    static QStringList texts(QtMsgType type);
    // Texts of the messages of this type or more severe (debug never counts).
    static QStringList textsAtLeast(QtMsgType type);
    static int count(QtMsgType type, const QString &text);
    static int countStartingWith(QtMsgType type, const QString &prefix);
    // Whether a message of this type contains `part`.
    static bool contains(QtMsgType type, const QString &part);
    // Sequence number of the first message with this text; -1 if none.
    static int sequenceOf(const QString &text);
};

// One counter shared by log entries and whatever else a test stamps with it
// (a module double's calls, say), to check the order of events on different
// threads.
int nextSequence();
