/*
 * Tests the message log in two ways: one log installed for the whole run from initTestCase and
 * cleared before each test, and logs created inside single test functions. The tests check that
 * messages from several threads all arrive with strictly rising sequence numbers, that this
 * sequence is the one nextSequence draws from, that level and text filters pick the right entries,
 * and that removing a log restores the earlier handler or leaves a newer one alone. main runs the
 * two classes one after the other, each in its own scope, and combines their results.
 */
#include "messagelog.h"

#include <QCoreApplication>
#include <QSet>
#include <QThread>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// A stand-in for the handler a log finds in place, counting what reaches it.
std::atomic<int> g_reachedProbe{0};
// Counts the messages that reach it, so a test can tell whether a log passed a message on.
void probe(QtMsgType, const QMessageLogContext &, const QString &)
{
    ++g_reachedProbe;
}
// Does nothing; it matters only by its address, which leavesANewerHandlerInPlace compares.
void otherProbe(QtMsgType, const QMessageLogContext &, const QString &) {}

} // namespace

// The whole-run log, installed from initTestCase as the window and
// acquisition tests do.
class TestInstalledLog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { m_log.install(); }
    void init() { m_log.clear(); }

    void recordsAndPassesOn();
    void recordsEveryThread();
    void sharesTheSequence();

private:
    // installLater leaves installation to initTestCase, so the log only takes over once the
    // framework has set up its own handler.
    MessageLog m_log{MessageLog::installLater};
};

void TestInstalledLog::recordsAndPassesOn()
{
    // The framework's handler still sees the message: it accepts the ignore.
    QTest::ignoreMessage(QtWarningMsg, "Проверка связи");
    qWarning("%s", qUtf8Printable(QStringLiteral("Проверка связи")));
    QCOMPARE(m_log.count(QtWarningMsg, QStringLiteral("Проверка связи")), 1);
    // A size of 1 shows the ignored warning is recorded exactly once and nothing else was logged.
    QCOMPARE(m_log.size(), 1);
}

void TestInstalledLog::recordsEveryThread()
{
    const int threads = 4;
    const int perThread = 100;
    std::vector<std::unique_ptr<QThread>> workers;
    for (int t = 0; t < threads; ++t) {
        // Four threads of 100 messages give 400 distinct texts such as "t2 m57"; t is captured by
        // value so each thread keeps its own number.
        workers.emplace_back(QThread::create([t] {
            for (int i = 0; i < perThread; ++i)
                qDebug("t%d m%d", t, i);
        }));
        workers.back()->start();
    }
    for (auto &w : workers)
        QVERIFY(w->wait(60000));

    const QList<MessageLog::Entry> entries = m_log.entries();
    // 400 entries with 400 distinct texts means no message was lost or recorded twice across
    // threads.
    QCOMPARE(entries.size(), threads * perThread);
    QSet<QString> texts;
    for (int i = 0; i < entries.size(); ++i) {
        QCOMPARE(entries[i].type, QtDebugMsg);
        texts.insert(entries[i].text);
        // Entries come back in strictly rising sequence order even though four threads wrote at
        // once.
        if (i > 0)
            QVERIFY(entries[i - 1].sequence < entries[i].sequence);
    }
    QCOMPARE(texts.size(), threads * perThread);
}

void TestInstalledLog::sharesTheSequence()
{
    // Two nextSequence calls bracket the message, so its logged sequence must fall strictly
    // between them, which holds only if the log and nextSequence share one counter.
    const int before = nextSequence();
    qInfo("between");
    const int after = nextSequence();
    const int logged = MessageLog::sequenceOf(QStringLiteral("between"));
    QVERIFY2(before < logged && logged < after,
             qPrintable(QStringLiteral("%1 %2 %3").arg(before).arg(logged).arg(after)));
    QCOMPARE(MessageLog::sequenceOf(QStringLiteral("never logged")), -1);
}

// Logs that live inside one test function.
class TestScopedLog : public QObject
{
    Q_OBJECT

private slots:
    void textsAtLeast_data();
    void textsAtLeast();
    void matchesText();
    void startsEmptyAndClears();
    void keepsQuietAndRestores();
    void leavesANewerHandlerInPlace();
};

void TestScopedLog::textsAtLeast_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<QStringList>("expected");

    // At the debug level the expected list equals the info list: "d" itself is never among the
    // texts.
    QTest::newRow("debug: all but debug") << int(QtDebugMsg) << QStringList{"i", "w", "c"};
    QTest::newRow("info") << int(QtInfoMsg) << QStringList{"i", "w", "c"};
    QTest::newRow("warning") << int(QtWarningMsg) << QStringList{"w", "c"};
    QTest::newRow("critical") << int(QtCriticalMsg) << QStringList{"c"};
}

void TestScopedLog::textsAtLeast()
{
    QFETCH(int, level);
    QFETCH(QStringList, expected);

    MessageLog log;
    qDebug("d");
    qInfo("i");
    qWarning("w");
    qCritical("c");
    QCOMPARE(log.textsAtLeast(QtMsgType(level)), expected);
}

void TestScopedLog::matchesText()
{
    MessageLog log;
    qWarning("Ошибка при приеме кадра. Код 5");
    qWarning("Ошибка при приеме кадра. Код 7");
    qCritical("Ошибка при приеме кадра. Код 5");

    QCOMPARE(log.texts(QtWarningMsg).size(), 2);
    QCOMPARE(log.count(QtWarningMsg, QStringLiteral("Ошибка при приеме кадра. Код 5")), 1);
    // count needs the whole text to match, so the prefix gives 0, while countStartingWith finds
    // both warnings with it; contains matches a part, so "Код 5" is found in the critical message
    // and "Код 7" is not.
    QCOMPARE(log.count(QtWarningMsg, QStringLiteral("Ошибка при приеме кадра.")), 0);
    QCOMPARE(log.countStartingWith(QtWarningMsg, QStringLiteral("Ошибка при приеме кадра.")), 2);
    QCOMPARE(log.countStartingWith(QtInfoMsg, QStringLiteral("Ошибка")), 0);
    QVERIFY(log.contains(QtCriticalMsg, QStringLiteral("Код 5")));
    QVERIFY(!log.contains(QtCriticalMsg, QStringLiteral("Код 7")));
}

void TestScopedLog::startsEmptyAndClears()
{
    {
        MessageLog first;
        qWarning("left over");
        QCOMPARE(first.size(), 1);
    }
    MessageLog log;
    QVERIFY(log.entries().isEmpty());
    qWarning("one");
    log.clear();
    QCOMPARE(log.size(), 0);
    qWarning("two");
    QCOMPARE(log.texts(QtWarningMsg), QStringList{"two"});
}

void TestScopedLog::keepsQuietAndRestores()
{
    // qInstallMessageHandler returns the handler it replaced, kept here to put the framework's
    // handler back at the end.
    const QtMessageHandler framework = qInstallMessageHandler(probe);
    g_reachedProbe = 0;
    {
        MessageLog log;
        qWarning("kept");
        QCOMPARE(log.count(QtWarningMsg, QStringLiteral("kept")), 1);
        QCOMPARE(g_reachedProbe.load(), 0);
    }
    qWarning("after");
    const int reached = g_reachedProbe.load();
    // Restored before the comparison, so a failing QCOMPARE reports through the framework's
    // handler and not the probe.
    qInstallMessageHandler(framework);
    QCOMPARE(reached, 1);
}

void TestScopedLog::leavesANewerHandlerInPlace()
{
    const QtMessageHandler framework = qInstallMessageHandler(probe);
    // Installed over probe and then replaced by otherProbe; uninstall must not overwrite that
    // newer handler, so otherProbe is still current afterwards.
    MessageLog::install();
    // Someone else takes over (the framework does so when a run ends).
    qInstallMessageHandler(otherProbe);
    MessageLog::uninstall();
    // Swapping the framework's handler back in also returns the handler uninstall left in place.
    const QtMessageHandler current = qInstallMessageHandler(framework);
    QVERIFY(current == otherProbe);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The installed log's scope ends before the scoped tests begin; results are ORed, so any
    // failing class gives a nonzero status.
    int status = 0;
    {
        TestInstalledLog installed;
        status |= QTest::qExec(&installed, argc, argv);
    }
    {
        TestScopedLog scoped;
        status |= QTest::qExec(&scoped, argc, argv);
    }
    return status;
}

#include "tst_messagelog.moc"
