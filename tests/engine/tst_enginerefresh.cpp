// Hardware refresh of the crate engine against the simulated crate service:
// probing order, the crate list, and losing and regaining the service.

#include "engine.h"
#include "envguard.h"
#include "messagelog.h"
#include "moduledouble.h"
#include "simprocess.h"
#include "tcpproxy.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

// The critical message expected when a refresh cannot reach the crate service; tests compare whole
// log lists against it, so it must match the logged text exactly.
const QString noService = QStringLiteral("Нет связи со службой");

// One slot of a scenario; modules of our type get the fields a module reports.
QByteArray slotJson(int slot, int type)
{
    // Builds one slot object as JSON text for the simulated service, e.g. slotJson(3, 1234) gives
    // {"slot":3,"type":1234}.
    QByteArray s =
        "{\"slot\":" + QByteArray::number(slot) + ",\"type\":" + QByteArray::number(type);
    // Only type 2827 slots get name, serial and firmware; the serial ends with 10 plus the slot,
    // so slot 2 gets 7T000112 and slot 16 gets 7T000126, one distinct serial per slot.
    if (type == 2827)
        s += ",\"name\":\"KSXA\",\"serial\":\"7T0001" + QByteArray::number(10 + slot) +
             "\",\"firmware\":\"1.2\"";
    return s + "}";
}

// occupied: pairs of (slot, type).
QByteArray crateJson(const QByteArray &serial, bool open, const QList<QPair<int, int>> &occupied)
{
    // Slot objects keep the order of the pairs given, so a scenario lists its slots exactly as
    // written.
    QByteArrayList parts;
    for (const auto &s : occupied)
        parts << slotJson(s.first, s.second);
    // open is written as a JSON boolean, and an empty occupied list yields an empty slots array.
    return "{\"serial\":\"" + serial + "\",\"open\":" + (open ? "true" : "false") + ",\"slots\":[" +
           parts.join(',') + "]}";
}

QByteArray scenario(const QByteArrayList &crates)
{
    // Crate objects are joined in the order given, under a fixed seed of 1.
    return "{\"seed\":1,\"crates\":[" + crates.join(',') + "]}";
}

// Crate serials in list order, for checks where only the crates and their order matter.
QStringList serialsOf(const QList<Engine::Crate> &list)
{
    QStringList out;
    for (const Engine::Crate &c : list)
        out << c.serial;
    return out;
}

// Slots of each crate, e.g. "1A000001:2,5".
QStringList layoutOf(const QList<Engine::Crate> &list)
{
    QStringList out;
    for (const Engine::Crate &c : list) {
        QStringList numbers;
        for (const Engine::CrateModule &m : c.modules)
            numbers << QString::number(m.slot);
        // A crate with no modules gives its serial followed by a bare colon, e.g. "1A000002:",
        // which several expectations rely on.
        out << c.serial + ':' + numbers.join(',');
    }
    return out;
}

// The three double calls expected for probing one slot: open at crate/slot, name(true), then
// close; e.g. probe("1A000001", 3) gives open(1A000001/3), name(true), close.
QStringList probe(const QString &crate, int slot)
{
    return {QStringLiteral("open(%1/%2)").arg(crate).arg(slot), "name(true)", "close"};
}

// The simulated service behind a relay that the client libraries talk to.
struct RelayedService
{
    // Declared before proxy, so it is destroyed after the relay that forwards to it, since members
    // are destroyed in reverse order.
    SimProcess sim;
    std::unique_ptr<TcpProxy> proxy;
    // The libraries look for the service at the relay while this lives.
    EnvGuard port{"KSX_SERVICE_PORT"};

    bool start(const QByteArray &json)
    {
        // The service must be up first, because the relay is built to forward to its port.
        if (!sim.start(json))
            return false;
        // reset replaces any earlier relay; the new one points at the simulated service's own
        // port.
        proxy.reset(new TcpProxy(sim.port()));
        // On failure the variable is never set, so the libraries are not sent to a relay that does
        // not listen.
        if (!proxy->start())
            return false;
        // The relay's port, not the service's, goes into KSX_SERVICE_PORT, so every client
        // connection passes through the relay and can be cut by its mode.
        port.set(QByteArray::number(proxy->port()));
        return true;
    }
};

// Holds the engine for one test; module is passed to the engine and kept here so the test can
// steer and inspect the double.
struct Fixture
{
    ModuleDouble *module = new ModuleDouble;
    // Declared after module, so the pointer already exists when the engine is built; members
    // initialise in declaration order.
    std::unique_ptr<Engine> engine{new Engine(module)};
    // Declared after engine so it attaches to a live engine and records every readyCrate from the
    // first refresh on.
    QSignalSpy ready{engine.get(), &Engine::readyCrate};

    // The engine is started before any refresh; the destructor stops it while the spy and engine
    // still exist.
    Fixture() { engine->start(); }
    ~Fixture() { engine->stop(); }
};

} // namespace

class TestEngineRefresh : public QObject
{
    Q_OBJECT

private slots:
    void probesMatchingSlotsInOrder_data();
    void probesMatchingSlotsInOrder();
    void openModuleIsClosedBeforeRefresh_data();
    void openModuleIsClosedBeforeRefresh();
    void severalCrates();
    void longestCrateSerial();
    void serviceUnreachable_data();
    void serviceUnreachable();
    void serviceRestarted_data();
    void serviceRestarted();
    void deadConnectionNoticedOnlyWhenUsed_data();
    void deadConnectionNoticedOnlyWhenUsed();
    void onlyTheControlConnectionStaysOpen();
    void halfOpenedProbeIsClosed_data();
    void halfOpenedProbeIsClosed();
    void linkLostAndRegainedByItself();
};

// moduleType sets the double's type, refuse holds crate/slot keys whose open fails, actions is the
// expected call log and usable the slots finally listed.
void TestEngineRefresh::probesMatchingSlotsInOrder_data()
{
    QTest::addColumn<int>("moduleType");
    QTest::addColumn<QStringList>("refuse");
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<QList<int>>("usable");

    const QString c = QStringLiteral("1A000001");
    // Slot 2 holds type 1234 and is skipped, so four probes run in ascending slot order 1, 3, 9,
    // 16.
    QTest::newRow("every slot of our type")
        << 2827 << QStringList() << probe(c, 1) + probe(c, 3) + probe(c, 9) + probe(c, 16)
        << QList<int>{1, 3, 9, 16};
    // A refused open logs only the open call, with no name or close, and that slot drops out of
    // the list.
    QTest::newRow("one module will not open")
        << 2827 << QStringList{"1A000001/3"}
        << probe(c, 1) + QStringList{"open(1A000001/3)"} + probe(c, 9) + probe(c, 16)
        << QList<int>{1, 9, 16};
    // With the double set to 1234, only slot 2 matches and is probed.
    QTest::newRow("the other type") << 1234 << QStringList() << probe(c, 2) << QList<int>{2};
    // No slot matches: nothing is probed and the crate is listed with no modules.
    QTest::newRow("type found nowhere") << 4242 << QStringList() << QStringList() << QList<int>();
}

void TestEngineRefresh::probesMatchingSlotsInOrder()
{
    QFETCH(int, moduleType);
    QFETCH(QStringList, refuse);
    QFETCH(QStringList, actions);
    QFETCH(QList<int>, usable);

    SimProcess sim;
    // One open crate with type 2827 in slots 1, 3, 9 and 16 and type 1234 in slot 2.
    QVERIFY2(sim.start(scenario({crateJson(
                 "1A000001", true, {{1, 2827}, {2, 1234}, {3, 2827}, {9, 2827}, {16, 2827}})})),
             qPrintable(sim.errorString()));

    Fixture f;
    // Set before the refresh, since probing compares each slot's type against the double's type.
    f.module->type = quint16(moduleType);
    for (const QString &r : refuse)
        f.module->refuseOpen.insert(r);

    // Created after setup so it holds only what the refresh logs.
    MessageLog log;
    f.engine->refreshHardware();

    QCOMPARE(f.ready.count(), 1);
    QCOMPARE(f.module->actions(), actions);
    // Probing must leave no module open.
    QVERIFY(!f.module->opened);
    // Slots of other types are left out quietly.
    QCOMPARE(log.textsAtLeast(QtWarningMsg), QStringList());

    const QList<Engine::Crate> &list = f.engine->crates();
    QCOMPARE(serialsOf(list), QStringList{"1A000001"});
    QList<int> found;
    for (const Engine::CrateModule &m : list.at(0).modules) {
        found << m.slot;
        QCOMPARE(m.typeId, quint16(moduleType));
        // The name is the one the module reported while open in that slot.
        QCOMPARE(m.name, QStringLiteral("M%1@1A000001").arg(m.slot));
        // Probing asks only the name; the serial is filled in by a selection, never by a refresh.
        QVERIFY(m.serial.isEmpty());
    }
    QCOMPARE(found, usable);

    // The signal carries the same list.
    const auto signalled = f.ready.at(0).at(0).value<QList<Engine::Crate>>();
    QCOMPARE(layoutOf(signalled), layoutOf(list));
}

// opened and running preset the double, serviceUp decides whether the service is killed first, and
// actions is the expected call log.
void TestEngineRefresh::openModuleIsClosedBeforeRefresh_data()
{
    QTest::addColumn<bool>("opened");
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("serviceUp");
    QTest::addColumn<QStringList>("actions");

    const QStringList probing = probe(QStringLiteral("1A000001"), 5);
    // A running module is stopped before it is closed, and only then is slot 5 probed.
    QTest::newRow("running") << true << true << true << QStringList{"stop", "close"} + probing;
    QTest::newRow("open, stopped") << true << false << true << QStringList{"close"} + probing;
    // With no service the module is still stopped and closed, but no probe follows and readyCrate
    // is not emitted.
    QTest::newRow("running, no service") << true << true << false << QStringList{"stop", "close"};
    // Connection dropped under a running acquisition: only the loop is left.
    QTest::newRow("dropped, loop running")
        << false << true << true << QStringList{"stop"} + probing;
    // Nothing open: the refresh does only the probe.
    QTest::newRow("closed") << false << false << true << probing;
}

void TestEngineRefresh::openModuleIsClosedBeforeRefresh()
{
    QFETCH(bool, opened);
    QFETCH(bool, running);
    QFETCH(bool, serviceUp);
    QFETCH(QStringList, actions);

    SimProcess sim;
    QVERIFY2(sim.start(scenario({crateJson("1A000001", true, {{5, 2827}})})),
             qPrintable(sim.errorString()));
    // Killed after a valid start, so the scenario is well formed but nothing answers.
    if (!serviceUp)
        sim.kill();

    Fixture f;
    f.module->opened = opened;
    f.module->running = running;

    MessageLog log;
    f.engine->refreshHardware();

    QCOMPARE(f.module->actions(), actions);
    QCOMPARE(f.ready.count(), serviceUp ? 1 : 0);
}

void TestEngineRefresh::severalCrates()
{
    SimProcess sim;
    QVERIFY2(sim.start(scenario({
                 crateJson("1A000001", true, {{2, 2827}}),
                 crateJson("", true, {{1, 2827}}),          // no serial: not a crate
                 crateJson("1A000002", false, {{1, 2827}}), // refuses to open
                 crateJson("1A000003", true, {{3, 1234}}),  // only other types
                 crateJson("1A000004", true, {{5, 2827}, {6, 2827}}),
             })),
             qPrintable(sim.errorString()));

    Fixture f;
    MessageLog log;
    f.engine->refreshHardware();

    // Five crates in the scenario but four listed: the one without serial is dropped, while the
    // refused crate and the other-type crate stay with no modules.
    QCOMPARE(f.ready.count(), 1);
    QCOMPARE(layoutOf(f.engine->crates()),
             (QStringList{"1A000001:2", "1A000002:", "1A000003:", "1A000004:5,6"}));
    // Only 1A000001 and 1A000004 are probed; the crate that would not open and the one holding
    // only type 1234 cause no module calls.
    QCOMPARE(f.module->actions(),
             probe("1A000001", 2) + probe("1A000004", 5) + probe("1A000004", 6));
    QCOMPARE(log.textsAtLeast(QtWarningMsg), QStringList());

    // A later refresh replaces the list instead of adding to it.
    f.engine->refreshHardware();
    // A second emission, and the size stays four rather than growing to eight.
    QCOMPARE(f.ready.count(), 2);
    QCOMPARE(f.engine->crates().size(), 4);
}

void TestEngineRefresh::longestCrateSerial()
{
    // The longest serial an entry holds (15 characters and the terminator)
    // is listed and used whole, and the next entry stays separate.
    SimProcess sim;
    QVERIFY2(sim.start(scenario({crateJson("ABCDEFGHIJKLMNO", true, {{1, 2827}}),
                                 crateJson("1A000002", true, {{4, 2827}})})),
             qPrintable(sim.errorString()));

    Fixture f;
    f.engine->refreshHardware();

    QCOMPARE(f.ready.count(), 1);
    QCOMPARE(layoutOf(f.engine->crates()), (QStringList{"ABCDEFGHIJKLMNO:1", "1A000002:4"}));
    // The probe opens with the full 15-character serial, so it is not cut short anywhere on the
    // way.
    QCOMPARE(f.module->actions(), probe("ABCDEFGHIJKLMNO", 1) + probe("1A000002", 4));
}

void TestEngineRefresh::serviceUnreachable_data()
{
    QTest::addColumn<bool>("seenBefore");
    QTest::newRow("never reached") << false;
    QTest::newRow("gone after a refresh") << true;
}

void TestEngineRefresh::serviceUnreachable()
{
    QFETCH(bool, seenBefore);

    SimProcess sim;
    QVERIFY2(sim.start(scenario(
                 {crateJson("1A000001", true, {{2, 2827}}), crateJson("1A000002", true, {})})),
             qPrintable(sim.errorString()));

    Fixture f;
    QStringList before;
    // The earlier list either comes from a real refresh or is written straight into crates(),
    // which hands out a writable reference.
    if (seenBefore) {
        f.engine->refreshHardware();
        QCOMPARE(f.ready.count(), 1);
    } else {
        // A list from earlier on, which must survive.
        Engine::Crate old;
        old.serial = QStringLiteral("0F000009");
        f.engine->crates() = {old};
    }
    // The layout taken before the kill is what every failed refresh must leave untouched.
    before = layoutOf(f.engine->crates());
    // Cleared so later counts measure only the refreshes made without a service.
    f.ready.clear();
    sim.kill();

    // Two attempts show a failure does not alter the next one: each emits nothing, keeps the list
    // and logs exactly one critical message.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        MessageLog log;
        f.engine->refreshHardware();
        QCOMPARE(f.ready.count(), 0);
        QCOMPARE(layoutOf(f.engine->crates()), before);
        QCOMPARE(log.textsAtLeast(QtCriticalMsg), QStringList{noService});
    }
}

void TestEngineRefresh::serviceRestarted_data()
{
    QTest::addColumn<bool>("otherCrates");
    QTest::newRow("same crates") << false;
    QTest::newRow("other crates") << true;
}

void TestEngineRefresh::serviceRestarted()
{
    QFETCH(bool, otherCrates);

    const QByteArray first = scenario({crateJson("1A000001", true, {{2, 2827}})});
    const QByteArray second = scenario(
        {crateJson("2B000001", true, {{7, 2827}}), crateJson("2B000002", true, {{1, 2827}})});

    SimProcess sim;
    QVERIFY2(sim.start(first), qPrintable(sim.errorString()));

    Fixture f;
    f.engine->refreshHardware();
    QCOMPARE(f.ready.count(), 1);
    QCOMPARE(layoutOf(f.engine->crates()), QStringList{"1A000001:2"});

    // The engine's control connection is now dead.
    if (otherCrates) {
        // The port is kept so the new service listens where the libraries already look.
        const quint16 port = sim.port();
        sim.kill();
        QVERIFY2(sim.startOnPort(port, second), qPrintable(sim.errorString()));
    } else {
        QVERIFY2(sim.restart(), qPrintable(sim.errorString()));
    }
    const QStringList expected =
        otherCrates ? QStringList{"2B000001:7", "2B000002:1"} : QStringList{"1A000001:2"};

    // Twice: the connection made by the first refresh is kept and works.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        MessageLog log;
        // Cleared every round so the call count covers one refresh only.
        f.module->clearCalls();
        f.engine->refreshHardware();
        // Counts go on from the first refresh's 1: 2 after the first attempt, 3 after the second.
        QCOMPARE(f.ready.count(), 1 + attempt);
        QCOMPARE(layoutOf(f.engine->crates()), expected);
        QCOMPARE(log.textsAtLeast(QtCriticalMsg), QStringList());
        // Each listed crate here has one type 2827 module, probed with three calls, so two crates
        // give six calls and one crate gives three.
        QCOMPARE(f.module->actions().size(), 3 * expected.size());
    }
}

void TestEngineRefresh::deadConnectionNoticedOnlyWhenUsed_data()
{
    QTest::addColumn<bool>("brokenForGood");
    QTest::newRow("cut once: a new connection works") << false;
    QTest::newRow("every connection cut: no service") << true;
}

void TestEngineRefresh::deadConnectionNoticedOnlyWhenUsed()
{
    // The control connection still looks open, but the service drops it as
    // soon as the crate list is asked for.
    QFETCH(bool, brokenForGood);

    // The engine reaches the service only through the relay, so its connections can be cut.
    RelayedService service;
    QVERIFY2(service.start(scenario({crateJson("1A000001", true, {{2, 2827}}),
                                     crateJson("1A000002", true, {{11, 2827}})})),
             qPrintable(service.sim.errorString()));

    Fixture f;
    f.engine->refreshHardware();
    QCOMPARE(f.ready.count(), 1);
    const QStringList expected{"1A000001:2", "1A000002:11"};
    QCOMPARE(layoutOf(f.engine->crates()), expected);

    // BreakExisting cuts the engine's held control connection at its next request; BreakEverything
    // also cuts every new connection, so no retry can get through.
    service.proxy->setMode(brokenForGood ? TcpProxy::Mode::BreakEverything
                                         : TcpProxy::Mode::BreakExisting);
    {
        MessageLog log;
        f.engine->refreshHardware();
        // With only the old connection cut the refresh still emits; with every connection cut
        // nothing is emitted, the old list stays and one critical message is logged.
        QCOMPARE(f.ready.count(), brokenForGood ? 1 : 2);
        QCOMPARE(layoutOf(f.engine->crates()), expected);
        QCOMPARE(log.textsAtLeast(QtCriticalMsg),
                 brokenForGood ? QStringList{noService} : QStringList());
    }

    // Once the way to the service is clear again, the next refresh works.
    service.proxy->setMode(TcpProxy::Mode::Forward);
    MessageLog log;
    f.engine->refreshHardware();
    // One more emission either way: 2 after the failed refresh, 3 after two successful ones.
    QCOMPARE(f.ready.count(), brokenForGood ? 2 : 3);
    QCOMPARE(layoutOf(f.engine->crates()), expected);
    QCOMPARE(log.textsAtLeast(QtCriticalMsg), QStringList());
}

void TestEngineRefresh::onlyTheControlConnectionStaysOpen()
{
    RelayedService service;
    // An open crate with a module, one that refuses to open and one holding only another type, so
    // the listing opens several crate connections.
    QVERIFY2(service.start(scenario({crateJson("1A000001", true, {{2, 2827}}),
                                     crateJson("1A000002", false, {{3, 2827}}),
                                     crateJson("1A000003", true, {{4, 1234}})})),
             qPrintable(service.sim.errorString()));

    Fixture f;
    // Two rounds show the count does not creep up: after each refresh the relay must settle back
    // to exactly one open connection.
    for (int refresh = 1; refresh <= 2; ++refresh) {
        f.engine->refreshHardware();
        QCOMPARE(f.ready.count(), refresh);
        // The crate connections of the listing are closed again; the control
        // connection is kept for the next refresh.
        QTRY_COMPARE_WITH_TIMEOUT(service.proxy->openConnections(), 1, 5000);
    }
    QCOMPARE(layoutOf(f.engine->crates()), (QStringList{"1A000001:2", "1A000002:", "1A000003:"}));

    // Stopping the engine must close the control connection too; the count is polled because the
    // relay sees the close in its own thread.
    f.engine->stop();
    QTRY_COMPARE_WITH_TIMEOUT(service.proxy->openConnections(), 0, 5000);
}

void TestEngineRefresh::halfOpenedProbeIsClosed_data()
{
    // halfOpen is the crate/slot whose open connects but reports failure; usableSlot is the slot
    // still listed after the second refresh.
    QTest::addColumn<QString>("halfOpen");
    QTest::addColumn<int>("usableSlot");
    QTest::newRow("after a good slot") << "1A000001/5" << 2;
    QTest::newRow("before a good slot") << "1A000001/2" << 5;
}

void TestEngineRefresh::halfOpenedProbeIsClosed()
{
    // A module that connects but cannot read its configuration reports a
    // failed open and keeps its connection; the refresh must still end with
    // it closed, and the next selection must open the chosen slot.
    QFETCH(QString, halfOpen);
    QFETCH(int, usableSlot);

    SimProcess sim;
    QVERIFY2(sim.start(scenario({crateJson("1A000001", true, {{2, 2827}, {5, 2827}})})),
             qPrintable(sim.errorString()));
    Fixture f;
    f.engine->refreshHardware();
    // Crate 0, module 0 is slot 2; being open and running there makes the next refresh stop and
    // close it first.
    QVERIFY(f.engine->selectModule(0, 0));
    QVERIFY(f.module->opened && f.module->running);

    // Armed only after the selection, so the half-open failure hits the second refresh's probing.
    f.module->halfOpen = {halfOpen};
    MessageLog log;
    f.engine->refreshHardware();
    QCOMPARE(f.ready.count(), 2);
    QCOMPARE(layoutOf(f.engine->crates()),
             QStringList{QStringLiteral("1A000001:%1").arg(usableSlot)});
    // Both flags end false whichever slot was half-opened, before or after the good one.
    QVERIFY(!f.module->opened);
    QVERIFY(!f.module->running);

    f.module->clearCalls();
    // The same indexes (0, 0) now point at usableSlot, so the module is opened there afresh rather
    // than only started.
    QVERIFY(f.engine->selectModule(0, 0));
    QCOMPARE(f.module->actions(), (QStringList{QStringLiteral("open(1A000001/%1)").arg(usableSlot),
                                               "serialNumber", "start(false)"}));
}

void TestEngineRefresh::linkLostAndRegainedByItself()
{
    SimProcess sim;
    QVERIFY2(sim.start(scenario({crateJson("1A000001", true, {{2, 2827}})})),
             qPrintable(sim.errorString()));
    Fixture f;
    // Attached before any refresh so it counts both the loss and the recovery.
    QSignalSpy link(f.engine.get(), &Engine::linkChanged);
    f.engine->refreshHardware();
    QCOMPARE(f.ready.count(), 1);
    QVERIFY(f.engine->selectModule(0, 0));
    QVERIFY(f.module->running);
    f.module->clearCalls();

    MessageLog log;
    // Killed while the module runs, with no refresh called, so only the engine's own periodic
    // check can notice; the wait allows four check periods plus five seconds.
    sim.kill();
    // Noticed by the watch alone: the module is stopped and closed.
    QTRY_COMPARE_WITH_TIMEOUT(link.count(), 1, 4 * Engine::kLinkCheckMs + 5000);
    // The first change carries false for the lost link.
    QCOMPARE(link.at(0).at(0).toBool(), false);
    QVERIFY(!f.module->running);
    QVERIFY(!f.module->opened);
    // Only stop and close: losing the link causes no new open.
    QCOMPARE(f.module->actions(), (QStringList{"stop", "close"}));
    QCOMPARE(f.engine->moduleSerial(), QStringLiteral("?"));

    // The retries are silent: one warning for the loss, nothing for a pop-up.
    QTest::qWait(2 * Engine::kLinkCheckMs + 500);
    // After two more check periods the count is still 1, so failed retries emit no further change.
    QCOMPARE(link.count(), 1);
    QCOMPARE(log.textsAtLeast(QtCriticalMsg), QStringList());
    // Exactly one warning, the loss notice, whatever the number of retries.
    QCOMPARE(log.texts(QtWarningMsg), QStringList{QStringLiteral("Нет связи со службой крейтов")});
    QCOMPARE(f.ready.count(), 1);

    // The test makes no engine call after this; recovery must come from the engine's checks alone.
    QVERIFY2(sim.restart(), qPrintable(sim.errorString()));
    QTRY_COMPARE_WITH_TIMEOUT(link.count(), 2, 4 * Engine::kLinkCheckMs + 5000);
    // The second change carries true.
    QCOMPARE(link.at(1).at(0).toBool(), true);
    // A fresh list for the window to choose from, with nothing left open.
    QTRY_COMPARE_WITH_TIMEOUT(f.ready.count(), 2, 10000);
    // The recovery refresh lists the crate again while the module stays closed until a selection.
    QCOMPARE(layoutOf(f.engine->crates()), QStringList{"1A000001:2"});
    QVERIFY(!f.module->opened);
    // The recovery notice is logged once, not once per check.
    QCOMPARE(log.texts(QtInfoMsg).count(QStringLiteral("Связь со службой крейтов восстановлена")),
             1);
    QCOMPARE(log.textsAtLeast(QtCriticalMsg), QStringList());
}

QTEST_MAIN(TestEngineRefresh)
#include "tst_enginerefresh.moc"
