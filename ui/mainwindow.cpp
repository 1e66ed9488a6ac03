#include "mainwindow.h"

#include "ksxaregistration.h"
#include "module.h"
#include "options.h"
#include "readingsrecorder.h"
#include "recordfolder.h"
#include "taborder.h"
#include "trelvoresources.h"
#include "ui_mainwindow.h"
#include "wheelguard.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QShowEvent>
#include <QStatusBar>
#include <QTabBar>
#include <QTimer>
#include <QtGlobal>

#include <cmath>

#ifndef TRELVO_VERSION
#define TRELVO_VERSION "0.0.0"
#endif

namespace {

// Display period in milliseconds: the default and what the options dialog offers.
constexpr int kDisplayPeriodDefault = 500;
constexpr int kDisplayPeriodMin = 100;
constexpr int kDisplayPeriodMax = 2000;

const QString kLastCrateKey = QStringLiteral("LastCrate");
const QString kLastSlotKey = QStringLiteral("LastSlot");
// What a crate serial and a slot number can be.
constexpr int kCrateSerialMax = 16;
constexpr int kSlotMin = 1;
constexpr int kSlotMax = 16;

const QString kLinkLost = QStringLiteral("Нет связи со службой крейтов");
const QString kLinkBack = QStringLiteral("Связь со службой крейтов восстановлена");

// A connection the window cannot work without: end the program at once.
void ensureConnected(const QMetaObject::Connection &connection, const char *what)
{
    if (!connection)
        qFatal("Не удалось подключить сигнал %s", what);
}

void ensureInvoked(bool invoked, const char *what)
{
    if (!invoked)
        qFatal("Не удалось вызвать %s", what);
}

QString programVersion()
{
    return QStringLiteral(TRELVO_VERSION).trimmed();
}

// The program's own module is added to the factory before the engine that
// creates it from there.
Engine *makeEngine(Module *module)
{
    if (module)
        return new Engine(module);
    registerKsxaModule();
    return new Engine;
}

} // namespace

MainWindow::MainWindow(QWidget *parent) : MainWindow(static_cast<Module *>(nullptr), parent) {}

MainWindow::MainWindow(Module *module, QWidget *parent)
    : QMainWindow(parent), ui(new Ui::MainWindow),
      settings(new QSettings(QDir::current().absolutePath() + QStringLiteral("/trelvo.ini"),
                             QSettings::IniFormat)),
      options(new Options(this)), labelMessage(new QLabel(this)), labelInfo(new QLabel(this)),
      firstShow(true), engine(makeEngine(module)), crateListReady(0),
      displayUpdateMs(kDisplayPeriodDefault)
{
    // The form and the indicators use compiled-in images from a static library.
    trelvoInitResources();
    pixmapGray = QPixmap(QStringLiteral(":/icons/bullet_gray.png"));
    pixmapGreen = QPixmap(QStringLiteral(":/icons/bullet_green.png"));
    pixmapRed = QPixmap(QStringLiteral(":/icons/bullet_red.png"));

    const QString startTime =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy.MM.dd hh:mm:ss"));
    qInfo("%s",
          qUtf8Printable(
              QStringLiteral("Запуск программы (версия %1) %2").arg(programVersion(), startTime)));
    qDebug("%s", qUtf8Printable(QStringLiteral("Сборка от %1 %2")
                                    .arg(QStringLiteral(__DATE__), QStringLiteral(__TIME__))));

    options->setWindowFlags(options->windowFlags() & ~Qt::WindowContextHelpButtonHint);

    ui->setupUi(this);
    labelMessage->setObjectName(QStringLiteral("labelMessage"));
    labelInfo->setObjectName(QStringLiteral("labelInfo"));
    statusBar()->addWidget(labelMessage, 0);
    statusBar()->addWidget(labelInfo, 0);
    labelMessage->setText(QStringLiteral("Запуск программы %1").arg(startTime));

    if (QWidget *manual = ui->tabWidget->findChild<QWidget *>(QStringLiteral("tabManual")))
        ui->tabWidget->setCurrentWidget(manual);

    readSettings();

    engineThread.setObjectName(QStringLiteral("engine"));
    engine->moveToThread(&engineThread);
    ensureConnected(connect(engine, &Engine::readyCrate, this, &MainWindow::readyCrate),
                    "readyCrate");
    options->setDisplayPeriodRange(kDisplayPeriodMin, kDisplayPeriodMax);
    ensureConnected(connect(engine, &Engine::postMessage, this, &MainWindow::postMessage),
                    "postMessage");
    ensureConnected(connect(engine, &Engine::postInfo, this, &MainWindow::postInfo), "postInfo");
    ensureConnected(connect(engine, &Engine::popupMessage, this, &MainWindow::popupMessage),
                    "popupMessage");
    ensureConnected(connect(engine, &Engine::moduleSelected, this, &MainWindow::onModuleSelected),
                    "moduleSelected");
    ensureConnected(
        connect(engine, &Engine::selectionFinished, this, &MainWindow::onSelectionFinished),
        "selectionFinished");
    ensureConnected(connect(engine, &Engine::linkChanged, this, &MainWindow::onLinkChanged),
                    "linkChanged");

    engineThread.start(QThread::InheritPriority);
    {
        // The GUI keeps processing events while the engine starts.
        QEventLoop loop;
        const QMetaObject::Connection started =
            connect(engine, &Engine::started, &loop, &QEventLoop::quit);
        ensureConnected(started, "started");
        ensureInvoked(QMetaObject::invokeMethod(engine, "start", Qt::QueuedConnection), "start");
        loop.exec();
        disconnect(started);
    }

    engine->createControls(ui->widgetModuleSettings, ui->widgetModuleControls,
                           ui->widgetModuleReport, ui->widgetModuleInfo,
                           options->moduleOptionsWidget());

    setWindowTitle(engine->moduleName(false) + QStringLiteral("_razo - ") +
                   programVersion().remove(QLatin1Char('v')));
    setWindowIcon(QIcon(engine->moduleIcon()));

    // Their shortcuts are live while the window has focus; nothing is
    // connected to them.
    addAction(ui->actionListGet);
    addAction(ui->actionListPut);

    // Multimeter, generator and verification parts of the form have no
    // function in this program.
    ui->widgetMultimeterConnection->hide();
    ui->widgetGeneratorConnection->hide();
    ui->groupBoxMultimeter->hide();
    ui->groupBoxGenerator->hide();
    ui->tabWidget->removeTab(ui->tabWidget->indexOf(ui->tabAutotest));
    ui->tabWidget->tabBar()->hide();

    setUpRecording();

    // Tab in layout order across the module's panels, first focus on the crate
    // selector; selectors (the options dialog's too) follow the wheel only when focused.
    applyMainTabOrder(this);
    applyOptionsTabOrder(options);
    WheelGuard::install(this);
    setTabOrder(ui->pushButtonOptions, pushButtonRecord);
    // The recording folder follows the display period in the dialog.
    QWidget *period = options->findChild<QWidget *>(QStringLiteral("spinBoxDisplayPeriod"));
    QWidget *folder = options->findChild<QWidget *>(QStringLiteral("lineEditRecordFolder"));
    QWidget *choose = options->findChild<QWidget *>(QStringLiteral("pushButtonRecordFolder"));
    if (period && folder && choose) {
        setTabOrder(period, folder);
        setTabOrder(folder, choose);
    }
}

void MainWindow::setUpRecording()
{
    recorder = new ReadingsRecorder(this);
    pushButtonRecord = new QPushButton(QStringLiteral("Запись"), ui->centralWidget);
    pushButtonRecord->setObjectName(QStringLiteral("pushButtonRecord"));
    pushButtonRecord->setCheckable(true);
    // Beside "Настройки", after every widget of the form; the tab pages
    // stretch under it as they did under the row before.
    ui->gridLayout->addWidget(pushButtonRecord, 0, 6, 2, 1);
    ui->gridLayout->removeWidget(ui->tabWidget);
    ui->gridLayout->addWidget(ui->tabWidget, 2, 0, 1, 7);

    ensureConnected(
        connect(pushButtonRecord, &QPushButton::toggled, this, &MainWindow::onRecordToggled),
        "pushButtonRecord.toggled");
    ensureConnected(
        connect(recorder, &ReadingsRecorder::failed, this, &MainWindow::onRecordingFailed),
        "recorder.failed");
    ensureConnected(
        connect(recorder, &ReadingsRecorder::rowsChanged, this, &MainWindow::onRecordRowsChanged),
        "recorder.rowsChanged");
    connectModulePanel();
}

void MainWindow::connectModulePanel()
{
    // A module without such a panel (a test's stand-in) records nothing.
    Module *module = engine->module();
    QObject *panel = module ? module->property("channelPanel").value<QObject *>() : nullptr;
    if (!panel)
        return;
    ensureConnected(connect(panel, SIGNAL(readingsShown(QStringList)), this,
                            SLOT(onReadingsShown(QStringList))),
                    "readingsShown");
    ensureConnected(connect(panel, SIGNAL(channelRowChanged(int, bool, int, int)), this,
                            SLOT(onChannelRowChanged(int, bool, int, int))),
                    "channelRowChanged");
    ensureConnected(connect(panel, SIGNAL(receiverFailureChanged(QString)), this,
                            SLOT(onReceiverFailureChanged(QString))),
                    "receiverFailureChanged");
}

void MainWindow::onRecordToggled(bool on)
{
    if (!on) {
        recorder->stop();
        return;
    }
    RecordingInfo info;
    if (Module *module = engine->module())
        info.moduleSerial = module->serialNumber();
    if (auto *frequency =
            ui->widgetModuleSettings->findChild<QComboBox *>(QStringLiteral("comboBoxFrequency")))
        info.adcFrequency = frequency->currentText();
    if (auto *mode =
            ui->widgetModuleSettings->findChild<QComboBox *>(QStringLiteral("comboBoxMode")))
        info.mode = mode->currentText();
    // A failure is reported through failed(), which unchecks the button.
    if (recorder->start(recordFolder(*settings), info))
        labelInfo->setText(recorder->statusText());
}

void MainWindow::onReadingsShown(const QStringList &cells)
{
    if (!recorder->isRecording())
        return;
    QVector<RecordedReading> readings;
    for (int channel = 1; channel <= ReadingsRecorder::kChannels; ++channel) {
        const int at = 2 * (channel - 1);
        if (at + 1 >= cells.size())
            break;
        if (cells.at(at).isEmpty())
            continue;
        RecordedReading reading;
        reading.channel = channel;
        reading.overload = cells.at(at) == QLatin1String("OL");
        reading.voltage = cells.at(at);
        reading.frequency = cells.at(at + 1);
        readings << reading;
    }
    recorder->addReadings(QDateTime::currentDateTime(), readings);
}

void MainWindow::onChannelRowChanged(int channel, bool checked, int rangeIndex, int voltageType)
{
    if (!recorder->isRecording())
        return;
    static const char *const kRangeTexts[4] = {"10 В", "2.5 В", "0.6 В", "0.15 В"};
    // A selector passing through no item (while it is refilled) means nothing yet.
    if (checked && (rangeIndex < 0 || rangeIndex > 3 || voltageType < 0 || voltageType > 1))
        return;
    const QString range = checked ? QString::fromUtf8(kRangeTexts[rangeIndex]) : QString();
    const QString type =
        checked ? (voltageType == 0 ? QStringLiteral("AC") : QStringLiteral("DC")) : QString();
    recorder->addEvent(QDateTime::currentDateTime(),
                       ReadingsRecorder::channelEventText(channel, checked, range, type));
}

void MainWindow::onReceiverFailureChanged(const QString &text)
{
    if (!text.isEmpty()) {
        labelMessage->setText(text);
    } else if (!receiverFailure.isEmpty() && labelMessage->text() == receiverFailure) {
        // Frames arrive again: the failure no longer stands.
        labelMessage->clear();
    }
    receiverFailure = text;
}

void MainWindow::onRecordingFailed(const QString &fileName, const QString &reason)
{
    {
        const QSignalBlocker quiet(pushButtonRecord);
        pushButtonRecord->setChecked(false);
    }
    const QString text = QStringLiteral("Запись остановлена: %1: %2").arg(fileName, reason);
    labelInfo->setText(text);
    qCritical("%s", qUtf8Printable(text));
    popupError(text);
}

void MainWindow::onRecordRowsChanged(int rows)
{
    (void)rows;
    if (recorder->isRecording())
        labelInfo->setText(recorder->statusText());
}

MainWindow::~MainWindow()
{
    // Normally the close handler has stopped the engine; a window destroyed
    // without being closed stops it here, in the same order.
    if (!engineStopped)
        stopEngine();
    delete ui;
    delete labelMessage;
    delete labelInfo;
    delete engine;
    delete options;
    delete settings;
}

// A hand-edited period outside what the options dialog offers would reach
// the display timer as it is (a huge one stops the display for good), so it
// is brought into range here; the file keeps what the operator wrote until
// the dialog is accepted.
int MainWindow::readDisplayPeriod(const QVariant &stored)
{
    bool ok = false;
    int value = stored.toInt(&ok);
    if (!ok) {
        const double number = stored.type() == QVariant::StringList ? 0.0 : stored.toDouble(&ok);
        value = ok && std::isfinite(number)
                    ? int(qBound(double(kDisplayPeriodMin), std::round(number),
                                 double(kDisplayPeriodMax)))
                    : kDisplayPeriodDefault;
    }
    const int used = qBound(kDisplayPeriodMin, value, kDisplayPeriodMax);
    if (!ok || used != value || used != stored.toDouble()) {
        const QString text = stored.type() == QVariant::StringList
                                 ? stored.toStringList().join(QStringLiteral(", "))
                                 : stored.toString();
        qWarning("%s", qUtf8Printable(QStringLiteral("Недопустимое значение \"%1\" параметра "
                                                     "Global/DisplayUpdateMs, используется %2")
                                          .arg(text)
                                          .arg(used)));
    }
    return used;
}

void MainWindow::readSettings()
{
    // QSettings rewrites a file it could not fully parse with only what it
    // understood; keep the operator's original beside it first.
    if (settings->status() == QSettings::FormatError) {
        const QString kept = settings->fileName() + QStringLiteral(".bad");
        QFile::remove(kept);
        const bool copied = QFile::copy(settings->fileName(), kept);
        const QString text =
            copied
                ? QStringLiteral("Ошибка формата файла настроек %1, исходный файл сохранен как %2")
                      .arg(settings->fileName(), kept)
                : QStringLiteral("Ошибка формата файла настроек %1").arg(settings->fileName());
        qCritical("%s", qUtf8Printable(text));
        labelInfo->setText(text);
    }

    settings->beginGroup(QStringLiteral("Global"));
    if (!settings->contains(QStringLiteral("DisplayUpdateMs")))
        settings->setValue(QStringLiteral("DisplayUpdateMs"), kDisplayPeriodDefault);
    displayUpdateMs = readDisplayPeriod(
        settings->value(QStringLiteral("DisplayUpdateMs"), kDisplayPeriodDefault));
    engine->setDisplayPeriod(displayUpdateMs);

    if (!settings->contains(QStringLiteral("ModuleMode")))
        settings->setValue(QStringLiteral("ModuleMode"), QStringLiteral("Normal"));
    const QString mode =
        settings->value(QStringLiteral("ModuleMode"), QStringLiteral("Normal")).toString();
    engine->setModuleMode(mode == QLatin1String("Emulator") ? 1 : 0);
    readLastSelection();
    settings->endGroup();

    engine->loadSettings(settings);
    // Writes the default folder when there is none yet, and says so early
    // when the one set cannot be used.
    recordFolder(*settings);
    writeSettings(true);
}

// The first crate list prefers the module used last. Values that cannot be
// a crate serial and a slot are reported and left out of the choice; the
// file keeps them until the next selection writes new ones.
void MainWindow::readLastSelection()
{
    const bool haveCrate = settings->contains(kLastCrateKey);
    const bool haveSlot = settings->contains(kLastSlotKey);
    if (!haveCrate && !haveSlot)
        return;
    const QVariant crateValue = settings->value(kLastCrateKey);
    const QVariant slotValue = settings->value(kLastSlotKey);
    const QString serial =
        crateValue.type() == QVariant::StringList ? QString() : crateValue.toString();
    bool numeric = false;
    const int slot = slotValue.type() == QVariant::StringList
                         ? 0
                         : slotValue.toString().trimmed().toInt(&numeric);
    const bool serialOk =
        !serial.isEmpty() && serial.size() <= kCrateSerialMax && serial.trimmed() == serial;
    const bool slotOk = numeric && slot >= kSlotMin && slot <= kSlotMax;
    if (serialOk && slotOk) {
        preferredCrate = serial;
        preferredSlot = slot;
        return;
    }
    const auto shown = [](const QVariant &v) {
        return v.type() == QVariant::StringList ? v.toStringList().join(QStringLiteral(", "))
                                                : v.toString();
    };
    qWarning("%s", qUtf8Printable(QStringLiteral("Недопустимые значения \"%1\" и \"%2\" "
                                                 "параметров Global/LastCrate и Global/LastSlot, "
                                                 "последний модуль не выбирается")
                                      .arg(shown(crateValue), shown(slotValue))));
}

void MainWindow::storeLastSelection()
{
    if (currentCrate.isEmpty())
        return;
    settings->beginGroup(QStringLiteral("Global"));
    settings->setValue(kLastCrateKey, currentCrate);
    settings->setValue(kLastSlotKey, currentSlot);
    settings->endGroup();
}

bool MainWindow::writeSettings(bool report)
{
    settings->sync();
    if (settings->status() != QSettings::AccessError)
        return true;
    // The program works on with the values it has; they will not be kept.
    const QString text =
        QStringLiteral("Нет доступа к файлу настроек %1").arg(settings->fileName());
    if (report) {
        qCritical("%s", qUtf8Printable(text));
        labelInfo->setText(text);
    } else {
        qWarning("%s", qUtf8Printable(text));
    }
    return false;
}

void MainWindow::setModuleWidgetsEnabled(bool on)
{
    ui->widgetModuleSettings->setEnabled(on);
    ui->widgetModuleControls->setEnabled(on);
    options->setModuleOptionsEnabled(on);
    ui->pushButtonStartStop->setEnabled(on);
}

void MainWindow::fillSlots(const Engine::Crate &crate)
{
    for (const Engine::CrateModule &entry : crate.modules)
        ui->comboBoxSlot->addItem(QStringLiteral("Слот %1 - %2").arg(entry.slot).arg(entry.name));
}

void MainWindow::showSelection(bool selected)
{
    ui->labelModuleLed->setPixmap(selected ? pixmapGreen : pixmapRed);
    setModuleWidgetsEnabled(selected);
    if (!selected) {
        // No module in use: nothing may suggest the previous one still is.
        currentCrate.clear();
        currentSlot = 0;
        clearModuleInfo();
    }
}

void MainWindow::clearModuleInfo()
{
    for (const char *name : {"lineEditModuleSerial", "lineEditModuleFirmware"}) {
        if (auto *edit = ui->widgetModuleInfo->findChild<QLineEdit *>(QLatin1String(name)))
            edit->clear();
    }
}

void MainWindow::showLinkDown()
{
    ui->labelCrateLed->setPixmap(pixmapRed);
    showSelection(false);
    labelMessage->setText(kLinkLost);
}

void MainWindow::updateActionButtons()
{
    const bool idle = !refreshInFlight && selectionsInFlight == 0 && !shuttingDown;
    ui->pushButtonUpdate->setEnabled(idle);
    ui->pushButtonOptions->setEnabled(idle);
}

void MainWindow::releaseToken()
{
    // One token at most: a second release would let a later crate change run
    // while the selectors are being rebuilt.
    if (crateListReady.available() == 0)
        crateListReady.release();
}

void MainWindow::readyCrate(QList<Engine::Crate> &listCrate)
{
    refreshAnswered = true;
    if (shuttingDown)
        return; // the engine is being stopped; select nothing any more

    // Hold the guard while the selectors are rebuilt and the engine selects,
    // also when the list arrives without a refresh of ours having taken it.
    crateListReady.tryAcquire();
    shownCrates = listCrate;
    pending = PendingChoice();

    ++filling;
    ui->comboBoxCrate->clear();
    ui->comboBoxSlot->clear();
    slotsCrate = -1;
    for (const Engine::Crate &crate : shownCrates)
        ui->comboBoxCrate->addItem(crate.serial);
    --filling;

    // The engine examines the crates in order on its own thread and reports
    // each step; the selectors follow it.
    const QString crate = preferredCrate;
    const int slot = preferredSlot;
    preferredCrate.clear();
    preferredSlot = 0;
    ++selectionsInFlight;
    updateActionButtons();
    ensureInvoked(QMetaObject::invokeMethod(engine, "requestFirstUsable", Qt::QueuedConnection,
                                            Q_ARG(QString, crate), Q_ARG(int, slot)),
                  "requestFirstUsable");
}

void MainWindow::onModuleSelected(bool ok, int crateIndex, int moduleIndex)
{
    // A newer choice of the operator is waiting; this answer is for an older one.
    if (shuttingDown || pending.any)
        return;
    if (crateIndex < 0 || crateIndex >= shownCrates.size())
        return;
    const Engine::Crate &crate = shownCrates.at(crateIndex);

    // The selectors always show the crate being examined and only its
    // modules, so a module found in a later crate is shown truthfully.
    ++filling;
    if (ui->comboBoxCrate->currentIndex() != crateIndex)
        ui->comboBoxCrate->setCurrentIndex(crateIndex);
    if (slotsCrate != crateIndex) {
        ui->comboBoxSlot->clear();
        fillSlots(crate);
        slotsCrate = crateIndex;
    }
    if (moduleIndex >= 0 && moduleIndex < ui->comboBoxSlot->count() &&
        ui->comboBoxSlot->currentIndex() != moduleIndex)
        ui->comboBoxSlot->setCurrentIndex(moduleIndex);
    --filling;

    ui->labelCrateLed->setPixmap(crate.modules.isEmpty() ? pixmapRed : pixmapGreen);
    if (moduleIndex < 0)
        return; // nothing was tried in this crate; the module indicator stays
    showSelection(ok);
    if (ok)
        rememberSelection(crateIndex, moduleIndex);
}

void MainWindow::rememberSelection(int crateIndex, int moduleIndex)
{
    const Engine::Crate &crate = shownCrates.at(crateIndex);
    if (moduleIndex >= crate.modules.size())
        return;
    currentCrate = crate.serial;
    currentSlot = crate.modules.at(moduleIndex).slot;
    storeLastSelection();
    writeSettings(false);
}

void MainWindow::onSelectionFinished()
{
    if (selectionsInFlight > 0)
        --selectionsInFlight;
    if (shuttingDown || selectionsInFlight > 0)
        return;
    if (pending.any) {
        // The token taken for the finished request goes on to this one.
        const PendingChoice choice = pending;
        pending = PendingChoice();
        if (choice.crateChange)
            issueCrateChange(choice.crateIndex);
        else
            issueSlotChange(choice.crateIndex, choice.moduleIndex);
        return;
    }
    ui->comboBoxCrate->setMinimumWidth(ui->comboBoxCrate->minimumSizeHint().width() +
                                       ui->comboBoxCrate->iconSize().width() + 42);
    ui->comboBoxSlot->setMinimumWidth(ui->comboBoxSlot->minimumSizeHint().width() +
                                      ui->comboBoxSlot->iconSize().width() + 42);
    refreshTookToken = false; // given back here
    releaseToken();
    updateActionButtons();
    if (linkDown)
        showLinkDown();
}

void MainWindow::onLinkChanged(bool up)
{
    if (shuttingDown)
        return;
    // The file explains its own gap; recording goes on in it.
    if (recorder->isRecording())
        recorder->addEvent(QDateTime::currentDateTime(), up ? ReadingsRecorder::linkBackText()
                                                            : ReadingsRecorder::linkLostText());
    linkDown = !up;
    if (up) {
        labelMessage->setText(kLinkBack);
        return;
    }
    // Once the service answers again, the same module is chosen if it is
    // still there.
    if (!currentCrate.isEmpty()) {
        preferredCrate = currentCrate;
        preferredSlot = currentSlot;
    }
    showLinkDown();
}

void MainWindow::postMessage(QString message)
{
    labelMessage->setText(message);
}

void MainWindow::postInfo(QString message)
{
    labelInfo->setText(message);
}

void MainWindow::popupMessage(QString message, bool success)
{
    if (shuttingDown) {
        // A box now would hold up the shutdown; the log keeps the text.
        qWarning("%s", qUtf8Printable(message));
        return;
    }
    if (success)
        QMessageBox::information(this, QStringLiteral("Статус"), message);
    else
        QMessageBox::warning(this, QStringLiteral("Внимание"), message);
}

void MainWindow::popupError(QString message)
{
    // The log has already written the message to its file and to standard
    // error; once closing has begun a box would only hold up the shutdown.
    if (shuttingDown)
        return;
    QMessageBox::critical(this, QStringLiteral("Ошибка"), message);
}

void MainWindow::requestRefresh(int delayMs)
{
    // Never wait for the token here: only the window itself, on this same
    // thread, gives it back. Without one the selectors are already quiet.
    refreshTookToken = crateListReady.tryAcquire();
    refreshInFlight = true;
    refreshAnswered = false;
    // The operator sees that a refresh runs and cannot ask for another.
    updateActionButtons();
    QTimer::singleShot(delayMs, this, [this] {
        if (shuttingDown) {
            refreshFinished();
            return;
        }
        ensureInvoked(QMetaObject::invokeMethod(engine, "refreshHardware", Qt::QueuedConnection),
                      "refreshHardware");
        // Queued behind refreshHardware, this runs on the engine thread once
        // it has returned; a crate list it emitted reaches us before the
        // notice posted from here.
        QMetaObject::invokeMethod(
            engine,
            [this] {
                QMetaObject::invokeMethod(
                    this, [this] { refreshFinished(); }, Qt::QueuedConnection);
            },
            Qt::QueuedConnection);
    });
}

void MainWindow::refreshFinished()
{
    refreshInFlight = false;
    // The engine answered without a crate list (the crate service could not
    // be reached): the old items stay, and so must the operator's use of
    // them and of "Обновить".
    if (!refreshAnswered && refreshTookToken)
        releaseToken();
    if (!refreshAnswered)
        refreshTookToken = false;
    updateActionButtons();
    if (!refreshAnswered && linkDown && !shuttingDown)
        showLinkDown();
}

void MainWindow::on_pushButtonUpdate_clicked()
{
    // One refresh at a time, and none while a selection runs (the button is
    // disabled meanwhile, but a click may already be queued).
    if (refreshInFlight || selectionsInFlight > 0 || shuttingDown)
        return;
    ui->labelModuleLed->setPixmap(pixmapGray);
    setModuleWidgetsEnabled(false);
    requestRefresh(100);
}

void MainWindow::issueCrateChange(int crateIndex)
{
    ui->labelModuleLed->setPixmap(pixmapGray);
    setModuleWidgetsEnabled(false);
    currentCrate.clear();
    currentSlot = 0;
    ++filling;
    ui->comboBoxSlot->clear();
    slotsCrate = crateIndex;
    if (crateIndex >= shownCrates.size() || shownCrates.at(crateIndex).modules.isEmpty()) {
        ui->labelCrateLed->setPixmap(pixmapRed);
    } else {
        ui->labelCrateLed->setPixmap(pixmapGreen);
        fillSlots(shownCrates.at(crateIndex));
    }
    --filling;
    ++selectionsInFlight;
    updateActionButtons();
    ensureInvoked(QMetaObject::invokeMethod(engine, "requestCrate", Qt::QueuedConnection,
                                            Q_ARG(int, crateIndex)),
                  "requestCrate");
}

void MainWindow::issueSlotChange(int crateIndex, int moduleIndex)
{
    ui->labelModuleLed->setPixmap(pixmapGray);
    setModuleWidgetsEnabled(false);
    ++selectionsInFlight;
    updateActionButtons();
    ensureInvoked(QMetaObject::invokeMethod(engine, "requestSelection", Qt::QueuedConnection,
                                            Q_ARG(int, crateIndex), Q_ARG(int, moduleIndex)),
                  "requestSelection");
}

void MainWindow::on_comboBoxCrate_currentIndexChanged(int index)
{
    if (index == -1 || filling > 0 || shuttingDown)
        return;
    if (!crateListReady.tryAcquire()) {
        // A selection is under way: this choice is sent once it has
        // finished. During a refresh the new list replaces it anyway.
        if (selectionsInFlight > 0 && !refreshInFlight) {
            pending = PendingChoice{true, true, index, 0};
            ++filling;
            ui->comboBoxSlot->clear();
            if (index < shownCrates.size())
                fillSlots(shownCrates.at(index));
            slotsCrate = index;
            --filling;
            ui->labelModuleLed->setPixmap(pixmapGray);
            setModuleWidgetsEnabled(false);
        }
        return;
    }
    issueCrateChange(index);
}

void MainWindow::on_comboBoxSlot_currentIndexChanged(int index)
{
    if (index == -1 || filling > 0 || shuttingDown)
        return;
    const int crateIndex = ui->comboBoxCrate->currentIndex();
    if (!crateListReady.tryAcquire()) {
        if (selectionsInFlight > 0 && !refreshInFlight) {
            // A pending crate change already covers the new crate's first
            // module; another slot of that crate replaces it.
            pending = PendingChoice{true, false, crateIndex, index};
            ui->labelModuleLed->setPixmap(pixmapGray);
            setModuleWidgetsEnabled(false);
        }
        return;
    }
    issueSlotChange(crateIndex, index);
}

void MainWindow::on_pushButtonOptions_clicked()
{
    // Not while the engine opens and closes the module (the button is
    // disabled meanwhile, but a click may already be queued).
    if (refreshInFlight || selectionsInFlight > 0 || shuttingDown)
        return;
    options->setDisplayPeriod(displayUpdateMs);
    options->setRecordFolder(settings->value(QLatin1String(kRecordFolderKey)).toString());
    engine->revertOptions();
    if (options->exec() != QDialog::Accepted)
        return;

    settings->beginGroup(QStringLiteral("Global"));
    displayUpdateMs = options->displayPeriod();
    engine->setDisplayPeriod(displayUpdateMs);
    settings->setValue(QStringLiteral("DisplayUpdateMs"), displayUpdateMs);
    settings->endGroup();
    // An empty field means the working directory, as a missing key does.
    const QString folder = options->recordFolder();
    settings->setValue(QLatin1String(kRecordFolderKey),
                       folder.isEmpty() ? QStringLiteral(".") : folder);
    engine->saveSettings(settings);
    writeSettings(true);
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (firstShow) {
        firstShow = false;
        requestRefresh(0);
    }
}

void MainWindow::stopEngine()
{
    shuttingDown = true;
    // Requests still queued for the engine open and start nothing now.
    engine->beginShutdown();
    if (engineThread.isRunning()) {
        QEventLoop loop;
        const QMetaObject::Connection stopped =
            connect(engine, &Engine::stopped, &loop, &QEventLoop::quit);
        ensureConnected(stopped, "stopped");
        ensureInvoked(QMetaObject::invokeMethod(engine, "stop", Qt::QueuedConnection), "stop");
        loop.exec();
        disconnect(stopped);
        engineThread.quit();
        engineThread.wait();
    }
    engineStopped = true;
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (shuttingDown && !engineStopped) {
        // A second close request while the engine is stopping.
        event->ignore();
        return;
    }
    if (!engineStopped) {
        const QString text = QStringLiteral("Завершение работы");
        labelMessage->setText(text);
        qInfo("%s", qUtf8Printable(text));
        setEnabled(false);
        // The file is complete up to the last pass shown.
        recorder->stop();
        stopEngine();
        // Only logged: an error box now would hold up the shutdown.
        storeLastSelection();
        writeSettings(false);
    }
    QMainWindow::closeEvent(event);
}
