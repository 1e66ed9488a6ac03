// Channel controls panel: building, rules, restore/save, logical-channel table.
//
// The widgets are the state: a channel takes part when its check box is
// checked, and its range and voltage type are the texts its selectors show.
// createControls runs in the GUI thread; the rule slots run in the module
// thread and change widgets only through setWidgetAndWait.
#include "moduleksxa.h"

#include "modulereceiverksxa.h"
#include "ui_ksxacontrols.h"
#include "ui_ksxainfo.h"
#include "ui_ksxaoptions.h"
#include "ui_ksxasettings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QMutexLocker>
#include <QReadWriteLock>
#include <QRegularExpression>
#include <QSettings>
#include <QSpinBox>

#include <algorithm>
#include <atomic>

namespace {

const char kGroup[] = "KSXA";
const char kKeyEnabled[] = "ChannelsEnabled";
const char kKeyDc[] = "ChannelsSetToDc";
const char kKeyRange16[] = "Channels16SelectedRange";
const char kKeyRange32[] = "Channels32SelectedRange";

constexpr int kChannels = 32;

// How long the module thread waits for the GUI thread to show one widget
// change. The GUI thread normally answers within milliseconds; a longer
// silence means it is blocked or closing, and the rule must not hang on it.
constexpr qint64 kWidgetWaitMs = 5000;

QString rangeText(int rangeIndex)
{
    switch (rangeIndex) {
    case 0:
        return QStringLiteral("10 В");
    case 1:
        return QStringLiteral("2.5 В");
    case 2:
        return QStringLiteral("0.6 В");
    case 3:
        return QStringLiteral("0.15 В");
    default:
        return QString();
    }
}

QString differentialText()
{
    return QStringLiteral("Дифференциальный (16 каналов)");
}

QString commonGroundText()
{
    return QStringLiteral("С общей землей (32 канала)");
}

// Position of the item with exactly this text, -1 when there is none.
int itemIndex(const QComboBox *combo, const QString &text)
{
    return combo ? combo->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive) : -1;
}

// True when the combo box currently shows the item with exactly this text.
bool shows(const QComboBox *combo, const QString &text)
{
    const int index = itemIndex(combo, text);
    return index >= 0 && combo->currentIndex() == index;
}

// Range index (0..3) of the selector's current item, by its text; -1 when
// the current item is none of the four range texts.
int rangeIndexOf(const QComboBox *combo)
{
    if (!combo)
        return -1;
    for (int r = 0; r < 4; ++r) {
        if (shows(combo, rangeText(r)))
            return r;
    }
    return -1;
}

// The widget's own enabled flag, which setEnabled changes; unlike
// isEnabled() it does not turn false while a container around it is
// disabled (the main window disables the whole panel while no module is
// selected).
bool ownEnabled(const QWidget *widget)
{
    return widget && !widget->testAttribute(Qt::WA_ForceDisabled);
}

quint32 channelBit(int channel)
{
    return quint32(1) << (channel - 1);
}

int rangeShift(int channel)
{
    return channel <= 16 ? 2 * (channel - 1) : 2 * (channel - 17);
}

// A stored channel key: plain decimal as QSettings writes it; a hand-edited
// file may also hold hexadecimal with a "0x" prefix.
bool parseUnsigned(const QVariant &value, quint32 *result)
{
    const QString text = value.toString().trimmed();
    bool ok = false;
    uint parsed = 0;
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        parsed = text.mid(2).toUInt(&ok, 16);
    else
        parsed = text.toUInt(&ok, 10);
    if (ok)
        *result = parsed;
    return ok;
}

// Reads one channel key of the current group, writing its default first when
// it is missing. A value that is not an unsigned 32-bit number is reported
// and replaced by the default for this run; the next save overwrites it.
quint32 readChannelKey(QSettings *settings, const char *key, quint32 defaultValue)
{
    const QString name = QLatin1String(key);
    if (!settings->contains(name))
        settings->setValue(name, defaultValue);
    const QVariant stored = settings->value(name, defaultValue);
    quint32 value = defaultValue;
    if (!parseUnsigned(stored, &value)) {
        qWarning("Недопустимое значение \"%s\" параметра %s в группе %s, используется %u",
                 qUtf8Printable(stored.toString()), key, kGroup, defaultValue);
        return defaultValue;
    }
    return value;
}

void ensureConnected(const QMetaObject::Connection &connection, const char *what)
{
    // A panel without its wiring would silently ignore the operator; the
    // program ends at once instead, as the main window does.
    if (!connection)
        qFatal("Не удалось подключить сигнал: %s", what);
}

int readValue(QWidget *widget, int what)
{
    switch (what) {
    case 0: // Checked
        if (auto *button = qobject_cast<QAbstractButton *>(widget))
            return button->isChecked() ? 1 : 0;
        break;
    case 1: // CheckState
        if (auto *box = qobject_cast<QCheckBox *>(widget))
            return int(box->checkState());
        break;
    case 2: // Enabled
        return ownEnabled(widget) ? 1 : 0;
    case 3: // CurrentIndex
        if (auto *combo = qobject_cast<QComboBox *>(widget))
            return combo->currentIndex();
        break;
    default:
        break;
    }
    return -2;
}

void applyValue(QWidget *widget, int what, int value)
{
    switch (what) {
    case 0:
        QMetaObject::invokeMethod(widget, "setChecked", Qt::DirectConnection,
                                  Q_ARG(bool, value != 0));
        break;
    case 1:
        if (auto *box = qobject_cast<QCheckBox *>(widget))
            box->setCheckState(Qt::CheckState(value));
        break;
    case 2:
        QMetaObject::invokeMethod(widget, "setEnabled", Qt::DirectConnection,
                                  Q_ARG(bool, value != 0));
        break;
    case 3:
        QMetaObject::invokeMethod(widget, "setCurrentIndex", Qt::DirectConnection,
                                  Q_ARG(int, value));
        break;
    default:
        break;
    }
}

} // namespace

// The channel widgets as createControls found them (by object name, in panel
// order), and the bookkeeping that ties each released suppression token to
// the widget whose change notification is to absorb it.
struct ModuleKsxa::ChannelPanel
{
    struct Row
    {
        int channel = 0;
        QPointer<QCheckBox> check;
        QPointer<QComboBox> range;
        QPointer<QComboBox> voltageType;
        QVector<QPointer<QWidget>> widgets; // the six row widgets
    };

    QVector<Row> rows;        // panel order (creation order of the check boxes)
    int rowOf[kChannels + 1]; // channel number -> index into rows, -1 when absent
    QPointer<QComboBox> frequency;
    QPointer<QComboBox> masterRange;
    QPointer<QComboBox> masterVoltageType;
    QPointer<QComboBox> mode;
    QPointer<QCheckBox> master;

    // The module thread reads the widgets directly, holding lifeLock for
    // reading; the GUI thread closes the panel, holding it for writing, as
    // soon as a host or one of the widgets starts to be destroyed. From then
    // on live() gives null, and nothing of the panel is touched again.
    mutable QReadWriteLock lifeLock{QReadWriteLock::Recursive};
    bool closed = false; // guarded by lifeLock

    template <class T> T *live(const QPointer<T> &widget) const
    {
        return closed ? nullptr : widget.data();
    }

    void close()
    {
        QWriteLocker locker(&lifeLock);
        closed = true;
    }

    // Widget changes of the current rule in a row that the GUI thread did
    // not show in time. After one, the rule goes on and waits again, since a
    // busy GUI thread catches up and the queued changes still land in order;
    // after two it stops waiting and only posts the rest. Module thread only.
    int timeouts = 0;

    ChannelPanel() { std::fill(std::begin(rowOf), std::end(rowOf), -1); }

    const Row *row(int channel) const
    {
        if (channel < 1 || channel > kChannels || rowOf[channel] < 0)
            return nullptr;
        return &rows[rowOf[channel]];
    }

    // Channel number of one of a row's widgets; 0 when it belongs to no row.
    int channelOf(const QWidget *widget) const
    {
        for (const Row &r : rows) {
            if (r.check == widget || r.range == widget || r.voltageType == widget)
                return r.channel;
        }
        return 0;
    }

    // A token is released for one widget and the value it is about to show,
    // immediately before the change that makes it notify. GUI thread.
    void releaseToken(QSemaphore *token, const QObject *widget, int value)
    {
        QMutexLocker locker(&tokenLock);
        ++pendingTokens[qMakePair(widget, value)];
        token->release();
    }

    // Takes a token only for the notification that a program change causes:
    // same widget, same new value. An operator's change arriving in between,
    // of another widget of the group or to another value, still runs its rule.
    bool takeToken(QSemaphore *token, const QObject *widget, int value)
    {
        QMutexLocker locker(&tokenLock);
        auto it = pendingTokens.find(qMakePair(widget, value));
        if (it == pendingTokens.end() || !token->tryAcquire())
            return false;
        if (--it.value() <= 0)
            pendingTokens.erase(it);
        return true;
    }

private:
    QMutex tokenLock; // guards pendingTokens, so that its counts match the semaphores
    // (widget, value shown after the change) -> tokens released for it, not yet taken
    QHash<QPair<const QObject *, int>, int> pendingTokens;
};

namespace {

// Read locks of lifeLock that this thread holds, so that a wait for the GUI
// thread can let go of all of them and take them back afterwards.
thread_local int t_panelReads = 0;

// Holds the panel open for reading for one rule or one pass over the rows.
class PanelReading
{
public:
    explicit PanelReading(QReadWriteLock *lock) : m_lock(lock)
    {
        if (m_lock) {
            m_lock->lockForRead();
            ++t_panelReads;
        }
    }
    ~PanelReading() { release(); }
    PanelReading(const PanelReading &) = delete;
    PanelReading &operator=(const PanelReading &) = delete;

    void release()
    {
        if (m_lock) {
            --t_panelReads;
            m_lock->unlock();
            m_lock = nullptr;
        }
    }

private:
    QReadWriteLock *m_lock;
};

} // namespace

QVector<int> ModuleKsxa::suppressionTokens() const
{
    return {m_suppressMasterChannels.available(),    m_suppressMasterRange.available(),
            m_suppressMasterVoltageType.available(), m_suppressChannelCheck.available(),
            m_suppressChannelRange.available(),      m_suppressChannelVoltageType.available()};
}

// ---------------------------------------------------------------------------
// Building the panels (GUI thread)

namespace {

// A widget reports its destruction before its children go, so closing the
// panel then keeps the module thread away from all of them.
template <class Panel> void closeWhenDestroyed(QObject *object, const std::shared_ptr<Panel> &panel)
{
    if (!object)
        return;
    const std::weak_ptr<Panel> weak = panel;
    ensureConnected(QObject::connect(object, &QObject::destroyed,
                                     [weak] {
                                         if (const auto open = weak.lock())
                                             open->close();
                                     }),
                    "destroyed");
}

} // namespace

void ModuleKsxa::createControls(QWidget *settingsHost, QWidget *controlsHost, QWidget *reportHost,
                                QWidget *infoHost, QWidget *optionsHost)
{
    (void)reportHost; // this module has no report panel
    if (m_panel) {
        qWarning("Панели модуля KSXA уже построены");
        return;
    }
    auto panel = std::make_shared<ChannelPanel>();
    m_panel = panel;

    if (settingsHost) {
        if (!m_formSettings)
            m_formSettings = new Ui::KsxaSettings();
        m_settingsHost = settingsHost;
        m_formSettings->setupUi(settingsHost);
        QWidget *holder = m_formSettings->widgetCustomCheckBox;
        m_gridLayoutCheckBox = new QGridLayout(holder);
        m_gridLayoutCheckBox->setObjectName(QStringLiteral("gridLayoutCheckBox"));
        m_gridLayoutCheckBox->setContentsMargins(0, 0, 0, 0);
        m_checkBoxChannels = new Ui::CustomCheckBox(holder);
        m_checkBoxChannels->setObjectName(QStringLiteral("checkBoxChannels"));
        m_checkBoxChannels->setText(QStringLiteral("Все каналы"));
        m_gridLayoutCheckBox->addWidget(m_checkBoxChannels, 0, 0);

        for (double hz : adcFrequencyTable)
            m_formSettings->comboBoxFrequency->addItem(QStringLiteral("%1 кГц").arg(hz / 1000));
        m_checkBoxChannels->setCheckState(Qt::PartiallyChecked);

        panel->frequency = m_formSettings->comboBoxFrequency;
        panel->masterRange = m_formSettings->comboBoxRange;
        panel->masterVoltageType = m_formSettings->comboBoxVoltageType;
        panel->mode = m_formSettings->comboBoxMode;
        panel->master = m_checkBoxChannels.data();
        closeWhenDestroyed(settingsHost, panel);
        for (QWidget *widget : {static_cast<QWidget *>(panel->frequency.data()),
                                static_cast<QWidget *>(panel->masterRange.data()),
                                static_cast<QWidget *>(panel->masterVoltageType.data()),
                                static_cast<QWidget *>(panel->mode.data()),
                                static_cast<QWidget *>(panel->master.data())})
            closeWhenDestroyed(widget, panel);

        // Made before the restore, so that a mode change there reaches its rule.
        const auto indexChanged = QOverload<int>::of(&QComboBox::currentIndexChanged);
        ensureConnected(connect(m_checkBoxChannels.data(), &QCheckBox::stateChanged, this,
                                &ModuleKsxa::on_checkBoxChannels_stateChanged),
                        "checkBoxChannels.stateChanged");
        ensureConnected(connect(panel->frequency.data(), indexChanged, this,
                                &ModuleKsxa::on_comboBoxFrequency_currentIndexChanged),
                        "comboBoxFrequency.currentIndexChanged");
        ensureConnected(connect(panel->masterRange.data(), indexChanged, this,
                                &ModuleKsxa::on_comboBoxRange_currentIndexChanged),
                        "comboBoxRange.currentIndexChanged");
        ensureConnected(connect(panel->masterVoltageType.data(), indexChanged, this,
                                &ModuleKsxa::on_comboBoxVoltageType_currentIndexChanged),
                        "comboBoxVoltageType.currentIndexChanged");
        ensureConnected(connect(panel->mode.data(), indexChanged, this,
                                &ModuleKsxa::on_comboBoxMode_currentIndexChanged),
                        "comboBoxMode.currentIndexChanged");
    }

    if (controlsHost) {
        if (!m_formControls)
            m_formControls = new Ui::KsxaControls();
        m_controlsHost = controlsHost;
        m_formControls->setupUi(controlsHost);

        // Search results come in the order the check boxes were created, which
        // is the order of the logical-channel table.
        const QRegularExpression numbered(QStringLiteral("^checkBoxCh(\\d+)$"));
        const QList<QCheckBox *> boxes = controlsHost->findChildren<QCheckBox *>(
            QRegularExpression(QStringLiteral("^checkBoxCh[0-9]{1,2}$")));
        for (QCheckBox *box : boxes) {
            const int channel = numbered.match(box->objectName()).captured(1).toInt();
            if (channel < 1 || channel > kChannels || panel->rowOf[channel] >= 0)
                continue;
            ChannelPanel::Row row;
            row.channel = channel;
            row.check = box;
            row.range = controlsHost->findChild<QComboBox *>(
                QStringLiteral("comboBoxRangeCh%1").arg(channel));
            row.voltageType = controlsHost->findChild<QComboBox *>(
                QStringLiteral("comboBoxVoltageTypeCh%1").arg(channel));
            const QList<QWidget *> rowWidgets =
                controlsHost->findChildren<QWidget *>(QRegularExpression(
                    QStringLiteral("^(comboBox|lineEdit|label)[A-Z|a-z]*Ch%1$").arg(channel)));
            for (QWidget *widget : rowWidgets)
                row.widgets.append(widget);
            panel->rowOf[channel] = panel->rows.size();
            panel->rows.append(row);
            closeWhenDestroyed(row.check, panel);
            closeWhenDestroyed(row.range, panel);
            closeWhenDestroyed(row.voltageType, panel);
            for (const QPointer<QWidget> &widget : qAsConst(row.widgets))
                closeWhenDestroyed(widget, panel);
        }
        closeWhenDestroyed(controlsHost, panel);

        if (m_settings)
            restoreChannelSettings();

        // Made after the restore, so that these see nothing of it.
        const auto indexChanged = QOverload<int>::of(&QComboBox::currentIndexChanged);
        for (const ChannelPanel::Row &row : qAsConst(panel->rows)) {
            ensureConnected(connect(row.check.data(), &QCheckBox::toggled, this,
                                    &ModuleKsxa::on_checkBoxChX_toggled),
                            "checkBoxChN.toggled");
            if (row.range)
                ensureConnected(connect(row.range.data(), indexChanged, this,
                                        &ModuleKsxa::on_comboBoxRangeChX_currentIndexChanged),
                                "comboBoxRangeChN.currentIndexChanged");
            if (row.voltageType)
                ensureConnected(connect(row.voltageType.data(), indexChanged, this,
                                        &ModuleKsxa::on_comboBoxVoltageTypeChX_currentIndexChanged),
                                "comboBoxVoltageTypeChN.currentIndexChanged");
        }
        const QList<QLineEdit *> fields =
            controlsHost->findChildren<QLineEdit *>(QRegularExpression(
                QStringLiteral("^(lineEditVoltageCh|lineEditFrequencyCh)[0-9]{1,2}$")));
        for (QLineEdit *field : fields)
            ensureConnected(
                connect(field, &QLineEdit::textChanged, this, &ModuleKsxa::recalcLineEditWidth),
                "lineEditCh.textChanged");
    }

    if (infoHost) {
        if (!m_formInfo)
            m_formInfo = new Ui::KsxaInfo();
        m_infoHost = infoHost;
        m_formInfo->setupUi(infoHost);
    }

    if (optionsHost) {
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
        // value queued to the module thread would be filed under whatever
        // range the selector shows by the time it arrives.
        const auto valueChanged = QOverload<int>::of(&QSpinBox::valueChanged);
        ensureConnected(connect(m_formOptions->comboBoxRangeOptions,
                                QOverload<int>::of(&QComboBox::currentIndexChanged), this,
                                &ModuleKsxa::on_comboBoxRangeOptions_currentIndexChanged,
                                Qt::DirectConnection),
                        "comboBoxRangeOptions.currentIndexChanged");
        ensureConnected(connect(m_formOptions->spinBoxAccuracyAC, valueChanged, this,
                                &ModuleKsxa::on_spinBoxAccuracyAC_valueChanged,
                                Qt::DirectConnection),
                        "spinBoxAccuracyAC.valueChanged");
        ensureConnected(connect(m_formOptions->spinBoxAccuracyDC, valueChanged, this,
                                &ModuleKsxa::on_spinBoxAccuracyDC_valueChanged,
                                Qt::DirectConnection),
                        "spinBoxAccuracyDC.valueChanged");
        ensureConnected(connect(m_formOptions->spinBoxAccuracyFreq, valueChanged, this,
                                &ModuleKsxa::on_spinBoxAccuracyFreq_valueChanged,
                                Qt::DirectConnection),
                        "spinBoxAccuracyFreq.valueChanged");
    }
}

// Runs in the GUI thread from createControls, before the channel widgets are
// connected: it sets the widgets directly.
void ModuleKsxa::restoreChannelSettings()
{
    if (!m_settings || !m_panel)
        return;
    m_settings->beginGroup(QLatin1String(kGroup));
    quint32 enabled = readChannelKey(m_settings, kKeyEnabled, 1);
    const quint32 dc = readChannelKey(m_settings, kKeyDc, 0);
    const quint32 range16 = readChannelKey(m_settings, kKeyRange16, 0);
    const quint32 range32 = readChannelKey(m_settings, kKeyRange32, 0);
    m_settings->endGroup();
    if (enabled == 0)
        enabled = 1; // a panel with no channel at all is never restored

    QComboBox *mode = m_panel->mode;
    for (const ChannelPanel::Row &row : qAsConst(m_panel->rows)) {
        const int n = row.channel;
        if (!(enabled & channelBit(n)) || !row.check)
            continue;
        if (n > 16 && mode && !shows(mode, commonGroundText())) {
            const int common = itemIndex(mode, commonGroundText());
            if (common >= 0)
                mode->setCurrentIndex(common); // its rule enables channels 17..32
        }
        row.check->setChecked(true);
        for (const QPointer<QWidget> &widget : row.widgets) {
            if (widget)
                widget->setEnabled(true);
        }
        if ((dc & channelBit(n)) && row.voltageType) {
            const int index = itemIndex(row.voltageType, QStringLiteral("DC"));
            if (index >= 0)
                row.voltageType->setCurrentIndex(index);
        }
        const quint32 bits = n <= 16 ? range16 : range32;
        const int rangeIndex = int((bits >> rangeShift(n)) & 3u);
        if (rangeIndex != 0 && row.range) {
            const int index = itemIndex(row.range, rangeText(rangeIndex));
            if (index >= 0)
                row.range->setCurrentIndex(index);
        }
    }

    const bool all32 = !isDifferential();
    syncMasterChannels(all32, nullptr);
    syncMasterRange(all32, nullptr);
    syncMasterVoltageType(all32, nullptr);
}

void ModuleKsxa::saveChannelSettings()
{
    if (!m_settings || !m_panel)
        return; // never built: what the file holds stays as it is

    m_settings->beginGroup(QLatin1String(kGroup));
    // Start from what is stored, so that a row whose widgets are already gone
    // keeps its stored state instead of being written as cleared.
    quint32 enabled = 0;
    quint32 dc = 0;
    quint32 range16 = 0;
    quint32 range32 = 0;
    parseUnsigned(m_settings->value(QLatin1String(kKeyEnabled), 1), &enabled);
    parseUnsigned(m_settings->value(QLatin1String(kKeyDc), 0), &dc);
    parseUnsigned(m_settings->value(QLatin1String(kKeyRange16), 0), &range16);
    parseUnsigned(m_settings->value(QLatin1String(kKeyRange32), 0), &range32);

    // In the widgets' own thread whatever still exists can be read, even once
    // a host has started to go; any other thread reads only an open panel.
    PanelReading reading(&m_panel->lifeLock);
    const bool widgetThread = QCoreApplication::instance() &&
                              QThread::currentThread() == QCoreApplication::instance()->thread();
    const auto get = [this, widgetThread](const auto &widget) {
        return widgetThread ? widget.data() : m_panel->live(widget);
    };
    int seen = 0;
    for (const ChannelPanel::Row &row : qAsConst(m_panel->rows)) {
        const int n = row.channel;
        const quint32 bit = channelBit(n);
        if (QCheckBox *check = get(row.check)) {
            enabled = check->isChecked() ? (enabled | bit) : (enabled & ~bit);
            ++seen;
        }
        if (QComboBox *type = get(row.voltageType))
            dc = shows(type, QStringLiteral("DC")) ? (dc | bit) : (dc & ~bit);
        if (QComboBox *range = get(row.range)) {
            const quint32 rangeIndex = quint32(std::max(0, rangeIndexOf(range)));
            quint32 &bits = n <= 16 ? range16 : range32;
            bits = (bits & ~(3u << rangeShift(n))) | (rangeIndex << rangeShift(n));
        }
    }
    if (seen == 0) {
        m_settings->endGroup();
        qWarning("Панель каналов уже закрыта, состояние каналов не сохранено");
        return;
    }
    m_settings->setValue(QLatin1String(kKeyEnabled), enabled);
    m_settings->setValue(QLatin1String(kKeyDc), dc);
    m_settings->setValue(QLatin1String(kKeyRange16), range16);
    m_settings->setValue(QLatin1String(kKeyRange32), range32);
    m_settings->endGroup();
}

// ---------------------------------------------------------------------------
// Changing widgets from the module thread

bool ModuleKsxa::setWidgetAndWait(QWidget *widget, WidgetValue what, int value, QSemaphore *token)
{
    static_assert(int(WidgetValue::Checked) == 0 && int(WidgetValue::CheckState) == 1 &&
                      int(WidgetValue::Enabled) == 2 && int(WidgetValue::CurrentIndex) == 3,
                  "readValue and applyValue number the kinds of change this way");
    if (!m_panel)
        return false;
    PanelReading reading(&m_panel->lifeLock);
    const QPointer<QWidget> guard(widget);
    if (!guard || m_panel->closed)
        return false;

    struct Outcome
    {
        QSemaphore done;                // released once the GUI thread has made the change
        std::atomic<bool> shown{false}; // the widget shows the wanted value afterwards
    };
    auto outcome = std::make_shared<Outcome>();
    const std::weak_ptr<ChannelPanel> panel = m_panel;
    const int kind = int(what);
    // What the rule saw when it decided on this change.
    const int seen = readValue(widget, kind);
    // Compared, counted and changed in one step in the GUI thread, so that an
    // operator's change made meanwhile can neither leave a token without its
    // notification nor be overwritten: if the operator has already changed a
    // widget the operator can change, it is left alone, and the operator's own
    // notification, still to come, runs its rule.
    auto change = [guard, kind, value, seen, token, panel, outcome]() {
        const std::shared_ptr<ChannelPanel> alive = panel.lock();
        QWidget *target = guard.data();
        if (alive && !alive->closed && target) {
            const int now = readValue(target, kind);
            if (now != value && (!token || now == seen)) {
                if (token)
                    alive->releaseToken(token, target, value);
                applyValue(target, kind, value);
            }
            outcome->shown = readValue(target, kind) == value;
        }
        outcome->done.release();
    };

    QThread *const current = QThread::currentThread();
    if (widget->thread() == current) {
        change();
        return outcome->shown;
    }
    if (current->isInterruptionRequested())
        return false; // shutting down: leave the panel as it is
    const QString name = widget->objectName();
    // Dropped with the widget if the widget goes first.
    QMetaObject::invokeMethod(widget, change, Qt::QueuedConnection);
    if (m_panel->timeouts >= 2)
        return false;

    // The GUI thread may close the panel while this thread waits for it.
    const int held = t_panelReads;
    for (int i = 0; i < held; ++i)
        m_panel->lifeLock.unlock();
    bool shown = false;
    bool waited = false;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (outcome->done.tryAcquire(1, 1)) {
            shown = outcome->shown;
            waited = true;
            break;
        }
        if (!guard || current->isInterruptionRequested())
            break;
        if (clock.elapsed() >= kWidgetWaitMs) {
            ++m_panel->timeouts;
            qWarning("Элемент %s не принял изменение за %lld мс", qUtf8Printable(name),
                     static_cast<long long>(kWidgetWaitMs));
            break;
        }
    }
    for (int i = 0; i < held; ++i)
        m_panel->lifeLock.lockForRead();
    if (waited)
        m_panel->timeouts = 0;
    return shown && !m_panel->closed;
}

void ModuleKsxa::setChannelRowEnabled(int channel, bool enabled)
{
    if (!m_panel)
        return;
    PanelReading reading(&m_panel->lifeLock);
    const ChannelPanel::Row *row = m_panel->row(channel);
    if (!row)
        return;
    for (const QPointer<QWidget> &widget : row->widgets) {
        QWidget *w = m_panel->live(widget);
        if (w && ownEnabled(w) != enabled)
            setWidgetAndWait(w, WidgetValue::Enabled, enabled ? 1 : 0);
    }
}

// ---------------------------------------------------------------------------
// Re-deriving the master controls

bool ModuleKsxa::isDifferential() const
{
    if (!m_panel)
        return false;
    PanelReading reading(&m_panel->lifeLock);
    return shows(m_panel->live(m_panel->mode), differentialText());
}

void ModuleKsxa::syncMasterChannels(bool all32, QCheckBox *reference)
{
    if (!m_panel)
        return;
    PanelReading reading(&m_panel->lifeLock);
    QCheckBox *master = m_panel->live(m_panel->master);
    const ChannelPanel::Row *first = m_panel->row(1);
    QCheckBox *ref = reference;
    // A channel outside the group (a late notification of channels 17..32
    // after the switch to 16 channels) cannot speak for it; channel 1 does.
    if (!ref || (!all32 && m_panel->channelOf(ref) > 16))
        ref = first ? m_panel->live(first->check) : nullptr;
    if (!master || !ref || m_panel->closed)
        return;
    const bool refChecked = ref->isChecked();
    bool same = true;
    for (const ChannelPanel::Row &row : qAsConst(m_panel->rows)) {
        QCheckBox *other = m_panel->live(row.check);
        if (!other || other == ref || (!all32 && row.channel > 16))
            continue;
        if (other->isChecked() != refChecked) {
            same = false;
            break;
        }
    }
    const Qt::CheckState target =
        !same ? Qt::PartiallyChecked : (refChecked ? Qt::Checked : Qt::Unchecked);
    if (master->checkState() != target)
        setWidgetAndWait(master, WidgetValue::CheckState, int(target), &m_suppressMasterChannels);
}

void ModuleKsxa::syncMasterSelector(bool all32, QComboBox *reference, bool range)
{
    if (!m_panel)
        return;
    PanelReading reading(&m_panel->lifeLock);
    QComboBox *master = m_panel->live(range ? m_panel->masterRange : m_panel->masterVoltageType);
    QComboBox *ref = reference;
    if (!ref || (!all32 && m_panel->channelOf(ref) > 16)) {
        const ChannelPanel::Row *first = m_panel->row(1);
        ref = first ? m_panel->live(range ? first->range : first->voltageType) : nullptr;
    }
    if (!master || !ref || m_panel->closed)
        return;
    const int target = ref->currentIndex();
    int wanted = target;
    for (const ChannelPanel::Row &row : qAsConst(m_panel->rows)) {
        QComboBox *other = m_panel->live(range ? row.range : row.voltageType);
        if (!other || other == ref || (!all32 && row.channel > 16) || !ownEnabled(other))
            continue;
        if (other->currentIndex() != target) {
            wanted = -1;
            break;
        }
    }
    if (master->currentIndex() != wanted)
        setWidgetAndWait(master, WidgetValue::CurrentIndex, wanted,
                         range ? &m_suppressMasterRange : &m_suppressMasterVoltageType);
}

void ModuleKsxa::syncMasterRange(bool all32, QComboBox *reference)
{
    syncMasterSelector(all32, reference, true);
}

void ModuleKsxa::syncMasterVoltageType(bool all32, QComboBox *reference)
{
    syncMasterSelector(all32, reference, false);
}

// First channel of firstChannel..lastChannel, in panel order, whose check box
// is enabled and checked; 0 when there is none.
int ModuleKsxa::referenceChannel(int firstChannel, int lastChannel) const
{
    if (!m_panel)
        return 0;
    PanelReading reading(&m_panel->lifeLock);
    for (const ChannelPanel::Row &row : qAsConst(m_panel->rows)) {
        if (row.channel < firstChannel || row.channel > lastChannel)
            continue;
        const QCheckBox *check = m_panel->live(row.check);
        if (check && ownEnabled(check) && check->isChecked())
            return row.channel;
    }
    return 0;
}

void ModuleKsxa::deriveMasterSelectors(bool all32, int firstChannel, int lastChannel)
{
    if (!m_panel)
        return;
    PanelReading reading(&m_panel->lifeLock);
    const ChannelPanel::Row *row = m_panel->row(referenceChannel(firstChannel, lastChannel));
    if (!row)
        return; // no usable reference: the masters stay as they are
    if (QComboBox *range = m_panel->live(row->range))
        syncMasterRange(all32, range);
    if (QComboBox *type = m_panel->live(row->voltageType))
        syncMasterVoltageType(all32, type);
}

// ---------------------------------------------------------------------------
// Rules (module thread)
//
// Each rule holds the panel open for reading while it reads and decides, lets
// go of it while it waits for the GUI thread, and before it emits restart.

QReadWriteLock *ModuleKsxa::panelLock() const
{
    return m_panel ? &m_panel->lifeLock : nullptr;
}

// Common start of a rule, with the panel held: both panels must exist and be
// open; a stall seen by an earlier rule is forgotten, the GUI thread gets its
// full time again.
bool ModuleKsxa::beginRule()
{
    if (!m_panel || m_panel->closed || !m_settingsHost || !m_controlsHost)
        return false;
    m_panel->timeouts = 0;
    return true;
}

bool ModuleKsxa::takeToken(QSemaphore &token, int value)
{
    return m_panel && m_panel->takeToken(&token, sender(), value);
}

void ModuleKsxa::on_checkBoxChannels_stateChanged(int state)
{
    PanelReading reading(panelLock());
    if (takeToken(m_suppressMasterChannels, state) || !beginRule())
        return;
    const bool target = state == Qt::Checked;
    for (const ChannelPanel::Row &row : qAsConst(m_panel->rows)) {
        QCheckBox *check = m_panel->live(row.check);
        if (!check || !ownEnabled(check) || check->isChecked() == target)
            continue;
        setWidgetAndWait(check, WidgetValue::Checked, target ? 1 : 0, &m_suppressChannelCheck);
        setChannelRowEnabled(row.channel, target);
    }
    const bool all32 = !isDifferential();
    syncMasterChannels(all32, nullptr);
    deriveMasterSelectors(all32, 1, kChannels);
    reading.release();
    emit restart();
}

void ModuleKsxa::on_comboBoxFrequency_currentIndexChanged(int index)
{
    if (index == -1)
        return;
    m_adcFrequencyIndex = index;
    emit restart();
}

void ModuleKsxa::on_comboBoxRange_currentIndexChanged(int index)
{
    PanelReading reading(panelLock());
    if (takeToken(m_suppressMasterRange, index) || !beginRule() || index == -1)
        return;
    for (const ChannelPanel::Row &row : qAsConst(m_panel->rows)) {
        QComboBox *range = m_panel->live(row.range);
        if (range && ownEnabled(range) && range->currentIndex() != index)
            setWidgetAndWait(range, WidgetValue::CurrentIndex, index, &m_suppressChannelRange);
    }
    // A re-derivation that ran between the operator's choice and this rule
    // may have changed the master; it shows what the rows now show again.
    QComboBox *master = m_panel->live(m_panel->masterRange);
    if (master && master->currentIndex() != index)
        setWidgetAndWait(master, WidgetValue::CurrentIndex, index, &m_suppressMasterRange);
    reading.release();
    emit restart();
}

void ModuleKsxa::on_comboBoxVoltageType_currentIndexChanged(int index)
{
    PanelReading reading(panelLock());
    if (takeToken(m_suppressMasterVoltageType, index) || !beginRule() || index == -1)
        return;
    QComboBox *master = m_panel->live(m_panel->masterVoltageType);
    QString wanted;
    if (index == itemIndex(master, QStringLiteral("AC")))
        wanted = QStringLiteral("AC");
    else if (index == itemIndex(master, QStringLiteral("DC")))
        wanted = QStringLiteral("DC");
    else
        return;
    for (const ChannelPanel::Row &row : qAsConst(m_panel->rows)) {
        QComboBox *type = m_panel->live(row.voltageType);
        if (!type || !ownEnabled(type) || type->currentIndex() == index)
            continue;
        const int target = itemIndex(type, wanted);
        if (target >= 0)
            setWidgetAndWait(type, WidgetValue::CurrentIndex, target,
                             &m_suppressChannelVoltageType);
    }
    // As for the range: the master shows what the rows now show.
    master = m_panel->live(m_panel->masterVoltageType);
    if (master && master->currentIndex() != index)
        setWidgetAndWait(master, WidgetValue::CurrentIndex, index, &m_suppressMasterVoltageType);
    reading.release();
    emit restart();
}

void ModuleKsxa::on_comboBoxMode_currentIndexChanged(int index)
{
    PanelReading reading(panelLock());
    if (!beginRule() || index == -1)
        return;
    QComboBox *mode = m_panel->live(m_panel->mode);
    if (index == itemIndex(mode, differentialText())) {
        m_channelMode = 0;
        for (const ChannelPanel::Row &row : qAsConst(m_panel->rows)) {
            QCheckBox *check = m_panel->live(row.check);
            if (row.channel <= 16 || !check)
                continue;
            // Disabled first: once the operator can no longer click it, its
            // checked state cannot change behind the rule's back.
            const bool wasEnabled = ownEnabled(check);
            setWidgetAndWait(check, WidgetValue::Enabled, 0);
            check = m_panel->live(row.check);
            if (check && wasEnabled && check->isChecked()) {
                setWidgetAndWait(check, WidgetValue::Checked, 0, &m_suppressChannelCheck);
                setChannelRowEnabled(row.channel, false);
            }
        }
        syncMasterChannels(false, nullptr);
    } else if (index == itemIndex(mode, commonGroundText())) {
        m_channelMode = 1;
        for (const ChannelPanel::Row &row : qAsConst(m_panel->rows)) {
            QCheckBox *check = m_panel->live(row.check);
            if (row.channel > 16 && check)
                setWidgetAndWait(check, WidgetValue::Enabled, 1);
        }
        syncMasterChannels(true, nullptr);
        deriveMasterSelectors(true, 17, kChannels);
    } else {
        return;
    }
    reading.release();
    emit restart();
}

void ModuleKsxa::on_checkBoxChX_toggled(bool checked)
{
    PanelReading reading(panelLock());
    if (takeToken(m_suppressChannelCheck, checked ? 1 : 0) || !beginRule())
        return;
    auto *check = qobject_cast<QCheckBox *>(sender());
    const int channel = m_panel->channelOf(check);
    if (!check || channel == 0)
        return;
    // The row follows the box as it is now: when the operator clicks again
    // before this runs, the notification in hand is no longer the last word,
    // and the one that would be has been taken by a program change's token.
    setChannelRowEnabled(channel, check->isChecked());
    if (isDifferential()) {
        syncMasterChannels(false, check);
        deriveMasterSelectors(false, 1, 16);
    } else {
        syncMasterChannels(true, check);
        deriveMasterSelectors(true, 1, kChannels);
    }
    reading.release();
    emit restart();
}

void ModuleKsxa::on_comboBoxRangeChX_currentIndexChanged(int index)
{
    PanelReading reading(panelLock());
    if (takeToken(m_suppressChannelRange, index) || !beginRule())
        return;
    auto *range = qobject_cast<QComboBox *>(sender());
    if (!range || m_panel->channelOf(range) == 0)
        return;
    syncMasterRange(!isDifferential(), range);
    reading.release();
    emit restart();
}

void ModuleKsxa::on_comboBoxVoltageTypeChX_currentIndexChanged(int index)
{
    PanelReading reading(panelLock());
    if (takeToken(m_suppressChannelVoltageType, index) || !beginRule())
        return;
    auto *type = qobject_cast<QComboBox *>(sender());
    if (!type || m_panel->channelOf(type) == 0)
        return;
    syncMasterVoltageType(!isDifferential(), type);
    reading.release();
    emit restart();
}

// ---------------------------------------------------------------------------
// Logical-channel table and ADC clock, for each start

bool ModuleKsxa::applyChannelConfiguration()
{
    if (!m_panel)
        return false;
    int count = 0;
    {
        PanelReading reading(&m_panel->lifeLock);
        for (const ChannelPanel::Row &row : qAsConst(m_panel->rows)) {
            const QCheckBox *check = m_panel->live(row.check);
            if (!check || !check->isChecked())
                continue;
            const QComboBox *range = m_panel->live(row.range);
            const int rangeIndex = rangeIndexOf(range);
            if (rangeIndex < 0) {
                qCritical("Недопустимый индекс диапазона %u",
                          static_cast<unsigned>(range ? range->currentIndex() : -1));
                continue;
            }
            if (count >= KSXA_MAX_CHANNELS)
                break;
            m_rangeIndex = quint8(rangeIndex);
            m_ksxa.channelTable[count] =
                KSXA_CreateLChannel(static_cast<unsigned char>(row.channel - 1), m_channelMode,
                                    static_cast<unsigned char>(rangeIndex));
            ++count;
        }
    }
    if (count == 0)
        return false;

    m_ksxa.channelCount = count;
    const double frequencyHz =
        adcFrequencyTable.value(m_adcFrequencyIndex, adcFrequencyTable.first());
    KSXA_FindAdcFreqParams(frequencyHz, &m_ksxa.prescaler, &m_ksxa.divider, nullptr);

    if (!m_receiver)
        return false;
    const int frameMs = m_receiver->configure(m_testSignalFrequencyHz);
    if (frameMs <= 0)
        return false;

    // The timer lives in the GUI thread; a start from the module thread sets
    // its interval there, ahead of the queued start that follows.
    const int interval = std::max(frameMs, m_displayPeriodMs);
    QTimer *timer = &m_displayTimer;
    if (timer->thread() == QThread::currentThread())
        timer->setInterval(interval);
    else
        QMetaObject::invokeMethod(
            timer, [timer, interval] { timer->setInterval(interval); }, Qt::QueuedConnection);
    return true;
}
