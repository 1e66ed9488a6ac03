// The crate engine's threads: where its slots run when invoked by name, how
// the crate list crosses to another thread, and the module thread's life.

#include "engine.h"
#include "moduledouble.h"
#include "simprocess.h"

#include <QMetaType>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

// Ends an engine thread at scope exit so that a failed check cannot leave a
// running QThread behind (destroying one aborts the process).
struct ThreadGuard
{
    QThread &thread;
    ~ThreadGuard()
    {
        thread.quit();
        thread.wait(10000);
    }
};

// A copy of the engine's crate list, read in the engine's own thread.
QList<Engine::Crate> cratesOf(Engine &engine)
{
    QList<Engine::Crate> copy;
    QMetaObject::invokeMethod(
        &engine, [&] { copy = engine.crates(); }, Qt::BlockingQueuedConnection);
    return copy;
}

class DeletionWatch : public ModuleDouble
{
public:
    explicit DeletionWatch(bool *deleted) : m_deleted(deleted) {}
    ~DeletionWatch() override { *m_deleted = true; }

private:
    bool *m_deleted;
};

} // namespace

// Stands for the main window: lives in the test's thread and keeps what a
// queued readyCrate handed it.
class CrateReceiver : public QObject
{
    Q_OBJECT
public:
    QList<Engine::Crate> received;
    const QList<Engine::Crate> *receivedAddress = nullptr;
    QThread *thread = nullptr;
    int count = 0;

public slots:
    void readyCrate(QList<Engine::Crate> &listCrate)
    {
        ++count;
        thread = QThread::currentThread();
        receivedAddress = &listCrate;
        received = listCrate;
        // The handler may change its list; the engine's must not see that.
        listCrate.clear();
    }
};

// Counts the engine's signals in the test's thread. (A QSignalSpy counts in
// the emitting thread, and its wait() can miss a signal that comes before
// the wait begins.)
class SignalCounter : public QObject
{
    Q_OBJECT
public:
    explicit SignalCounter(Engine *engine)
    {
        connect(engine, &Engine::started, this, [this] { ++started; });
        connect(engine, &Engine::readyCrate, this, &SignalCounter::onReady);
        connect(engine, &Engine::stopped, this, [this] { ++stopped; });
    }
    int started = 0;
    int ready = 0;
    int stopped = 0;

private slots:
    void onReady(QList<Engine::Crate> &) { ++ready; }
};

class TestEngineThreads : public QObject
{
    Q_OBJECT

private slots:
    void listTypeRegisteredByReferenceName();
    void moduleLivesInItsOwnThread();
    void slotsRunInTheEngineThread_data();
    void slotsRunInTheEngineThread();
    void readyCrateGivesReceiverItsOwnCopy();
    void destroyedWithoutStop();
    void stopInterruptsTheModuleThreadFirst();
};

void TestEngineThreads::listTypeRegisteredByReferenceName()
{
    Engine engine(new ModuleDouble);
    const int id = QMetaType::type("QList<Engine::Crate>&");
    QVERIFY(id != QMetaType::UnknownType);
    QCOMPARE(id, qMetaTypeId<QList<Engine::Crate>>());
}

void TestEngineThreads::moduleLivesInItsOwnThread()
{
    auto *module = new ModuleDouble;
    Engine engine(module);

    QThread *moduleThread = module->thread();
    QVERIFY(moduleThread != QThread::currentThread());
    QVERIFY(moduleThread->isRunning());
    QCOMPARE(moduleThread->priority(), QThread::InheritPriority);

    // stop ends the module thread, and a queued call no longer runs there.
    QSignalSpy stopped(&engine, &Engine::stopped);
    engine.stop();
    QCOMPARE(stopped.count(), 1);
    QVERIFY(moduleThread->isFinished());
    QCOMPARE(module->thread(), moduleThread);
}

void TestEngineThreads::slotsRunInTheEngineThread_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("emulator") << 1;
    QTest::newRow("normal, service running") << 0;
}

void TestEngineThreads::slotsRunInTheEngineThread()
{
    QFETCH(int, mode);

    SimProcess sim;
    if (mode == 0) {
        QVERIFY2(sim.start(R"({"seed":1,"crates":[{"serial":"1A000001","open":true,
                 "slots":[{"slot":4,"type":2827,"name":"KSXA","serial":"7T000001"}]}]})"),
                 qPrintable(sim.errorString()));
    }

    auto *module = new ModuleDouble;
    Engine engine(module);
    engine.setModuleMode(mode);
    QThread *moduleThread = module->thread();

    QThread engineThread;
    ThreadGuard guard{engineThread};
    engine.moveToThread(&engineThread);
    engineThread.start();

    std::atomic<QThread *> startedIn{nullptr}, readyIn{nullptr}, stoppedIn{nullptr};
    connect(
        &engine, &Engine::started, this, [&] { startedIn = QThread::currentThread(); },
        Qt::DirectConnection);
    connect(
        &engine, &Engine::readyCrate, this,
        [&](QList<Engine::Crate> &) { readyIn = QThread::currentThread(); }, Qt::DirectConnection);
    connect(
        &engine, &Engine::stopped, this, [&] { stoppedIn = QThread::currentThread(); },
        Qt::DirectConnection);

    SignalCounter seen(&engine);

    QVERIFY(QMetaObject::invokeMethod(&engine, "start", Qt::QueuedConnection));
    QTRY_COMPARE_WITH_TIMEOUT(seen.started, 1, 10000);
    QCOMPARE(startedIn.load(), &engineThread);

    QVERIFY(QMetaObject::invokeMethod(&engine, "refreshHardware", Qt::QueuedConnection));
    QTRY_COMPARE_WITH_TIMEOUT(seen.ready, 1, 20000);
    QCOMPARE(readyIn.load(), &engineThread);
    const QList<Engine::Crate> list = cratesOf(engine);
    QCOMPARE(list.size(), 1);
    QCOMPARE(list.at(0).modules.size(), 1);

    // Leave the module open and running, as a selection would.
    module->opened = true;
    module->running = true;
    module->clearCalls();

    QVERIFY(QMetaObject::invokeMethod(&engine, "stop", Qt::QueuedConnection));
    QTRY_COMPARE_WITH_TIMEOUT(seen.stopped, 1, 10000);
    QCOMPARE(stoppedIn.load(), &engineThread);
    QVERIFY(moduleThread->isFinished());

    // Everything the refresh and stop asked of the module came from the
    // engine thread; in normal mode stop stopped and closed the module.
    for (const ModuleDouble::Call &call : module->calls())
        QVERIFY2(call.thread == &engineThread, qPrintable(call.text));
    const QStringList expected = mode == 1 ? QStringList() : QStringList{"stop", "close"};
    QCOMPARE(module->actions(), expected);
}

void TestEngineThreads::readyCrateGivesReceiverItsOwnCopy()
{
    auto *module = new ModuleDouble;
    Engine engine(module);
    engine.setModuleMode(1);

    QThread engineThread;
    ThreadGuard guard{engineThread};
    engine.moveToThread(&engineThread);
    engineThread.start();

    CrateReceiver receiver;
    QVERIFY(connect(&engine, &Engine::readyCrate, &receiver, &CrateReceiver::readyCrate));

    QVERIFY(QMetaObject::invokeMethod(&engine, "refreshHardware", Qt::QueuedConnection));
    QTRY_COMPARE_WITH_TIMEOUT(receiver.count, 1, 10000);

    QCOMPARE(receiver.thread, QThread::currentThread());
    QVERIFY(receiver.receivedAddress != &engine.crates());
    QCOMPARE(receiver.received.size(), 1);
    QCOMPARE(receiver.received.at(0).serial, QStringLiteral("2D355915"));
    QCOMPARE(receiver.received.at(0).modules.size(), 1);
    QCOMPARE(receiver.received.at(0).modules.at(0).name, QStringLiteral("KSXA"));

    // The receiver cleared its list; the engine's list is untouched.
    const QList<Engine::Crate> own = cratesOf(engine);
    QCOMPARE(own.size(), 1);
    QCOMPARE(own.at(0).modules.size(), 1);

    SignalCounter seen(&engine);
    QVERIFY(QMetaObject::invokeMethod(&engine, "stop", Qt::QueuedConnection));
    QTRY_COMPARE_WITH_TIMEOUT(seen.stopped, 1, 10000);
}

void TestEngineThreads::destroyedWithoutStop()
{
    bool deleted = false;
    QThread *moduleThread = nullptr;
    {
        auto *module = new DeletionWatch(&deleted);
        Engine engine(module);
        moduleThread = module->thread();
        QVERIFY(moduleThread->isRunning());
    }
    // Getting here at all means the running module thread was ended first.
    QVERIFY(deleted);
}

void TestEngineThreads::stopInterruptsTheModuleThreadFirst()
{
    // A rule on the module thread that waits for the GUI must give up before
    // the module is stopped, or it could start the module again.
    auto *module = new ModuleDouble;
    Engine engine(module);
    engine.start();
    module->opened = true;
    module->running = true;
    engine.stop();
    QCOMPARE(module->actions(), (QStringList{"stop", "close"}));
    QVERIFY(module->stopSawInterruption);
}

QTEST_MAIN(TestEngineThreads)
#include "tst_enginethreads.moc"
