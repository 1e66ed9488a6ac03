// The main window against the simulated crate service: what the operator sees
// after real refreshes, with the ADC module or a module double behind the
// engine.

#include "envguard.h"
#include "mainwindow.h"
#include "options.h"
#include "simprocess.h"
#include "uitestsupport.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/types.h>
#endif

#include <memory>

namespace {

// The critical message text that tests count in the message log to tell whether a refresh failed
// to reach the service; the tests compare how many there are, not only whether one exists.
const QString kNoService = QStringLiteral("Нет связи со службой");
// The three LED pictures a status label may show; ledName matches a label's pixels against these
// resource images.
const QString kGray = QStringLiteral(":/icons/bullet_gray.png");
const QString kGreen = QStringLiteral(":/icons/bullet_green.png");
const QString kRed = QStringLiteral(":/icons/bullet_red.png");

// Identifies an LED by comparing the label's rendered image with each resource image in turn,
// because the label keeps no path; a picture that matches none of the three yields "(other)", so a
// comparison against any of the constants then fails.
QString ledName(const QLabel *label)
{
    const QImage shown = labelImage(label);
    for (const QString &path : {kGray, kGreen, kRed})
        if (shown == resourceImage(path))
            return path;
    return QStringLiteral("(other)");
}

// Collects a combo box's item texts in order, so a whole list can be checked with one QCOMPARE.
QStringList items(const QComboBox *box)
{
    QStringList out;
    for (int i = 0; i < box->count(); ++i)
        out << box->itemText(i);
    return out;
}

// Looks up a child of the given type and object name and returns null if there is none.
template <typename T> T *find(QWidget *window, const char *name)
{
    return window->findChild<T *>(QLatin1String(name));
}

// True only when all four module-dependent controls are enabled: the settings host, the controls
// host, the start/stop button and the module options panel of the window's Options dialog. A
// single disabled control makes it false.
bool panelsEnabled(QWidget *window)
{
    return find<QWidget>(window, "widgetModuleSettings")->isEnabled() &&
           find<QWidget>(window, "widgetModuleControls")->isEnabled() &&
           find<QPushButton>(window, "pushButtonStartStop")->isEnabled() &&
           window->findChild<Options *>()->moduleOptionsWidget()->isEnabled();
}

// Builds one slot object for the simulator scenario by plain concatenation; for example
// slotJson(1, 2827, "7T000101", "\"start\": 5") gives { "slot": 1, "type": 2827, "serial":
// "7T000101", "faults": { "start": 5 } }.
QByteArray slotJson(int slot, int type, const char *serial, const char *faults = "")
{
    QByteArray s = "{ \"slot\": " + QByteArray::number(slot) +
                   ", \"type\": " + QByteArray::number(type) + ", \"serial\": \"" + serial + "\"";
    // An empty faults string leaves the key out entirely rather than writing an empty object.
    if (*faults)
        s += QByteArray(", \"faults\": { ") + faults + " }";
    return s + " }";
}

// Builds one crate object; open=false gives the crate the "cannot be opened" row relies on. Slots
// are joined with ", ".
QByteArray crateJson(const char *serial, const QList<QByteArray> &slotList, bool open = true)
{
    QByteArray s = QByteArray("{ \"serial\": \"") + serial +
                   "\", \"open\": " + (open ? "true" : "false") + ", \"slots\": [ ";
    for (int i = 0; i < slotList.size(); ++i)
        s += (i ? ", " : "") + slotList.at(i);
    return s + " ] }";
}

// Wraps the crates into a full scenario with seed 3; scenario({}) gives a service with no crates,
// as the "no crates" row uses.
QByteArray scenario(const QList<QByteArray> &crates)
{
    QByteArray s = "{ \"seed\": 3, \"crates\": [ ";
    for (int i = 0; i < crates.size(); ++i)
        s += (i ? ", " : "") + crates.at(i);
    return s + " ] }";
}

} // namespace

// Runs a real MainWindow against the ksxsim process, or with the service unreachable, and checks
// the LEDs, selectors, panels and logged messages. Each test builds its own simulator and window.
class TestMainWindowSim : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void firstRefreshShowsWhatTheServiceHas_data();
    void firstRefreshShowsWhatTheServiceHas();
    void serviceThatComesUpLaterIsFoundByTheNextRefresh();
    void emulatorModeWithTheAdcModule();
    void linkLostAndBackByItself();
    void windowAnswersWhileTheServiceIsSilent();

private:
    // Guard over KSX_SERVICE_PORT, created in initTestCase and dropped in cleanupTestCase; tests
    // that need an unreachable service or a chosen port set the variable through it.
    std::unique_ptr<EnvGuard> m_port;
};

void TestMainWindowSim::initTestCase()
{
    // Captures messages so tests can count criticals and infos; init clears the log before each
    // test function.
    MessageLog::install();
    m_port.reset(new EnvGuard("KSX_SERVICE_PORT"));
    // QSKIP in initTestCase skips every test of the class when the simulator executable is absent.
    if (SimProcess::executable().isEmpty())
        QSKIP("ksxsim is not built");
}

void TestMainWindowSim::init()
{
    MessageLog::clear();
}

void TestMainWindowSim::cleanupTestCase()
{
    MessageLog::uninstall();
    m_port.reset();
}

void TestMainWindowSim::firstRefreshShowsWhatTheServiceHas_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QStringList>("crates");
    QTest::addColumn<int>("crateIndex");
    QTest::addColumn<QStringList>("slotItems");
    QTest::addColumn<QString>("crateLed");
    QTest::addColumn<QString>("moduleLed");

    QTest::newRow("one crate, one module")
        << scenario({crateJson("1A000009", {slotJson(5, 2827, "7T000500")})})
        << QStringList{"1A000009"} << 0 << QStringList{"Слот 5 - KSXA"} << kGreen << kGreen;
    QTest::newRow("crate without a usable module")
        << scenario({crateJson("1A000009", {slotJson(4, 1234, "")})}) << QStringList{"1A000009"}
        << 0 << QStringList() << kRed << kGray;
    QTest::newRow("no crates") << scenario({}) << QStringList() << -1 << QStringList() << kGray
                               << kGray;
    // The module of the first crate is listed but cannot start; the one of
    // the second crate is used, and both selectors show that crate.
    QTest::newRow("first crate's module fails, second crate's is used")
        << scenario({crateJson("1A000001", {slotJson(1, 2827, "7T000101", "\"start\": 5")}),
                     crateJson("1A000002", {slotJson(2, 1234, ""), slotJson(9, 2827, "7T000209")})})
        << QStringList{"1A000001", "1A000002"} << 1 << QStringList{"Слот 9 - KSXA"} << kGreen
        << kGreen;
    QTest::newRow("crate that cannot be opened, then one with a module")
        << scenario({crateJson("1A000001", {slotJson(1, 2827, "7T000101")}, false),
                     crateJson("1A000002", {slotJson(3, 2827, "7T000203")})})
        << QStringList{"1A000001", "1A000002"} << 1 << QStringList{"Слот 3 - KSXA"} << kGreen
        << kGreen;
}

// Each row starts a fresh simulator with its scenario; a window built without a module argument
// uses the ADC module.
void TestMainWindowSim::firstRefreshShowsWhatTheServiceHas()
{
    QFETCH(QByteArray, json);
    QFETCH(QStringList, crates);
    QFETCH(int, crateIndex);
    QFETCH(QStringList, slotItems);
    QFETCH(QString, crateLed);
    QFETCH(QString, moduleLed);

    SimProcess sim;
    QVERIFY2(sim.start(json), qPrintable(sim.errorString()));
    WorkDir dir;
    MainWindow window; // the ADC module behind the engine
    auto *update = find<QPushButton>(&window, "pushButtonUpdate");
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The first show starts a refresh; the button is back once it is over.
    QTRY_VERIFY_WITH_TIMEOUT(update->isEnabled(), 20000);

    QCOMPARE(items(find<QComboBox>(&window, "comboBoxCrate")), crates);
    QCOMPARE(find<QComboBox>(&window, "comboBoxCrate")->currentIndex(), crateIndex);
    QCOMPARE(items(find<QComboBox>(&window, "comboBoxSlot")), slotItems);
    QCOMPARE(ledName(find<QLabel>(&window, "labelCrateLed")), crateLed);
    QCOMPARE(ledName(find<QLabel>(&window, "labelModuleLed")), moduleLed);
    // The module panels must be enabled exactly when the module LED is green, so the rows with a
    // gray module LED also prove the panels are disabled.
    QCOMPARE(panelsEnabled(&window), moduleLed == kGreen);
    // A reachable service must log no "no service" critical in any row, including the one with no
    // crates.
    QCOMPARE(MessageLog::count(QtCriticalMsg, kNoService), 0);

    QVERIFY(window.close());
    // Closing logs exactly one shutdown info, and the engine's thread has already finished by the
    // time close returns.
    QCOMPARE(MessageLog::count(QtInfoMsg, QStringLiteral("Завершение работы")), 1);
    QVERIFY(window.crateEngine()->thread()->isFinished());
}

void TestMainWindowSim::serviceThatComesUpLaterIsFoundByTheNextRefresh()
{
    // Points the window at a port nothing listens on, so the first refresh fails; the same port is
    // reused later for the simulator.
    const quint16 port = closedPort();
    m_port->set(QByteArray::number(port));
    WorkDir dir;
    auto *module = new ModuleDouble;
    // The window is given the double; opens() and actions() record what the engine did with the
    // module.
    MainWindow window(module);
    // Only "Обновить" may find the service here, not the link watch.
    window.crateEngine()->setLinkWatch(false);
    auto *update = find<QPushButton>(&window, "pushButtonUpdate");
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The refresh started by the first show logs one "no service" critical; the update button
    // becoming enabled again marks that refresh as finished.
    QTRY_COMPARE_WITH_TIMEOUT(MessageLog::count(QtCriticalMsg, kNoService), 1, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(update->isEnabled(), 20000);

    // Still down: the operator may ask again, and again nothing is found.
    QTest::mouseClick(update, Qt::LeftButton);
    // A manual click repeats the failure, which raises the count to 2 and leaves the crate list
    // empty.
    QTRY_COMPARE_WITH_TIMEOUT(MessageLog::count(QtCriticalMsg, kNoService), 2, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(update->isEnabled(), 20000);
    QCOMPARE(find<QComboBox>(&window, "comboBoxCrate")->count(), 0);

    SimProcess sim;
    // The simulator now listens on the very port the window already uses, so the next click finds
    // it without any change to the environment.
    QVERIFY2(
        sim.startOnPort(port, scenario({crateJson("1A000007", {slotJson(2, 2827, "7T000702"),
                                                               slotJson(6, 2827, "7T000706")})})),
        qPrintable(sim.errorString()));
    QTest::mouseClick(update, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(items(find<QComboBox>(&window, "comboBoxCrate")),
                              QStringList{"1A000007"}, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(update->isEnabled(), 20000);
    QCOMPARE(items(find<QComboBox>(&window, "comboBoxSlot")),
             (QStringList{"Слот 2 - M2@1A000007", "Слот 6 - M6@1A000007"}));
    QCOMPARE(ledName(find<QLabel>(&window, "labelModuleLed")), kGreen);
    QVERIFY(panelsEnabled(&window));
    // The count stays at 2: a successful refresh adds no critical.
    QCOMPARE(MessageLog::count(QtCriticalMsg, kNoService), 2);
    // Probed both slots, then selected the first.
    QCOMPARE(module->opens(), (QStringList{"1A000007/2", "1A000007/6", "1A000007/2"}));

    // The selectors are usable: the other slot is taken on request.
    QTRY_VERIFY_WITH_TIMEOUT(update->isEnabled(), 20000);
    // Calls are cleared so that the next comparison sees only what the selection caused: choosing
    // index 1 must open slot 6 and nothing else.
    module->clearCalls();
    find<QComboBox>(&window, "comboBoxSlot")->setCurrentIndex(1);
    QTRY_COMPARE_WITH_TIMEOUT(module->opens(), QStringList{"1A000007/6"}, 20000);
    QVERIFY(window.close());
}

void TestMainWindowSim::emulatorModeWithTheAdcModule()
{
    // Emulator mode needs no service at all.
    m_port->set(QByteArray::number(closedPort()));
    WorkDir dir;
    // The ini selects emulator mode and a 300 ms display period; it is written before the window
    // is built.
    QVERIFY(dir.writeIni("[Global]\nModuleMode=Emulator\nDisplayUpdateMs=300\n"));
    MainWindow window;
    QCOMPARE(window.windowTitle(), QStringLiteral("KSXA_razo - 1.4.27"));
    QVERIFY(!window.windowIcon().isNull());
    // The module has built its panels into the window's and the dialog's hosts.
    for (const char *host : {"widgetModuleSettings", "widgetModuleControls", "widgetModuleInfo"})
        QVERIFY2(!find<QWidget>(&window, host)->findChildren<QWidget *>().isEmpty(), host);
    QVERIFY(
        !window.findChild<Options *>()->moduleOptionsWidget()->findChildren<QWidget *>().isEmpty());

    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // In emulator mode crate 2D355915 with one module in slot 1 appears even though the port
    // points nowhere, and no "no service" critical is logged.
    QTRY_COMPARE_WITH_TIMEOUT(items(find<QComboBox>(&window, "comboBoxCrate")),
                              QStringList{"2D355915"}, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(items(find<QComboBox>(&window, "comboBoxSlot")),
                              QStringList{"Слот 1 - KSXA"}, 20000);
    QCOMPARE(ledName(find<QLabel>(&window, "labelCrateLed")), kGreen);
    QCOMPARE(ledName(find<QLabel>(&window, "labelModuleLed")), kGreen);
    QVERIFY(panelsEnabled(&window));
    QCOMPARE(MessageLog::count(QtCriticalMsg, kNoService), 0);
    QVERIFY(window.close());
    QVERIFY(window.crateEngine()->thread()->isFinished());
}

void TestMainWindowSim::linkLostAndBackByItself()
{
    SimProcess sim;
    QVERIFY2(sim.start(scenario({crateJson(
                 "1A000007", {slotJson(2, 2827, "7T000702"), slotJson(6, 2827, "7T000706")})})),
             qPrintable(sim.errorString()));
    WorkDir dir;
    auto *module = new ModuleDouble;
    MainWindow window(module);
    auto *update = find<QPushButton>(&window, "pushButtonUpdate");
    auto *message = find<QLabel>(&window, "labelMessage");
    auto *slotBox = find<QComboBox>(&window, "comboBoxSlot");
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_VERIFY_WITH_TIMEOUT(update->isEnabled(), 20000);
    QCOMPARE(ledName(find<QLabel>(&window, "labelModuleLed")), kGreen);
    // The operator works with the second module.
    slotBox->setCurrentIndex(1);
    // Waiting for the update button makes sure the engine has finished acting on the selection
    // before the last open is checked.
    QTRY_VERIFY_WITH_TIMEOUT(update->isEnabled(), 20000);
    QCOMPARE(module->opens().last(), QStringLiteral("1A000007/6"));
    // Calls and log are cleared so that what follows checks only the effects of the link loss.
    module->clearCalls();
    MessageLog::clear();

    // The loss must be noticed by the link watch alone; the timeout allows four check periods plus
    // 10 s.
    sim.kill();
    QTRY_COMPARE_WITH_TIMEOUT(message->text(), QStringLiteral("Нет связи со службой крейтов"),
                              4 * Engine::kLinkCheckMs + 10000);
    QCOMPARE(ledName(find<QLabel>(&window, "labelCrateLed")), kRed);
    QCOMPARE(ledName(find<QLabel>(&window, "labelModuleLed")), kRed);
    // After the loss both LEDs are red and the module panels are disabled.
    QVERIFY(!panelsEnabled(&window));
    // The engine stopped and closed the module itself.
    const QStringList calls = module->actions();
    QVERIFY2(calls.contains(QStringLiteral("stop")) && calls.contains(QStringLiteral("close")),
             qPrintable(calls.join('|')));
    // Retries go on without errors for the operator to acknowledge.
    QTest::qWait(2 * Engine::kLinkCheckMs + 500);
    // Counts every critical logged since the clear, not only the "no service" one, across two more
    // check periods; retries must not log any.
    int criticals = 0;
    for (const MessageLog::Entry &e : MessageLog::entries())
        criticals += e.type == QtCriticalMsg ? 1 : 0;
    QCOMPARE(criticals, 0);
    QCOMPARE(message->text(), QStringLiteral("Нет связи со службой крейтов"));

    // The restarted simulator is found by the link watch, without a click.
    QVERIFY2(sim.restart(), qPrintable(sim.errorString()));
    const QString back = QStringLiteral("Связь со службой крейтов восстановлена");
    QTRY_COMPARE_WITH_TIMEOUT(message->text(), back, 4 * Engine::kLinkCheckMs + 10000);
    // The same module as before the loss, without the operator's help.
    QTRY_COMPARE_WITH_TIMEOUT(ledName(find<QLabel>(&window, "labelModuleLed")), kGreen, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(update->isEnabled(), 20000);
    // The slot chosen before the loss (slot 6) is restored, not the first slot that an ordinary
    // refresh picks; the recovery message is logged once, as info.
    QCOMPARE(slotBox->currentText(), QStringLiteral("Слот 6 - M6@1A000007"));
    QCOMPARE(module->opens().last(), QStringLiteral("1A000007/6"));
    QCOMPARE(ledName(find<QLabel>(&window, "labelCrateLed")), kGreen);
    QVERIFY(panelsEnabled(&window));
    QCOMPARE(MessageLog::count(QtInfoMsg, back), 1);
    QVERIFY(window.close());
}

// Unix-only because it freezes the simulator with SIGSTOP, so the service stays connected but
// answers nothing.
void TestMainWindowSim::windowAnswersWhileTheServiceIsSilent()
{
#ifndef Q_OS_UNIX
    QSKIP("needs SIGSTOP");
#else
    SimProcess sim;
    QVERIFY2(sim.start(scenario({crateJson(
                 "1A000007", {slotJson(2, 2827, "7T000702"), slotJson(6, 2827, "7T000706")})})),
             qPrintable(sim.errorString()));
    const pid_t pid = pid_t(sim.process()->processId());
    // Sends SIGCONT when the function returns by any path, including a failed check, so the
    // simulator is never left stopped; a second SIGCONT to a running process has no effect.
    struct Resume
    {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{pid};

    WorkDir dir;
    MainWindow window; // the ADC module: its calls reach the silent service
    auto *update = find<QPushButton>(&window, "pushButtonUpdate");
    auto *slotBox = find<QComboBox>(&window, "comboBoxSlot");
    auto *info = find<QWidget>(&window, "widgetModuleInfo");
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_VERIFY_WITH_TIMEOUT(update->isEnabled(), 20000);
    QCOMPARE(ledName(find<QLabel>(&window, "labelModuleLed")), kGreen);
    // The serial field lives in the info panel that the ADC module built; it shows the serial of
    // slot 2, the module selected first.
    auto *serial = info->findChild<QLineEdit *>(QStringLiteral("lineEditModuleSerial"));
    QVERIFY(serial);
    QTRY_COMPARE_WITH_TIMEOUT(serial->text(), QStringLiteral("7T000702"), 10000);

    // The longest time the GUI thread went without handling an event.
    QElapsedTimer clock;
    qint64 worst = 0;
    QTimer tick;
    tick.setInterval(20);
    // The timer fires every 20 ms and each timeout restarts the clock, so worst holds the largest
    // gap between two timeouts; a gap far above 20 ms means the GUI thread was blocked.
    connect(&tick, &QTimer::timeout, [&] { worst = std::max(worst, clock.restart()); });
    clock.start();
    tick.start();

    // From here on the simulator keeps the connection open but never replies.
    QCOMPARE(::kill(pid, SIGSTOP), 0);
    QElapsedTimer chosen;
    chosen.start();
    slotBox->setCurrentIndex(1);
    // setCurrentIndex must return within 200 ms: the selection is handed to the engine instead of
    // waiting for the service in the GUI thread.
    QVERIFY2(chosen.elapsed() < 200, qPrintable(QString::number(chosen.elapsed())));
    // The engine waits for the service; the window goes on meanwhile.
    QTRY_VERIFY_WITH_TIMEOUT(!update->isEnabled(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(update->isEnabled(), 60000);
    const qint64 waited = chosen.elapsed();
    tick.stop();
    // Logs the real wait and the largest gap, so they show in the test output even when the test
    // passes.
    qInfo("selection against a silent service ended after %lld ms; longest GUI gap %lld ms", waited,
          worst);
    QVERIFY2(worst < 200, qPrintable(QString::number(worst)));

    // Nothing is in use now, and the window says so plainly.
    QCOMPARE(ledName(find<QLabel>(&window, "labelModuleLed")), kRed);
    // After the failed selection no module is in use: the panels are disabled and the serial field
    // is empty.
    QVERIFY(!panelsEnabled(&window));
    QCOMPARE(serial->text(), QString());

    // The service answers again: "Обновить" (or the link watch) brings the
    // module back.
    QCOMPARE(::kill(pid, SIGCONT), 0);
    // The button must be enabled again before the click, because a click on a disabled button does
    // nothing.
    QTRY_VERIFY_WITH_TIMEOUT(update->isEnabled(), 30000);
    QTest::mouseClick(update, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(ledName(find<QLabel>(&window, "labelModuleLed")), kGreen, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!serial->text().isEmpty(), 10000);
    QVERIFY(window.close());
#endif
}

QTEST_MAIN(TestMainWindowSim)
#include "tst_mainwindow_sim.moc"
