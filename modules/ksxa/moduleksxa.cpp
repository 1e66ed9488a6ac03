// Construction, settings, building the panels, the lifecycle (open, start,
// stop, restart, close), information panel, parameters.
#include "moduleksxa.h"

#include "channelwindows.h"
#include "ksxaerrors.h"
#include "modulereceiverksxa.h"
#include "trelvoresources.h"
#include "ui_ksxacontrols.h"
#include "ui_ksxainfo.h"
#include "ui_ksxaoptions.h"
#include "ui_ksxasettings.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLineEdit>
#include <QMutexLocker>
#include <QSettings>
#include <QSpinBox>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>

const QVector<double> ModuleKsxa::adcFrequencyTable = {20000.0, 100000.0, 400000.0};

namespace {

// Closes every channel window when the window holding the panel is closed,
// so that none keeps the program running on its own.
class TopLevelCloseWatcher : public QObject
{
public:
    explicit TopLevelCloseWatcher(ChannelWindows *windows) : QObject(windows), m_windows(windows) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Close)
            m_windows->closeAll();
        return QObject::eventFilter(watched, event);
    }

private:
    ChannelWindows *m_windows; // the parent
};

using KsxaSettings::kRangeCount;
const char *const kDisplayPeriodName = "Период отображения";

// Built once per process; every module object works on its own copy.
const QVector<ModuleParameter> &parameterTable()
{
    static const QVector<ModuleParameter> table = [] {
        auto row = [](const char *name, const char *unit, const QStringList &choices,
                      bool internal) {
            ModuleParameter p;
            p.name = QString::fromUtf8(name);
            p.unit = QString::fromUtf8(unit);
            p.choices = choices;
            p.internal = internal;
            p.numeric = choices.isEmpty();
            return p;
        };
        return QVector<ModuleParameter>{
            row(kDisplayPeriodName, "мс", {}, true),
            row("Режим", "",
                {QStringLiteral("Режим DC"), QStringLiteral("Режим AC Одноканальный"),
                 QStringLiteral("Режим AC Многоканальный")},
                false),
            row("Частота АЦП", "кГц", {}, false),
            row("Частота генератора", "кГц", {}, false),
            row("Предел измерений", "В", {}, false),
            row("Допустимая γ", "%", {}, false),
            row("Значение", "мВ", {}, false),
        };
    }();
    return table;
}

void logCritical(const QString &text)
{
    qCritical("%s", qUtf8Printable(text));
}

void ensureConnected(const QMetaObject::Connection &connection, const char *what)
{
    ChannelPanel::ensureConnected(connection, what);
}

// Widgets change only in their own (GUI) thread; the options slots may run in
// the module's thread.
void showValue(QSpinBox *box, int value)
{
    if (!box)
        return;
    if (QThread::currentThread() == box->thread())
        box->setValue(value);
    else
        QMetaObject::invokeMethod(box, "setValue", Qt::QueuedConnection, Q_ARG(int, value));
}

bool validRange(int index)
{
    return index >= 0 && index < kRangeCount;
}

} // namespace

ModuleKsxa::ModuleKsxa(QObject *parent) : Module(parent)
{
    trelvoInitResources();
    m_picture.load(QStringLiteral(":/icons/ksxa.png"));

    m_receiver = new ModuleReceiverKsxa(&m_ksxa, &m_channelSamples, &m_samplesLock);
    m_settings = nullptr;
    // Value-initialised, so their widget pointers stay null until a panel is built.
    m_formControls = new Ui::KsxaControls();
    m_formSettings = new Ui::KsxaSettings();
    m_formInfo = new Ui::KsxaInfo();
    m_formOptions = new Ui::KsxaOptions();

    m_adcFrequencyIndex = 0;
    m_displayPeriodMs = 100;

    m_parameters = parameterTable();

    if (!connect(this, &ModuleKsxa::restart, this, &ModuleKsxa::restartManual))
        qFatal("Не удалось подключить сигнал restart к restartManual");

    m_receiver->moveToThread(&m_receiverThread);
    // The thread's loop is gone by the time this queued call would run, so the
    // destructor deletes a receiver that is still alive; this tells it which.
    if (!connect(&m_receiverThread, &QThread::finished, m_receiver, &QObject::deleteLater,
                 Qt::QueuedConnection))
        qFatal("Не удалось подключить завершение потока приёма");
    connect(
        m_receiver, &QObject::destroyed, this, [this] { m_receiver = nullptr; },
        Qt::DirectConnection);
    m_receiverThread.setObjectName(QStringLiteral("receiver"));
    m_receiverThread.start();

    m_displayTimer.setInterval(m_displayPeriodMs);
    if (!connect(&m_displayTimer, SIGNAL(timeout()), this, SLOT(displayResults())))
        qFatal("Не удалось подключить таймер отображения");

    KSXA_Init(&m_ksxa);
}

ModuleKsxa::~ModuleKsxa()
{
    // The engine stops acquisition first; a receive loop still running would
    // keep the thread from ever finishing.
    if (m_receiver && m_receiver->isRunning())
        m_receiver->stop();
    m_receiverThread.quit();
    m_receiverThread.wait();

    saveChannelSettings();

    delete m_formControls;
    delete m_formSettings;
    delete m_formInfo;
    delete m_formOptions;
    m_formControls = nullptr;
    m_formSettings = nullptr;
    m_formInfo = nullptr;
    m_formOptions = nullptr;
    // The main window may have destroyed its containers already, and with them
    // these; the guards tell.
    if (m_panel) {
        QGridLayout *layout = m_panel->masterCheckLayout();
        delete m_panel->masterCheckBox();
        if (m_settingsHost && layout)
            delete layout;
        m_panel.reset();
    }

    delete m_receiver;
}

void ModuleKsxa::loadSettings(QSettings *settings)
{
    m_settings = settings;
    if (!settings)
        return;
    m_testSignalFrequencyHz = KsxaSettings::readTestSignalFrequency(settings);
    const KsxaSettings::Accuracy accuracy = KsxaSettings::readAccuracy(settings);
    std::copy(std::begin(accuracy.ac), std::end(accuracy.ac), std::begin(m_accuracyAc));
    std::copy(std::begin(accuracy.dc), std::end(accuracy.dc), std::begin(m_accuracyDc));
    m_accuracyFreq = accuracy.frequency;
}

QString ModuleKsxa::name(bool fromModule)
{
    if (!fromModule)
        return QStringLiteral("KSXA");
    return ksxaLibraryText(m_ksxa.name, int(sizeof m_ksxa.name));
}

quint16 ModuleKsxa::typeId()
{
    return 2827;
}

QPixmap ModuleKsxa::icon()
{
    return m_picture;
}

bool ModuleKsxa::open(const QString &crateSerial, int slot)
{
    QMutexLocker lifecycle(&m_lifecycleLock);
    const QByteArray serial = crateSerial.toUtf8();
    int status = KSXA_Open(&m_ksxa, 2130706433u, 11111, serial.constData(), slot);
    if (status != 0) {
        logCritical(QStringLiteral("Не удалось установить связь с модулем. Ошибка %1 (%2)")
                        .arg(QString::number(status), ksxaErrorText(status)));
        return false;
    }
    status = KSXA_GetConfig(&m_ksxa);
    if (status != 0) {
        // The connection stays open; the next close, refresh or selection ends it.
        logCritical(QStringLiteral("Не удалось прочитать информацию о модуле. Ошибка %1: %2\n")
                        .arg(QString::number(status), ksxaErrorText(status)));
        return false;
    }
    m_ksxa.startMode = 0;
    m_ksxa.inputMode = 2;
    m_ksxa.adcMode = 0;

    const QString moduleSerial = ksxaLibraryText(m_ksxa.serial, int(sizeof m_ksxa.serial));
    const QString firmware = QStringLiteral("%1.%2")
                                 .arg((m_ksxa.firmwareVersion >> 8) & 0xFF)
                                 .arg(m_ksxa.firmwareVersion & 0xFF);
    qInfo("%s", qUtf8Printable(QStringLiteral("Открыт модуль KSXA: крейт %1, слот %2, серийный "
                                              "номер %3, версия микропрограммы %4")
                                   .arg(crateSerial)
                                   .arg(slot)
                                   .arg(moduleSerial, firmware)));

    // open also runs in the engine's thread during enumeration; the fields are
    // filled in the thread that owns them.
    QWidget *host = m_infoHost.data();
    if (host) {
        auto fill = [host, moduleSerial, firmware] {
            if (auto *edit = host->findChild<QLineEdit *>(QStringLiteral("lineEditModuleSerial")))
                edit->setText(moduleSerial);
            if (auto *edit = host->findChild<QLineEdit *>(QStringLiteral("lineEditModuleFirmware")))
                edit->setText(firmware);
        };
        if (QThread::currentThread() == host->thread())
            fill();
        else
            QMetaObject::invokeMethod(host, fill, Qt::QueuedConnection);
    }
    return true;
}

QString ModuleKsxa::serialNumber()
{
    if (!isOpened())
        return QStringLiteral("?");
    return ksxaLibraryText(m_ksxa.serial, int(sizeof m_ksxa.serial));
}

void ModuleKsxa::revertOptions()
{
    for (int i = 0; i < kRangeCount; ++i) {
        m_accuracyAcEdit[i] = m_accuracyAc[i];
        m_accuracyDcEdit[i] = m_accuracyDc[i];
    }
    m_accuracyFreqEdit = m_accuracyFreq;

    if (!m_optionsHost || !m_formOptions->comboBoxRangeOptions)
        return;
    // Read before any spin box changes: their handlers use the same index.
    const int index = m_formOptions->comboBoxRangeOptions->currentIndex();
    const int ac = validRange(index) ? m_accuracyAcEdit[index] : 0;
    const int dc = validRange(index) ? m_accuracyDcEdit[index] : 0;
    const int freq = m_accuracyFreqEdit;
    if (validRange(index)) {
        showValue(m_formOptions->spinBoxAccuracyAC, ac);
        showValue(m_formOptions->spinBoxAccuracyDC, dc);
    }
    showValue(m_formOptions->spinBoxAccuracyFreq, freq);
}

void ModuleKsxa::saveSettings(QSettings *settings)
{
    for (int i = 0; i < kRangeCount; ++i) {
        m_accuracyAc[i] = m_accuracyAcEdit[i];
        m_accuracyDc[i] = m_accuracyDcEdit[i];
    }
    m_accuracyFreq = m_accuracyFreqEdit;

    if (settings) {
        KsxaSettings::Accuracy accuracy;
        std::copy(std::begin(m_accuracyAc), std::end(m_accuracyAc), std::begin(accuracy.ac));
        std::copy(std::begin(m_accuracyDc), std::end(m_accuracyDc), std::begin(accuracy.dc));
        accuracy.frequency = m_accuracyFreq;
        KsxaSettings::writeAccuracy(settings, accuracy);
    }

    if (isOpened())
        emit restart();
}

bool ModuleKsxa::checkParameter(const QString &name, double value, QString *errorText)
{
    Q_UNUSED(value)
    if (name == QString::fromUtf8(kDisplayPeriodName))
        return true;
    if (errorText)
        *errorText = QStringLiteral("Неизвестный параметр %1").arg(name);
    return false;
}

bool ModuleKsxa::isOpened()
{
    return KSXA_IsOpened(&m_ksxa) == 0;
}

bool ModuleKsxa::close()
{
    QMutexLocker lifecycle(&m_lifecycleLock);
    // From now on no rule's restart starts anything, until the next start.
    m_haltRequested = true;
    const int status = KSXA_Close(&m_ksxa);
    // No module in use any more: readings left in the fields would look live.
    clearReadings();
    if (status == 0)
        return true;
    logCritical(QStringLiteral("Не удалось завершить работу с модулем. Ошибка %1 (%2)")
                    .arg(QString::number(status), ksxaErrorText(status)));
    return false;
}

bool ModuleKsxa::optionalFeature()
{
    return false;
}

void ModuleKsxa::clearReadings()
{
    if (!m_panel || !m_panel->hasControls())
        return;
    QVector<ChannelReading> cleared;
    for (int channel = 1; channel <= ChannelPanel::kChannels; ++channel) {
        ChannelReading reading;
        reading.channel = channel;
        cleared << reading;
    }
    m_panel->showReadings(cleared);
}

void ModuleKsxa::on_comboBoxRangeOptions_currentIndexChanged(int index)
{
    if (index == -1 || !validRange(index) || !m_optionsHost)
        return;
    showValue(m_formOptions->spinBoxAccuracyAC, m_accuracyAcEdit[index]);
    showValue(m_formOptions->spinBoxAccuracyDC, m_accuracyDcEdit[index]);
}

void ModuleKsxa::on_spinBoxAccuracyAC_valueChanged(int value)
{
    if (!m_optionsHost || !m_formOptions->comboBoxRangeOptions)
        return;
    const int index = m_formOptions->comboBoxRangeOptions->currentIndex();
    if (validRange(index))
        m_accuracyAcEdit[index] = value;
}

void ModuleKsxa::on_spinBoxAccuracyDC_valueChanged(int value)
{
    if (!m_optionsHost || !m_formOptions->comboBoxRangeOptions)
        return;
    const int index = m_formOptions->comboBoxRangeOptions->currentIndex();
    if (validRange(index))
        m_accuracyDcEdit[index] = value;
}

void ModuleKsxa::on_spinBoxAccuracyFreq_valueChanged(int value)
{
    m_accuracyFreqEdit = value;
}

// ---------------------------------------------------------------------------
// Building the panels (GUI thread)

void ModuleKsxa::createControls(QWidget *settingsHost, QWidget *controlsHost, QWidget *reportHost,
                                QWidget *infoHost, QWidget *optionsHost)
{
    (void)reportHost; // this module has no report panel
    if (m_panel) {
        qWarning("Панели модуля KSXA уже построены");
        return;
    }
    // Without a parent: the panel stays in this (GUI) thread while the module
    // object moves to its own.
    m_panel = std::make_unique<ChannelPanel>();
    m_channelWindows = std::make_unique<ChannelWindows>();
    if (settingsHost)
        buildSettingsPanel(settingsHost);
    if (controlsHost) {
        buildControlsPanel(controlsHost);
        installChannelWindowOpeners(controlsHost);
    }
    if (infoHost)
        buildInfoPanel(infoHost);
    if (optionsHost)
        buildOptionsPanel(optionsHost);
}

// A double click on a checked channel's reading field opens its window; the
// windows close with the window that holds the panel.
void ModuleKsxa::installChannelWindowOpeners(QWidget *controlsHost)
{
    ChannelPanel *panel = m_panel.get();
    auto *opener = new ChannelOpenFilter(
        m_channelWindows.get(),
        [panel](int channel) {
            const ChannelRowState row = panel->row(channel);
            return row.checked && row.hasFields;
        },
        m_channelWindows.get());
    opener->installOn(controlsHost);
    if (QWidget *top = controlsHost->window())
        top->installEventFilter(new TopLevelCloseWatcher(m_channelWindows.get()));
}

void ModuleKsxa::buildSettingsPanel(QWidget *settingsHost)
{
    if (!m_formSettings)
        m_formSettings = new Ui::KsxaSettings();
    m_settingsHost = settingsHost;
    m_panel->buildSettings(m_formSettings, settingsHost, adcFrequencyTable);

    // Made before the restore, so that a mode change there reaches its rule.
    ensureConnected(connect(m_panel->masterCheckBox(), &QCheckBox::stateChanged, this,
                            &ModuleKsxa::on_checkBoxChannels_stateChanged),
                    "checkBoxChannels.stateChanged");
    using IndexSlot = void (ModuleKsxa::*)(int);
    const std::pair<QComboBox *, IndexSlot> selectors[] = {
        {m_formSettings->comboBoxFrequency, &ModuleKsxa::on_comboBoxFrequency_currentIndexChanged},
        {m_formSettings->comboBoxRange, &ModuleKsxa::on_comboBoxRange_currentIndexChanged},
        {m_formSettings->comboBoxVoltageType,
         &ModuleKsxa::on_comboBoxVoltageType_currentIndexChanged},
        {m_formSettings->comboBoxMode, &ModuleKsxa::on_comboBoxMode_currentIndexChanged},
    };
    for (const auto &[selector, slot] : selectors)
        ensureConnected(
            connect(selector, QOverload<int>::of(&QComboBox::currentIndexChanged), this, slot),
            qUtf8Printable(selector->objectName() + QStringLiteral(".currentIndexChanged")));
}

void ModuleKsxa::buildControlsPanel(QWidget *controlsHost)
{
    if (!m_formControls)
        m_formControls = new Ui::KsxaControls();
    m_controlsHost = controlsHost;
    m_panel->buildControls(m_formControls, controlsHost);

    if (m_settings)
        restoreChannelSettings();

    // Made after the restore, so that these see nothing of it.
    const auto indexChanged = QOverload<int>::of(&QComboBox::currentIndexChanged);
    for (const ChannelPanel::Row &row : m_panel->rowTable()) {
        if (auto *check = qobject_cast<QCheckBox *>(m_panel->widget(row.check)))
            ensureConnected(
                connect(check, &QCheckBox::toggled, this, &ModuleKsxa::on_checkBoxChX_toggled),
                "checkBoxChN.toggled");
        if (auto *range = qobject_cast<QComboBox *>(m_panel->widget(row.range)))
            ensureConnected(connect(range, indexChanged, this,
                                    &ModuleKsxa::on_comboBoxRangeChX_currentIndexChanged),
                            "comboBoxRangeChN.currentIndexChanged");
        if (auto *type = qobject_cast<QComboBox *>(m_panel->widget(row.voltageType)))
            ensureConnected(connect(type, indexChanged, this,
                                    &ModuleKsxa::on_comboBoxVoltageTypeChX_currentIndexChanged),
                            "comboBoxVoltageTypeChN.currentIndexChanged");
    }
    for (QLineEdit *field : m_panel->readingFields())
        ensureConnected(
            connect(field, &QLineEdit::textChanged, this, &ModuleKsxa::recalcLineEditWidth),
            "lineEditCh.textChanged");
}

void ModuleKsxa::buildInfoPanel(QWidget *infoHost)
{
    if (!m_formInfo)
        m_formInfo = new Ui::KsxaInfo();
    m_infoHost = infoHost;
    m_formInfo->setupUi(infoHost);
}

void ModuleKsxa::buildOptionsPanel(QWidget *optionsHost)
{
    if (!m_formOptions)
        m_formOptions = new Ui::KsxaOptions();
    m_optionsHost = optionsHost;
    m_formOptions->setupUi(optionsHost);
    m_formOptions->spinBoxAccuracyAC->setRange(0, 6);
    m_formOptions->spinBoxAccuracyDC->setRange(0, 6);
    m_formOptions->spinBoxAccuracyFreq->setRange(0, 6);
    m_formOptions->labelAccuracyError->hide();
    m_formOptions->spinBoxAccuracyError->hide();
    // Direct: the edits belong to the options dialog in the GUI thread; a
    // value queued to the module thread would be filed under whatever range
    // the selector shows by the time it arrives.
    const auto valueChanged = QOverload<int>::of(&QSpinBox::valueChanged);
    ensureConnected(connect(m_formOptions->comboBoxRangeOptions,
                            QOverload<int>::of(&QComboBox::currentIndexChanged), this,
                            &ModuleKsxa::on_comboBoxRangeOptions_currentIndexChanged,
                            Qt::DirectConnection),
                    "comboBoxRangeOptions.currentIndexChanged");
    ensureConnected(connect(m_formOptions->spinBoxAccuracyAC, valueChanged, this,
                            &ModuleKsxa::on_spinBoxAccuracyAC_valueChanged, Qt::DirectConnection),
                    "spinBoxAccuracyAC.valueChanged");
    ensureConnected(connect(m_formOptions->spinBoxAccuracyDC, valueChanged, this,
                            &ModuleKsxa::on_spinBoxAccuracyDC_valueChanged, Qt::DirectConnection),
                    "spinBoxAccuracyDC.valueChanged");
    ensureConnected(connect(m_formOptions->spinBoxAccuracyFreq, valueChanged, this,
                            &ModuleKsxa::on_spinBoxAccuracyFreq_valueChanged, Qt::DirectConnection),
                    "spinBoxAccuracyFreq.valueChanged");
}

// GUI thread, from createControls, before the channel widgets' rules are
// connected: every change here is made at once (setWidgetAndWait in the
// widgets' own thread) and lands in the snapshot.
void ModuleKsxa::restoreChannelSettings()
{
    if (!m_settings || !m_panel)
        return;
    const KsxaSettings::ChannelKeys keys = KsxaSettings::readChannelKeys(m_settings);
    const int frequencyIndex =
        KsxaSettings::readAdcFrequencyIndex(m_settings, adcFrequencyTable.size());

    const int mode = ChannelPanel::ModeId;
    for (const ChannelPanel::Row &row : m_panel->rowTable()) {
        const int n = row.channel;
        if (!keys.isEnabled(n) || row.check < 0)
            continue;
        if (n > 16 && m_panel->hasSettings() &&
            !m_panel->shows(mode, ChannelPanel::commonGroundText())) {
            const int common = m_panel->itemIndex(mode, ChannelPanel::commonGroundText());
            if (common >= 0) // its rule enables channels 17..32
                m_panel->setWidgetAndWait(mode, Value::CurrentIndex, common);
        }
        m_panel->setWidgetAndWait(row.check, Value::Checked, 1);
        for (int id : row.widgets)
            m_panel->setWidgetAndWait(id, Value::Enabled, 1);
        if (keys.isDc(n) && row.voltageType >= 0) {
            const int index = m_panel->itemIndex(row.voltageType, QStringLiteral("DC"));
            if (index >= 0)
                m_panel->setWidgetAndWait(row.voltageType, Value::CurrentIndex, index);
        }
        const int rangeIndex = keys.rangeIndex(n);
        if (rangeIndex != 0 && row.range >= 0) {
            const int index = m_panel->itemIndex(row.range, ChannelPanel::rangeText(rangeIndex));
            if (index >= 0)
                m_panel->setWidgetAndWait(row.range, Value::CurrentIndex, index);
        }
    }

    if (m_panel->hasSettings()) {
        const bool all32 = !isDifferential();
        syncMasterChannels(all32, -1);
        syncMasterRange(all32, -1);
        syncMasterVoltageType(all32, -1);
        // Its rule takes the index and asks for a restart, which starts
        // nothing while no module is open.
        m_adcFrequencyIndex = frequencyIndex;
        if (m_panel->currentIndex(ChannelPanel::FrequencyId) != frequencyIndex)
            m_panel->setWidgetAndWait(ChannelPanel::FrequencyId, Value::CurrentIndex,
                                      frequencyIndex);
    }
}

// At destruction, from the panel's snapshot: what the operator last saw.
void ModuleKsxa::saveChannelSettings()
{
    if (!m_settings || !m_panel || !m_panel->hasControls())
        return; // never built: what the file holds stays as it is
    if (!m_controlsHost) {
        // Gone while a rule may have been half way: the file keeps what it holds.
        qWarning("Панель каналов уже закрыта, состояние каналов не сохранено");
        return;
    }
    // Start from what is stored, so that a row the form lacks keeps its
    // stored state instead of being written as cleared.
    KsxaSettings::ChannelKeys keys = KsxaSettings::storedChannelKeys(m_settings);
    for (const ChannelPanel::Row &row : m_panel->rowTable()) {
        const int n = row.channel;
        keys.setEnabled(n, m_panel->checked(row.check));
        if (row.voltageType >= 0)
            keys.setDc(n, m_panel->shows(row.voltageType, QStringLiteral("DC")));
        if (row.range >= 0)
            keys.setRangeIndex(n, std::max(0, m_panel->rangeIndexOf(row.range)));
    }
    KsxaSettings::writeChannelKeys(m_settings, keys);
    if (m_panel->hasSettings())
        KsxaSettings::writeAdcFrequencyIndex(m_settings, m_adcFrequencyIndex);
}

// ---------------------------------------------------------------------------
// Lifecycle

bool ModuleKsxa::start(bool suppress)
{
    QMutexLocker lifecycle(&m_lifecycleLock);
    if (suppress)
        return false;
    // An explicit start: restarts by the rules are welcome again.
    m_haltRequested = false;
    return startLocked();
}

bool ModuleKsxa::startLocked()
{
    if (!m_receiver)
        return false;
    // Configuring would resize the buffers under the running receive loop.
    if (m_receiver->isRunning()) {
        qWarning("%s", QStringLiteral("Модуль уже запущен").toUtf8().constData());
        return false;
    }
    {
        // A display pass still queued from the previous run must not measure
        // while the window, its gains and the queues are rebuilt. A pass never
        // waits for anything, so this wait is short.
        QMutexLocker displayGuard(&m_displayLock);
        if (!applyChannelConfiguration())
            return false;
    }
    if (!m_receiver->start())
        return false;
    // The timer lives in the GUI thread: its interval is set by the same
    // queued call that starts it there, never from this thread.
    const int interval = std::max(m_displayPeriodMs, m_receiver->frameDurationMs());
    QMetaObject::invokeMethod(&m_displayTimer, "start", Qt::QueuedConnection, Q_ARG(int, interval));
    return true;
}

bool ModuleKsxa::isRunning()
{
    return m_receiver && m_receiver->isRunning();
}

bool ModuleKsxa::stop()
{
    QMutexLocker lifecycle(&m_lifecycleLock);
    // From now on no rule's restart starts anything, until the next start.
    m_haltRequested = true;
    const bool stopped = stopLocked();
    // A stop on a connection the service has dropped is the last word from
    // this module until it is selected again: the readings are not live.
    if (KSXA_IsOpened(&m_ksxa) != 0)
        clearReadings();
    return stopped;
}

bool ModuleKsxa::stopLocked()
{
    QMetaObject::invokeMethod(&m_displayTimer, "stop", Qt::QueuedConnection);
    // Let a display pass in progress finish; it never waits for this thread.
    while (!m_displayLock.tryLock())
        QThread::yieldCurrentThread();
    m_displayLock.unlock();
    return m_receiver && m_receiver->stop();
}

void ModuleKsxa::restartManual()
{
    QMutexLocker lifecycle(&m_lifecycleLock);
    // Nothing to restart while no module is open (the selection starts it),
    // after a stop or close was asked for, or while the program closes.
    if (m_haltRequested || QThread::currentThread()->isInterruptionRequested() || !isOpened())
        return;
    if (isRunning())
        stopLocked();
    startLocked();
}

// ---------------------------------------------------------------------------
// Reading fields and parameters

void ModuleKsxa::recalcLineEditWidth(QString text)
{
    QLineEdit *edit = qobject_cast<QLineEdit *>(sender());
    if (!edit)
        return;
    // The edit's signal reaches this object in the module thread; fonts and
    // geometry belong to the GUI thread, so the work is done there.
    auto widen = [edit, text] {
        const int width = QFontMetrics(edit->font()).boundingRect(text).width() + 10;
        if (width > edit->minimumWidth())
            edit->setMinimumWidth(width);
    };
    if (edit->thread() == QThread::currentThread())
        widen();
    else
        QMetaObject::invokeMethod(edit, widen, Qt::QueuedConnection);
}

bool ModuleKsxa::setParameter(const QString &name, double value)
{
    for (ModuleParameter &parameter : m_parameters) {
        if (parameter.numeric) {
            if (parameter.name != name)
                continue;
            if (name == QString::fromUtf8(kDisplayPeriodName)) {
                // A period that is no number would make the truncation undefined.
                if (std::isnan(value))
                    return false;
                parameter.value = value;
                m_displayPeriodMs =
                    static_cast<int>(std::max(double(INT_MIN), std::min(value, double(INT_MAX))));
            }
            return true;
        }
        if (parameter.choices.contains(name)) {
            parameter.text = name;
            return true;
        }
    }
    return false;
}
