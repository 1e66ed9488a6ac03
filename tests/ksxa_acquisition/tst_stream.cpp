// Acquisition against the simulated crate service: the module streaming real
// frames, the service's faults, the service dying mid-stream, and the whole
// road from the engine's refresh to the texts on the panel.
#include "engine.h"
#include "messagelog.h"
#include "moduleksxa.h"
#include "modulereceiverksxa.h"
#include "simprocess.h"

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <memory>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/resource.h>
#endif

namespace {

// One quantisation step of the 10 V range, in mV.
constexpr double kStepMv = 20000.0 / 65536.0;

// CPU time (user + system) of this process so far, in ms.
double processCpuMs()
{
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto ms = [](const FILETIME &t) {
        return double((quint64(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10000.0;
    };
    return ms(kernel) + ms(user);
#else
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec * 1000.0 + usage.ru_utime.tv_usec / 1000.0 +
           usage.ru_stime.tv_sec * 1000.0 + usage.ru_stime.tv_usec / 1000.0;
#endif
}

// A crate 1A000001 with one module in slot 1: channel 1 a DC level, channel 2
// a 20 Hz sine, channel 3 another DC level; `faults` goes in as it is.
QByteArray scenario(const QString &faults = QString())
{
    QString text = QStringLiteral(
        R"({"seed":1,"crates":[{"serial":"1A000001","open":true,"slots":[{"slot":1,"type":2827,)"
        R"("name":"KSXA","serial":"7T000123","firmware":"1.2","channels":{)"
        R"("1":{"dc":1.234},"2":{"dc":0.1,"amplitude":0.5,"frequency":20.0},"3":{"dc":-0.5}})");
    if (!faults.isEmpty())
        text += QStringLiteral(R"(,"faults":{%1})").arg(faults);
    text += QStringLiteral("}]}]}");
    return text.toUtf8();
}

double number(const QString &text)
{
    bool ok = false;
    const double v = text.toDouble(&ok);
    return ok ? v : std::nan("");
}

// The module on its controls panel, open on the simulated module, with
// channels 1 (DC), 2 (AC) and 3 (DC) checked on the 10 V range, the default
// 20 Hz test signal and 20 kHz: frames of 201 ms.
struct StreamRig
{
    SimProcess sim;
    QTemporaryDir dir;
    std::unique_ptr<QSettings> settings;
    QWidget host;
    std::unique_ptr<ModuleKsxa> module;

    bool setUp(const QByteArray &json, int displayPeriodMs = 100, const QVariantMap &keys = {})
    {
        if (!sim.start(json)) {
            qWarning("%s", qPrintable(sim.errorString()));
            return false;
        }
        settings = std::make_unique<QSettings>(dir.filePath(QStringLiteral("trelvo.ini")),
                                               QSettings::IniFormat);
        for (auto it = keys.begin(); it != keys.end(); ++it)
            settings->setValue(QStringLiteral("KSXA/") + it.key(), it.value());
        module = std::make_unique<ModuleKsxa>();
        module->setParameter(QStringLiteral("Период отображения"), displayPeriodMs);
        module->createControls(nullptr, &host, nullptr, nullptr, nullptr);
        module->loadSettings(settings.get());
        for (int k : {1, 2, 3})
            host.findChild<QCheckBox *>(QStringLiteral("checkBoxCh%1").arg(k))->setChecked(true);
        selectType(1, QStringLiteral("DC"));
        selectType(3, QStringLiteral("DC"));
        return module->open(QStringLiteral("1A000001"), 1);
    }
    ~StreamRig()
    {
        if (module && module->isRunning())
            module->stop();
        if (module && module->isOpened())
            module->close();
        module.reset();
    }
    void selectType(int k, const QString &text)
    {
        auto *box = host.findChild<QComboBox *>(QStringLiteral("comboBoxVoltageTypeCh%1").arg(k));
        box->setCurrentIndex(box->findText(text));
    }
    QString voltage(int k)
    {
        return host.findChild<QLineEdit *>(QStringLiteral("lineEditVoltageCh%1").arg(k))->text();
    }
    QString frequency(int k)
    {
        return host.findChild<QLineEdit *>(QStringLiteral("lineEditFrequencyCh%1").arg(k))->text();
    }
    // The three channels show their levels within one quantisation step.
    bool showsSignals()
    {
        return std::fabs(number(voltage(1)) - 1234.0) <= kStepMv &&
               std::fabs(number(voltage(2)) - 500.0 / std::sqrt(2.0)) <= kStepMv &&
               frequency(2) == QStringLiteral("0.020") &&
               std::fabs(number(voltage(3)) + 500.0) <= kStepMv && frequency(3).isEmpty();
    }
    QString shown()
    {
        return QStringList{voltage(1), voltage(2), frequency(2), voltage(3)}.join(" | ");
    }
    void clearTexts()
    {
        for (QLineEdit *e : host.findChildren<QLineEdit *>())
            e->clear();
    }
};

} // namespace

Q_DECLARE_METATYPE(QtMsgType)

class TestStream : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void streamsAndDisplays_data();
    void streamsAndDisplays();
    void faultsInTheStream_data();
    void faultsInTheStream();
    void lifecycleFaults_data();
    void lifecycleFaults();
    void badTestFrequencyNeverHangsStart_data();
    void badTestFrequencyNeverHangsStart();
    void restartAfterStop();
    void restartsFromOtherThreads();
    void serviceDeathDoesNotFlood();
    void silentServiceClearsReadings();
    void endToEnd();

private:
    MessageLog m_log{MessageLog::installLater};
};

void TestStream::initTestCase()
{
    m_log.install();
    if (SimProcess::executable().isEmpty())
        QSKIP("ksxsim is not built");
}

void TestStream::init()
{
    m_log.clear();
}

void TestStream::streamsAndDisplays_data()
{
    QTest::addColumn<int>("displayPeriodMs");
    QTest::addColumn<int>("interval");

    QTest::newRow("period shorter than a frame") << 100 << 201;
    QTest::newRow("period longer than a frame") << 1000 << 1000;
}

void TestStream::streamsAndDisplays()
{
    QFETCH(int, displayPeriodMs);
    QFETCH(int, interval);

    StreamRig rig;
    QVERIFY(rig.setUp(scenario(), displayPeriodMs));
    QVERIFY(rig.module->start(false));
    QVERIFY(rig.module->isRunning());
    // 20 kHz over three channels: 1334 samples of 6.667 kHz per frame.
    QCOMPARE(rig.module->receiver()->frameDurationMs(), 201);
    QTRY_COMPARE(rig.module->displayTimerInterval(), interval);
    QTRY_VERIFY2_WITH_TIMEOUT(rig.showsSignals(), qPrintable(rig.shown()), 10000);
    QVERIFY(rig.module->stop());
    QVERIFY(!rig.module->isRunning());
    QVERIFY2(m_log.texts(QtCriticalMsg).isEmpty(),
             qPrintable(m_log.texts(QtCriticalMsg).join("\n")));
}

void TestStream::faultsInTheStream_data()
{
    QTest::addColumn<QString>("faults");
    QTest::addColumn<QtMsgType>("level");
    QTest::addColumn<QString>("message");

    QTest::newRow("receive errors") << QStringLiteral(R"("recvErrorEvery":3)") << QtCriticalMsg
                                    << QStringLiteral("Ошибка при приеме кадра. Ошибка ");
    QTest::newRow("bad data") << QStringLiteral(R"("badDataEvery":3)") << QtCriticalMsg
                              << QStringLiteral("Ошибка обработки данных! Ошибка ");
    QTest::newRow("short frames") << QStringLiteral(R"("shortFrameEvery":3)") << QtWarningMsg
                                  << QStringLiteral("Принято меньше слов, чем было в кадре! (");
}

void TestStream::faultsInTheStream()
{
    QFETCH(QString, faults);
    QFETCH(QtMsgType, level);
    QFETCH(QString, message);

    // Between the faults the frames arrive whole and in channel order, so
    // every channel keeps showing its own signal.
    StreamRig rig;
    QVERIFY(rig.setUp(scenario(faults)));
    QVERIFY(rig.module->start(false));
    QTRY_VERIFY_WITH_TIMEOUT(m_log.countStartingWith(level, message) >= 1, 10000);
    rig.clearTexts();
    QTRY_VERIFY2_WITH_TIMEOUT(rig.showsSignals(), qPrintable(rig.shown()), 10000);
    const int seen = m_log.countStartingWith(level, message);
    rig.clearTexts();
    QTRY_VERIFY_WITH_TIMEOUT(m_log.countStartingWith(level, message) > seen, 10000);
    QTRY_VERIFY2_WITH_TIMEOUT(rig.showsSignals(), qPrintable(rig.shown()), 10000);
    QVERIFY(rig.module->stop());
}

void TestStream::lifecycleFaults_data()
{
    QTest::addColumn<QString>("faults");
    QTest::addColumn<bool>("starts");
    QTest::addColumn<QString>("message");

    QTest::newRow("ADC settings refused")
        << QStringLiteral(R"("setAdc":12)") << false
        << QStringLiteral("Не удалось установить настройки АЦП: Ошибка 12 (Недопустимая "
                          "конфигурация АЦП)");
    QTest::newRow("start refused")
        << QStringLiteral(R"("start":19)") << false
        << QStringLiteral("Не удалось запустить сбор данных! Ошибка 19 (Модуль не отвечает)");
    QTest::newRow("stop refused")
        << QStringLiteral(R"("stop":19)") << true
        << QStringLiteral("Сбор остановлен с ошибкой. Ошибка 19 (Модуль не отвечает)");
}

void TestStream::lifecycleFaults()
{
    QFETCH(QString, faults);
    QFETCH(bool, starts);
    QFETCH(QString, message);

    StreamRig rig;
    QVERIFY(rig.setUp(scenario(faults)));
    QCOMPARE(rig.module->start(false), starts);
    if (starts)
        QVERIFY(!rig.module->stop());
    QVERIFY(!rig.module->isRunning());
    QCOMPARE(m_log.texts(QtCriticalMsg), QStringList{message});
}

void TestStream::badTestFrequencyNeverHangsStart_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("shown");

    QTest::newRow("zero") << QVariant(0.0) << QStringLiteral("0");
    QTest::newRow("negative") << QVariant(-20.0) << QStringLiteral("-20");
    QTest::newRow("not a number") << QVariant(QStringLiteral("nan")) << QStringLiteral("nan");
    QTest::newRow("infinite") << QVariant(QStringLiteral("inf")) << QStringLiteral("inf");
}

void TestStream::badTestFrequencyNeverHangsStart()
{
    QFETCH(QVariant, stored);
    QFETCH(QString, shown);

    // The settings replace a frequency that can never be measured by the
    // default (the receiver would refuse it too); either way a start neither
    // hangs nor streams garbage.
    StreamRig rig;
    QVERIFY(rig.setUp(scenario(), 100, {{QStringLiteral("TestSignalFrequencyHz"), stored}}));
    QCOMPARE(rig.module->testSignalFrequencyHz(), 20.0);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(rig.module->start(false));
    QVERIFY(timer.elapsed() < 5000);
    QTRY_VERIFY_WITH_TIMEOUT(rig.showsSignals(), 10000);
    QVERIFY(m_log.texts(QtCriticalMsg).isEmpty());
    QCOMPARE(m_log.countStartingWith(QtWarningMsg,
                                     QStringLiteral("Недопустимое значение \"%1\"").arg(shown)),
             1);
}

void TestStream::restartAfterStop()
{
    // Each run shows only its own data: a restart empties the queues, and the
    // display comes back after it.
    StreamRig rig;
    QVERIFY(rig.setUp(scenario()));
    QVERIFY(rig.module->start(false));
    QTRY_VERIFY_WITH_TIMEOUT(rig.showsSignals(), 10000);
    for (int i = 0; i < 3; ++i) {
        QMetaObject::invokeMethod(rig.module.get(), "restartManual", Qt::DirectConnection);
        QVERIFY(rig.module->isRunning());
    }
    rig.clearTexts();
    QTRY_VERIFY2_WITH_TIMEOUT(rig.showsSignals(), qPrintable(rig.shown()), 10000);
    QVERIFY(rig.module->stop());
    QVERIFY(!rig.module->start(true));
    QVERIFY(!rig.module->isRunning());
    QVERIFY(m_log.texts(QtCriticalMsg).isEmpty());
    QVERIFY(m_log.texts(QtWarningMsg).isEmpty());
}

void TestStream::restartsFromOtherThreads()
{
    // As in the program: the module lives in a thread of its own, where its
    // display passes and restarts run, while stops and starts also come from
    // this thread. They race (a stop may find the module stopped by a restart),
    // but none may deadlock, corrupt the frame or leave the module stopped.
    StreamRig rig;
    QVERIFY(rig.setUp(scenario()));
    QThread moduleThread;
    struct Join
    {
        QThread &thread;
        ~Join()
        {
            thread.quit();
            thread.wait();
        }
    } join{moduleThread};
    rig.module->moveToThread(&moduleThread);
    moduleThread.start();
    QVERIFY(rig.module->start(false));
    QTRY_VERIFY_WITH_TIMEOUT(rig.showsSignals(), 10000);
    for (int i = 0; i < 6; ++i) {
        rig.module->stop();
        rig.module->start(false);
        QMetaObject::invokeMethod(rig.module.get(), "restartManual", Qt::QueuedConnection);
        QTest::qWait(50); // lets display passes and the restart interleave
    }
    QTRY_VERIFY_WITH_TIMEOUT(rig.module->isRunning(), 10000);
    rig.clearTexts();
    QTRY_VERIFY2_WITH_TIMEOUT(rig.showsSignals(), qPrintable(rig.shown()), 10000);
    QVERIFY2(m_log.texts(QtCriticalMsg).isEmpty(),
             qPrintable(m_log.texts(QtCriticalMsg).join("\n")));
    QVERIFY(rig.module->stop());
}

void TestStream::silentServiceClearsReadings()
{
#ifdef _WIN32
    QSKIP("pauses the service with SIGSTOP");
#else
    // The service stops answering mid-stream (paused, so the connection
    // stays) and goes on before the library gives the connection up (a frame
    // time-out plus its 2 s reply grace): the readings clear once they are
    // older than 2 s, and the same readings come back on their own channels.
    StreamRig rig;
    QVERIFY(rig.setUp(scenario()));
    QVERIFY(rig.module->start(false));
    QTRY_VERIFY2_WITH_TIMEOUT(rig.showsSignals(), qPrintable(rig.shown()), 10000);

    const qint64 pid = rig.sim.process()->processId();
    QVERIFY(pid > 0);
    QElapsedTimer silent;
    silent.start();
    QCOMPARE(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
    const auto cleared = [&rig] {
        return rig.voltage(1).isEmpty() && rig.voltage(2).isEmpty() && rig.frequency(2).isEmpty() &&
               rig.voltage(3).isEmpty();
    };
    while (!cleared() && silent.elapsed() < 10000)
        QTest::qWait(10);
    const qint64 clearedAfter = silent.elapsed();
    QCOMPARE(::kill(static_cast<pid_t>(pid), SIGCONT), 0);
    QVERIFY2(cleared(), qPrintable(rig.shown()));
    // Not before 2 s after the last frame (two 201 ms frames are less), which
    // came at most one frame before the pause.
    QVERIFY2(clearedAfter >= 2000 - 201, qPrintable(QString::number(clearedAfter)));

    QTRY_VERIFY2_WITH_TIMEOUT(rig.showsSignals(), qPrintable(rig.shown()), 15000);
    QCOMPARE(rig.module->receiver()->failureText(), QString());
    // A stall is no fault of the operator's: no pop-up.
    QVERIFY2(m_log.texts(QtCriticalMsg).isEmpty(),
             qPrintable(m_log.texts(QtCriticalMsg).join(QLatin1Char('\n'))));
#endif
}

void TestStream::serviceDeathDoesNotFlood()
{
    StreamRig rig;
    QVERIFY(rig.setUp(scenario()));
    QVERIFY(rig.module->start(false));
    QTRY_VERIFY_WITH_TIMEOUT(rig.showsSignals(), 10000);

    m_log.clear();
    const double cpuBefore = processCpuMs();
    QElapsedTimer wall;
    wall.start();
    rig.sim.kill();
    // A measuring period, not a wait for a condition.
    QTest::qWait(3000);
    const double cpuMs = processCpuMs() - cpuBefore;
    const qint64 wallMs = wall.elapsed();

    const QList<MessageLog::Entry> lines = m_log.entries();
    QStringList texts;
    for (const MessageLog::Entry &e : lines)
        texts << e.text;
    QVERIFY2(lines.size() <= 6, qPrintable(texts.join("\n")));
    QVERIFY2(m_log.texts(QtCriticalMsg).size() <= 2, qPrintable(texts.join("\n")));
    QVERIFY2(m_log.countStartingWith(QtCriticalMsg, QStringLiteral("Ошибка при приеме кадра.")) ==
                 1,
             qPrintable(texts.join("\n")));
    // Far from a spinning core.
    QVERIFY2(cpuMs < 0.2 * wallMs,
             qPrintable(QStringLiteral("%1 ms CPU in %2 ms").arg(cpuMs).arg(wallMs)));

    QElapsedTimer stopTimer;
    stopTimer.start();
    rig.module->stop();
    QVERIFY(!rig.module->isRunning());
    QVERIFY2(stopTimer.elapsed() < 3000, qPrintable(QString::number(stopTimer.elapsed())));
}

void TestStream::endToEnd()
{
    // The program's road: the engine refreshes, selects the first module,
    // which configures, streams and displays; the engine's stop ends it all.
    SimProcess sim;
    QVERIFY2(sim.start(scenario()), qPrintable(sim.errorString()));
    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("trelvo.ini")), QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("KSXA"));
    settings.setValue(QStringLiteral("ChannelsEnabled"), 0x7u);
    settings.setValue(QStringLiteral("ChannelsSetToDc"), 0x5u);
    settings.setValue(QStringLiteral("AccuracyDC_10V"), 2);
    settings.setValue(QStringLiteral("AccuracyAC_10V"), 1);
    settings.endGroup();

    QWidget settingsHost;
    QWidget controlsHost;
    QWidget infoHost;
    QWidget optionsHost;
    Engine engine(new ModuleKsxa);
    engine.setDisplayPeriod(500);
    engine.loadSettings(&settings);
    QSignalSpy started(&engine, &Engine::started);
    engine.start();
    QCOMPARE(started.count(), 1);
    engine.createControls(&settingsHost, &controlsHost, nullptr, &infoHost, &optionsHost);

    QSignalSpy ready(&engine, &Engine::readyCrate);
    engine.refreshHardware();
    QCOMPARE(ready.count(), 1);
    QCOMPARE(engine.crates().size(), 1);
    QCOMPARE(engine.crates().first().modules.size(), 1);
    QVERIFY(engine.selectModule(0, 0));
    QVERIFY(engine.module()->isRunning());

    auto edit = [&](const char *kind, int k) {
        return controlsHost.findChild<QLineEdit *>(
            QStringLiteral("lineEdit%1Ch%2").arg(kind).arg(k));
    };
    auto near = [](const QString &text, double mv, double step) {
        return std::fabs(number(text) - mv) <= step;
    };
    QTRY_VERIFY_WITH_TIMEOUT(near(edit("Voltage", 1)->text(), 1234.0, kStepMv), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(near(edit("Voltage", 2)->text(), 353.553, 0.1 + kStepMv), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(near(edit("Voltage", 3)->text(), -500.0, kStepMv), 10000);
    // The precisions: two decimals for DC, one for AC, three for frequencies.
    QVERIFY(edit("Voltage", 1)->text().section('.', 1).size() == 2);
    QVERIFY(edit("Voltage", 2)->text().section('.', 1).size() == 1);
    QCOMPARE(edit("Frequency", 2)->text(), QStringLiteral("0.020"));
    QCOMPARE(edit("Frequency", 1)->text(), QString());
    QCOMPARE(engine.module()->isRunning(), true);

    QSignalSpy stopped(&engine, &Engine::stopped);
    engine.stop();
    QCOMPARE(stopped.count(), 1);
    QVERIFY(!engine.module()->isRunning());
    QVERIFY2(m_log.texts(QtCriticalMsg).isEmpty(),
             qPrintable(m_log.texts(QtCriticalMsg).join("\n")));
}

QTEST_MAIN(TestStream)
#include "tst_stream.moc"
