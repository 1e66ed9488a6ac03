#include "channelpanel.h"

#include "ui_ksxacontrols.h"
#include "ui_ksxasettings.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLineEdit>
#include <QMetaObject>
#include <QMutexLocker>
#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>
#include <QPointer>
#include <QProxyStyle>
#include <QRegularExpression>
#include <QStyleOption>
#include <QThread>

#include <algorithm>
#include <memory>

namespace {

const char *const kRangeTexts[4] = {"10 В", "2.5 В", "0.6 В", "0.15 В"};
// Full scale of each range in millivolts, as the voltage field shows it.
const int kFullScaleMv[4] = {10000, 2500, 600, 150};
// Highest frequency any channel can report: half the highest ADC rate, in kHz.
const int kHighestFrequencyKhz = 200;
// Decimals beyond which formatting is bounded by the display pass.
const int kMostDecimals = 16;

// The widget's own enabled flag, which setEnabled changes; unlike isEnabled()
// it does not turn false while a container around it is disabled (the main
// window disables the whole panel while no module is selected).
bool ownEnabled(const QWidget *widget)
{
    return widget && !widget->testAttribute(Qt::WA_ForceDisabled);
}

int readValue(QWidget *widget, ChannelPanel::Value what)
{
    switch (what) {
    case ChannelPanel::Value::Checked:
        if (auto *button = qobject_cast<QAbstractButton *>(widget))
            return button->isChecked() ? 1 : 0;
        break;
    case ChannelPanel::Value::CheckState:
        if (auto *box = qobject_cast<QCheckBox *>(widget))
            return int(box->checkState());
        break;
    case ChannelPanel::Value::Enabled:
        return ownEnabled(widget) ? 1 : 0;
    case ChannelPanel::Value::CurrentIndex:
        if (auto *combo = qobject_cast<QComboBox *>(widget))
            return combo->currentIndex();
        break;
    }
    return -2;
}

// The channel widgets are changed by their invokable names with one typed
// argument; the master check box's check state has no such slot.
void applyValue(QWidget *widget, ChannelPanel::Value what, int value)
{
    switch (what) {
    case ChannelPanel::Value::Checked:
        QMetaObject::invokeMethod(widget, "setChecked", Qt::DirectConnection,
                                  Q_ARG(bool, value != 0));
        break;
    case ChannelPanel::Value::CheckState:
        if (auto *box = qobject_cast<QCheckBox *>(widget))
            box->setCheckState(Qt::CheckState(value));
        break;
    case ChannelPanel::Value::Enabled:
        QMetaObject::invokeMethod(widget, "setEnabled", Qt::DirectConnection,
                                  Q_ARG(bool, value != 0));
        break;
    case ChannelPanel::Value::CurrentIndex:
        QMetaObject::invokeMethod(widget, "setCurrentIndex", Qt::DirectConnection,
                                  Q_ARG(int, value));
        break;
    }
}

int fieldWidth(const QLineEdit *edit, const QString &text)
{
    // The same measure as the widen-only rule uses, so that it never fires
    // for a text this size allows.
    return QFontMetrics(edit->font()).boundingRect(text).width() + 10;
}

// The reading fields repaint whenever their text changes: dozens of them
// each display pass. The application style draws a field's frame as
// antialiased rounded rectangles, which costs far more than the text itself,
// yet the frame is the same every time for a given size, state and palette.
// This style draws it once into a pixmap and reuses that; everything else
// is the application style's own.
class CachedFrameStyle : public QProxyStyle
{
public:
    explicit CachedFrameStyle(const QString &baseName)
        : QProxyStyle(baseName),
          m_prefix(QStringLiteral("trelvo-field-frame-%1-%2-")
                       .arg(quintptr(this))
                       .arg(QLatin1String(baseStyle()->metaObject()->className())))
    {
    }

    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget) const override
    {
        const auto *frame = qstyleoption_cast<const QStyleOptionFrame *>(option);
        if (element != PE_PanelLineEdit || !frame || option->rect.isEmpty() ||
            painter->transform().type() > QTransform::TxTranslate) {
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            return;
        }
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const QString key = m_prefix + QStringLiteral("%1x%2-%3-%4-%5-%6-%7-%8-%9")
                                           .arg(option->rect.width())
                                           .arg(option->rect.height())
                                           .arg(uint(option->state))
                                           .arg(frame->lineWidth)
                                           .arg(frame->midLineWidth)
                                           .arg(uint(frame->features))
                                           .arg(int(option->direction))
                                           .arg(option->palette.cacheKey())
                                           .arg(ratio);
        QPixmap pixmap;
        if (!QPixmapCache::find(key, &pixmap)) {
            pixmap = QPixmap(option->rect.size() * ratio);
            pixmap.setDevicePixelRatio(ratio);
            pixmap.fill(Qt::transparent);
            QStyleOptionFrame atOrigin(*frame);
            atOrigin.rect = QRect(QPoint(0, 0), option->rect.size());
            QPainter pixmapPainter(&pixmap);
            QProxyStyle::drawPrimitive(element, &atOrigin, &pixmapPainter, widget);
            pixmapPainter.end();
            QPixmapCache::insert(key, pixmap);
        }
        painter->drawPixmap(option->rect.topLeft(), pixmap);
    }

private:
    const QString m_prefix; // keeps this style's pixmaps apart from another's
};

// One instance per application style; it goes with the application.
QStyle *cachedFrameStyle()
{
    static QPointer<QStyle> style;
    static QPointer<QStyle> madeFor; // the application style it stands for
    QStyle *const application = QApplication::style();
    // Made once per application style, also when it turns out unusable.
    if (madeFor != application && QCoreApplication::instance() && application) {
        style = nullptr;
        madeFor = application;
        auto *proxy = new CachedFrameStyle(application->objectName());
        proxy->setParent(QCoreApplication::instance());
        // A style the factory cannot make again (the program's own) would be
        // replaced by another look: the fields then keep the application's.
        if (qstrcmp(proxy->baseStyle()->metaObject()->className(),
                    application->metaObject()->className()) != 0) {
            delete proxy;
            return nullptr;
        }
        style = proxy;
    }
    return style.data();
}

} // namespace

void ChannelPanel::ensureConnected(const QMetaObject::Connection &connection, const char *what)
{
    // As the main window does: the program ends at once.
    if (!connection)
        qFatal("Не удалось подключить сигнал: %s", what);
}

QString ChannelPanel::rangeText(int rangeIndex)
{
    return rangeIndex >= 0 && rangeIndex < 4 ? QString::fromUtf8(kRangeTexts[rangeIndex])
                                             : QString();
}

QString ChannelPanel::differentialText()
{
    return QStringLiteral("Дифференциальный (16 каналов)");
}

QString ChannelPanel::commonGroundText()
{
    return QStringLiteral("С общей землей (32 канала)");
}

ChannelPanel::ChannelPanel(QObject *parent) : QObject(parent)
{
    qRegisterMetaType<QVector<ChannelReading>>();
    qRegisterMetaType<QVector<ReadingFormat>>();
    std::fill(std::begin(m_rowOf), std::end(m_rowOf), -1);
    m_controls.resize(MasterIdCount);
}

ChannelPanel::~ChannelPanel()
{
    close();
}

// ---------------------------------------------------------------------------
// Building (GUI thread)

int ChannelPanel::addControl(QWidget *widget)
{
    Control control;
    control.widget = widget;
    if (auto *combo = qobject_cast<QComboBox *>(widget)) {
        for (int i = 0; i < combo->count(); ++i)
            control.items << combo->itemText(i);
    }
    int id = 0;
    {
        QMutexLocker locker(&m_lock);
        id = m_controls.size();
        m_controls.append(control);
        m_idOf.insert(widget, id);
    }
    refresh(id);
    return id;
}

void ChannelPanel::buildSettings(Ui::KsxaSettings *form, QWidget *host,
                                 const QVector<double> &frequencies)
{
    form->setupUi(host);
    QWidget *holder = form->widgetCustomCheckBox;
    m_masterLayout = new QGridLayout(holder);
    m_masterLayout->setObjectName(QStringLiteral("gridLayoutCheckBox"));
    m_masterLayout->setContentsMargins(0, 0, 0, 0);
    m_masterCheck = new Ui::CustomCheckBox(holder);
    m_masterCheck->setObjectName(QStringLiteral("checkBoxChannels"));
    m_masterCheck->setText(QStringLiteral("Все каналы"));
    m_masterLayout->addWidget(m_masterCheck, 0, 0);

    for (double hz : frequencies)
        form->comboBoxFrequency->addItem(QStringLiteral("%1 кГц").arg(hz / 1000));
    m_masterCheck->setCheckState(Qt::PartiallyChecked);

    QWidget *const masters[MasterIdCount] = {form->comboBoxFrequency, form->comboBoxRange,
                                             form->comboBoxVoltageType, form->comboBoxMode,
                                             m_masterCheck.data()};
    {
        QMutexLocker locker(&m_lock);
        for (int id = 0; id < MasterIdCount; ++id) {
            m_controls[id] = Control();
            m_controls[id].widget = masters[id];
            if (auto *combo = qobject_cast<QComboBox *>(masters[id])) {
                for (int i = 0; i < combo->count(); ++i)
                    m_controls[id].items << combo->itemText(i);
            }
            m_idOf.insert(masters[id], id);
        }
        m_settingsBuilt = true;
    }
    const auto indexChanged = QOverload<int>::of(&QComboBox::currentIndexChanged);
    for (int id = 0; id < MasterIdCount; ++id) {
        refresh(id);
        QWidget *widget = masters[id];
        // Direct, and made before any rule's connection: the snapshot is
        // current before the rule's queued notification even exists.
        if (auto *combo = qobject_cast<QComboBox *>(widget))
            ensureConnected(
                connect(
                    combo, indexChanged, this, [this, id] { refresh(id); }, Qt::DirectConnection),
                "comboBox.currentIndexChanged");
        else if (auto *box = qobject_cast<QCheckBox *>(widget))
            ensureConnected(
                connect(box, &QCheckBox::stateChanged, this, [this, id] { refresh(id); }),
                "checkBoxChannels.stateChanged");
        widget->installEventFilter(this);
        closeWhenDestroyed(widget);
    }
    closeWhenDestroyed(host);
}

void ChannelPanel::buildControls(Ui::KsxaControls *form, QWidget *host)
{
    form->setupUi(host);
    // Search results come in the order the check boxes were created, which
    // is the order of the logical-channel table.
    const QRegularExpression numbered(QStringLiteral("^checkBoxCh(\\d+)$"));
    const QList<QCheckBox *> boxes = host->findChildren<QCheckBox *>(
        QRegularExpression(QStringLiteral("^checkBoxCh[0-9]{1,2}$")));
    const auto indexChanged = QOverload<int>::of(&QComboBox::currentIndexChanged);
    QVector<QWidget *> watched;
    for (QCheckBox *box : boxes) {
        const int channel = numbered.match(box->objectName()).captured(1).toInt();
        {
            QMutexLocker locker(&m_lock);
            if (channel < 1 || channel > kChannels || m_rowOf[channel] >= 0)
                continue;
        }
        Row row;
        row.channel = channel;
        row.check = addControl(box);
        watched << box;
        if (auto *range =
                host->findChild<QComboBox *>(QStringLiteral("comboBoxRangeCh%1").arg(channel))) {
            row.range = addControl(range);
        }
        if (auto *type = host->findChild<QComboBox *>(
                QStringLiteral("comboBoxVoltageTypeCh%1").arg(channel))) {
            row.voltageType = addControl(type);
        }
        const QList<QWidget *> rowWidgets = host->findChildren<QWidget *>(QRegularExpression(
            QStringLiteral("^(comboBox|lineEdit|label)[A-Z|a-z]*Ch%1$").arg(channel)));
        for (QWidget *widget : rowWidgets) {
            int id = idOf(widget);
            if (id < 0)
                id = addControl(widget);
            row.widgets.append(id);
            watched << widget;
        }
        m_fields[channel].voltage =
            host->findChild<QLineEdit *>(QStringLiteral("lineEditVoltageCh%1").arg(channel));
        m_fields[channel].frequency =
            host->findChild<QLineEdit *>(QStringLiteral("lineEditFrequencyCh%1").arg(channel));
        for (QLineEdit *field :
             {m_fields[channel].voltage.data(), m_fields[channel].frequency.data()}) {
            if (field && QApplication::style() && !field->testAttribute(Qt::WA_SetStyle)) {
                if (QStyle *style = cachedFrameStyle())
                    field->setStyle(style);
            }
            if (field)
                ensureConnected(connect(
                                    field, &QObject::destroyed, this,
                                    [this, channel] {
                                        QMutexLocker locker(&m_lock);
                                        m_hasFields[channel] = false;
                                    },
                                    Qt::DirectConnection),
                                "lineEditCh.destroyed");
        }
        QMutexLocker locker(&m_lock);
        m_hasFields[channel] = m_fields[channel].voltage && m_fields[channel].frequency;
        m_rowOf[channel] = m_rows.size();
        m_rows.append(row);
    }
    {
        QMutexLocker locker(&m_lock);
        m_controlsBuilt = true;
    }
    for (QWidget *widget : qAsConst(watched)) {
        const int id = idOf(widget);
        // Direct, and made before the rules' connections (see buildSettings).
        if (auto *box = qobject_cast<QCheckBox *>(widget)) {
            ensureConnected(connect(box, &QCheckBox::toggled, this, [this, id] { refresh(id); }),
                            "checkBoxChN.toggled");
        } else if (auto *combo = qobject_cast<QComboBox *>(widget)) {
            ensureConnected(connect(combo, indexChanged, this, [this, id] { refresh(id); }),
                            "comboBoxChN.currentIndexChanged");
        }
        // Enabled changes have no signal; the event tells when the effective
        // state changes, and the panel's own changes refresh themselves.
        widget->installEventFilter(this);
        closeWhenDestroyed(widget);
    }
    closeWhenDestroyed(host);
}

bool ChannelPanel::hasSettings() const
{
    QMutexLocker locker(&m_lock);
    return m_settingsBuilt;
}

bool ChannelPanel::hasControls() const
{
    QMutexLocker locker(&m_lock);
    return m_controlsBuilt;
}

QWidget *ChannelPanel::widget(int id) const
{
    if (id < 0 || id >= m_controls.size())
        return nullptr;
    return m_controls[id].widget.data();
}

QVector<QLineEdit *> ChannelPanel::readingFields() const
{
    QVector<QLineEdit *> out;
    for (const Fields &fields : m_fields) {
        if (fields.voltage)
            out << fields.voltage.data();
        if (fields.frequency)
            out << fields.frequency.data();
    }
    return out;
}

void ChannelPanel::refresh(int id)
{
    QWidget *widget = nullptr;
    {
        QMutexLocker locker(&m_lock);
        if (id < 0 || id >= m_controls.size())
            return;
        widget = m_controls[id].widget.data();
    }
    if (!widget)
        return;
    const int checked = readValue(widget, Value::Checked);
    const int checkState = readValue(widget, Value::CheckState);
    const bool enabled = ownEnabled(widget);
    const int index = readValue(widget, Value::CurrentIndex);
    bool changed = false;
    {
        QMutexLocker locker(&m_lock);
        Control &control = m_controls[id];
        const int shownIndex = index == -2 ? -1 : index;
        changed = control.checked != (checked == 1) || control.currentIndex != shownIndex;
        control.checked = checked == 1;
        control.checkState = checkState < 0 ? 0 : checkState;
        control.enabled = enabled;
        control.currentIndex = shownIndex;
    }
    // What a row's numbers mean has changed (its own enabled flag does not
    // change that).
    if (changed) {
        const int channel = channelOfId(id);
        if (channel > 0) {
            const ChannelRowState state = row(channel);
            emit channelRowChanged(channel, state.checked, state.rangeIndex, state.voltageType);
        }
    }
}

bool ChannelPanel::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::EnabledChange)
        refresh(idOf(watched));
    return QObject::eventFilter(watched, event);
}

// A widget reports its destruction before its children go, so closing the
// panel then keeps every other thread's changes away from all of them.
void ChannelPanel::closeWhenDestroyed(QObject *object)
{
    if (object)
        ensureConnected(
            connect(
                object, &QObject::destroyed, this, [this] { close(); }, Qt::DirectConnection),
            "destroyed");
}

void ChannelPanel::close()
{
    // Waits for a change being posted by another thread right now (see
    // setWidgetAndWait); that thread never waits for this one meanwhile.
    QMutexLocker locker(&m_lock);
    m_closed = true;
}

// ---------------------------------------------------------------------------
// Snapshot (any thread)

int ChannelPanel::value(int id, Value what) const
{
    QMutexLocker locker(&m_lock);
    if (id < 0 || id >= m_controls.size() || (id < MasterIdCount && !m_settingsBuilt))
        return -2;
    const Control &control = m_controls[id];
    switch (what) {
    case Value::Checked:
        return control.checked ? 1 : 0;
    case Value::CheckState:
        return control.checkState;
    case Value::Enabled:
        return control.enabled ? 1 : 0;
    case Value::CurrentIndex:
        return control.currentIndex;
    }
    return -2;
}

int ChannelPanel::itemIndex(int id, const QString &text) const
{
    QMutexLocker locker(&m_lock);
    if (id < 0 || id >= m_controls.size())
        return -1;
    return m_controls[id].items.indexOf(text);
}

bool ChannelPanel::shows(int id, const QString &text) const
{
    QMutexLocker locker(&m_lock);
    if (id < 0 || id >= m_controls.size() || (id < MasterIdCount && !m_settingsBuilt))
        return false;
    const int index = m_controls[id].items.indexOf(text);
    return index >= 0 && m_controls[id].currentIndex == index;
}

int ChannelPanel::rangeIndexOf(int id) const
{
    for (int r = 0; r < 4; ++r) {
        if (shows(id, rangeText(r)))
            return r;
    }
    return -1;
}

QVector<ChannelPanel::Row> ChannelPanel::rowTable() const
{
    QMutexLocker locker(&m_lock);
    return m_rows;
}

ChannelPanel::Row ChannelPanel::rowOf(int channel) const
{
    QMutexLocker locker(&m_lock);
    if (channel < 1 || channel > kChannels || m_rowOf[channel] < 0)
        return Row();
    return m_rows[m_rowOf[channel]];
}

int ChannelPanel::channelOf(const QObject *control) const
{
    return channelOfId(idOf(control));
}

int ChannelPanel::channelOfId(int id) const
{
    if (id < 0)
        return 0;
    QMutexLocker locker(&m_lock);
    for (const Row &row : m_rows) {
        if (row.check == id || row.range == id || row.voltageType == id)
            return row.channel;
    }
    return 0;
}

int ChannelPanel::idOf(const QObject *control) const
{
    QMutexLocker locker(&m_lock);
    return m_idOf.value(control, -1);
}

ChannelRowState ChannelPanel::row(int channel) const
{
    const Row r = rowOf(channel);
    ChannelRowState state;
    if (r.channel == 0)
        return state;
    state.channel = r.channel;
    {
        QMutexLocker locker(&m_lock);
        state.hasFields = m_hasFields[r.channel];
    }
    state.checked = checked(r.check);
    state.enabled = enabled(r.check);
    state.rangeIndex = rangeIndexOf(r.range);
    if (shows(r.voltageType, QStringLiteral("AC")))
        state.voltageType = 0;
    else if (shows(r.voltageType, QStringLiteral("DC")))
        state.voltageType = 1;
    return state;
}

QVector<ChannelRowState> ChannelPanel::rows() const
{
    QVector<ChannelRowState> out;
    for (const Row &r : rowTable())
        out << row(r.channel);
    return out;
}

// ---------------------------------------------------------------------------
// Tokens

void ChannelPanel::releaseToken(Token token, int id, int value)
{
    QMutexLocker locker(&m_tokenLock);
    ++m_pendingTokens[qMakePair(id, value)];
    m_tokens[token].release();
}

bool ChannelPanel::takeToken(Token token, const QObject *control, int value)
{
    if (token < 0 || token >= TokenCount)
        return false;
    const int id = idOf(control);
    QMutexLocker locker(&m_tokenLock);
    auto it = m_pendingTokens.find(qMakePair(id, value));
    if (it == m_pendingTokens.end() || !m_tokens[token].tryAcquire())
        return false;
    if (--it.value() <= 0)
        m_pendingTokens.erase(it);
    return true;
}

QVector<int> ChannelPanel::tokens() const
{
    QVector<int> out;
    for (const QSemaphore &token : m_tokens)
        out << token.available();
    return out;
}

// ---------------------------------------------------------------------------
// Changes

bool ChannelPanel::setWidgetAndWait(int id, Value what, int wanted, Token token)
{
    if (m_closed || value(id, what) == -2)
        return false;

    struct Outcome
    {
        QSemaphore done;                // released once the GUI thread has made the change
        std::atomic<bool> shown{false}; // the control shows the wanted value afterwards
    };
    auto outcome = std::make_shared<Outcome>();
    // What the caller saw when it decided on this change.
    const int seen = value(id, what);
    // Compared, counted, changed and copied into the snapshot in one step in
    // the GUI thread, so that an operator's change made meanwhile can neither
    // leave a token without its notification nor be overwritten: if the
    // operator has already changed the control, it is left alone, and the
    // operator's own notification, still to come, runs its rule.
    const QPointer<ChannelPanel> self(this);
    auto change = [self, id, what, wanted, seen, token, outcome]() {
        ChannelPanel *panel = self.data();
        QWidget *target = panel && !panel->m_closed ? panel->widget(id) : nullptr;
        if (target) {
            const int now = readValue(target, what);
            if (now != wanted && (token == NoToken || now == seen)) {
                if (token != NoToken)
                    panel->releaseToken(token, id, wanted);
                applyValue(target, what, wanted);
            }
            panel->refresh(id);
            outcome->shown = readValue(target, what) == wanted;
        }
        outcome->done.release();
    };

    QThread *const current = QThread::currentThread();
    if (thread() == current) {
        change();
        return outcome->shown;
    }
    if (current->isInterruptionRequested())
        return false; // shutting down: leave the panel as it is

    {
        // Posted to the control itself, so that the call goes with the
        // control if the control goes first. Under the lock: a control starts
        // to go only after close() has taken it (its own or its host's
        // destroyed signal comes first), so the address is still good here.
        QMutexLocker locker(&m_lock);
        QWidget *target = m_closed ? nullptr : m_controls[id].widget.data();
        if (!target || !QMetaObject::invokeMethod(target, change, Qt::QueuedConnection))
            return false;
    }
    // No time bound: a busy GUI thread catches up and the change lands; the
    // GUI thread never waits for this one, so the wait always ends.
    for (;;) {
        if (outcome->done.tryAcquire(1, 5))
            return outcome->shown && !m_closed;
        if (m_closed || current->isInterruptionRequested())
            return false;
    }
}

// The fields are looked up again in the GUI thread: a field that is gone is
// skipped, the others still show their readings.
void ChannelPanel::showReadings(const QVector<ChannelReading> &readings)
{
    postToGui([readings](ChannelPanel *panel) { panel->applyReadings(readings); });
}

void ChannelPanel::postToGui(const std::function<void(ChannelPanel *)> &work)
{
    const QPointer<ChannelPanel> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, work] {
            if (self)
                work(self.data());
        },
        Qt::QueuedConnection);
}

void ChannelPanel::setReceiverFailure(const QString &text)
{
    {
        QMutexLocker locker(&m_failureLock);
        if (m_receiverFailure == text)
            return;
        m_receiverFailure = text;
    }
    postToGui([text](ChannelPanel *panel) { emit panel->receiverFailureChanged(text); });
}

void ChannelPanel::applyReadings(const QVector<ChannelReading> &readings)
{
    static const QString kRed = QStringLiteral("color: red;");
    QStringList cells;
    for (int i = 0; i < 2 * kChannels; ++i)
        cells << QString();
    bool anyReading = false;
    for (const ChannelReading &reading : readings) {
        if (reading.channel < 1 || reading.channel > kChannels)
            continue;
        if (!reading.voltage.isEmpty() || reading.overload) {
            anyReading = true;
            cells[2 * (reading.channel - 1)] =
                reading.overload ? QStringLiteral("OL") : reading.voltage;
            cells[2 * (reading.channel - 1) + 1] = reading.frequency;
        }
        const Fields &fields = m_fields[reading.channel];
        if (QLineEdit *voltage = fields.voltage.data()) {
            const QString text = reading.overload ? QStringLiteral("OL") : reading.voltage;
            // An unchanged text is not set again: no repaint, no width check.
            if (voltage->text() != text)
                voltage->setText(text);
            const QString style = reading.overload ? kRed : QString();
            const QString tip = reading.overload ? reading.overloadTip : QString();
            if (voltage->styleSheet() != style)
                voltage->setStyleSheet(style);
            if (voltage->toolTip() != tip)
                voltage->setToolTip(tip);
        }
        if (QLineEdit *frequency = fields.frequency.data()) {
            if (frequency->text() != reading.frequency)
                frequency->setText(reading.frequency);
        }
    }
    if (anyReading)
        emit readingsShown(cells);
}

QString ChannelPanel::widestVoltageText(int rangeIndex, int decimals)
{
    const int scale = kFullScaleMv[qBound(0, rangeIndex, 3)];
    const int places = qBound(0, decimals, kMostDecimals);
    // Digits are equally wide in the fonts in use; "8" stands for any digit.
    QString text = QStringLiteral("-") + QString(QString::number(scale).size(), QLatin1Char('8'));
    if (places > 0)
        text += QLatin1Char('.') + QString(places, QLatin1Char('8'));
    return text;
}

QString ChannelPanel::widestFrequencyText(int decimals)
{
    const int places = qBound(0, decimals, kMostDecimals);
    QString text = QString(QString::number(kHighestFrequencyKhz).size(), QLatin1Char('8'));
    if (places > 0)
        text += QLatin1Char('.') + QString(places, QLatin1Char('8'));
    return text;
}

void ChannelPanel::setReadingFormats(const QVector<ReadingFormat> &formats)
{
    postToGui([formats](ChannelPanel *panel) { panel->applyFormats(formats); });
}

void ChannelPanel::applyFormats(const QVector<ReadingFormat> &formats)
{
    for (const ReadingFormat &format : formats) {
        if (format.channel < 1 || format.channel > kChannels)
            continue;
        Fields &fields = m_fields[format.channel];
        if (QLineEdit *voltage = fields.voltage.data()) {
            const int key = format.rangeIndex * 100 + qBound(0, format.voltageDecimals, 99);
            QString widest = widestVoltageText(format.rangeIndex, format.voltageDecimals);
            if (widest.size() < 2)
                widest = QStringLiteral("OL");
            const int width =
                std::max(fieldWidth(voltage, widest), fieldWidth(voltage, QStringLiteral("OL")));
            // A new format may shrink the field; the same one only widens it.
            if (key != fields.voltageKey || width > voltage->minimumWidth())
                voltage->setMinimumWidth(width);
            fields.voltageKey = key;
        }
        if (QLineEdit *frequency = fields.frequency.data()) {
            const int key = qBound(0, format.frequencyDecimals, 99);
            const int width = fieldWidth(frequency, widestFrequencyText(format.frequencyDecimals));
            if (key != fields.frequencyKey || width > frequency->minimumWidth())
                frequency->setMinimumWidth(width);
            fields.frequencyKey = key;
        }
    }
}
