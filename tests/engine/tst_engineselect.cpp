// Selection, closing, emulator mode and the forwarders of the crate engine,
// driven against a module double with a crate list the test writes itself.

#include "engine.h"
#include "envguard.h"
#include "moduledouble.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

#include <memory>

namespace {

// The serial expected from the double's serialNumber, and so from moduleSerial after a successful
// open.
const QString moduleSerialText = QStringLiteral("7T000123");

// A list entry of type 2827 with an empty serial; the slot decides which crate/slot gets opened.
Engine::CrateModule entry(int slot, const QString &name)
{
    Engine::CrateModule m;
    m.slot = slot;
    m.typeId = 2827;
    m.name = name;
    return m;
}

// Three crates: two modules, one module in the last slot, no module.
QList<Engine::Crate> threeCrates()
{
    Engine::Crate a;
    a.serial = QStringLiteral("1A000001");
    // Index and slot differ on purpose: crate 0, module 1 is slot 7, so a test can tell an index
    // from a slot in the open call.
    a.modules << entry(2, QStringLiteral("KSXA")) << entry(7, QStringLiteral("KSXA"));
    Engine::Crate b;
    b.serial = QStringLiteral("1A000002");
    b.modules << entry(16, QStringLiteral("KSXA"));
    Engine::Crate c;
    // The third crate has no modules, for the empty-crate cases.
    c.serial = QStringLiteral("1A000003");
    return {a, b, c};
}

// Unlike the refresh fixture, the engine is never started and its list is written directly, so no
// service is involved.
struct Fixture
{
    ModuleDouble *module = new ModuleDouble;
    std::unique_ptr<Engine> engine{new Engine(module)};

    Fixture() { engine->crates() = threeCrates(); }

    // Selects (crate, module) successfully and forgets the calls it took.
    bool preselect(int crate, int moduleIndex)
    {
        // True only if the double ends both open and running, so each test starts from a live
        // selection with an empty call log.
        const bool ok = engine->selectModule(crate, moduleIndex);
        module->clearCalls();
        return ok && module->opened && module->running;
    }
};

} // namespace

class TestEngineSelect : public QObject
{
    Q_OBJECT

private slots:
    void selectWithNothingOpen_data();
    void selectWithNothingOpen();
    void reselectStopsAndClosesFirst_data();
    void reselectStopsAndClosesFirst();
    void failResetsBothIndexes();
    void sameSelection_data();
    void sameSelection();
    void selectionSurvivesRefreshClosingTheModule();
    void selectAfterDroppedConnection();
    void closeModule_data();
    void closeModule();
    void emulatorMode();
    void emulatorNeverContactsTheService();
    void forwarders();
    void firstUsablePrefersTheLastModule_data();
    void firstUsablePrefersTheLastModule();
    void requestsAfterShutdownOpenNothing_data();
    void requestsAfterShutdownOpenNothing();
};

namespace {

// What the engine reported for one request, as "ok:crate:module" lines.
struct Answers
{
    // Both spies attach at construction, so only signals emitted afterwards are recorded.
    explicit Answers(Engine *engine)
        : selected(engine, &Engine::moduleSelected), finished(engine, &Engine::selectionFinished)
    {
    }
    QStringList steps() const
    {
        QStringList out;
        // Each moduleSelected becomes ok as 1 or 0, then crate and module index; e.g. a refused
        // open of crate 0, module 0 gives "0:0:0".
        for (const QList<QVariant> &args : selected)
            out << QStringLiteral("%1:%2:%3")
                       .arg(args.at(0).toBool() ? 1 : 0)
                       .arg(args.at(1).toInt())
                       .arg(args.at(2).toInt());
        return out;
    }
    QSignalSpy selected;
    QSignalSpy finished;
};

QStringList opensOf(const QStringList &actions)
{
    QStringList out;
    for (const QString &a : actions)
        if (a.startsWith(QLatin1String("open(")))
            out << a.mid(5, a.size() - 6);
    return out;
}

} // namespace

void TestEngineSelect::selectWithNothingOpen_data()
{
    QTest::addColumn<int>("crate");
    QTest::addColumn<int>("moduleIndex");
    QTest::addColumn<bool>("openResult");
    QTest::addColumn<bool>("startResult");
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("serialAfter");

    const QStringList none;
    // Crate 0, module 0 is slot 2; a successful select opens, reads the serial and starts with
    // false.
    QTest::newRow("first module of first crate")
        << 0 << 0 << true << true << QStringList{"open(1A000001/2)", "serialNumber", "start(false)"}
        << true << moduleSerialText;
    QTest::newRow("second module: its own slot")
        << 0 << 1 << true << true << QStringList{"open(1A000001/7)", "serialNumber", "start(false)"}
        << true << moduleSerialText;
    QTest::newRow("slot 16 of second crate")
        << 1 << 0 << true << true
        << QStringList{"open(1A000002/16)", "serialNumber", "start(false)"} << true
        << moduleSerialText;
    // A module that opens but will not start stays selected.
    QTest::newRow("start refused")
        << 1 << 0 << true << false
        << QStringList{"open(1A000002/16)", "serialNumber", "start(false)"} << false
        << moduleSerialText;
    // A refused open ends the sequence at open, returns false and leaves no serial.
    QTest::newRow("open refused") << 0 << 1 << false << true << QStringList{"open(1A000001/7)"}
                                  << false << "?";
    // Out-of-range indexes and the empty third crate fail before any module call; module 2 is past
    // crate 0's two modules.
    QTest::newRow("crate -1") << -1 << 0 << true << true << none << false << "?";
    QTest::newRow("crate past the end") << 3 << 0 << true << true << none << false << "?";
    QTest::newRow("module -1") << 0 << -1 << true << true << none << false << "?";
    QTest::newRow("module past the end") << 0 << 2 << true << true << none << false << "?";
    QTest::newRow("crate without modules") << 2 << 0 << true << true << none << false << "?";
}

void TestEngineSelect::selectWithNothingOpen()
{
    QFETCH(int, crate);
    QFETCH(int, moduleIndex);
    QFETCH(bool, openResult);
    QFETCH(bool, startResult);
    QFETCH(QStringList, actions);
    QFETCH(bool, result);
    QFETCH(QString, serialAfter);

    Fixture f;
    f.module->openResult = openResult;
    f.module->startResult = startResult;

    QCOMPARE(f.engine->selectModule(crate, moduleIndex), result);
    QCOMPARE(f.module->actions(), actions);
    QCOMPARE(f.engine->moduleSerial(), serialAfter);
    // When a serial was read, the chosen crate entry must hold it too.
    if (serialAfter != QLatin1String("?"))
        QCOMPARE(f.engine->crates().at(crate).modules.at(moduleIndex).serial, moduleSerialText);
}

void TestEngineSelect::reselectStopsAndClosesFirst_data()
{
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("stopResult");
    QTest::addColumn<bool>("closeResult");
    QTest::addColumn<int>("crate");
    QTest::addColumn<int>("moduleIndex");
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("serialAfter");

    // From a running selection at (0, 0) the engine stops, closes, then opens slot 7.
    QTest::newRow("running, other slot")
        << true << true << true << 0 << 1
        << QStringList{"stop", "close", "open(1A000001/7)", "serialNumber", "start(false)"} << true
        << moduleSerialText;
    QTest::newRow("open but stopped, other crate")
        << false << true << true << 1 << 0
        << QStringList{"close", "open(1A000002/16)", "serialNumber", "start(false)"} << true
        << moduleSerialText;
    // A refused stop ends the attempt before close, and the old selection is dropped, so
    // moduleSerial gives "?".
    QTest::newRow("stop refused") << true << false << true << 0 << 1 << QStringList{"stop"} << false
                                  << "?";
    QTest::newRow("close refused")
        << true << true << false << 0 << 1 << QStringList{"stop", "close"} << false << "?";
    // The old module is closed even when the new indexes turn out to be bad.
    QTest::newRow("bad new indexes")
        << true << true << true << 5 << 0 << QStringList{"stop", "close"} << false << "?";
}

void TestEngineSelect::reselectStopsAndClosesFirst()
{
    QFETCH(bool, running);
    QFETCH(bool, stopResult);
    QFETCH(bool, closeResult);
    QFETCH(int, crate);
    QFETCH(int, moduleIndex);
    QFETCH(QStringList, actions);
    QFETCH(bool, result);
    QFETCH(QString, serialAfter);

    Fixture f;
    // Every row starts from (0, 0) open and running; running is then overridden for the
    // open-but-stopped case.
    QVERIFY(f.preselect(0, 0));
    f.module->running = running;
    f.module->stopResult = stopResult;
    f.module->closeResult = closeResult;

    QCOMPARE(f.engine->selectModule(crate, moduleIndex), result);
    QCOMPARE(f.module->actions(), actions);
    QCOMPARE(f.engine->moduleSerial(), serialAfter);
}

void TestEngineSelect::failResetsBothIndexes()
{
    Fixture f;
    QVERIFY(f.preselect(0, 1));
    // Makes the close step of the next reselection fail.
    f.module->closeResult = false;

    // Stops the module, then fails to close it: the selection is gone.
    QVERIFY(!f.engine->selectModule(1, 0));
    QCOMPARE(f.engine->moduleSerial(), QStringLiteral("?"));
    // The double stays open after the refused close.
    QVERIFY(f.module->opened);
    QVERIFY(!f.module->running);

    // With both indexes reset, (-1, -1) is now the current selection of the
    // still open module, so selecting it again only starts it. Had only one
    // index been reset, the engine would try (and fail) to close it again.
    f.module->clearCalls();
    QVERIFY(f.engine->selectModule(-1, -1));
    QCOMPARE(f.module->actions(), QStringList{"start(false)"});
}

void TestEngineSelect::sameSelection_data()
{
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("startResult");
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<bool>("result");

    QTest::newRow("stopped: only started") << false << true << QStringList{"start(false)"} << true;
    QTest::newRow("stopped, start refused")
        << false << false << QStringList{"start(false)"} << false;
    // Already open and running there: nothing to do, and above all no second
    // open over the live connection.
    QTest::newRow("running: left alone") << true << true << QStringList() << true;
}

void TestEngineSelect::sameSelection()
{
    QFETCH(bool, running);
    QFETCH(bool, startResult);
    QFETCH(QStringList, actions);
    QFETCH(bool, result);

    Fixture f;
    // Preselects crate 1, module 0 (slot 16), then adjusts running and the start result.
    QVERIFY(f.preselect(1, 0));
    f.module->running = running;
    f.module->startResult = startResult;

    QCOMPARE(f.engine->selectModule(1, 0), result);
    QCOMPARE(f.module->actions(), actions);
    // Never reopened, never closed, and still the selection.
    QVERIFY(f.module->opened);
    QCOMPARE(f.engine->moduleSerial(), moduleSerialText);
}

void TestEngineSelect::selectionSurvivesRefreshClosingTheModule()
{
    // A refresh closes the module but leaves the indexes; selecting the same
    // indexes afterwards must open the module again, not just start it.
    Fixture f;
    QVERIFY(f.preselect(0, 1));
    // Mimics a refresh's close by clearing both flags directly, leaving the engine's indexes
    // untouched.
    f.module->opened = false;
    f.module->running = false;

    QVERIFY(f.engine->selectModule(0, 1));
    QCOMPARE(f.module->actions(),
             (QStringList{"open(1A000001/7)", "serialNumber", "start(false)"}));
}

void TestEngineSelect::selectAfterDroppedConnection()
{
    // The module reports itself closed while its receive loop still runs:
    // the loop is ended before the module is opened again.
    Fixture f;
    QVERIFY(f.preselect(0, 0));
    // Closed but still running is the dropped-connection state.
    f.module->opened = false;

    // The engine therefore stops first but does not call close, since the module counts as closed.
    QVERIFY(f.engine->selectModule(0, 1));
    QCOMPARE(f.module->actions(),
             (QStringList{"stop", "open(1A000001/7)", "serialNumber", "start(false)"}));
}

void TestEngineSelect::closeModule_data()
{
    QTest::addColumn<bool>("opened");
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("stopResult");
    QTest::addColumn<bool>("closeResult");
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("serialAfter");

    // Success resets the serial to "?"; every failing row keeps it.
    QTest::newRow("running") << true << true << true << true << QStringList{"stop", "close"} << true
                             << "?";
    QTest::newRow("open, stopped")
        << true << false << true << true << QStringList{"close"} << true << "?";
    QTest::newRow("stop refused") << true << true << false << true << QStringList{"stop"} << false
                                  << moduleSerialText;
    QTest::newRow("close refused") << true << true << true << false << QStringList{"stop", "close"}
                                   << false << moduleSerialText;
    // Nothing open: no calls, false, and the serial stays.
    QTest::newRow("nothing open") << false << false << true << true << QStringList() << false
                                  << moduleSerialText;
    // The service dropped the module's connection under a running acquisition:
    // nothing to close, but the receive loop left behind is ended.
    QTest::newRow("dropped connection, loop still running")
        << false << true << true << true << QStringList{"stop"} << false << moduleSerialText;
}

void TestEngineSelect::closeModule()
{
    QFETCH(bool, opened);
    QFETCH(bool, running);
    QFETCH(bool, stopResult);
    QFETCH(bool, closeResult);
    QFETCH(QStringList, actions);
    QFETCH(bool, result);
    QFETCH(QString, serialAfter);

    Fixture f;
    // Each row starts from (1, 0) selected, then overrides the double's state and results.
    QVERIFY(f.preselect(1, 0));
    f.module->opened = opened;
    f.module->running = running;
    f.module->stopResult = stopResult;
    f.module->closeResult = closeResult;

    QCOMPARE(f.engine->closeModule(), result);
    QCOMPARE(f.module->actions(), actions);
    QCOMPARE(f.engine->moduleSerial(), serialAfter);
}

void TestEngineSelect::emulatorMode()
{
    Fixture f;
    f.module->type = 2827;
    // The emulator never touches the module, even one left open.
    f.module->opened = true;
    f.module->running = true;
    f.engine->setModuleMode(1);
    QSignalSpy ready(f.engine.get(), &Engine::readyCrate);

    // In emulator mode a refresh emits one fixed crate without a service and without start.
    f.engine->refreshHardware();

    QCOMPARE(ready.count(), 1);
    const QList<Engine::Crate> &list = f.engine->crates();
    QCOMPARE(list.size(), 1);
    QCOMPARE(list.at(0).serial, QStringLiteral("2D355915"));
    QCOMPARE(list.at(0).modules.size(), 1);
    const Engine::CrateModule &m = list.at(0).modules.at(0);
    QCOMPARE(m.slot, 1);
    QCOMPARE(m.typeId, quint16(2827));
    QCOMPARE(m.name, QStringLiteral("KSXA"));
    QVERIFY(m.serial.isEmpty());
    const auto signalled = ready.at(0).at(0).value<QList<Engine::Crate>>();
    QCOMPARE(signalled.size(), 1);
    QCOMPARE(signalled.at(0).serial, QStringLiteral("2D355915"));

    // Any indexes select; nothing is opened or started.
    QVERIFY(f.engine->selectModule(0, 0));
    QVERIFY(f.engine->selectModule(4, 9));
    // The only call reaching the double is name(false), which supplies the listed name.
    QCOMPARE(f.module->actions(), QStringList{"name(false)"});

    f.module->opened = false;
    // In emulator mode the engine reports opened even with the double closed.
    QVERIFY(f.engine->isModuleOpened());
    QCOMPARE(f.engine->moduleSerial(), QStringLiteral("emulator"));

    // A second refresh gives the same single crate, not a growing list.
    f.engine->refreshHardware();
    QCOMPARE(ready.count(), 2);
    QCOMPARE(f.engine->crates().size(), 1);

    // Normal mode again: the module answers for itself.
    f.engine->setModuleMode(0);
    // Back in mode 0 the double's closed state shows through again.
    QVERIFY(!f.engine->isModuleOpened());
    QCOMPARE(f.engine->moduleSerial(), QStringLiteral("?"));
}

void TestEngineSelect::emulatorNeverContactsTheService()
{
    // A listener where the client libraries would look for the service.
    QTcpServer service;
    // A free local port, so any contact would show up as a pending connection.
    QVERIFY(service.listen(QHostAddress::LocalHost));
    EnvGuard port("KSX_SERVICE_PORT");
    port.set(QByteArray::number(service.serverPort()));

    {
        Fixture f;
        f.engine->setModuleMode(1);
        QSignalSpy ready(f.engine.get(), &Engine::readyCrate);
        f.engine->start();
        f.engine->refreshHardware();
        QCOMPARE(ready.count(), 1);
        f.engine->stop();
        QCOMPARE(f.module->actions(), QStringList{"name(false)"});
    }
    // Checked after the engine stopped, so any connection the engine made would already be queued.
    const bool contacted = service.waitForNewConnection(200);

    QVERIFY(!contacted);
}

void TestEngineSelect::forwarders()
{
    Fixture f;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QSettings settings(dir.filePath(QStringLiteral("t.ini")), QSettings::IniFormat);
    // The double records object names, so the expected call lists the five widgets by name in
    // order.
    QWidget s, c, r, i, o;
    s.setObjectName("settings");
    c.setObjectName("controls");
    r.setObjectName("report");
    i.setObjectName("info");
    o.setObjectName("options");

    // Reaches the double as a named parameter with value 750.
    f.engine->setDisplayPeriod(750);
    f.engine->loadSettings(&settings);
    f.engine->createControls(&s, &c, &r, &i, &o);
    f.engine->revertOptions();
    f.engine->saveSettings(&settings);
    QCOMPARE(f.engine->moduleName(false), QStringLiteral("KSXA"));
    QVERIFY(f.engine->optionalFeature());

    const QString file = settings.fileName();
    // Each forwarder call reaches the double once and in the order made.
    QCOMPARE(f.module->actions(),
             (QStringList{QStringLiteral("setParameter(Период отображения,750)"),
                          "loadSettings(" + file + ")",
                          "createControls(settings,controls,report,info,options)", "revertOptions",
                          "saveSettings(" + file + ")", "name(false)", "optionalFeature"}));
}

void TestEngineSelect::firstUsablePrefersTheLastModule_data()
{
    QTest::addColumn<QString>("crate");
    QTest::addColumn<int>("slot");
    QTest::addColumn<QStringList>("refused");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("opens");

    const QString a = QStringLiteral("1A000001"), b = QStringLiteral("1A000002");
    // With no preference the first listed module wins: crate 0, module 0, slot 2.
    QTest::newRow("no preference")
        << QString() << 0 << QStringList() << QStringList{"1:0:0"} << QStringList{"1A000001/2"};
    QTest::newRow("preferred second module")
        << a << 7 << QStringList() << QStringList{"1:0:1"} << QStringList{"1A000001/7"};
    QTest::newRow("preferred module of a later crate")
        << b << 16 << QStringList() << QStringList{"1:1:0"} << QStringList{"1A000002/16"};
    // Slot 5 is not listed in crate 1A000001, so the first module is used.
    QTest::newRow("preferred slot not listed")
        << a << 5 << QStringList() << QStringList{"1:0:0"} << QStringList{"1A000001/2"};
    QTest::newRow("preferred crate gone")
        << "9Z000000" << 2 << QStringList() << QStringList{"1:0:0"} << QStringList{"1A000001/2"};
    QTest::newRow("preferred crate without modules")
        << "1A000003" << 1 << QStringList() << QStringList{"1:0:0"} << QStringList{"1A000001/2"};
    // The preferred open fails and the engine falls back to the first listed module; both opens
    // appear, the preferred one first.
    QTest::newRow("preferred module will not open")
        << a << 7 << QStringList{"1A000001/7"} << QStringList{"1:0:0"}
        << QStringList{"1A000001/7", "1A000001/2"};
    // With every open refused, one failed answer per crate follows, and the empty third crate
    // reports module -1.
    QTest::newRow("nothing usable: every crate examined")
        << QString() << 0 << QStringList{"1A000001/2", "1A000002/16"}
        << QStringList{"0:0:0", "0:1:0", "0:2:-1"} << QStringList{"1A000001/2", "1A000002/16"};
}

void TestEngineSelect::firstUsablePrefersTheLastModule()
{
    QFETCH(QString, crate);
    QFETCH(int, slot);
    QFETCH(QStringList, refused);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, opens);

    Fixture f;
    // Builds the set from the list through its iterator range constructor.
    f.module->refuseOpen = QSet<QString>(refused.begin(), refused.end());
    Answers answers(f.engine.get());
    f.engine->requestFirstUsable(crate, slot);
    QCOMPARE(answers.steps(), steps);
    QCOMPARE(answers.finished.count(), 1);
    QCOMPARE(opensOf(f.module->actions()), opens);
    // The last step's leading 1 or 0 says whether a module ended selected, which must match the
    // double's running flag.
    const bool selected = steps.last().startsWith(QLatin1Char('1'));
    QCOMPARE(f.module->running, selected);
}

void TestEngineSelect::requestsAfterShutdownOpenNothing_data()
{
    QTest::addColumn<QString>("request");
    QTest::newRow("slot") << "slot";
    QTest::newRow("crate") << "crate";
    QTest::newRow("first usable") << "first";
}

void TestEngineSelect::requestsAfterShutdownOpenNothing()
{
    // Requests still queued when closing begins: nothing is opened or
    // started, and the window still hears that each one is done.
    QFETCH(QString, request);
    Fixture f;
    Answers answers(f.engine.get());
    // Called before any request, so each request below arrives while closing has begun.
    f.engine->beginShutdown();
    if (request == QLatin1String("slot"))
        f.engine->requestSelection(0, 1);
    else if (request == QLatin1String("crate"))
        f.engine->requestCrate(1);
    else
        f.engine->requestFirstUsable(QStringLiteral("1A000001"), 2);
    QCOMPARE(f.module->actions(), QStringList());
    QCOMPARE(answers.selected.count(), 0);
    // No moduleSelected at all, yet exactly one selectionFinished per request.
    QCOMPARE(answers.finished.count(), 1);
}

QTEST_MAIN(TestEngineSelect)
#include "tst_engineselect.moc"
