// The module's lifecycle against the simulated crate service: open, start,
// stop, restart and close run one at a time, and once a stop or close has
// been asked for, no restart starts anything until the next explicit start.
#include "messagelog.h"
#include "moduleksxa.h"
#include "modulereceiverksxa.h"
#include "simprocess.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

namespace {

const QString kCrate = QStringLiteral("1A000001");

QByteArray scenario()
{
    const QJsonObject slot{{"slot", 1},         {"type", 2827},
                           {"name", "KSXA"},    {"serial", "7T000123"},
                           {"firmware", "1.2"}, {"channels", QJsonObject()}};
    const QJsonObject crate{{"serial", kCrate}, {"open", true}, {"slots", QJsonArray{slot}}};
    const QJsonObject root{{"seed", 1}, {"crates", QJsonArray{crate}}};
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

// The module as the program holds it: in a module thread of its own, its
// panels built in this thread on a settings file of its own.
struct Rig
{
    QTemporaryDir dir;
    QSettings settings{dir.filePath(QStringLiteral("trelvo.ini")), QSettings::IniFormat};
    QWidget settingsHost, controlsHost, infoHost, optionsHost;
    ModuleKsxa *module = new ModuleKsxa;
    QThread moduleThread;

    explicit Rig(const QVariantMap &keys = {})
    {
        for (auto it = keys.begin(); it != keys.end(); ++it)
            settings.setValue(QStringLiteral("KSXA/") + it.key(), it.value());
        module->moveToThread(&moduleThread);
        moduleThread.start();
        module->loadSettings(&settings);
        module->createControls(&settingsHost, &controlsHost, nullptr, &infoHost, &optionsHost);
    }
    ~Rig()
    {
        moduleThread.requestInterruption();
        moduleThread.quit();
        moduleThread.wait();
        if (module->isRunning())
            module->stop();
        delete module;
    }

    // Emits restart in the module thread, as a rule does.
    void restartFromModuleThread()
    {
        ModuleKsxa *m = module;
        QMetaObject::invokeMethod(
            m, [m] { emit m->restart(); }, Qt::QueuedConnection);
    }

    // Returns once everything queued to the module thread before has run.
    bool drain(int timeoutMs = 30000)
    {
        auto ran = std::make_shared<std::atomic<bool>>(false);
        QMetaObject::invokeMethod(
            module, [ran] { *ran = true; }, Qt::QueuedConnection);
        QElapsedTimer clock;
        clock.start();
        while (!*ran && clock.elapsed() < timeoutMs)
            QTest::qWait(5);
        return *ran;
    }

    size_t queuedSamples()
    {
        QMutexLocker guard(&module->samplesLock());
        size_t total = 0;
        for (const ChannelSamples &entry : module->channelSamples())
            total += entry.samples.size();
        return total;
    }
};

} // namespace

class TestKsxaLifecycle : public QObject
{
    Q_OBJECT
private slots:
    void restartAfterRequest_data();
    void restartAfterRequest();
    void restartWithoutModuleIsQuiet_data();
    void restartWithoutModuleIsQuiet();
    void lifecycleRaces();
    void testSignalFrequencyAtStart_data();
    void testSignalFrequencyAtStart();
    void readingsClearedWhenNoLongerLive_data();
    void readingsClearedWhenNoLongerLive();
};

void TestKsxaLifecycle::restartAfterRequest_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<bool>("running");
    // Without any request, a rule's restart starts the open module.
    QTest::newRow("open only") << "" << true;
    QTest::newRow("started") << "start" << true;
    QTest::newRow("stopped") << "start stop" << false;
    QTest::newRow("stopped, then started") << "start stop start" << true;
    QTest::newRow("stopped before any start") << "stop" << false;
    QTest::newRow("closed while running, opened again") << "start close open" << false;
    QTest::newRow("closed, opened and started") << "start close open start" << true;
    QTest::newRow("module thread asked to end") << "interrupt" << false;
}

// A restart that arrives after the request: the module runs afterwards only
// when an explicit start came after the last stop or close.
void TestKsxaLifecycle::restartAfterRequest()
{
    QFETCH(QString, before);
    QFETCH(bool, running);
    SimProcess sim;
    QVERIFY2(sim.start(scenario()), qPrintable(sim.errorString()));
    MessageLog log;
    Rig rig;
    QVERIFY(rig.module->open(kCrate, 1));
    for (const QString &step : before.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (step == QLatin1String("start"))
            QVERIFY(rig.module->start(false));
        else if (step == QLatin1String("stop"))
            rig.module->stop();
        else if (step == QLatin1String("close")) {
            // Closed under a running receiver, as a close from another
            // thread can find it; the stop that the engine sends follows.
            QVERIFY(rig.module->close());
            rig.module->stop();
        } else if (step == QLatin1String("open"))
            QVERIFY(rig.module->open(kCrate, 1));
        else if (step == QLatin1String("interrupt"))
            rig.moduleThread.requestInterruption();
    }
    rig.restartFromModuleThread();
    QVERIFY(rig.drain());
    QCOMPARE(rig.module->isRunning(), running);
    rig.module->stop();
    QVERIFY(rig.module->close());
}

void TestKsxaLifecycle::restartWithoutModuleIsQuiet_data()
{
    QTest::addColumn<QString>("enabled");
    // Channel 20 makes the restore switch the mode, whose rule restarts.
    QTest::newRow("channel 20 stored") << QString::number(1u << 19);
    QTest::newRow("channels 1 and 32 stored") << QString::number(1u | (1u << 31));
    QTest::newRow("channel 1 stored") << "1";
}

// No service and no module open: a restart has nothing to restart, so the
// operator sees no failure of a start nobody asked for.
void TestKsxaLifecycle::restartWithoutModuleIsQuiet()
{
    QFETCH(QString, enabled);
    qputenv("KSX_SERVICE_PORT", "1"); // nothing listens there
    MessageLog log;
    int restarts = 0;
    {
        Rig rig({{QStringLiteral("ChannelsEnabled"), enabled}});
        QObject::connect(rig.module, &ModuleKsxa::restart, [&restarts] { ++restarts; });
        QVERIFY(rig.drain());
        // A change of the frequency asks for a restart in any case.
        auto *frequency =
            rig.settingsHost.findChild<QComboBox *>(QStringLiteral("comboBoxFrequency"));
        QVERIFY(frequency);
        frequency->setCurrentIndex(1);
        QTRY_VERIFY_WITH_TIMEOUT(restarts >= 1, 30000);
        QVERIFY(rig.drain());
        QVERIFY(!rig.module->isRunning());
    }
    qunsetenv("KSX_SERVICE_PORT");
    const QStringList messages = log.textsAtLeast(QtWarningMsg);
    for (const QString &text : messages)
        QVERIFY2(!text.contains(QStringLiteral("Не удалось установить настройки АЦП")),
                 qPrintable(text));
    QVERIFY2(messages.isEmpty(), qPrintable(messages.join(QLatin1Char('\n'))));
}

// Restarts from the module thread race a selection-like sequence (open,
// start, stop, close) in one thread and closes from two others, as the
// rules, the engine and the GUI would. After each stop and close of the sequence no
// receiver runs; after the last one no samples arrive.
void TestKsxaLifecycle::lifecycleRaces()
{
    SimProcess sim;
    QVERIFY2(sim.start(scenario()), qPrintable(sim.errorString()));
    MessageLog log;
    Rig rig;
    ModuleKsxa *module = rig.module;

    std::atomic<bool> spamming{true};
    std::atomic<int> restarts{0};
    std::thread spammer([&] {
        while (spamming) {
            rig.restartFromModuleThread();
            ++restarts;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::atomic<bool> closing{true};
    std::thread closer([&] {
        QRandomGenerator rng(5);
        while (closing) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng.bounded(40)));
            module->close();
        }
    });
    // Enough rounds that a restart slipping in between a stop and its close
    // shows in nearly every run when nothing keeps it out.
    const int kRounds = 60;
    std::atomic<int> leftRunning{0};
    std::atomic<int> rounds{0};
    std::atomic<bool> selecting{true};
    std::thread selector([&] {
        QRandomGenerator rng(7);
        for (int i = 0; i < kRounds; ++i) {
            if (module->open(kCrate, 1))
                module->start(false);
            std::this_thread::sleep_for(std::chrono::milliseconds(rng.bounded(30)));
            module->stop();
            // The engine does more between the two (the selection's close
            // comes a moment later); restarts keep arriving meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(rng.bounded(10)));
            module->close();
            if (module->isRunning())
                ++leftRunning;
            ++rounds;
        }
        selecting = false;
    });
    // This thread keeps answering, as the GUI thread does, and closes now and
    // then as a window that is being closed would.
    QElapsedTimer clock;
    clock.start();
    QRandomGenerator guiRng(9);
    while (selecting && clock.elapsed() < 240000) {
        QTest::qWait(5 + int(guiRng.bounded(40)));
        module->close();
    }
    QVERIFY(!selecting);
    closing = false;
    closer.join();
    selector.join();
    // Restarts keep coming for a while after the last close.
    QTest::qWait(300);
    spamming = false;
    spammer.join();
    QVERIFY(rig.drain(60000));
    QCOMPARE(rounds.load(), kRounds);
    QVERIFY(restarts > 100);
    QCOMPARE(leftRunning.load(), 0);
    QVERIFY(!module->isRunning());
    QTest::qWait(200);
    const size_t queued = rig.queuedSamples();
    QTest::qWait(1000);
    QCOMPARE(rig.queuedSamples(), queued);
    QVERIFY(!module->isRunning());
}

void TestKsxaLifecycle::testSignalFrequencyAtStart_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("started");
    QTest::newRow("default") << "20" << true;
    // One channel at 20 kHz cannot resolve these; the start fails and says so
    // instead of measuring a 20 Hz signal nobody asked for.
    QTest::newRow("half the highest ADC frequency") << "200000" << false;
    QTest::newRow("above every ADC frequency") << "250000" << false;
}

void TestKsxaLifecycle::testSignalFrequencyAtStart()
{
    QFETCH(QString, stored);
    QFETCH(bool, started);
    SimProcess sim;
    QVERIFY2(sim.start(scenario()), qPrintable(sim.errorString()));
    MessageLog log;
    Rig rig({{QStringLiteral("TestSignalFrequencyHz"), stored}});
    QCOMPARE(rig.module->testSignalFrequencyHz(), stored.toDouble());
    QVERIFY(rig.module->open(kCrate, 1));
    QCOMPARE(rig.module->start(false), started);
    QCOMPARE(rig.module->isRunning(), started);
    const QStringList critical = log.texts(QtCriticalMsg);
    if (started) {
        QCOMPARE(critical, QStringList());
    } else {
        QCOMPARE(critical.size(), 1);
        QVERIFY2(critical.first().startsWith(QStringLiteral("Недостаточная частота АЦП")),
                 qPrintable(critical.first()));
    }
    rig.module->stop();
    QVERIFY(rig.module->close());
}

QTEST_MAIN(TestKsxaLifecycle)
void TestKsxaLifecycle::readingsClearedWhenNoLongerLive_data()
{
    QTest::addColumn<bool>("serviceGone");
    // Another slot chosen, or a refresh: the engine stops and closes the module.
    QTest::newRow("closed") << false;
    // The service went away: the engine stops the module, whose connection
    // is already gone, and cannot close it.
    QTest::newRow("connection lost, stopped") << true;
}

// Once the module is no longer in use the fields must not go on showing the
// last readings as if they were live, and a pass still queued from before
// must not fill them again.
void TestKsxaLifecycle::readingsClearedWhenNoLongerLive()
{
    QFETCH(bool, serviceGone);
    SimProcess sim;
    QVERIFY2(sim.start(scenario()), qPrintable(sim.errorString()));
    MessageLog log;
    Rig rig;
    auto *voltage = rig.controlsHost.findChild<QLineEdit *>(QStringLiteral("lineEditVoltageCh1"));
    QVERIFY(voltage);
    QVERIFY(rig.module->open(kCrate, 1));
    QVERIFY(rig.module->start(false));
    QTRY_VERIFY_WITH_TIMEOUT(!voltage->text().isEmpty(), 15000);
    if (serviceGone) {
        sim.kill();
        QTRY_VERIFY_WITH_TIMEOUT(!rig.module->isOpened(), 15000);
        rig.module->stop();
    } else {
        rig.module->stop();
        QVERIFY(rig.module->close());
    }
    QTRY_VERIFY_WITH_TIMEOUT(voltage->text().isEmpty(), 5000);
    // Whatever the module thread still had queued has run, and what it posted
    // to this thread has been applied.
    QVERIFY(rig.drain());
    QCoreApplication::processEvents();
    QCOMPARE(voltage->text(), QString());
}

#include "tst_ksxalifecycle.moc"
