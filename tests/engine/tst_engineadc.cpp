// The crate engine with the ADC module it creates itself, against the
// simulated crate service: what the main window gets at start-up.

#include "engine.h"
#include "ksxaregistration.h"
#include "messagelog.h"
#include "module.h"
#include "modulefactory.h"
#include "simprocess.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

class TestEngineAdc : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void factoryMakesTheRegisteredModule();
    void listsAndSelectsRealModules();
    void emulatorUsesTheModelName();
};

void TestEngineAdc::initTestCase()
{
    // As the program does before it builds its engine.
    registerKsxaModule();
}

void TestEngineAdc::factoryMakesTheRegisteredModule()
{
    QCOMPARE(ModuleFactory::types(), QList<quint16>{2827});
    std::unique_ptr<Module> made(ModuleFactory::create(2827));
    QVERIFY(made);
    QCOMPARE(made->typeId(), quint16(2827));
    QCOMPARE(made->name(false), QStringLiteral("KSXA"));
    // Unknown codes make nothing, and adding the module again adds no type.
    QVERIFY(!ModuleFactory::create(1234));
    QVERIFY(!ModuleFactory::create(0));
    registerKsxaModule();
    QCOMPARE(ModuleFactory::types(), QList<quint16>{2827});
}

void TestEngineAdc::listsAndSelectsRealModules()
{
    SimProcess sim;
    QVERIFY2(sim.start(R"({"seed":1,"crates":[
        {"serial":"1A000001","slots":[
            {"slot":2,"type":2827,"name":"KSXA-B","serial":"7T000222","firmware":"1.2"},
            {"slot":5,"type":2827,"serial":"7T000555","faults":{"open":8}},
            {"slot":7,"type":1234}]},
        {"serial":"1A000002","open":false,"slots":[{"slot":1,"type":2827}]}]})"),
             qPrintable(sim.errorString()));

    Engine engine;
    QSignalSpy ready(&engine, &Engine::readyCrate);
    engine.start();

    MessageLog log;
    engine.refreshHardware();
    QCOMPARE(ready.count(), 1);
    QVERIFY(!log.textsAtLeast(QtCriticalMsg).contains(QStringLiteral("Нет связи со службой")));

    const QList<Engine::Crate> &list = engine.crates();
    QCOMPARE(list.size(), 2);
    QCOMPARE(list.at(0).serial, QStringLiteral("1A000001"));
    // Slot 5 would not open and slot 7 holds another type.
    QCOMPARE(list.at(0).modules.size(), 1);
    QCOMPARE(list.at(0).modules.at(0).slot, 2);
    QCOMPARE(list.at(0).modules.at(0).typeId, quint16(2827));
    // The name the module itself reports, not the model name.
    QCOMPARE(list.at(0).modules.at(0).name, QStringLiteral("KSXA-B"));
    QCOMPARE(list.at(1).serial, QStringLiteral("1A000002"));
    QVERIFY(list.at(1).modules.isEmpty());
    // Probing leaves the module closed.
    QVERIFY(!engine.isModuleOpened());

    engine.selectModule(0, 0);
    QVERIFY(engine.isModuleOpened());
    QCOMPARE(engine.moduleSerial(), QStringLiteral("7T000222"));

    QVERIFY(engine.closeModule());
    QVERIFY(!engine.isModuleOpened());
    QCOMPARE(engine.moduleSerial(), QStringLiteral("?"));
    QVERIFY(!engine.closeModule());

    QSignalSpy stopped(&engine, &Engine::stopped);
    engine.stop();
    QCOMPARE(stopped.count(), 1);
}

void TestEngineAdc::emulatorUsesTheModelName()
{
    Engine engine;
    engine.setModuleMode(1);
    engine.start();
    engine.refreshHardware();

    QCOMPARE(engine.moduleName(false), QStringLiteral("KSXA"));
    QCOMPARE(engine.crates().size(), 1);
    QCOMPARE(engine.crates().at(0).modules.size(), 1);
    QCOMPARE(engine.crates().at(0).modules.at(0).name, QStringLiteral("KSXA"));
    QCOMPARE(engine.crates().at(0).modules.at(0).typeId, quint16(2827));
    QVERIFY(engine.selectModule(0, 0));
    QCOMPARE(engine.moduleSerial(), QStringLiteral("emulator"));
    engine.stop();
}

QTEST_MAIN(TestEngineAdc)
#include "tst_engineadc.moc"
