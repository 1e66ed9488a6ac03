#include "mainwindow.h"

#include "options.h"
#include "trelvoresources.h"
#include "ui_mainwindow.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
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

} // namespace

MainWindow::MainWindow(QWidget *parent) : MainWindow(static_cast<Module *>(nullptr), parent) {}

MainWindow::MainWindow(Module *module, QWidget *parent)
    : QMainWindow(parent), ui(new Ui::MainWindow),
      settings(new QSettings(QDir::current().absolutePath() + QStringLiteral("/trelvo.ini"),
                             QSettings::IniFormat)),
      options(new Options(this)), labelMessage(new QLabel(this)), labelInfo(new QLabel(this)),
      firstShow(true), engine(module ? new Engine(module) : new Engine), crateListReady(0),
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

    engine->moveToThread(&engineThread);
    ensureConnected(connect(engine, &Engine::readyCrate, this, &MainWindow::readyCrate),
                    "readyCrate");
    options->setDisplayPeriodRange(kDisplayPeriodMin, kDisplayPeriodMax);
    ensureConnected(connect(engine, &Engine::postMessage, this, &MainWindow::postMessage),
                    "postMessage");
    ensureConnected(connect(engine, &Engine::postInfo, this, &MainWindow::postInfo), "postInfo");
    ensureConnected(connect(engine, &Engine::popupMessage, this, &MainWindow::popupMessage),
                    "popupMessage");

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
    settings->endGroup();

    engine->loadSettings(settings);
    writeSettings(true);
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

    // Hold the guard while the selectors are rebuilt, also when the list
    // arrives without a refresh of ours having taken it.
    crateListReady.tryAcquire();

    ui->comboBoxCrate->clear();
    ui->comboBoxSlot->clear();
    for (const Engine::Crate &crate : listCrate)
        ui->comboBoxCrate->addItem(crate.serial);

    for (int i = 0; i < listCrate.size(); ++i) {
        const Engine::Crate &crate = listCrate.at(i);
        // The selectors always show the crate being examined and only its
        // modules, so a module found in a later crate is shown truthfully.
        ui->comboBoxCrate->setCurrentIndex(i);
        ui->comboBoxSlot->clear();
        if (crate.modules.isEmpty()) {
            ui->labelCrateLed->setPixmap(pixmapRed);
            continue;
        }
        ui->labelCrateLed->setPixmap(pixmapGreen);
        fillSlots(crate);
        const bool selected = engine->selectModule(i, 0);
        showSelection(selected);
        if (selected)
            break;
    }

    ui->comboBoxCrate->setMinimumWidth(ui->comboBoxCrate->minimumSizeHint().width() +
                                       ui->comboBoxCrate->iconSize().width() + 42);
    ui->comboBoxSlot->setMinimumWidth(ui->comboBoxSlot->minimumSizeHint().width() +
                                      ui->comboBoxSlot->iconSize().width() + 42);

    refreshTookToken = false; // given back here
    releaseToken();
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
    if (success)
        QMessageBox::information(this, QStringLiteral("Статус"), message);
    else
        QMessageBox::warning(this, QStringLiteral("Внимание"), message);
}

void MainWindow::popupError(QString message)
{
    QMessageBox::critical(this, QStringLiteral("Ошибка"), message);
}

void MainWindow::requestRefresh(int delayMs)
{
    // Never wait for the token here: only readyCrate, on this same thread,
    // gives it back. Without one the selectors are already quiet.
    refreshTookToken = crateListReady.tryAcquire();
    refreshInFlight = true;
    refreshAnswered = false;
    // The operator sees that a refresh runs and cannot ask for another.
    ui->pushButtonUpdate->setEnabled(false);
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
    ui->pushButtonUpdate->setEnabled(true);
    // The engine answered without a crate list (the crate service could not
    // be reached): the old items stay, and so must the operator's use of
    // them and of "Обновить".
    if (!refreshAnswered && refreshTookToken)
        releaseToken();
    refreshTookToken = false;
}

void MainWindow::on_pushButtonUpdate_clicked()
{
    // One refresh at a time (the button is disabled meanwhile, but a click
    // may already be queued).
    if (refreshInFlight || shuttingDown)
        return;
    ui->labelModuleLed->setPixmap(pixmapGray);
    setModuleWidgetsEnabled(false);
    requestRefresh(100);
}

void MainWindow::on_comboBoxCrate_currentIndexChanged(int index)
{
    if (index == -1 || !crateListReady.tryAcquire())
        return;
    engine->closeModule();
    ui->labelModuleLed->setPixmap(pixmapGray);
    setModuleWidgetsEnabled(false);
    ui->comboBoxSlot->clear();

    const QList<Engine::Crate> crates = engine->crates();
    if (index >= crates.size() || crates.at(index).modules.isEmpty()) {
        ui->labelCrateLed->setPixmap(pixmapRed);
    } else {
        ui->labelCrateLed->setPixmap(pixmapGreen);
        fillSlots(crates.at(index));
        showSelection(engine->selectModule(index, 0));
    }
    releaseToken();
}

void MainWindow::on_comboBoxSlot_currentIndexChanged(int index)
{
    if (index == -1 || !crateListReady.tryAcquire())
        return;
    showSelection(engine->selectModule(ui->comboBoxCrate->currentIndex(), index));
    releaseToken();
}

void MainWindow::on_pushButtonOptions_clicked()
{
    options->setDisplayPeriod(displayUpdateMs);
    engine->revertOptions();
    if (options->exec() != QDialog::Accepted)
        return;

    settings->beginGroup(QStringLiteral("Global"));
    displayUpdateMs = options->displayPeriod();
    engine->setDisplayPeriod(displayUpdateMs);
    settings->setValue(QStringLiteral("DisplayUpdateMs"), displayUpdateMs);
    settings->endGroup();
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
        stopEngine();
        // Only logged: an error box now would hold up the shutdown.
        writeSettings(false);
    }
    QMainWindow::closeEvent(event);
}
