// Opening and closing the module against the simulated crate service: the
// information panel, the three failure messages and the thread the panel is
// filled in.
#include "ksxaapi.h"
#include "messagelog.h"
#include "moduleksxa.h"
#include "modulereceiverksxa.h"
#include "simprocess.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QtTest>

#include <memory>

namespace {

// Each test starts a SimProcess on the JSON that scenario() builds: one crate holding one slot,
// with a code for each of six library operations. It then opens the module against that crate's
// serial and slot 1. Fixture builds only the information panel, so the tests can read what open
// wrote into its serial and firmware fields. MessageLog collects log lines by level. libraryText
// turns a library code into the text that critical messages must contain. Tests check the panel,
// the descriptor, serialNumber and the log after each open or close.
const QString kCrate = QStringLiteral("1A000001");
const QString kSerial = QStringLiteral("7T000123");

// Every fault key starts at 0, so a call without a key injects nothing. For example,
// scenario("config", 7) carries 7 for config and 0 for the other five keys, and the firmware text
// is stored exactly as given.
QByteArray scenario(const QString &faultKey = QString(), int code = 0,
                    const QString &firmware = QStringLiteral("1.2"))
{
    QJsonObject faults{{"open", 0},   {"config", 0}, {"close", 0},
                       {"setAdc", 0}, {"start", 0},  {"stop", 0}};
    if (!faultKey.isEmpty())
        faults[faultKey] = code;
    const QJsonObject slot{{"slot", 1},         {"type", 2827},         {"name", "KSXA"},
                           {"serial", kSerial}, {"firmware", firmware}, {"channels", QJsonObject()},
                           {"faults", faults}};
    const QJsonObject crate{{"serial", kCrate}, {"open", true}, {"slots", QJsonArray{slot}}};
    const QJsonObject root{{"seed", 1}, {"crates", QJsonArray{crate}}};
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

// The library's own text for a code, as an operator should read it.
QString libraryText(int code)
{
    // The library's strings are decoded as Windows-1251 here. The module's critical messages must
    // decode them the same way for the exact comparisons in injectedFailures and openUnreachable
    // to pass.
    QTextCodec *codec = QTextCodec::codecForName("Windows-1251");
    return codec->toUnicode(KSXA_GetErrorString(code));
}

// Returns true as soon as one character falls in the Cyrillic block U+0400 to U+04FF. An empty
// string gives false.
bool hasCyrillic(const QString &text)
{
    for (QChar c : text)
        if (c.unicode() >= 0x0400 && c.unicode() <= 0x04FF)
            return true;
    return false;
}

// A module with its information panel built on a host, as the main window has it.
struct Fixture
{
    ModuleKsxa module;
    QWidget infoHost;
    QLineEdit *serial = nullptr;
    QLineEdit *firmware = nullptr;

    // Only the information host is passed; the other hosts are null. Returns false when either
    // named line edit is missing, so a test stops at build() instead of using a null pointer.
    bool build()
    {
        module.createControls(nullptr, nullptr, nullptr, &infoHost, nullptr);
        serial = infoHost.findChild<QLineEdit *>(QStringLiteral("lineEditModuleSerial"));
        firmware = infoHost.findChild<QLineEdit *>(QStringLiteral("lineEditModuleFirmware"));
        return serial && firmware;
    }
};

} // namespace

class TestKsxaOpen : public QObject
{
    Q_OBJECT
private slots:
    void openShowsInformation_data();
    void openShowsInformation();
    void injectedFailures_data();
    void injectedFailures();
    void openUnreachable_data();
    void openUnreachable();
    void infoFilledInGuiThread();
    void acceptWhileOpenRestarts();
    void destroyedWhileRunning();
};

// Firmware rows include a minor part above 9, which must show as "2.10" and not "2.1". They also
// cover the row named largest and the all-zero version, each shown exactly as stored.
void TestKsxaOpen::openShowsInformation_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("shown");
    QTest::newRow("1.2") << "1.2"
                         << "1.2";
    QTest::newRow("minor above 9") << "2.10"
                                   << "2.10";
    QTest::newRow("largest") << "255.255"
                             << "255.255";
    QTest::newRow("zero") << "0.0"
                          << "0.0";
}

// The stored firmware string reaches the simulator through scenario(), and the panel, the info log
// line and the text after close must all show the row's expected form.
void TestKsxaOpen::openShowsInformation()
{
    QFETCH(QString, stored);
    QFETCH(QString, shown);
    SimProcess sim;
    QVERIFY2(sim.start(scenario(QString(), 0, stored)), qPrintable(sim.errorString()));
    Fixture f;
    QVERIFY(f.build());
    // Whatever a previous module left in the descriptor is reset by a good open.
    f.module.descriptor().startMode = 7;
    f.module.descriptor().inputMode = 7;
    f.module.descriptor().adcMode = 7;

    MessageLog log;
    QVERIFY(f.module.open(kCrate, 1));
    QCOMPARE(f.serial->text(), kSerial);
    QCOMPARE(f.firmware->text(), shown);
    QVERIFY(f.module.isOpened());
    QCOMPARE(f.module.serialNumber(), kSerial);
    QCOMPARE(f.module.name(true), QStringLiteral("KSXA"));
    QCOMPARE(f.module.descriptor().startMode, 0);
    QCOMPARE(f.module.descriptor().inputMode, 2);
    QCOMPARE(f.module.descriptor().adcMode, 0);
    // One line in the log for each module opened.
    QCOMPARE(log.texts(QtInfoMsg),
             QStringList{QStringLiteral("Открыт модуль KSXA: крейт %1, слот 1, серийный номер %2, "
                                        "версия микропрограммы %3")
                             .arg(kCrate, kSerial, shown)});

    // After close, serialNumber falls back to "?" while name(false) still gives the module's type
    // name.
    QVERIFY(f.module.close());
    QVERIFY(!f.module.isOpened());
    QCOMPARE(f.module.serialNumber(), QStringLiteral("?"));
    QCOMPARE(f.module.name(false), QStringLiteral("KSXA"));
    // The panel keeps the last module's information after closing.
    QCOMPARE(f.serial->text(), kSerial);
    QCOMPARE(f.firmware->text(), shown);
    QCOMPARE(log.texts(QtCriticalMsg), QStringList());
}

void TestKsxaOpen::injectedFailures_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    QTest::newRow("open") << "open" << 5
                          << QStringLiteral(
                                 "Не удалось установить связь с модулем. Ошибка %1 (%2)");
    QTest::newRow("config") << "config" << 7
                            << QStringLiteral(
                                   "Не удалось прочитать информацию о модуле. Ошибка %1: %2\n");
    QTest::newRow("close") << "close" << 9
                           << QStringLiteral(
                                  "Не удалось завершить работу с модулем. Ошибка %1 (%2)");
}

// The open and config faults make open return false and leave the panel empty. The close fault
// lets open succeed with no critical message, and the failure appears only when close returns
// false. In all three rows exactly one critical message is logged, equal to the row's template
// filled in.
void TestKsxaOpen::injectedFailures()
{
    QFETCH(QString, fault);
    QFETCH(int, code);
    QFETCH(QString, message);
    SimProcess sim;
    QVERIFY2(sim.start(scenario(fault, code)), qPrintable(sim.errorString()));
    Fixture f;
    QVERIFY(f.build());

    const QString text = libraryText(code);
    // The library reports in Russian; anything else means the decoding cannot be checked.
    QVERIFY2(hasCyrillic(text), qPrintable(text));
    // For the open row with code 5, %1 becomes "5" and %2 becomes libraryText(5). The config
    // template ends in a newline, so that trailing newline must match too.
    const QString expected = message.arg(QString::number(code), text);

    MessageLog log;
    const bool opened = f.module.open(kCrate, 1);
    if (fault == QLatin1String("close")) {
        QVERIFY(opened);
        QCOMPARE(log.texts(QtCriticalMsg), QStringList());
        QVERIFY(!f.module.close());
    } else {
        QVERIFY(!opened);
        // A failed open shows nothing.
        QCOMPARE(f.serial->text(), QString());
        QCOMPARE(f.firmware->text(), QString());
    }
    QCOMPARE(log.texts(QtCriticalMsg), QStringList{expected});

    if (fault == QLatin1String("config")) {
        // The connection stays open until the next close.
        QVERIFY(f.module.isOpened());
        QVERIFY(f.module.close());
        QVERIFY(!f.module.isOpened());
    }
    // Only a failed open is checked to leave serialNumber at "?".
    if (fault == QLatin1String("open"))
        QCOMPARE(f.module.serialNumber(), QStringLiteral("?"));
}

void TestKsxaOpen::openUnreachable_data()
{
    QTest::addColumn<QString>("crate");
    QTest::addColumn<int>("slot");
    QTest::addColumn<bool>("serviceDown");
    QTest::newRow("empty slot") << kCrate << 2 << false;
    QTest::newRow("unknown crate") << QStringLiteral("FFFFFFFF") << 1 << false;
    QTest::newRow("service down") << kCrate << 1 << true;
}

// The rows fail in three ways: slot 2 holds no module, the crate serial is unknown, or the service
// was killed. Because of this the library code is not fixed in advance. The code is read back from
// the one critical message, must be non-zero, and its bracketed text must equal libraryText of
// that same code.
void TestKsxaOpen::openUnreachable()
{
    QFETCH(QString, crate);
    QFETCH(int, slot);
    QFETCH(bool, serviceDown);
    SimProcess sim;
    QVERIFY2(sim.start(scenario()), qPrintable(sim.errorString()));
    if (serviceDown)
        sim.kill();
    Fixture f;
    QVERIFY(f.build());

    MessageLog log;
    QVERIFY(!f.module.open(crate, slot));
    const QStringList critical = log.texts(QtCriticalMsg);
    QCOMPARE(critical.size(), 1);
    // Anchored at both ends so that any extra text fails the match; the captured code may be
    // negative.
    static const QRegularExpression re(
        QStringLiteral("^Не удалось установить связь с модулем\\. Ошибка (-?\\d+) \\((.*)\\)$"));
    const QRegularExpressionMatch m = re.match(critical.first());
    QVERIFY2(m.hasMatch(), qPrintable(critical.first()));
    const int code = m.captured(1).toInt();
    QVERIFY(code != 0);
    QCOMPARE(m.captured(2), libraryText(code));
    QVERIFY(!f.module.isOpened());
    QCOMPARE(f.module.serialNumber(), QStringLiteral("?"));
}

// writers records the thread of each textChanged through a direct connection, so it shows where
// the text was really set. Expecting {gui, gui} means two changes, both made in the GUI thread,
// even though open ran in another thread.
void TestKsxaOpen::infoFilledInGuiThread()
{
    SimProcess sim;
    QVERIFY2(sim.start(scenario()), qPrintable(sim.errorString()));
    Fixture f;
    QVERIFY(f.build());
    QThread *gui = QThread::currentThread();
    QList<QThread *> writers;
    for (QLineEdit *edit : {f.serial, f.firmware})
        connect(
            edit, &QLineEdit::textChanged, edit,
            [&writers] { writers << QThread::currentThread(); }, Qt::DirectConnection);

    // Enumeration opens the module from the engine's thread.
    bool opened = false;
    std::unique_ptr<QThread> engine(QThread::create([&] { opened = f.module.open(kCrate, 1); }));
    engine->start();
    QVERIFY(engine->wait(15000));
    QVERIFY(opened);
    // QTRY spins this thread's event loop, so updates posted here after open returned in the
    // engine thread get applied before the comparison.
    QTRY_COMPARE_WITH_TIMEOUT(f.serial->text(), kSerial, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(f.firmware->text(), QStringLiteral("1.2"), 5000);
    QCOMPARE(writers, (QList<QThread *>{gui, gui}));
    QVERIFY(f.module.close());
}

// The module belongs to a thread that never runs, so nothing queued to it executes, and the spy
// only counts restart emissions. While the module is open, revertOptions followed by saveSettings
// emits restart once. After close, a second saveSettings emits none.
void TestKsxaOpen::acceptWhileOpenRestarts()
{
    SimProcess sim;
    QVERIFY2(sim.start(scenario()), qPrintable(sim.errorString()));
    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("trelvo.ini")), QSettings::IniFormat);
    // The module thread is never started: the restart is seen, not carried out.
    QThread idle;
    auto *module = new ModuleKsxa;
    module->moveToThread(&idle);
    module->loadSettings(&settings);
    QSignalSpy restarts(module, &ModuleKsxa::restart);

    QVERIFY(module->open(kCrate, 1));
    module->revertOptions();
    module->saveSettings(&settings);
    QCOMPARE(restarts.count(), 1);
    QVERIFY(module->close());
    module->saveSettings(&settings);
    QCOMPARE(restarts.count(), 1);
    delete module;
}

void TestKsxaOpen::destroyedWhileRunning()
{
    // Normally the engine stops acquisition first; a module deleted while its
    // receive loop still runs must not hang the shutdown.
    SimProcess sim;
    QVERIFY2(sim.start(scenario()), qPrintable(sim.errorString()));
    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("trelvo.ini")), QSettings::IniFormat);
    auto module = std::make_unique<ModuleKsxa>();
    module->loadSettings(&settings);
    QWidget settingsHost, controlsHost, infoHost, optionsHost;
    module->createControls(&settingsHost, &controlsHost, nullptr, &infoHost, &optionsHost);
    QVERIFY(module->open(kCrate, 1));
    QVERIFY(module->start(false));
    QVERIFY(module->isRunning());
    // The QPointer stays valid across the module's destruction and reads null once the receiver
    // object has been deleted.
    QPointer<ModuleReceiverKsxa> receiver = module->receiver();

    QElapsedTimer elapsed;
    elapsed.start();
    // reset() destroys the module while its receive loop runs; the elapsed check requires this to
    // finish in under 10 seconds.
    module.reset();
    QVERIFY(receiver.isNull());
    QVERIFY2(elapsed.elapsed() < 10000, qPrintable(QString::number(elapsed.elapsed())));
    // The channel rows were still written.
    settings.sync();
    // ChannelsEnabled is a bit mask in which channel n is bit n-1, so 1 is the mask of channel 1
    // alone.
    QCOMPARE(settings.value(QStringLiteral("KSXA/ChannelsEnabled")).toUInt(), 1u);
}

// QTEST_MAIN supplies main(), which runs every private slot of TestKsxaOpen in declaration order,
// each _data slot feeding its test's rows.
QTEST_MAIN(TestKsxaOpen)
#include "tst_ksxaopen.moc"
