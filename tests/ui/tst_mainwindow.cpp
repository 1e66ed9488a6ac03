// The main window with a real engine driving a module double: settings,
// selectors and indicators, the refresh button, the options dialog, pop-ups,
// inert shortcuts and the close order.

#include "envguard.h"
#include "mainwindow.h"
#include "options.h"
#include "uitestsupport.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include <memory>

Q_DECLARE_METATYPE(QList<int>)

namespace {

// Critical log text written by each refresh that reaches no crate service; the refresh tests count
// these entries to tell how many refreshes actually ran.
const QString kNoService = QStringLiteral("Нет связи со службой");
// Resource paths of the three indicator images; ledName compares a label's picture with each of
// them, so any other image reads as "(other)".
const QString kGray = QStringLiteral(":/icons/bullet_gray.png");
const QString kGreen = QStringLiteral(":/icons/bullet_green.png");
const QString kRed = QStringLiteral(":/icons/bullet_red.png");
// Status-line text after a refresh that found no service, unlike kNoService, which goes to the
// log.
const QString kLinkLost = QStringLiteral("Нет связи со службой крейтов");

// One main window in its own working directory, its engine driving a
// ModuleDouble.
struct Bench
{
    // With a null ini no settings file is written beforehand, so the window starts from an empty
    // working directory and must create the file itself.
    explicit Bench(const QByteArray *ini = nullptr)
    {
        if (ini)
            dir.writeIni(*ini);
        // The raw pointer stays here so tests can keep inspecting the double after the window's
        // constructor has passed it on.
        module = new ModuleDouble;
        window.reset(new MainWindow(module));
        // The double opens without a service; the watch would take the
        // missing service for a lost link in the middle of a test.
        window->crateEngine()->setLinkWatch(false);
    }
    // The window is null when a test has already reset it, hence the check; close runs the
    // window's shutdown before unique_ptr destroys it, while dir is still there to receive the
    // settings.
    ~Bench()
    {
        if (window)
            window->close();
    }

    // Looks a child up by object name anywhere under the window; on a miss it logs the name and
    // returns null, so the warning shows which widget a failing test was after.
    template <typename T> T *find(const char *name) const
    {
        T *w = window->findChild<T *>(QLatin1String(name));
        if (!w)
            qWarning("no widget %s", name);
        return w;
    }
    QComboBox *crateBox() const { return find<QComboBox>("comboBoxCrate"); }
    QComboBox *slotBox() const { return find<QComboBox>("comboBoxSlot"); }
    QLabel *crateLed() const { return find<QLabel>("labelCrateLed"); }
    QLabel *moduleLed() const { return find<QLabel>("labelModuleLed"); }
    // Found by type alone, returning the first Options child under the window.
    Options *options() const { return window->findChild<Options *>(); }

    // Hands a crate list to the window as the engine would after a refresh,
    // which first stops and closes an open module, and waits until the
    // engine has made its selection from it.
    void deliver(QList<Engine::Crate> list)
    {
        // Mirrors the engine's own refresh: a running module is stopped before it is closed, and a
        // module that is not open is left alone.
        if (module->isOpened()) {
            if (module->isRunning())
                module->stop();
            module->close();
        }
        // The engine's stored list is set to the same list first, as it would hold after a real
        // refresh.
        window->crateEngine()->crates() = list;
        // The spy must exist before readyCrate; otherwise a selection that ends quickly on the
        // engine thread would emit before anyone counted, and waitFor would time out.
        QSignalSpy finished(window->crateEngine(), &Engine::selectionFinished);
        window->readyCrate(list);
        waitFor(finished);
    }

    // Changes a selector as the operator would and waits for the engine's answer.
    void choose(QComboBox *box, int index)
    {
        // setCurrentIndex with the index already current emits no change, which would leave the
        // spy empty until the 10-second timeout; the spy again comes before the change.
        QSignalSpy finished(window->crateEngine(), &Engine::selectionFinished);
        box->setCurrentIndex(index);
        waitFor(finished);
    }

    // The spy counts on the engine thread; the window's own handlers of
    // the same signals were queued before it counted.
    static void waitFor(QSignalSpy &finished)
    {
        // Waits up to 10 seconds; on a timeout it only warns, and the checks the test makes next
        // report the failure.
        if (!QTest::qWaitFor([&] { return finished.count() > 0; }, 10000))
            qWarning("the engine did not finish the selection");
        // One pass of the event loop runs the window's queued handlers, so LEDs and panels show
        // the selection when the caller inspects them.
        QCoreApplication::processEvents();
    }

    // Item texts in display order, or an empty list for an empty box, so whole selector contents
    // compare in one QCOMPARE.
    static QStringList items(const QComboBox *box)
    {
        QStringList out;
        for (int i = 0; i < box->count(); ++i)
            out << box->itemText(i);
        return out;
    }

    // The four module-dependent widgets must always agree; returns their
    // common state and fails the check when they disagree.
    bool panelsEnabled() const
    {
        const bool settings = find<QWidget>("widgetModuleSettings")->isEnabled();
        const bool controls = find<QWidget>("widgetModuleControls")->isEnabled();
        const bool startStop = find<QPushButton>("pushButtonStartStop")->isEnabled();
        const bool opts = options()->moduleOptionsWidget()->isEnabled();
        if (settings != controls || settings != startStop || settings != opts)
            qWarning("module panels disagree: %d %d %d %d", settings, controls, startStop, opts);
        // Any disagreement means at least one widget is off, so the result is then false and the
        // four values are logged.
        return settings && controls && startStop && opts;
    }

    bool showAndWait()
    {
        window->show();
        // Showing the window also starts the first-show refresh; the result tells whether the
        // window was exposed within the default wait.
        return QTest::qWaitForWindowExposed(window.get());
    }

    // Declared before window, so it is destroyed after it: closing and destroying the window may
    // still write the settings file in this directory.
    WorkDir dir;
    ModuleDouble *module = nullptr; // owned by the engine
    // Null once a test has reset it to destroy the window without a close.
    std::unique_ptr<MainWindow> window;
};

QString ledName(const QLabel *label)
{
    // The label's displayed image is compared with each resource image by QImage equality;
    // returning the path lets QCOMPARE print a readable name on a mismatch.
    const QImage shown = labelImage(label);
    for (const QString &path : {kGray, kGreen, kRed})
        if (shown == resourceImage(path))
            return path;
    return QStringLiteral("(other)");
}

} // namespace

// Each test builds a Bench, acts as the operator or the engine would, and reads the results from
// widgets, the double's call record, the settings file and the captured log.
class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void missingSettingsAreWrittenWithDefaults_data();
    void missingSettingsAreWrittenWithDefaults();
    void unusableSettingsFileIsReportedAndKept_data();
    void unusableSettingsFileIsReportedAndKept();
    void moduleModeIsEmulatorOnlyForExactText_data();
    void moduleModeIsEmulatorOnlyForExactText();
    void startupShowsOnlyTheLiveParts();

    void crateListFillsSelectorsAndIndicators_data();
    void crateListFillsSelectorsAndIndicators();
    void failedModuleThenAnotherSlotOfTheSameCrate();
    void refillingTheSelectorsSelectsNothingByItself();
    void operatorChangesCrate_data();
    void operatorChangesCrate();
    void guardNeverHoldsMoreThanOneToken();

    void refreshButtonNeverBlocksAndIgnoresPressesWhileRunning();
    void selectorsStayQuietWhileARefreshRuns();
    void selectorsAreUsableAgainAfterARefreshWithoutAnswer();
    void emulatorRefreshSelectsTheEmulatedModule();

    void optionsDialog_data();
    void optionsDialog();
    void popups_data();
    void popups();
    void engineStatusTextsReachTheStatusBar();
    void listShortcutsDoNothing_data();
    void listShortcutsDoNothing();

    void closeStopsEngineThenWritesSettings();
    void closeWhileARefreshIsPending();
    void destroyingWithoutCloseStopsTheEngine();

    void actionsWaitWhileTheEngineWorks_data();
    void actionsWaitWhileTheEngineWorks();
    void choicesDuringASelectionAreQueued();
    void failedSelectionShowsNoModule_data();
    void failedSelectionShowsNoModule();
    void lastModuleIsPreferred_data();
    void lastModuleIsPreferred();
    void lastModuleIsStored();
    void noPopupOnceClosingBegan_data();
    void noPopupOnceClosingBegan();

private:
    // Holds the service-port variable for the whole run; it is released in cleanupTestCase after
    // the log capture has been removed.
    std::unique_ptr<EnvGuard> m_port;
};

void TestMainWindow::initTestCase()
{
    // Installs the capture of Qt messages that the tests read through MessageLog; it stays in
    // place for the whole run.
    MessageLog::install();
    // Refreshes in normal mode must find no crate service.
    m_port.reset(new EnvGuard("KSX_SERVICE_PORT"));
    // Pointing the port at closedPort() makes every normal-mode refresh fail to connect, which
    // produces the kNoService entries that the refresh tests count.
    m_port->set(QByteArray::number(closedPort()));
}

void TestMainWindow::init()
{
    // Cleared before each test function and each data row, so counts and sequence lookups see only
    // this test's messages.
    MessageLog::clear();
}

void TestMainWindow::cleanupTestCase()
{
    // The capture is removed first and the port variable released second, the reverse of their
    // setup.
    MessageLog::uninstall();
    m_port.reset();
}

// ------------------------------------------------------------------ settings

void TestMainWindow::missingSettingsAreWrittenWithDefaults_data()
{
    // haveFile false means no file at all; true with an empty ini means an existing empty file.
    QTest::addColumn<bool>("haveFile");
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("stored"); // what the file holds afterwards
    QTest::addColumn<int>("period");     // what the module is given
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("warned");

    // The first rows end with 500 and Normal written, whether the file was missing, empty or held
    // only other groups; a stored 1500 with Emulator, or the upper end 2000, is kept as it is.
    QTest::newRow("no file") << false << QByteArray() << "500" << 500 << "Normal" << false;
    QTest::newRow("empty file") << true << QByteArray() << "500" << 500 << "Normal" << false;
    QTest::newRow("other groups only")
        << true << QByteArray("[KSXA]\nAccuracyFreq=2\n") << "500" << 500 << "Normal" << false;
    QTest::newRow("stored values kept")
        << true << QByteArray("[Global]\nDisplayUpdateMs=1500\nModuleMode=Emulator\n") << "1500"
        << 1500 << "Emulator" << false;
    QTest::newRow("range ends") << true << QByteArray("[Global]\nDisplayUpdateMs=2000\n") << "2000"
                                << 2000 << "Normal" << false;
    // Values the dialog could never store: the module gets a usable period,
    // the log says so, and the file keeps what the operator wrote.
    QTest::newRow("below range") << true << QByteArray("[Global]\nDisplayUpdateMs=50\n") << "50"
                                 << 100 << "Normal" << true;
    // Zero is treated like any other value below range and raised to the 100 minimum.
    QTest::newRow("zero") << true << QByteArray("[Global]\nDisplayUpdateMs=0\n") << "0" << 100
                          << "Normal" << true;
    // Too large even for an int, yet still clamped down to 2000 rather than taken as no number.
    QTest::newRow("huge") << true << QByteArray("[Global]\nDisplayUpdateMs=99999999999\n")
                          << "99999999999" << 2000 << "Normal" << true;
    // Rounded to the nearest value, so 250.6 becomes 251 and is not cut to 250.
    QTest::newRow("fraction") << true << QByteArray("[Global]\nDisplayUpdateMs=250.6\n") << "250.6"
                              << 251 << "Normal" << true;
    // Here the fallback is the 500 default, not a range end, and the ModuleMode given in the same
    // group stays Normal.
    QTest::newRow("not a number") << true
                                  << QByteArray(
                                         "[Global]\nDisplayUpdateMs=abc\nModuleMode=Normal\n")
                                  << "abc" << 500 << "Normal" << true;
}

void TestMainWindow::missingSettingsAreWrittenWithDefaults()
{
    QFETCH(bool, haveFile);
    QFETCH(QByteArray, ini);
    QFETCH(QString, stored);
    QFETCH(int, period);
    QFETCH(QString, mode);
    QFETCH(bool, warned);

    // The file must exist afterwards even in the no-file row, because missing settings are written
    // out at start.
    Bench b(haveFile ? &ini : nullptr);
    QVERIFY(QFile::exists(b.dir.iniPath()));
    QSettings onDisk(b.dir.iniPath(), QSettings::IniFormat);
    onDisk.beginGroup(QStringLiteral("Global"));
    // Compared as strings, so the stored text itself must survive, such as "250.6" or "abc", not
    // just its numeric reading.
    QCOMPARE(onDisk.value(QStringLiteral("DisplayUpdateMs")).toString(), stored);
    QCOMPARE(onDisk.value(QStringLiteral("ModuleMode")).toString(), mode);
    onDisk.endGroup();
    // In the row with another group, writing the defaults must leave that group untouched.
    if (ini.contains("AccuracyFreq"))
        QCOMPARE(onDisk.value(QStringLiteral("KSXA/AccuracyFreq")).toInt(), 2);

    // Exactly one warning naming the key is expected for an unusable value and none otherwise, so
    // a repeated warning also fails.
    int warnings = 0;
    for (const MessageLog::Entry &e : MessageLog::entries())
        if (e.type == QtWarningMsg && e.text.contains(QStringLiteral("DisplayUpdateMs")))
            ++warnings;
    QCOMPARE(warnings, warned ? 1 : 0);

    // The module gets the period, then its settings object (the one file in
    // the working directory), then builds its panels.
    const QStringList calls = b.module->actions();
    // The call text carries the value the module received after clamping, for example 100 in the
    // row with 50.
    const int setParam =
        calls.indexOf(QStringLiteral("setParameter(Период отображения,%1)").arg(period));
    const int load = calls.indexOf(QRegularExpression(QStringLiteral("loadSettings\\(.*")));
    const int create = calls.indexOf(QRegularExpression(QStringLiteral("createControls\\(.*")));
    // Since setParam is at least 0 and precedes load, which precedes create, all three calls must
    // be present and in this order; on failure the full call list is printed.
    QVERIFY2(setParam >= 0 && setParam < load && load < create, qPrintable(calls.join('|')));
    QVERIFY(b.module->settingsSeen());
    // Compared as canonical paths, so different spellings of the same file, such as one through a
    // link, do not fail the check.
    QCOMPARE(QFileInfo(b.module->settingsSeen()->fileName()).canonicalFilePath(),
             QFileInfo(b.dir.iniPath()).canonicalFilePath());
}

void TestMainWindow::unusableSettingsFileIsReportedAndKept_data()
{
    QTest::addColumn<QByteArray>("content"); // empty: the path is a directory
    QTest::addColumn<QString>("error");

    QTest::newRow("malformed file")
        << QByteArray("[Global\n=x\n[[[\nDisplayUpdateMs=700\n\x00\xff=\n")
        << "Ошибка формата файла настроек";
    QTest::newRow("path is a directory") << QByteArray() << "Нет доступа к файлу настроек";
}

void TestMainWindow::unusableSettingsFileIsReportedAndKept()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, error);

    WorkDir dir;
    // The directory takes the settings file's name, so the path exists but cannot be read as a
    // file.
    if (content.isEmpty())
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("trelvo.ini")));
    else
        QVERIFY(dir.writeIni(content));
    auto *module = new ModuleDouble;
    // The constructor reads the settings, so the error must already be logged by the time it
    // returns.
    MainWindow window(module);

    // A clear error in the log and in the status bar.
    QString logged;
    // Keeps the last critical message that starts with the expected text; that full text,
    // including any detail after the prefix, must also be what labelInfo shows.
    for (const MessageLog::Entry &e : MessageLog::entries())
        if (e.type == QtCriticalMsg && e.text.startsWith(error))
            logged = e.text;
    QVERIFY2(!logged.isEmpty(), qPrintable(error));
    QCOMPARE(window.findChild<QLabel *>(QStringLiteral("labelInfo"))->text(), logged);

    if (!content.isEmpty()) {
        // The original is kept aside before the file is rewritten.
        QFile kept(dir.iniPath() + QStringLiteral(".bad"));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), content);
        // The message names the backup file, so the operator learns where the old content went.
        QVERIFY(logged.contains(kept.fileName()));
        // The rewritten file is readable again and holds the default mode.
        QSettings onDisk(dir.iniPath(), QSettings::IniFormat);
        QCOMPARE(onDisk.value(QStringLiteral("Global/ModuleMode")).toString(),
                 QStringLiteral("Normal"));
    }

    // The program works on with what it has.
    QVERIFY(module->actions().indexOf(QRegularExpression(QStringLiteral("loadSettings\\(.*"))) >=
            0);
    // Done as Bench::deliver does but without the selection spy; the green LED, polled for up to
    // 10 seconds, shows that the selection ran despite the broken settings.
    QList<Engine::Crate> list{crate(QStringLiteral("A1"), {1})};
    window.crateEngine()->crates() = list;
    window.readyCrate(list);
    QTRY_COMPARE_WITH_TIMEOUT(ledName(window.findChild<QLabel *>(QStringLiteral("labelModuleLed"))),
                              kGreen, 10000);
    // close must return true, meaning the shutdown was accepted.
    QVERIFY(window.close());
}

void TestMainWindow::moduleModeIsEmulatorOnlyForExactText_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<bool>("emulator");

    // Only the exact, case-sensitive text selects the emulator; the other cases, Normal and an
    // empty value all mean normal mode.
    QTest::newRow("Emulator") << QByteArray("[Global]\nModuleMode=Emulator\n") << true;
    QTest::newRow("lower case") << QByteArray("[Global]\nModuleMode=emulator\n") << false;
    QTest::newRow("upper case") << QByteArray("[Global]\nModuleMode=EMULATOR\n") << false;
    QTest::newRow("Normal") << QByteArray("[Global]\nModuleMode=Normal\n") << false;
    QTest::newRow("empty") << QByteArray("[Global]\nModuleMode=\n") << false;
}

void TestMainWindow::moduleModeIsEmulatorOnlyForExactText()
{
    QFETCH(QByteArray, ini);
    QFETCH(bool, emulator);

    Bench b(&ini);
    // The module refuses to open: only emulator mode selects without it.
    b.module->setFailOpen({QStringLiteral("A1/1")});
    b.deliver({crate(QStringLiteral("A1"), {1})});

    QCOMPARE(ledName(b.moduleLed()), emulator ? kGreen : kRed);
    QCOMPARE(b.module->opens(), emulator ? QStringList() : QStringList{QStringLiteral("A1/1")});
    QCOMPARE(b.panelsEnabled(), emulator);
}

void TestMainWindow::startupShowsOnlyTheLiveParts()
{
    Bench b;
    // Until the first refresh has answered, the status line tells of the start.
    const QString message = b.find<QLabel>("labelMessage")->text();
    QVERIFY(b.showAndWait());

    QCOMPARE(b.window->windowTitle(), QStringLiteral("KSXA_razo - 1.4.27"));
    QVERIFY(!b.window->windowIcon().isNull());

    // Timestamp in the form yyyy.MM.dd hh:mm:ss, anchored at both ends so that nothing may follow
    // the time.
    const QRegularExpression stamp(
        QStringLiteral("^\\d{4}\\.\\d{2}\\.\\d{2} \\d{2}:\\d{2}:\\d{2}$"));
    bool started = false;
    // The loop keeps the verdict of the last matching info entry, so a later start message with a
    // bad stamp would fail the check.
    for (const MessageLog::Entry &e : MessageLog::entries()) {
        const QString prefix = QStringLiteral("Запуск программы (версия 1.4.27) ");
        if (e.type == QtInfoMsg && e.text.startsWith(prefix))
            started = stamp.match(e.text.mid(prefix.size())).hasMatch();
    }
    QVERIFY(started);
    QVERIFY2(message.startsWith(QStringLiteral("Запуск программы ")), qPrintable(message));
    QVERIFY(stamp.match(message.mid(QStringLiteral("Запуск программы ").size())).hasMatch());
    // Only direct QLabel children count, and their order must be message first, info second.
    const QList<QLabel *> statusLabels =
        b.window->statusBar()->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
    QCOMPARE(statusLabels.size(), 2);
    QCOMPARE(statusLabels.at(0)->objectName(), QStringLiteral("labelMessage"));
    QCOMPARE(statusLabels.at(1)->objectName(), QStringLiteral("labelInfo"));

    // The tab widget keeps a single manual tab and hides its tab bar.
    auto *tabs = b.find<QTabWidget>("tabWidget");
    QCOMPARE(tabs->count(), 1);
    QCOMPARE(tabs->currentWidget()->objectName(), QStringLiteral("tabManual"));
    QVERIFY(!tabs->tabBar()->isVisible());

    // Each name is passed as the failure message, so a failing check says which widget was wrong.
    for (const char *live :
         {"pushButtonUpdate", "widgetModuleConnection", "labelCrateLed", "comboBoxCrate",
          "labelModuleLed", "comboBoxSlot", "widgetModuleInfo", "pushButtonOptions",
          "widgetModuleSettings", "widgetModuleControls", "statusBar"})
        QVERIFY2(b.find<QWidget>(live)->isVisible(), live);
    // pushButtonStartStop is hidden here, yet panelsEnabled still counts it, since it reads
    // isEnabled and not visibility.
    for (const char *hidden :
         {"widgetMultimeterConnection", "widgetGeneratorConnection", "groupBoxMultimeter",
          "groupBoxGenerator", "tabAutotest", "widgetModuleReport", "pushButtonStartStop",
          "treeViewMain", "progressBar"})
        QVERIFY2(!b.find<QWidget>(hidden)->isVisible(), hidden);

    // Before any list arrives, both indicators are gray and the module panels are off.
    QCOMPARE(ledName(b.crateLed()), kGray);
    QCOMPARE(ledName(b.moduleLed()), kGray);
    QVERIFY(!b.panelsEnabled());
    // Operator-visible texts and the icons of the (hidden) scenario buttons.
    QCOMPARE(b.find<QPushButton>("pushButtonUpdate")->text(), QStringLiteral("Обновить"));
    QCOMPARE(b.find<QPushButton>("pushButtonOptions")->text(), QStringLiteral("Настройки"));
    QCOMPARE(b.find<QLabel>("labelCrate")->text(), QStringLiteral("Крейт"));
    QCOMPARE(b.find<QLabel>("labelModule")->text(), QStringLiteral("Модуль"));
    // These buttons sit on the hidden scenario tab but must still carry icons.
    for (const char *button :
         {"pushButtonListOriginal", "pushButtonListOpen", "pushButtonListSave",
          "pushButtonListAddSubStep", "pushButtonListAddStep", "pushButtonListDeleteStep",
          "pushButtonListCopy", "pushButtonListClear"})
        QVERIFY2(!b.find<QPushButton>(button)->icon().isNull(), button);

    // An action's shortcut only works while the action belongs to a widget, so the list actions
    // must be in the window's own action list for listShortcutsDoNothing to reach them.
    QVERIFY(b.window->actions().contains(b.find<QAction>("actionListGet")));
    QVERIFY(b.window->actions().contains(b.find<QAction>("actionListPut")));
}

// ------------------------------------------------------- selectors, indicators

void TestMainWindow::crateListFillsSelectorsAndIndicators_data()
{
    // crates is the delivered list; failing holds the crate/slot keys whose open the double
    // refuses; opens is the expected order of open attempts.
    QTest::addColumn<QList<Engine::Crate>>("crates");
    QTest::addColumn<QStringList>("failing");
    QTest::addColumn<int>("crateIndex");
    QTest::addColumn<QStringList>("slotItems");
    QTest::addColumn<QString>("crateLed");
    QTest::addColumn<QString>("moduleLed");
    QTest::addColumn<bool>("panels");
    QTest::addColumn<QStringList>("opens");

    const QString a1 = QStringLiteral("A1"), b2 = QStringLiteral("B2");
    // The slot box gets one item per slot of the selected crate; the module in slot 7 opens and
    // both LEDs turn green.
    QTest::newRow("one crate, one module")
        << QList<Engine::Crate>{crate(a1, {7})} << QStringList() << 0
        << QStringList{"Слот 7 - KSXA"} << kGreen << kGreen << true << QStringList{"A1/7"};
    // A crate with no modules turns the crate LED red, while the module LED stays gray because no
    // module was tried.
    QTest::newRow("crate without modules")
        << QList<Engine::Crate>{crate(a1, {})} << QStringList() << 0 << QStringList() << kRed
        << kGray << false << QStringList();
    // With an empty list neither box has a current item (index -1), and both LEDs stay gray.
    QTest::newRow("empty list") << QList<Engine::Crate>{} << QStringList() << -1 << QStringList()
                                << kGray << kGray << false << QStringList();
    // When A1/1 fails the selection stops there: A1/2 is never tried, the crate LED stays green
    // and the module LED turns red.
    QTest::newRow("module cannot be selected")
        << QList<Engine::Crate>{crate(a1, {1, 2})} << QStringList{"A1/1"} << 0
        << QStringList{"Слот 1 - KSXA", "Слот 2 - KSXA"} << kGreen << kRed << false
        << QStringList{"A1/1"};
    // A module found in a later crate: both selectors show that crate.
    QTest::newRow("first crate unusable, later crate selected")
        << QList<Engine::Crate>{crate(a1, {1}), crate(b2, {3, 5})} << QStringList{"A1/1"} << 1
        << QStringList{"Слот 3 - KSXA", "Слот 5 - KSXA"} << kGreen << kGreen << true
        << QStringList{"A1/1", "B2/3"};
    // An empty first crate is passed over without an open attempt, and the first slot of B2 is
    // used.
    QTest::newRow("first crate empty, later crate selected")
        << QList<Engine::Crate>{crate(a1, {}), crate(b2, {16})} << QStringList() << 1
        << QStringList{"Слот 16 - KSXA"} << kGreen << kGreen << true << QStringList{"B2/16"};
    // The search stops at the first module that opens, so B2 is never tried.
    QTest::newRow("first crate selected, later ones untouched")
        << QList<Engine::Crate>{crate(a1, {2}), crate(b2, {3})} << QStringList() << 0
        << QStringList{"Слот 2 - KSXA"} << kGreen << kGreen << true << QStringList{"A1/2"};
    // After A1/1 fails and B2 turns out to have no modules, the crate box shows B2 with no slots,
    // and both LEDs are red.
    QTest::newRow("nothing usable: the last crate examined is shown")
        << QList<Engine::Crate>{crate(a1, {1}), crate(b2, {})} << QStringList{"A1/1"} << 1
        << QStringList() << kRed << kRed << false << QStringList{"A1/1"};
}

void TestMainWindow::crateListFillsSelectorsAndIndicators()
{
    QFETCH(QList<Engine::Crate>, crates);
    QFETCH(QStringList, failing);
    QFETCH(int, crateIndex);
    QFETCH(QStringList, slotItems);
    QFETCH(QString, crateLed);
    QFETCH(QString, moduleLed);
    QFETCH(bool, panels);
    QFETCH(QStringList, opens);

    Bench b;
    // Converted because setFailOpen takes the refused keys as a set.
    b.module->setFailOpen(QSet<QString>(failing.begin(), failing.end()));
    b.deliver(crates);

    QStringList serials;
    for (const Engine::Crate &c : crates)
        serials << c.serial;
    // The crate box lists the serials in delivered order.
    QCOMPARE(Bench::items(b.crateBox()), serials);
    QCOMPARE(b.crateBox()->currentIndex(), crateIndex);
    QCOMPARE(Bench::items(b.slotBox()), slotItems);
    QCOMPARE(b.slotBox()->currentIndex(), slotItems.isEmpty() ? -1 : 0);
    QCOMPARE(ledName(b.crateLed()), crateLed);
    QCOMPARE(ledName(b.moduleLed()), moduleLed);
    QCOMPARE(b.panelsEnabled(), panels);
    QCOMPARE(b.module->opens(), opens);
    if (!crates.isEmpty()) {
        // Once filled, both selectors are at least 42 pixels wider than their size hint; with an
        // empty list no widths are checked.
        QVERIFY(b.crateBox()->minimumWidth() >= b.crateBox()->minimumSizeHint().width() + 42);
        QVERIFY(b.slotBox()->minimumWidth() >= b.slotBox()->minimumSizeHint().width() + 42);
    }

    // The same list once more, now with the selectors usable: clearing and
    // refilling them must add no selection of its own.
    b.module->clearCalls();
    b.deliver(crates);
    // The same attempts as before and no more: deliver closes the module and the engine selects
    // again from the list, while the refill itself starts nothing.
    QCOMPARE(b.module->opens(), opens);
    QCOMPARE(b.crateBox()->currentIndex(), crateIndex);
    QCOMPARE(Bench::items(b.slotBox()), slotItems);
    QCOMPARE(ledName(b.moduleLed()), moduleLed);
}

void TestMainWindow::failedModuleThenAnotherSlotOfTheSameCrate()
{
    Bench b;
    b.module->setFailOpen({QStringLiteral("A1/4")});
    // A1/4 refuses to open, so the first selection leaves a red module LED and disabled panels.
    b.deliver({crate(QStringLiteral("A1"), {4, 9})});
    QCOMPARE(ledName(b.moduleLed()), kRed);
    QVERIFY(!b.panelsEnabled());

    // Index 1 is slot 9 of the same crate; opens still holds the earlier A1/4 attempt because the
    // calls were not cleared.
    b.choose(b.slotBox(), 1);
    QCOMPARE(ledName(b.moduleLed()), kGreen);
    QVERIFY(b.panelsEnabled());
    QCOMPARE(b.module->opens(), (QStringList{"A1/4", "A1/9"}));
    // The crate LED follows the crate, which stayed reachable throughout.
    QCOMPARE(ledName(b.crateLed()), kGreen);

    // And back to the failing one: red again, panels off.
    b.choose(b.slotBox(), 0);
    QCOMPARE(ledName(b.moduleLed()), kRed);
    QVERIFY(!b.panelsEnabled());
}

void TestMainWindow::refillingTheSelectorsSelectsNothingByItself()
{
    Bench b;
    b.deliver({crate(QStringLiteral("A1"), {1, 2}), crate(QStringLiteral("B2"), {3})});
    // Only the list's first module is opened, although A1/2 and B2/3 exist too.
    QCOMPARE(b.module->opens(), QStringList{"A1/1"});

    // A new list replaces every item; the only selection is the list's own.
    b.module->clearCalls();
    b.deliver({crate(QStringLiteral("C3"), {5, 6}), crate(QStringLiteral("D4"), {8, 10})});
    // Refilling from two new crates replaces all items and opens only C3/5.
    QCOMPARE(b.module->opens(), QStringList{"C3/5"});
    QCOMPARE(Bench::items(b.crateBox()), (QStringList{"C3", "D4"}));
    QCOMPARE(Bench::items(b.slotBox()), (QStringList{"Слот 5 - KSXA", "Слот 6 - KSXA"}));

    // Shrinking to an empty list clears both selectors without a selection.
    b.module->clearCalls();
    // With an empty list nothing is opened and both boxes end up empty.
    b.deliver({});
    QCOMPARE(b.module->opens(), QStringList());
    QCOMPARE(b.crateBox()->count(), 0);
    QCOMPARE(b.slotBox()->count(), 0);
}

void TestMainWindow::operatorChangesCrate_data()
{
    QTest::addColumn<int>("toCrate");
    QTest::addColumn<QStringList>("slotItems");
    QTest::addColumn<QString>("crateLed");
    QTest::addColumn<QString>("moduleLed");
    QTest::addColumn<bool>("panels");
    QTest::addColumn<QStringList>("opens");

    // Choosing B2 fills its two slots and opens the first; choosing C3, which has none, turns the
    // crate LED red and leaves the module LED gray.
    QTest::newRow("crate with modules") << 1 << QStringList{"Слот 3 - KSXA", "Слот 4 - KSXA"}
                                        << kGreen << kGreen << true << QStringList{"B2/3"};
    QTest::newRow("crate without modules")
        << 2 << QStringList() << kRed << kGray << false << QStringList();
}

void TestMainWindow::operatorChangesCrate()
{
    QFETCH(int, toCrate);
    QFETCH(QStringList, slotItems);
    QFETCH(QString, crateLed);
    QFETCH(QString, moduleLed);
    QFETCH(bool, panels);
    QFETCH(QStringList, opens);

    Bench b;
    // The first delivery opens A1/1, so a module is running when the crate changes.
    b.deliver({crate(QStringLiteral("A1"), {1}), crate(QStringLiteral("B2"), {3, 4}),
               crate(QStringLiteral("C3"), {})});
    QCOMPARE(ledName(b.moduleLed()), kGreen);
    b.module->clearCalls();

    b.choose(b.crateBox(), toCrate);
    // The open module is closed before anything else.
    QVERIFY(!b.module->actions().isEmpty());
    // stop is the very first call, so the module is stopped before it is closed, as in deliver.
    QCOMPARE(b.module->actions().first(), QStringLiteral("stop"));
    QVERIFY(b.module->actions().contains(QStringLiteral("close")));
    QCOMPARE(Bench::items(b.slotBox()), slotItems);
    QCOMPARE(ledName(b.crateLed()), crateLed);
    QCOMPARE(ledName(b.moduleLed()), moduleLed);
    QCOMPARE(b.panelsEnabled(), panels);
    QCOMPARE(b.module->opens(), opens);

    // The guard was given back: the operator can go on choosing.
    b.module->clearCalls();
    // Going back to A1 opens its first slot, A1/1, once more.
    b.choose(b.crateBox(), 0);
    QCOMPARE(b.module->opens(), QStringList{"A1/1"});
    QCOMPARE(ledName(b.moduleLed()), kGreen);
}

void TestMainWindow::guardNeverHoldsMoreThanOneToken()
{
    Bench b;
    // Lists that arrive without a refresh of ours (each would otherwise add
    // a token).
    const QList<Engine::Crate> list{crate(QStringLiteral("A1"), {1}),
                                    crate(QStringLiteral("B2"), {3, 4})};
    // Three deliveries in a row, none of them preceded by a refresh of this window.
    b.deliver(list);
    b.deliver(list);
    b.deliver(list);
    b.module->clearCalls();

    // With a spare token the refill during the crate change would select
    // the new slot a second time.
    b.choose(b.crateBox(), 1);
    // Exactly one open of B2/3; a second entry would mean the refill of the slot box had made its
    // own selection.
    QCOMPARE(b.module->opens(), QStringList{"B2/3"});
}

// ------------------------------------------------------------------- refresh

void TestMainWindow::refreshButtonNeverBlocksAndIgnoresPressesWhileRunning()
{
    Bench b;
    auto *update = b.find<QPushButton>("pushButtonUpdate");
    QVERIFY(b.showAndWait());
    // The first-show refresh finds no service and answers with no list;
    // the button is off while it runs and on again afterwards.
    QTRY_COMPARE_WITH_TIMEOUT(MessageLog::count(QtCriticalMsg, kNoService), 1, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(update->isEnabled(), 10000);

    // No token exists anywhere now: the press must not wait for one (a wait
    // on the GUI thread would hang right here). A second press while that
    // refresh runs starts nothing.
    QTest::mouseClick(update, Qt::LeftButton);
    // Disabled inside the click itself, before any engine work.
    QVERIFY(!update->isEnabled());
    // A disabled button takes no click, so the count must reach 2, not 3.
    QTest::mouseClick(update, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(MessageLog::count(QtCriticalMsg, kNoService), 2, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(update->isEnabled(), 10000);
    // Give a stray second refresh time to show up.
    QTest::qWait(400);
    // Still 2 after the wait, so the second click started nothing.
    QCOMPARE(MessageLog::count(QtCriticalMsg, kNoService), 2);
    QVERIFY(update->isEnabled());

    // And once more: the button keeps working after refreshes without answer.
    QTest::mouseClick(update, Qt::LeftButton);
    // A third refresh adds exactly one more message.
    QTRY_COMPARE_WITH_TIMEOUT(MessageLog::count(QtCriticalMsg, kNoService), 3, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(update->isEnabled(), 10000);
    // No service: both indicators red, and the status line says why.
    QCOMPARE(ledName(b.moduleLed()), kRed);
    QCOMPARE(ledName(b.crateLed()), kRed);
    QCOMPARE(b.find<QLabel>("labelMessage")->text(), kLinkLost);
    QVERIFY(!b.panelsEnabled());
}

void TestMainWindow::selectorsStayQuietWhileARefreshRuns()
{
    Bench b;
    b.deliver({crate(QStringLiteral("A1"), {1, 2}), crate(QStringLiteral("B2"), {3})});
    QCOMPARE(ledName(b.moduleLed()), kGreen);
    b.module->clearCalls();

    // The click alone turns the module LED gray and disables the panels at once.
    QTest::mouseClick(b.find<QPushButton>("pushButtonUpdate"), Qt::LeftButton);
    QCOMPARE(ledName(b.moduleLed()), kGray);
    QVERIFY(!b.panelsEnabled());
    // The operator's choices while the refresh runs select nothing, also
    // not once it has ended (without an answer: there is no service).
    b.slotBox()->setCurrentIndex(1);
    b.crateBox()->setCurrentIndex(1);
    // Checked both at once and again after the refresh has ended, when any queued choice would
    // have shown up.
    QCOMPARE(b.module->opens(), QStringList());
    QTRY_COMPARE_WITH_TIMEOUT(MessageLog::count(QtCriticalMsg, kNoService), 1, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(b.find<QPushButton>("pushButtonUpdate")->isEnabled(), 10000);
    QCOMPARE(b.module->opens(), QStringList());

    // An answer rebuilds the selectors and selects as usual.
    QList<Engine::Crate> answer{crate(QStringLiteral("C3"), {6})};
    // deliver waits for the selection that the answer starts, which opens C3/6.
    b.deliver(answer);
    QCOMPARE(b.module->opens(), QStringList{"C3/6"});
    QCOMPARE(ledName(b.moduleLed()), kGreen);
}

void TestMainWindow::selectorsAreUsableAgainAfterARefreshWithoutAnswer()
{
    Bench b;
    b.deliver({crate(QStringLiteral("A1"), {1, 2})});
    QCOMPARE(ledName(b.moduleLed()), kGreen);
    b.module->clearCalls();

    // The refresh closes the module and ends without a list, because there is no service.
    QTest::mouseClick(b.find<QPushButton>("pushButtonUpdate"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(MessageLog::count(QtCriticalMsg, kNoService), 1, 10000);
    // The guard is back as soon as the engine has returned (the button
    // shows when): the operator can pick a slot again.
    QTRY_VERIFY_WITH_TIMEOUT(b.find<QPushButton>("pushButtonUpdate")->isEnabled(), 10000);
    // No list came: the old items stay; no service, so the indicators are red.
    QCOMPARE(Bench::items(b.slotBox()), (QStringList{"Слот 1 - KSXA", "Слот 2 - KSXA"}));
    // The stale slot items remain, but the indicators follow the failed refresh.
    QCOMPARE(ledName(b.moduleLed()), kRed);
    QCOMPARE(ledName(b.crateLed()), kRed);
    QCOMPARE(b.find<QLabel>("labelMessage")->text(), kLinkLost);
    QVERIFY(!b.panelsEnabled());

    // Index 1 picks slot 2 of A1, which opens directly without A1/1 being opened again.
    b.choose(b.slotBox(), 1);
    QCOMPARE(b.module->opens(), QStringList{"A1/2"});
    QCOMPARE(ledName(b.moduleLed()), kGreen);
    QVERIFY(b.panelsEnabled());
}

void TestMainWindow::emulatorRefreshSelectsTheEmulatedModule()
{
    // In emulator mode a refresh uses the engine's built-in crate instead of the service.
    const QByteArray ini("[Global]\nModuleMode=Emulator\n");
    Bench b(&ini);
    QVERIFY(b.showAndWait());
    // The first show asks the engine, which reports its one fixed crate.
    QTRY_COMPARE_WITH_TIMEOUT(Bench::items(b.crateBox()), QStringList{"2D355915"}, 10000);
    // The selection that follows the list has ended once "Обновить" is back.
    QTRY_VERIFY_WITH_TIMEOUT(b.find<QPushButton>("pushButtonUpdate")->isEnabled(), 10000);
    // One slot, the module in slot 1.
    QCOMPARE(Bench::items(b.slotBox()), QStringList{"Слот 1 - KSXA"});
    QCOMPARE(ledName(b.crateLed()), kGreen);
    QCOMPARE(ledName(b.moduleLed()), kGreen);
    QVERIFY(b.panelsEnabled());

    // A refresh turns the module indicator gray until the answer comes.
    QTest::mouseClick(b.find<QPushButton>("pushButtonUpdate"), Qt::LeftButton);
    QCOMPARE(ledName(b.moduleLed()), kGray);
    QVERIFY(!b.panelsEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(ledName(b.moduleLed()), kGreen, 10000);
    QVERIFY(b.panelsEnabled());
    // The emulated module never goes through the double's open, so opens stays empty through both
    // selections.
    QCOMPARE(b.module->opens(), QStringList());
}

// ------------------------------------------------------------ options dialog

void TestMainWindow::optionsDialog_data()
{
    // ini seeds the settings; selectModule delivers a crate first so that the module options are
    // live; shown is what the spin box shows on opening.
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<bool>("selectModule");
    QTest::addColumn<int>("enter"); // 0: leave the value as shown
    QTest::addColumn<QString>("finish");
    QTest::addColumn<int>("shown");
    QTest::addColumn<int>("stored"); // -1: the file must stay as it was

    const QByteArray p500("[Global]\nDisplayUpdateMs=500\nModuleMode=Normal\n");
    // Accepting stores the entered value; cancelling or closing leaves the file byte for byte as
    // it was.
    QTest::newRow("accept new value") << p500 << false << 1500 << "ok" << 500 << 1500;
    QTest::newRow("accept with a module selected") << p500 << true << 250 << "ok" << 500 << 250;
    QTest::newRow("cancel writes nothing") << p500 << false << 1500 << "cancel" << 500 << -1;
    QTest::newRow("closing writes nothing") << p500 << true << 700 << "close" << 500 << -1;
    // The spin box clamps setValue to its range, so 9000 is stored as 2000 and 10 as 100.
    QTest::newRow("entry above range is clamped") << p500 << false << 9000 << "ok" << 500 << 2000;
    QTest::newRow("entry below range is clamped") << p500 << false << 10 << "ok" << 500 << 100;
    // A stored value outside the range is shown clamped, and accepting without a change stores the
    // shown value, here 2000.
    QTest::newRow("stored value above range")
        << QByteArray("[Global]\nDisplayUpdateMs=5000\n") << false << 0 << "ok" << 2000 << 2000;
    // A stored value that is no number shows the 500 default, which accepting then writes.
    QTest::newRow("stored value not a number")
        << QByteArray("[Global]\nDisplayUpdateMs=x\n") << false << 0 << "ok" << 500 << 500;
    QTest::newRow("stored value below range")
        << QByteArray("[Global]\nDisplayUpdateMs=20\n") << false << 0 << "ok" << 100 << 100;
}

void TestMainWindow::optionsDialog()
{
    QFETCH(QByteArray, ini);
    QFETCH(bool, selectModule);
    QFETCH(int, enter);
    QFETCH(QString, finish);
    QFETCH(int, shown);
    QFETCH(int, stored);

    Bench b(&ini);
    if (selectModule)
        b.deliver({crate(QStringLiteral("A1"), {1})});
    // Raw bytes are kept to prove that cancel and close write nothing, not even a reformatted
    // file.
    const QByteArray before = b.dir.readIni();
    b.module->clearCalls();

    // Round 0 carries out the row's action; round 1 opens the dialog again only to see what it now
    // shows, then rejects it.
    for (int round = 0; round < 2; ++round) {
        // What the dialog showed, noted before it is closed: a failed check
        // inside the handler would leave the modal dialog open.
        bool handled = false;
        int seen = -1, minimum = -1, maximum = -1;
        QString unit;
        // helpButton starts true, so a handler that never ran cannot pass the check for its
        // absence.
        bool moduleOptionsEnabled = false, helpButton = true, fixedSize = false;
        bool reverted = false;
        // Registered before the click, because the dialog runs modal inside the click's handler,
        // and the click returns only after the dialog has closed.
        whenModal([&](QWidget *modal) {
            auto *dialog = qobject_cast<Options *>(modal);
            // Any other modal window is closed so the test does not block, and handled stays
            // false.
            if (!dialog) {
                if (modal)
                    modal->close();
                return;
            }
            handled = true;
            auto *spin = dialog->findChild<QSpinBox *>(QStringLiteral("spinBoxDisplayPeriod"));
            seen = spin->value();
            minimum = spin->minimum();
            maximum = spin->maximum();
            unit = dialog->findChild<QLabel *>(QStringLiteral("labelDisplayPeriodUnit"))->text();
            moduleOptionsEnabled = dialog->moduleOptionsWidget()->isEnabled();
            // The context-help button hint must be cleared from the dialog's flags.
            helpButton = dialog->windowFlags() & Qt::WindowContextHelpButtonHint;
            // A fixed size means minimum, maximum and current size are all equal.
            fixedSize = dialog->minimumSize() == dialog->maximumSize() &&
                        dialog->minimumSize() == dialog->size();
            // The module's panel shows its saved values again before every use.
            reverted = b.module->actions().contains(QStringLiteral("revertOptions"));
            // Round 1 rejects before touching the spin box, so it never stores anything.
            if (round == 1) {
                dialog->reject();
                return;
            }
            if (enter)
                spin->setValue(enter);
            auto *box = dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
            if (finish == QLatin1String("ok"))
                box->button(QDialogButtonBox::Ok)->click();
            else if (finish == QLatin1String("cancel"))
                box->button(QDialogButtonBox::Cancel)->click();
            else
                dialog->close();
        });
        QTest::mouseClick(b.find<QPushButton>("pushButtonOptions"), Qt::LeftButton);
        // Checked only after the click has returned, when the dialog is already closed.
        QVERIFY(handled);
        QCOMPARE(minimum, 100);
        QCOMPARE(maximum, 2000);
        QCOMPARE(unit, QStringLiteral("мс"));
        QCOMPARE(moduleOptionsEnabled, selectModule);
        QVERIFY(!helpButton);
        QVERIFY(fixedSize);
        QVERIFY(reverted);

        if (round == 0) {
            QCOMPARE(seen, shown);
            if (stored < 0) {
                QCOMPARE(b.dir.readIni(), before);
                // For cancel and close, neither the period nor the module's settings may be passed
                // on.
                QVERIFY(!b.module->actions().join('|').contains(QStringLiteral("saveSettings")));
                QVERIFY(!b.module->actions().join('|').contains(QStringLiteral("setParameter")));
            } else {
                QSettings onDisk(b.dir.iniPath(), QSettings::IniFormat);
                // Read back from disk, so the value was written during the accept itself.
                QCOMPARE(onDisk.value(QStringLiteral("Global/DisplayUpdateMs")).toInt(), stored);
                const QStringList calls = b.module->actions();
                const int set = calls.indexOf(
                    QStringLiteral("setParameter(Период отображения,%1)").arg(stored));
                const int save =
                    calls.indexOf(QRegularExpression(QStringLiteral("saveSettings\\(.*")));
                // The module receives the new period before its settings are saved.
                QVERIFY2(set >= 0 && set < save, qPrintable(calls.join('|')));
            }
            // Cleared so that round 1's revertOptions check proves a fresh revert for the second
            // use.
            b.module->clearCalls();
        } else {
            // The next use shows what the first one left behind.
            QCOMPARE(seen, stored < 0 ? shown : stored);
        }
    }
}

// --------------------------------------------------- pop-ups and status texts

void TestMainWindow::popups_data()
{
    // slot names the window method to call; success is passed to popupMessage only; icon holds the
    // QMessageBox::Icon value.
    QTest::addColumn<QString>("slot");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("icon");

    // popupMessage picks title and icon from success, information for true and warning for false;
    // popupError shows the error title with the critical icon.
    QTest::newRow("status") << "popupMessage" << true << "Статус" << int(QMessageBox::Information);
    QTest::newRow("warning") << "popupMessage" << false << "Внимание" << int(QMessageBox::Warning);
    QTest::newRow("error") << "popupError" << false << "Ошибка" << int(QMessageBox::Critical);
}

void TestMainWindow::popups()
{
    QFETCH(QString, slot);
    QFETCH(bool, success);
    QFETCH(QString, title);
    QFETCH(int, icon);

    Bench b;
    // Non-ASCII text and guillemets must reach the box unchanged.
    const QString text = QStringLiteral("Сообщение %1 с «кавычками»").arg(slot);
    // Noted first, checked after the box is closed, so a failure cannot leave
    // the modal box open.
    bool handled = false;
    QString seenTitle, seenText;
    int seenIcon = -1;
    // Stays empty until the handler runs.
    QMessageBox::StandardButtons buttons;
    QWidget *parent = nullptr;
    whenModal([&](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        if (!box) {
            if (modal)
                modal->close();
            return;
        }
        handled = true;
        seenTitle = box->windowTitle();
        seenText = box->text();
        seenIcon = int(box->icon());
        buttons = box->standardButtons();
        parent = box->parentWidget();
        // Clicking Ok closes the box, which the checks below require to be its only button.
        box->button(QMessageBox::Ok)->click();
    });
    // Invoked by name and queued, as the program log and the engine do.
    if (slot == QLatin1String("popupError"))
        QVERIFY(QMetaObject::invokeMethod(b.window.get(), "popupError", Qt::QueuedConnection,
                                          Q_ARG(QString, text)));
    else
        QVERIFY(QMetaObject::invokeMethod(b.window.get(), "popupMessage", Qt::QueuedConnection,
                                          Q_ARG(QString, text), Q_ARG(bool, success)));
    // Polled because the call is queued, and the box appears only once the event loop runs it.
    QTRY_VERIFY_WITH_TIMEOUT(handled, 10000);
    QCOMPARE(seenTitle, title);
    QCOMPARE(seenText, text);
    QCOMPARE(seenIcon, icon);
    QCOMPARE(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    // The box must be parented to the main window, not shown as a top-level window.
    QCOMPARE(parent, b.window.get());
}

void TestMainWindow::engineStatusTextsReachTheStatusBar()
{
    Bench b;
    Engine *engine = b.window->crateEngine();
    // Emitted on the engine's own thread, as the engine would.
    QVERIFY(QMetaObject::invokeMethod(
        engine,
        [engine] {
            // The functor runs on the engine's thread, because invokeMethod with a context object
            // runs it there, so both signals cross threads to the window.
            emit engine->postMessage(QStringLiteral("Модуль открыт"));
            emit engine->postInfo(QStringLiteral("Серийный номер 42"));
        },
        Qt::QueuedConnection));
    // Each signal sets its own label: postMessage the message label, postInfo the info label.
    QTRY_COMPARE_WITH_TIMEOUT(b.find<QLabel>("labelMessage")->text(),
                              QStringLiteral("Модуль открыт"), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(b.find<QLabel>("labelInfo")->text(),
                              QStringLiteral("Серийный номер 42"), 10000);

    bool handled = false;
    QString seenTitle, seenText;
    whenModal([&](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        if (!box) {
            if (modal)
                modal->close();
            return;
        }
        handled = true;
        seenTitle = box->windowTitle();
        seenText = box->text();
        box->button(QMessageBox::Ok)->click();
    });
    // An engine popup with success false must show the warning title, as the window's own
    // popupMessage does.
    QVERIFY(QMetaObject::invokeMethod(
        engine, [engine] { emit engine->popupMessage(QStringLiteral("Нет модуля"), false); },
        Qt::QueuedConnection));
    QTRY_VERIFY_WITH_TIMEOUT(handled, 10000);
    QCOMPARE(seenTitle, QStringLiteral("Внимание"));
    QCOMPARE(seenText, QStringLiteral("Нет модуля"));
}

void TestMainWindow::listShortcutsDoNothing_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("key");

    // Both shortcuts combine Ctrl and Shift with the row's letter key.
    QTest::newRow("Ctrl+Shift+C") << "actionListGet" << int(Qt::Key_C);
    QTest::newRow("Ctrl+Shift+V") << "actionListPut" << int(Qt::Key_V);
}

void TestMainWindow::listShortcutsDoNothing()
{
    QFETCH(QString, action);
    QFETCH(int, key);

    Bench b;
    // A list is delivered first, so there is selector state that the shortcut could change.
    b.deliver({crate(QStringLiteral("A1"), {1, 2}), crate(QStringLiteral("B2"), {3})});
    QVERIFY(b.showAndWait());
    // The window must be active for a window-wide shortcut to fire.
    QApplication::setActiveWindow(b.window.get());
    QVERIFY(QTest::qWaitForWindowActive(b.window.get()));
    // Let the first-show refresh end (no service) so that it changes nothing later.
    QTRY_COMPARE_WITH_TIMEOUT(MessageLog::count(QtCriticalMsg, kNoService), 1, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(b.find<QPushButton>("pushButtonUpdate")->isEnabled(), 10000);
    // Focus goes to a button, so the key press starts inside the window, where a window-wide
    // shortcut applies.
    b.find<QPushButton>("pushButtonOptions")->setFocus();

    auto *act = b.window->findChild<QAction *>(action);
    QVERIFY(act);
    QCOMPARE(act->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | key));
    QSignalSpy triggered(act, &QAction::triggered);
    // Everything the operator could see change is noted before the key press.
    const QByteArray ini = b.dir.readIni();
    const QStringList calls = b.module->actions();
    const QStringList crates = Bench::items(b.crateBox());
    const QStringList slotItems = Bench::items(b.slotBox());
    const int slotIndex = b.slotBox()->currentIndex();
    const QString message = b.find<QLabel>("labelMessage")->text();
    const int logged = MessageLog::entries().size();

    // Sent to the focused widget with both modifiers, as a real keystroke would be.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key),
                    Qt::ControlModifier | Qt::ShiftModifier);
    // The shortcut is live (the action fires) but nothing is connected to it.
    QCOMPARE(triggered.count(), 1);
    // One pass of the event loop lets any queued effect of the action happen before the checks.
    QCoreApplication::processEvents();
    QVERIFY(!QApplication::activeModalWidget());
    QCOMPARE(b.dir.readIni(), ini);
    QCOMPARE(b.module->actions(), calls);
    QCOMPARE(Bench::items(b.crateBox()), crates);
    QCOMPARE(Bench::items(b.slotBox()), slotItems);
    QCOMPARE(b.slotBox()->currentIndex(), slotIndex);
    QCOMPARE(b.find<QLabel>("labelMessage")->text(), message);
    // Not even one new log entry of any kind.
    QCOMPARE(MessageLog::entries().size(), logged);
    QVERIFY(b.window->isVisible());
}

// --------------------------------------------------------------- shutdown

void TestMainWindow::closeStopsEngineThenWritesSettings()
{
    Bench b;
    QVERIFY(b.showAndWait());
    QTRY_COMPARE_WITH_TIMEOUT(MessageLog::count(QtCriticalMsg, kNoService), 1, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(b.find<QPushButton>("pushButtonUpdate")->isEnabled(), 10000);
    b.deliver({crate(QStringLiteral("A1"), {1})});
    QCOMPARE(ledName(b.moduleLed()), kGreen);

    // Atomic, because the callbacks run on the engine thread while the test thread reads the
    // values.
    std::atomic<int> stopSeq{-1}, closeSeq{-1};
    // The module's settings object, handed to it at start.
    QSettings *settings = b.module->settingsSeen();
    QVERIFY(settings);
    // The check below compares nextSequence with MessageLog::sequenceOf on one scale, ordering the
    // callbacks against the log entry.
    b.module->setOnStop([&] { stopSeq = nextSequence(); });
    // What the module writes while the engine stops must reach the file.
    b.module->setOnClose([&, settings] {
        closeSeq = nextSequence();
        settings->setValue(QStringLiteral("Probe/WrittenAtClose"), 7);
    });
    // Taken before close, since the thread is checked after the window has closed.
    QThread *engineThread = b.window->crateEngine()->thread();
    QVERIFY(engineThread->isRunning());

    QVERIFY(b.window->close());

    const QString bye = QStringLiteral("Завершение работы");
    QCOMPARE(MessageLog::count(QtInfoMsg, bye), 1);
    const int byeSeq = MessageLog::sequenceOf(bye);
    // The farewell is logged before the engine stops the module, and the stop comes before the
    // close.
    QVERIFY2(byeSeq >= 0 && byeSeq < stopSeq && stopSeq < closeSeq,
             qPrintable(QStringLiteral("%1 %2 %3").arg(byeSeq).arg(stopSeq).arg(closeSeq)));
    QCOMPARE(b.find<QLabel>("labelMessage")->text(), bye);
    // The window is disabled as well as hidden, so no input reaches it during shutdown.
    QVERIFY(!b.window->isEnabled());
    QVERIFY(!b.window->isVisible());
    // close returns only after the engine thread has finished.
    QVERIFY(engineThread->isFinished());
    QSettings onDisk(b.dir.iniPath(), QSettings::IniFormat);
    // The value written in the close callback is in the file, so the settings are written after
    // the engine has closed the module.
    QCOMPARE(onDisk.value(QStringLiteral("Probe/WrittenAtClose")).toInt(), 7);

    // A second close neither logs nor stops again.
    b.module->clearCalls();
    b.window->close();
    QCOMPARE(MessageLog::count(QtInfoMsg, bye), 1);
    QCOMPARE(b.module->actions(), QStringList());
}

void TestMainWindow::closeWhileARefreshIsPending()
{
    Bench b;
    b.deliver({crate(QStringLiteral("A1"), {1})});
    // The click starts a refresh that is still pending when close runs.
    QTest::mouseClick(b.find<QPushButton>("pushButtonUpdate"), Qt::LeftButton);
    QThread *engineThread = b.window->crateEngine()->thread();
    QVERIFY(b.window->close());
    // The engine thread has ended even though a refresh was pending.
    QVERIFY(engineThread->isFinished());
    // Neither hangs nor asks anything of the stopped engine when the
    // refresh timer fires afterwards.
    b.module->clearCalls();
    // 300 ms gives the refresh timer time to fire after the close.
    QTest::qWait(300);
    QCOMPARE(b.module->actions(), QStringList());
    // No no-service message at all, so the pending refresh never reached the service.
    QCOMPARE(MessageLog::count(QtCriticalMsg, kNoService), 0);
}

void TestMainWindow::destroyingWithoutCloseStopsTheEngine()
{
    Bench b;
    b.deliver({crate(QStringLiteral("A1"), {1})});
    // The callback records into this list; reset must run the module's close before it returns.
    QStringList *stops = new QStringList;
    b.module->setOnClose([stops] { stops->append(QStringLiteral("close")); });
    // Destroys the window without calling close; Bench's destructor then finds no window and skips
    // its own close.
    b.window.reset();
    QCOMPARE(*stops, QStringList{"close"});
    delete stops;
    // Without a close, the farewell message is not logged.
    QCOMPARE(MessageLog::count(QtInfoMsg, QStringLiteral("Завершение работы")), 0);
}

// ------------------------------------------------- the engine works alone

namespace {

// Keeps the engine thread busy until released, as a service that does not
// answer would.
struct EngineHold
{
    // Blocks the engine thread until this object is destroyed: the queued functor signals entered,
    // then waits on release.
    explicit EngineHold(Engine *engine)
    {
        // Shared with the engine thread, which may outlive this object.
        auto gate = release;
        auto in = entered;
        QMetaObject::invokeMethod(
            engine,
            [gate, in] {
                in->release();
                gate->acquire();
            },
            Qt::QueuedConnection);
        // Waits up to 10 seconds for the engine thread to start the functor; holding tells whether
        // it did.
        holding = entered->tryAcquire(1, 10000);
        if (!holding)
            qWarning("the engine thread did not take the hold");
    }
    // One permit frees the engine thread; if the functor has not run yet, it takes the permit
    // later and returns at once.
    ~EngineHold() { release->release(); }
    // The engine thread waits on it until the hold ends; guards nothing else.
    std::shared_ptr<QSemaphore> release = std::make_shared<QSemaphore>();
    // Tells that the engine thread has begun to wait; guards nothing else.
    std::shared_ptr<QSemaphore> entered = std::make_shared<QSemaphore>();
    bool holding = false;
};

} // namespace

void TestMainWindow::actionsWaitWhileTheEngineWorks_data()
{
    QTest::addColumn<QString>("action");
    // Each row makes one change that the engine must handle while it is held busy.
    QTest::newRow("selection") << "slot";
    QTest::newRow("crate change") << "crate";
    QTest::newRow("refresh") << "refresh";
}

void TestMainWindow::actionsWaitWhileTheEngineWorks()
{
    QFETCH(QString, action);
    Bench b;
    b.deliver({crate(QStringLiteral("A1"), {1, 2}), crate(QStringLiteral("B2"), {3})});
    auto *update = b.find<QPushButton>("pushButtonUpdate");
    auto *options = b.find<QPushButton>("pushButtonOptions");
    // Both buttons start enabled, so their disabling below comes from the action.
    QVERIFY(update->isEnabled() && options->isEnabled());

    {
        EngineHold hold(b.window->crateEngine());
        QVERIFY(hold.holding);
        QElapsedTimer answered;
        answered.start();
        if (action == QLatin1String("slot"))
            b.slotBox()->setCurrentIndex(1);
        else if (action == QLatin1String("crate"))
            b.crateBox()->setCurrentIndex(1);
        else
            QTest::mouseClick(update, Qt::LeftButton);
        // The window answered at once, although the engine is busy.
        QVERIFY2(answered.elapsed() < 1000, qPrintable(QString::number(answered.elapsed())));
        // Lets the window process the change before the checks that it disabled the buttons and
        // grayed the module LED.
        QTest::qWait(300);
        QVERIFY(!update->isEnabled());
        QVERIFY(!options->isEnabled());
        QCOMPARE(ledName(b.moduleLed()), kGray);
        // A click queued before the button went off opens nothing.
        bool opened = false;
        // Watches for a modal window for up to 500 ms; any that shows is closed.
        whenModal(
            [&](QWidget *modal) {
                opened = modal != nullptr;
                if (modal)
                    modal->close();
            },
            500);
        // Calls the options handler directly, as a click queued before the button went off would
        // arrive; it must open nothing while the engine is busy.
        QMetaObject::invokeMethod(b.window.get(), "on_pushButtonOptions_clicked",
                                  Qt::QueuedConnection);
        // Longer than the 500 ms watch, so a late dialog would have been seen.
        QTest::qWait(800);
        QVERIFY(!opened);
        // No revertOptions either, so the dialog did not even start preparing.
        QVERIFY(!b.module->actions().contains(QStringLiteral("revertOptions")));
    }
    // Once the hold ends, the engine does the queued work and both buttons come back.
    QTRY_VERIFY_WITH_TIMEOUT(update->isEnabled() && options->isEnabled(), 10000);
}

void TestMainWindow::choicesDuringASelectionAreQueued()
{
    Bench b;
    b.deliver({crate(QStringLiteral("A1"), {1, 2}), crate(QStringLiteral("B2"), {3, 4})});
    b.module->clearCalls();
    {
        EngineHold hold(b.window->crateEngine());
        QVERIFY(hold.holding);
        // A1/2 is asked for while the engine is busy.
        b.slotBox()->setCurrentIndex(1);
        // Made while the first choice waits: the latest one wins.
        b.crateBox()->setCurrentIndex(1);
        b.slotBox()->setCurrentIndex(1);
        // The slot box is refilled for B2 at once, although the engine has not yet handled the
        // first choice.
        QCOMPARE(Bench::items(b.slotBox()), (QStringList{"Слот 3 - KSXA", "Слот 4 - KSXA"}));
    }
    QTRY_VERIFY_WITH_TIMEOUT(b.find<QPushButton>("pushButtonUpdate")->isEnabled(), 10000);
    // A1/2 was opened; of the later choices only the latest, B2/4, was, and B2/3 from the crate
    // change never was.
    QCOMPARE(b.module->opens(), (QStringList{"A1/2", "B2/4"}));
    QCOMPARE(b.crateBox()->currentIndex(), 1);
    QCOMPARE(b.slotBox()->currentIndex(), 1);
    QCOMPARE(ledName(b.moduleLed()), kGreen);
    QVERIFY(b.panelsEnabled());
}

void TestMainWindow::failedSelectionShowsNoModule_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("other slot") << "slot";
    QTest::newRow("other crate") << "crate";
    QTest::newRow("new crate list") << "list";
}

void TestMainWindow::failedSelectionShowsNoModule()
{
    QFETCH(QString, action);
    Bench b;
    // The module's information panel, as the module builds it.
    auto *info = b.find<QWidget>("widgetModuleInfo");
    // The double builds no panels, so the test adds the two fields a module would put in the info
    // panel, under the names the window looks for.
    auto *serial = new QLineEdit(info);
    serial->setObjectName(QStringLiteral("lineEditModuleSerial"));
    auto *firmware = new QLineEdit(info);
    firmware->setObjectName(QStringLiteral("lineEditModuleFirmware"));
    b.deliver({crate(QStringLiteral("A1"), {1, 2}), crate(QStringLiteral("B2"), {3})});
    QCOMPARE(ledName(b.moduleLed()), kGreen);
    serial->setText(QStringLiteral("7T000001"));
    firmware->setText(QStringLiteral("1.2"));

    // One failing key per row: A1/2 for the slot choice, B2/3 for the crate change, A1/1 for the
    // new list.
    b.module->setFailOpen({QStringLiteral("A1/2"), QStringLiteral("B2/3"), QStringLiteral("A1/1")});
    if (action == QLatin1String("slot"))
        b.choose(b.slotBox(), 1);
    else if (action == QLatin1String("crate"))
        b.choose(b.crateBox(), 1);
    else
        b.deliver({crate(QStringLiteral("A1"), {1})});

    QCOMPARE(ledName(b.moduleLed()), kRed);
    QVERIFY(!b.panelsEnabled());
    // A failed selection empties the fields shown for the previous module.
    QCOMPARE(serial->text(), QString());
    QCOMPARE(firmware->text(), QString());

    // The next working choice shows the module again.
    b.module->setFailOpen({});
    // A refresh without answer comes first, then a delivery; deliver waits for the selection, so
    // the green LED follows from the new list.
    QTest::mouseClick(b.find<QPushButton>("pushButtonUpdate"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(b.find<QPushButton>("pushButtonUpdate")->isEnabled(), 10000);
    b.deliver({crate(QStringLiteral("A1"), {1})});
    QCOMPARE(ledName(b.moduleLed()), kGreen);
    QVERIFY(b.panelsEnabled());
}

void TestMainWindow::lastModuleIsPreferred_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QStringList>("refused");
    QTest::addColumn<QStringList>("opens");
    QTest::addColumn<bool>("warned");

    // B2/4 is stored; the list holds A1 with slot 1 and B2 with slots 3 and 4.
    const QByteArray b2("[Global]\nLastCrate=B2\nLastSlot=4\n");
    QTest::newRow("nothing stored")
        << QByteArray() << QStringList() << QStringList{"A1/1"} << false;
    QTest::newRow("stored module present") << b2 << QStringList() << QStringList{"B2/4"} << false;
    // When the stored module refuses to open, the usual selection follows and opens A1/1.
    QTest::newRow("stored module will not open")
        << b2 << QStringList{"B2/4"} << QStringList{"B2/4", "A1/1"} << false;
    // Slot 9 and crate Z9 are well-formed but absent, so nothing is warned and the usual selection
    // runs.
    QTest::newRow("stored slot gone") << QByteArray("[Global]\nLastCrate=B2\nLastSlot=9\n")
                                      << QStringList() << QStringList{"A1/1"} << false;
    QTest::newRow("stored crate gone") << QByteArray("[Global]\nLastCrate=Z9\nLastSlot=4\n")
                                       << QStringList() << QStringList{"A1/1"} << false;
    // Malformed values are warned about once each: a slot that is no number, a slot of 17, a slot
    // without a crate, a serial that is too long, or a comma list, which QSettings reads unquoted
    // as a list.
    QTest::newRow("slot not a number") << QByteArray("[Global]\nLastCrate=B2\nLastSlot=four\n")
                                       << QStringList() << QStringList{"A1/1"} << true;
    QTest::newRow("slot out of range") << QByteArray("[Global]\nLastCrate=B2\nLastSlot=17\n")
                                       << QStringList() << QStringList{"A1/1"} << true;
    QTest::newRow("slot without crate")
        << QByteArray("[Global]\nLastSlot=4\n") << QStringList() << QStringList{"A1/1"} << true;
    QTest::newRow("crate serial too long")
        << QByteArray("[Global]\nLastCrate=B2345678901234567\nLastSlot=4\n") << QStringList()
        << QStringList{"A1/1"} << true;
    QTest::newRow("crate given as a list") << QByteArray("[Global]\nLastCrate=B2, C3\nLastSlot=4\n")
                                           << QStringList() << QStringList{"A1/1"} << true;
}

void TestMainWindow::lastModuleIsPreferred()
{
    QFETCH(QByteArray, ini);
    QFETCH(QStringList, refused);
    QFETCH(QStringList, opens);
    QFETCH(bool, warned);

    // An empty ini means no file at all.
    Bench b(ini.isEmpty() ? nullptr : &ini);
    // The warning is counted before any delivery, so it must come while the window is built.
    int warnings = 0;
    for (const MessageLog::Entry &e : MessageLog::entries())
        if (e.type == QtWarningMsg && e.text.contains(QStringLiteral("Global/LastSlot")))
            ++warnings;
    QCOMPARE(warnings, warned ? 1 : 0);

    b.module->setFailOpen(QSet<QString>(refused.begin(), refused.end()));
    const QList<Engine::Crate> list{crate(QStringLiteral("A1"), {1}),
                                    crate(QStringLiteral("B2"), {3, 4})};
    b.deliver(list);
    QCOMPARE(b.module->opens(), opens);
    QCOMPARE(ledName(b.moduleLed()), kGreen);
    // The last attempt is the module that opened, such as B2/4 in the stored-module row or A1/1
    // after a refusal.
    const QString used = opens.last();
    QCOMPARE(b.crateBox()->currentText(), used.section(QLatin1Char('/'), 0, 0));
    QCOMPARE(b.slotBox()->currentText(),
             QStringLiteral("Слот %1 - KSXA").arg(used.section(QLatin1Char('/'), 1)));

    // Only the first list prefers it; a later one selects as usual.
    b.module->clearCalls();
    // A second list ignores the stored module and opens A1/1, even in the rows where the first one
    // chose B2/4.
    b.deliver(list);
    QCOMPARE(b.module->opens(), QStringList{"A1/1"});
}

void TestMainWindow::lastModuleIsStored()
{
    Bench b;
    b.deliver({crate(QStringLiteral("A1"), {1}), crate(QStringLiteral("B2"), {3, 4})});
    // Reads the file anew on each call, so every check sees what is on disk at that moment.
    auto stored = [&] {
        QSettings onDisk(b.dir.iniPath(), QSettings::IniFormat);
        return onDisk.value(QStringLiteral("Global/LastCrate")).toString() + QLatin1Char('/') +
               onDisk.value(QStringLiteral("Global/LastSlot")).toString();
    };
    // Kept on each successful selection, in the file at once.
    QCOMPARE(stored(), QStringLiteral("A1/1"));
    // choose waits for the selection, so the file is read only after it.
    b.choose(b.crateBox(), 1);
    QCOMPARE(stored(), QStringLiteral("B2/3"));
    b.choose(b.slotBox(), 1);
    QCOMPARE(stored(), QStringLiteral("B2/4"));
    // A failed one leaves the last good choice.
    b.module->setFailOpen({QStringLiteral("B2/3")});
    // B2/3 is refused, so the stored value stays B2/4.
    b.choose(b.slotBox(), 0);
    QCOMPARE(stored(), QStringLiteral("B2/4"));

    // And at close, over whatever the file holds by then.
    b.module->setFailOpen({});
    b.choose(b.slotBox(), 1);
    // Overwritten behind the window's back; close must write the current module over it.
    QVERIFY(b.dir.writeIni("[Global]\nLastCrate=X\nLastSlot=1\n"));
    QVERIFY(b.window->close());
    QCOMPARE(stored(), QStringLiteral("B2/4"));
}

void TestMainWindow::noPopupOnceClosingBegan_data()
{
    // slot names the window method that the stop callback queues.
    QTest::addColumn<QString>("slot");
    QTest::newRow("error from the log") << "popupError";
    QTest::newRow("engine message") << "popupMessage";
}

void TestMainWindow::noPopupOnceClosingBegan()
{
    // A critical message raised while the engine stops (a rule that failed
    // to restart the module) reaches the window queued; it must not hold
    // up the close with a box.
    QFETCH(QString, slot);
    Bench b;
    b.deliver({crate(QStringLiteral("A1"), {1})});
    // Runs on the engine thread during close and queues a popup call on the window.
    b.module->setOnStop([window = b.window.get(), slot] {
        if (slot == QLatin1String("popupError"))
            QMetaObject::invokeMethod(window, "popupError", Qt::QueuedConnection,
                                      Q_ARG(QString, QStringLiteral("Сбой при остановке")));
        else
            QMetaObject::invokeMethod(window, "popupMessage", Qt::QueuedConnection,
                                      Q_ARG(QString, QStringLiteral("Сбой при остановке")),
                                      Q_ARG(bool, false));
    });
    bool boxShown = false;
    // Watches for 3000 ms, so a box shown after close has returned would still be caught.
    whenModal(
        [&](QWidget *modal) {
            boxShown = modal != nullptr;
            if (modal)
                modal->close();
        },
        3000);
    QElapsedTimer closing;
    closing.start();
    QVERIFY(b.window->close());
    // Close must finish within 2 seconds and not wait on a box.
    QVERIFY2(closing.elapsed() < 2000, qPrintable(QString::number(closing.elapsed())));
    // Delivers the queued popup call; the window must show no box for it now either.
    QCoreApplication::processEvents();
    QVERIFY(!boxShown);
    // Clears the callback, so no later stop can queue another popup.
    b.module->setOnStop({});
    // Let the watch for a box run out.
    QTest::qWait(3100);
}

// QTEST_MAIN builds the QApplication that the widgets need and runs every private slot.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
