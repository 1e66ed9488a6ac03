// The channel panel under many quick operator changes, and while the program
// closes or the GUI thread does not answer: no hang, no crash, and a panel
// whose rows, masters and tokens agree afterwards.
#include "panelfixture.h"

#include <QtTest>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// One random operator action on whatever widget it picks; disabled widgets
// ignore it, as they ignore the mouse.
struct Action
{
    QString text;
    bool changed = false;
};

Action randomAction(PanelFixture &f, QRandomGenerator &rng)
{
    const int kind = int(rng.bounded(100));
    const int n = 1 + int(rng.bounded(32));
    if (kind < 30)
        return {QStringLiteral("click channel %1").arg(n), f.click(f.check(n))};
    if (kind < 45) {
        const int item = int(rng.bounded(4));
        return {QStringLiteral("channel %1 range %2").arg(n).arg(item), f.choose(f.range(n), item)};
    }
    if (kind < 55) {
        const int item = int(rng.bounded(2));
        return {QStringLiteral("channel %1 type %2").arg(n).arg(item),
                f.choose(f.voltageType(n), item)};
    }
    if (kind < 65)
        return {QStringLiteral("click all channels"), f.click(f.master())};
    if (kind < 75) {
        const int item = int(rng.bounded(4));
        return {QStringLiteral("master range %1").arg(item), f.choose(f.masterRange(), item)};
    }
    if (kind < 82) {
        const int item = int(rng.bounded(2));
        return {QStringLiteral("master type %1").arg(item), f.choose(f.masterVoltageType(), item)};
    }
    if (kind < 93) {
        const int item = int(rng.bounded(2));
        return {QStringLiteral("mode %1").arg(item), f.choose(f.mode(), item)};
    }
    const int item = int(rng.bounded(3));
    return {QStringLiteral("frequency %1").arg(item), f.choose(f.frequency(), item)};
}

// Swallows the queued calls that carry widget changes to one widget, so that
// a rule waits on it for as long as the test likes.
class Swallower : public QObject
{
public:
    bool seen = false;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::MetaCall) {
            seen = true;
            return true;
        }
        return QObject::eventFilter(watched, event);
    }
};

// Blocks this thread for a while when the first queued call reaches the
// watched widget, then lets the call through.
class Staller : public QObject
{
public:
    explicit Staller(int ms) : m_ms(ms) {}
    bool done = false;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::MetaCall && !done) {
            QThread::msleep(static_cast<unsigned long>(m_ms)); // busy, not answering
            done = true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    int m_ms;
};

// Ends the process if this thread stays stuck longer than allowed: a call that
// blocks on the module thread would otherwise hang the test run.
class Watchdog
{
public:
    explicit Watchdog(int limitMs)
        : m_thread([this, limitMs] {
              std::unique_lock<std::mutex> lock(m_lock);
              if (!m_done.wait_for(lock, std::chrono::milliseconds(limitMs),
                                   [this] { return m_finished; }))
                  qFatal("the GUI thread was blocked for more than %d ms", limitMs);
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_finished = true;
        }
        m_done.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_lock; // guards m_finished
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_thread;
};

} // namespace

class TestKsxaChannelsStress : public QObject
{
    Q_OBJECT

private slots:
    void oneChangeAtATime();
    void changesInBursts_data();
    void changesInBursts();
    void closingWhileRuleRuns();
    void panelsDestroyedWhileRuleWaits();
    void panelsDestroyedWhileRuleRuns();
    void guiCallsAndInterruptionWhileRuleWaits();
    void busyGuiThreadCatchesUp();
};

// Each change is handled completely before the next: afterwards the panel
// agrees with itself, and every accepted change restarted once.
void TestKsxaChannelsStress::oneChangeAtATime()
{
    MessageLog log;
    PanelFixture f;
    QVERIFY(f.build());
    QRandomGenerator rng(7);
    int accepted = 0;
    const int first = f.restarts();
    for (int i = 0; i < 300; ++i) {
        const Action action = randomAction(f, rng);
        accepted += action.changed ? 1 : 0;
        QVERIFY2(f.settle(),
                 qPrintable(QStringLiteral("hang after %1: %2").arg(i).arg(action.text)));
        const QString fault = panelFault(f);
        QVERIFY2(fault.isEmpty(),
                 qPrintable(QStringLiteral("after %1 (%2): %3").arg(i).arg(action.text, fault)));
        QVERIFY2(f.restarts() - first == accepted,
                 qPrintable(QStringLiteral("after %1 (%2): %3 restarts for %4 changes")
                                .arg(i)
                                .arg(action.text)
                                .arg(f.restarts() - first)
                                .arg(accepted)));
    }
    QVERIFY(accepted > 150);
}

void TestKsxaChannelsStress::changesInBursts_data()
{
    QTest::addColumn<quint32>("seed");
    // SEED in the environment runs one more sequence, for hunting.
    if (qEnvironmentVariableIsSet("SEED"))
        QTest::newRow("SEED") << quint32(qEnvironmentVariableIntValue("SEED"));
    for (quint32 seed : {11u, 50u, 2026u})
        QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(seed))) << seed;
}

// Changes come faster than the rules finish: the operator acts while rules
// are still changing widgets.
void TestKsxaChannelsStress::changesInBursts()
{
    QFETCH(quint32, seed);
    MessageLog log;
    PanelFixture f;
    QVERIFY(f.build());
    QRandomGenerator rng(seed);
    int accepted = 0;
    int actions = 0;
    const int first = f.restarts();
    for (int burst = 0; burst < 40; ++burst) {
        const int length = 1 + int(rng.bounded(25));
        QStringList done;
        for (int i = 0; i < length; ++i) {
            const Action action = randomAction(f, rng);
            accepted += action.changed ? 1 : 0;
            done << action.text;
            ++actions;
            // Now and then let the rules' widget changes land in between.
            if (rng.bounded(3) == 0)
                QCoreApplication::processEvents();
        }
        QVERIFY2(f.settle(), qPrintable(QStringLiteral("hang after burst %1").arg(burst)));
        const QString fault = panelFault(f);
        QVERIFY2(fault.isEmpty(), qPrintable(QStringLiteral("after burst %1 (%2): %3")
                                                 .arg(burst)
                                                 .arg(done.join(QStringLiteral(", ")), fault)));
        QVERIFY2(f.restarts() - first == accepted,
                 qPrintable(QStringLiteral("after burst %1: %2 restarts for %3 changes")
                                .arg(burst)
                                .arg(f.restarts() - first)
                                .arg(accepted)));
    }
    QVERIFY(actions >= 300);
}

// The module thread is asked to end just after a change, as the engine's stop
// does, while this thread keeps answering (the main window waits in a local
// event loop). The thread ends, and the rows are saved as they stand.
void TestKsxaChannelsStress::closingWhileRuleRuns()
{
    MessageLog log;
    PanelFixture f;
    QVERIFY(f.build());
    QVERIFY(f.click(f.master()));
    QVERIFY(f.destroy(10000));

    bool ok = false;
    const quint32 enabled = f.storedKey(QStringLiteral("ChannelsEnabled")).toUInt(&ok);
    QVERIFY(ok);
    // The rule ran completely or not at all.
    QVERIFY2(enabled == 1u || enabled == 0xFFFFu, qPrintable(QString::number(enabled, 16)));
    for (int n = 1; n <= 32; ++n) {
        const bool checked = f.check(n)->isChecked();
        QCOMPARE(checked, bool(enabled & (1u << (n - 1))));
        for (QWidget *w : f.rowWidgets(n))
            QVERIFY2(ownEnabled(w) == checked, qPrintable(w->objectName()));
    }
}

// The main window's containers go while a rule waits for one of their
// widgets: the rule gives up at once instead of waiting for its time-out,
// touches nothing that is gone, and nothing is written over the stored rows.
void TestKsxaChannelsStress::panelsDestroyedWhileRuleWaits()
{
    MessageLog log;
    PanelFixture f;
    QVERIFY(f.build());
    Swallower swallower;
    f.check(2)->installEventFilter(&swallower);
    QVERIFY(f.click(f.master()));
    QVERIFY(waitFor([&] { return swallower.seen; }, 10000));

    QElapsedTimer clock;
    clock.start();
    delete f.settingsHost.data();
    delete f.controlsHost.data();
    QVERIFY(f.settle(10000));
    QVERIFY2(clock.elapsed() < 4000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(f.destroy());
    QVERIFY(log.contains(QtWarningMsg, QStringLiteral("не сохранено")));
    QCOMPARE(f.storedKey(QStringLiteral("ChannelsEnabled")).toUInt(), 1u);
}

// The containers go at any moment of a rule that changes every row, while
// the module thread is reading widgets or waiting for one: no widget is
// touched after it started to go (the sanitizer build checks), and the
// module thread ends in time.
void TestKsxaChannelsStress::panelsDestroyedWhileRuleRuns()
{
    MessageLog log;
    QRandomGenerator rng(3);
    for (int round = 0; round < 30; ++round) {
        PanelFixture f;
        QVERIFY(f.build());
        QVERIFY(f.choose(f.mode(), 1));
        QVERIFY(f.settle());
        QVERIFY(f.click(f.master()));
        const int turns = int(rng.bounded(40));
        for (int i = 0; i < turns; ++i)
            QCoreApplication::processEvents();
        delete f.controlsHost.data();
        delete f.settingsHost.data();
        // Notifications from widgets that are gone find no sender any more,
        // so their tokens stay; the thread must end all the same.
        QVERIFY2(f.destroy(10000), qPrintable(QStringLiteral("round %1").arg(round)));
    }
}

// While a rule waits for this thread, this thread calls what the main window
// and the engine call directly; none of it waits for the module thread. Then
// the module thread is interrupted and ended while this thread blocks on it.
void TestKsxaChannelsStress::guiCallsAndInterruptionWhileRuleWaits()
{
    MessageLog log;
    PanelFixture f;
    QVERIFY(f.build());
    Swallower swallower;
    f.check(2)->installEventFilter(&swallower);
    QVERIFY(f.click(f.master()));
    QVERIFY(waitFor([&] { return swallower.seen; }, 10000));

    {
        Watchdog watchdog(20000);
        QVERIFY(!f.module->isRunning());
        QVERIFY(!f.module->isOpened());
        QVERIFY(!f.module->start(false));
        f.module->stop();
        f.module->revertOptions();
        f.module->saveSettings(f.settings);
        f.module->applyChannelConfiguration();
        QCOMPARE(f.module->serialNumber(), QStringLiteral("?"));

        QElapsedTimer clock;
        clock.start();
        f.moduleThread->requestInterruption();
        f.moduleThread->quit();
        QVERIFY(f.moduleThread->wait(4000));
        QVERIFY2(clock.elapsed() < 4000, qPrintable(QString::number(clock.elapsed())));
    }
    // Nothing more was changed once the thread was asked to stop.
    for (int n = 2; n <= 32; ++n)
        QVERIFY2(!f.check(n)->isChecked(), qPrintable(QString::number(n)));
    QVERIFY(f.destroy());
    QCOMPARE(f.storedKey(QStringLiteral("ChannelsEnabled")).toUInt(), 1u);
}

// This thread does not answer for 12 s in the middle of a "Все каналы"
// click: the rule waits for it however long it takes, without giving up or
// going on with rows that have not changed yet, and once this thread answers
// again every change lands in order: the panel ends up as if nothing had
// happened.
void TestKsxaChannelsStress::busyGuiThreadCatchesUp()
{
    MessageLog log;
    PanelFixture f;
    QVERIFY(f.build());
    const int before = f.restarts();
    QVERIFY(f.click(f.master()));
    // The stall starts when the rule's change of channel 2 reaches this
    // thread: channel 1 is checked already, the rest not yet.
    Staller staller(12000);
    f.check(2)->installEventFilter(&staller);
    const auto stalled = [&] { return staller.done; };
    QVERIFY(waitFor(stalled, 30000));
    // Nothing gave up while this thread did not answer, and no rule went on
    // deciding on rows that had not changed yet.
    QVERIFY2(log.texts(QtWarningMsg).isEmpty(),
             qPrintable(log.texts(QtWarningMsg).join(QLatin1Char('\n'))));

    QVERIFY(f.settle(30000));
    QCOMPARE(panelFault(f), QString());
    QCOMPARE(f.master()->checkState(), Qt::Checked);
    for (int n = 1; n <= 16; ++n)
        QVERIFY2(f.check(n)->isChecked(), qPrintable(QString::number(n)));
    QCOMPARE(f.restarts(), before + 1);
    QVERIFY(log.texts(QtWarningMsg).isEmpty());
}

QTEST_MAIN(TestKsxaChannelsStress)
#include "tst_ksxachannelsstress.moc"
