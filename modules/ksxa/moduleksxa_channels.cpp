// Channel panel rules and master sync, and the logical-channel table.
//
// The rule slots run in the module thread. They decide on the panel's
// snapshot and change widgets only through ChannelPanel::setWidgetAndWait,
// which returns once the GUI thread shows the change and the snapshot has it.
#include "moduleksxa.h"

#include "modulereceiverksxa.h"

#include <QThread>

#include <algorithm>

namespace {

constexpr int kChannels = ChannelPanel::kChannels;

QString differentialText()
{
    return ChannelPanel::differentialText();
}

QString commonGroundText()
{
    return ChannelPanel::commonGroundText();
}

} // namespace

QVector<int> ModuleKsxa::suppressionTokens() const
{
    return m_panel ? m_panel->tokens() : QVector<int>(ChannelPanel::TokenCount, 0);
}

// ---------------------------------------------------------------------------
// Row enabling and re-deriving the master controls (module thread; the
// restore in the GUI thread uses them too, where the changes are direct)

void ModuleKsxa::setChannelRowEnabled(int channel, bool enabled)
{
    if (!m_panel)
        return;
    const ChannelPanel::Row row = m_panel->rowOf(channel);
    for (int id : row.widgets) {
        if (m_panel->enabled(id) != enabled)
            m_panel->setWidgetAndWait(id, Value::Enabled, enabled ? 1 : 0);
    }
}

bool ModuleKsxa::isDifferential() const
{
    return m_panel && m_panel->shows(ChannelPanel::ModeId, differentialText());
}

void ModuleKsxa::syncMasterChannels(bool all32, int referenceId)
{
    if (!m_panel || m_panel->isClosed() || !m_panel->hasSettings())
        return;
    int ref = referenceId;
    // A channel outside the group (a late notification of channels 17..32
    // after the switch to 16 channels) cannot speak for it; channel 1 does.
    if (ref < 0 || (!all32 && m_panel->channelOfId(ref) > 16))
        ref = m_panel->rowOf(1).check;
    if (ref < 0)
        return;
    const bool refChecked = m_panel->checked(ref);
    bool same = true;
    for (const ChannelPanel::Row &row : m_panel->rowTable()) {
        if (row.check < 0 || row.check == ref || (!all32 && row.channel > 16))
            continue;
        if (m_panel->checked(row.check) != refChecked) {
            same = false;
            break;
        }
    }
    const Qt::CheckState target =
        !same ? Qt::PartiallyChecked : (refChecked ? Qt::Checked : Qt::Unchecked);
    if (m_panel->value(ChannelPanel::MasterCheckId, Value::CheckState) != int(target))
        m_panel->setWidgetAndWait(ChannelPanel::MasterCheckId, Value::CheckState, int(target),
                                  ChannelPanel::MasterChannels);
}

void ModuleKsxa::syncMasterSelector(bool all32, int referenceId, bool range)
{
    if (!m_panel || m_panel->isClosed() || !m_panel->hasSettings())
        return;
    const int master = range ? ChannelPanel::MasterRangeId : ChannelPanel::MasterVoltageTypeId;
    int ref = referenceId;
    if (ref < 0 || (!all32 && m_panel->channelOfId(ref) > 16)) {
        const ChannelPanel::Row first = m_panel->rowOf(1);
        ref = range ? first.range : first.voltageType;
    }
    if (ref < 0)
        return;
    const int target = m_panel->currentIndex(ref);
    int wanted = target;
    for (const ChannelPanel::Row &row : m_panel->rowTable()) {
        const int other = range ? row.range : row.voltageType;
        if (other < 0 || other == ref || (!all32 && row.channel > 16) || !m_panel->enabled(other))
            continue;
        if (m_panel->currentIndex(other) != target) {
            wanted = -1;
            break;
        }
    }
    if (m_panel->currentIndex(master) != wanted)
        m_panel->setWidgetAndWait(master, Value::CurrentIndex, wanted,
                                  range ? ChannelPanel::MasterRange
                                        : ChannelPanel::MasterVoltageType);
}

void ModuleKsxa::syncMasterRange(bool all32, int referenceId)
{
    syncMasterSelector(all32, referenceId, true);
}

void ModuleKsxa::syncMasterVoltageType(bool all32, int referenceId)
{
    syncMasterSelector(all32, referenceId, false);
}

// First channel of firstChannel..lastChannel, in panel order, whose check box
// is enabled and checked; 0 when there is none.
int ModuleKsxa::referenceChannel(int firstChannel, int lastChannel) const
{
    if (!m_panel)
        return 0;
    for (const ChannelPanel::Row &row : m_panel->rowTable()) {
        if (row.channel < firstChannel || row.channel > lastChannel)
            continue;
        if (m_panel->enabled(row.check) && m_panel->checked(row.check))
            return row.channel;
    }
    return 0;
}

void ModuleKsxa::deriveMasterSelectors(bool all32, int firstChannel, int lastChannel)
{
    if (!m_panel)
        return;
    const ChannelPanel::Row row = m_panel->rowOf(referenceChannel(firstChannel, lastChannel));
    if (row.channel == 0)
        return; // no usable reference: the masters stay as they are
    if (row.range >= 0)
        syncMasterRange(all32, row.range);
    if (row.voltageType >= 0)
        syncMasterVoltageType(all32, row.voltageType);
}

// ---------------------------------------------------------------------------
// Rules (module thread)

// Common start of a rule: both panels must exist and be open.
bool ModuleKsxa::beginRule() const
{
    return m_panel && !m_panel->isClosed() && m_panel->hasSettings() && m_panel->hasControls();
}

bool ModuleKsxa::takeToken(ChannelPanel::Token token, int value)
{
    return m_panel && m_panel->takeToken(token, sender(), value);
}

bool ModuleKsxa::restartWanted() const
{
    return !m_haltRequested.load() && !QThread::currentThread()->isInterruptionRequested();
}

void ModuleKsxa::on_checkBoxChannels_stateChanged(int state)
{
    if (takeToken(ChannelPanel::MasterChannels, state) || !beginRule())
        return;
    const bool target = state == Qt::Checked;
    for (const ChannelPanel::Row &row : m_panel->rowTable()) {
        if (!m_panel->enabled(row.check) || m_panel->checked(row.check) == target)
            continue;
        m_panel->setWidgetAndWait(row.check, Value::Checked, target ? 1 : 0,
                                  ChannelPanel::ChannelCheck);
        setChannelRowEnabled(row.channel, target);
    }
    const bool all32 = !isDifferential();
    syncMasterChannels(all32, -1);
    deriveMasterSelectors(all32, 1, kChannels);
    if (restartWanted())
        emit restart();
}

void ModuleKsxa::on_comboBoxFrequency_currentIndexChanged(int index)
{
    if (index == -1)
        return;
    m_adcFrequencyIndex = index;
    if (restartWanted())
        emit restart();
}

void ModuleKsxa::on_comboBoxRange_currentIndexChanged(int index)
{
    if (takeToken(ChannelPanel::MasterRange, index) || !beginRule() || index == -1)
        return;
    for (const ChannelPanel::Row &row : m_panel->rowTable()) {
        if (row.range >= 0 && m_panel->enabled(row.range) &&
            m_panel->currentIndex(row.range) != index)
            m_panel->setWidgetAndWait(row.range, Value::CurrentIndex, index,
                                      ChannelPanel::ChannelRange);
    }
    // A re-derivation that ran between the operator's choice and this rule
    // may have changed the master; it shows what the rows now show again.
    if (m_panel->currentIndex(ChannelPanel::MasterRangeId) != index)
        m_panel->setWidgetAndWait(ChannelPanel::MasterRangeId, Value::CurrentIndex, index,
                                  ChannelPanel::MasterRange);
    if (restartWanted())
        emit restart();
}

void ModuleKsxa::on_comboBoxVoltageType_currentIndexChanged(int index)
{
    if (takeToken(ChannelPanel::MasterVoltageType, index) || !beginRule() || index == -1)
        return;
    const int master = ChannelPanel::MasterVoltageTypeId;
    QString wanted;
    if (index == m_panel->itemIndex(master, QStringLiteral("AC")))
        wanted = QStringLiteral("AC");
    else if (index == m_panel->itemIndex(master, QStringLiteral("DC")))
        wanted = QStringLiteral("DC");
    else
        return;
    for (const ChannelPanel::Row &row : m_panel->rowTable()) {
        const int type = row.voltageType;
        if (type < 0 || !m_panel->enabled(type) || m_panel->currentIndex(type) == index)
            continue;
        const int target = m_panel->itemIndex(type, wanted);
        if (target >= 0)
            m_panel->setWidgetAndWait(type, Value::CurrentIndex, target,
                                      ChannelPanel::ChannelVoltageType);
    }
    // As for the range: the master shows what the rows now show.
    if (m_panel->currentIndex(master) != index)
        m_panel->setWidgetAndWait(master, Value::CurrentIndex, index,
                                  ChannelPanel::MasterVoltageType);
    if (restartWanted())
        emit restart();
}

void ModuleKsxa::on_comboBoxMode_currentIndexChanged(int index)
{
    if (!beginRule() || index == -1)
        return;
    const int mode = ChannelPanel::ModeId;
    if (index == m_panel->itemIndex(mode, differentialText())) {
        m_channelMode = 0;
        for (const ChannelPanel::Row &row : m_panel->rowTable()) {
            if (row.channel <= 16 || row.check < 0)
                continue;
            // Disabled first: once the operator can no longer click it, its
            // checked state cannot change behind the rule's back.
            const bool wasEnabled = m_panel->enabled(row.check);
            m_panel->setWidgetAndWait(row.check, Value::Enabled, 0);
            if (wasEnabled && m_panel->checked(row.check)) {
                m_panel->setWidgetAndWait(row.check, Value::Checked, 0, ChannelPanel::ChannelCheck);
                setChannelRowEnabled(row.channel, false);
            }
        }
        syncMasterChannels(false, -1);
    } else if (index == m_panel->itemIndex(mode, commonGroundText())) {
        m_channelMode = 1;
        for (const ChannelPanel::Row &row : m_panel->rowTable()) {
            if (row.channel > 16 && row.check >= 0)
                m_panel->setWidgetAndWait(row.check, Value::Enabled, 1);
        }
        syncMasterChannels(true, -1);
        deriveMasterSelectors(true, 17, kChannels);
    } else {
        return;
    }
    if (restartWanted())
        emit restart();
}

void ModuleKsxa::on_checkBoxChX_toggled(bool checked)
{
    if (takeToken(ChannelPanel::ChannelCheck, checked ? 1 : 0) || !beginRule())
        return;
    const int id = m_panel->idOf(sender());
    const int channel = m_panel->channelOf(sender());
    if (id < 0 || channel == 0)
        return;
    // The row follows the box as it is now: when the operator clicks again
    // before this runs, the notification in hand is no longer the last word,
    // and the one that would be has been taken by a program change's token.
    setChannelRowEnabled(channel, m_panel->checked(id));
    if (isDifferential()) {
        syncMasterChannels(false, id);
        deriveMasterSelectors(false, 1, 16);
    } else {
        syncMasterChannels(true, id);
        deriveMasterSelectors(true, 1, kChannels);
    }
    if (restartWanted())
        emit restart();
}

void ModuleKsxa::on_comboBoxRangeChX_currentIndexChanged(int index)
{
    if (takeToken(ChannelPanel::ChannelRange, index) || !beginRule())
        return;
    const int id = m_panel->idOf(sender());
    if (id < 0 || m_panel->channelOf(sender()) == 0)
        return;
    syncMasterRange(!isDifferential(), id);
    if (restartWanted())
        emit restart();
}

void ModuleKsxa::on_comboBoxVoltageTypeChX_currentIndexChanged(int index)
{
    if (takeToken(ChannelPanel::ChannelVoltageType, index) || !beginRule())
        return;
    const int id = m_panel->idOf(sender());
    if (id < 0 || m_panel->channelOf(sender()) == 0)
        return;
    syncMasterVoltageType(!isDifferential(), id);
    if (restartWanted())
        emit restart();
}

// ---------------------------------------------------------------------------
// Logical-channel table and ADC clock, for each start

bool ModuleKsxa::applyChannelConfiguration()
{
    if (!m_panel)
        return false;
    int count = 0;
    QVector<QPair<int, int>> channelRanges; // (channel, range index) of the table's rows
    for (const ChannelPanel::Row &row : m_panel->rowTable()) {
        if (!m_panel->checked(row.check))
            continue;
        const int rangeIndex = m_panel->rangeIndexOf(row.range);
        if (rangeIndex < 0) {
            qCritical("Недопустимый индекс диапазона %u",
                      static_cast<unsigned>(m_panel->currentIndex(row.range)));
            continue;
        }
        if (count >= KSXA_MAX_CHANNELS)
            break;
        m_rangeIndex = quint8(rangeIndex);
        m_ksxa.channelTable[count] =
            KSXA_CreateLChannel(static_cast<unsigned char>(row.channel - 1), m_channelMode,
                                static_cast<unsigned char>(rangeIndex));
        channelRanges.append(qMakePair(row.channel, rangeIndex));
        ++count;
    }
    if (count == 0)
        return false;

    m_ksxa.channelCount = count;
    const double frequencyHz =
        adcFrequencyTable.value(m_adcFrequencyIndex, adcFrequencyTable.first());
    KSXA_FindAdcFreqParams(frequencyHz, &m_ksxa.prescaler, &m_ksxa.divider, nullptr);
    // The precision follows the range just applied: the fields are sized for it now,
    // so that the readings to come never widen them.
    announceReadingFormats(channelRanges);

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
