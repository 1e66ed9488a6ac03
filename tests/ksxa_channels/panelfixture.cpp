/*
 * Drives the ADC module the way the program does. The module object lives in its own QThread, its
 * panels are built on host widgets owned here, and its settings go to an INI file in a temporary
 * directory. build() creates the hosts, the module and the thread. settle() then posts marker
 * calls to the module thread until no suppression token is outstanding and the restart count stops
 * moving. destroy() must end the thread before the module is deleted, and the destructor frees the
 * hosts only when that worked. The getters find panel widgets by object name, and panelFault()
 * checks what a settled panel must keep.
 */
#include "panelfixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTimer>

bool waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    // The 1 ms precise timer makes the blocking processEvents() below return at least once per
    // millisecond, so the condition and the clock are checked often even when no other event
    // arrives.
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.start(1);
    while (!condition()) {
        // On timeout the condition is tested once more, so a change that landed during the last
        // wait still counts as success.
        if (clock.elapsed() >= timeoutMs)
            return condition();
        // Running the GUI event loop here is what lets queued calls from the module thread to the
        // widgets be delivered while the test waits.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// The counter is shared through a shared_ptr and is atomic. The restart lambdas of every module
// built capture a copy of it and increment it from the module thread, so restarts() sums over all
// modules.
PanelFixture::PanelFixture() : m_restartCounter(std::make_shared<std::atomic<int>>(0))
{
    settings = new QSettings(iniPath(), QSettings::IniFormat);
}

PanelFixture::~PanelFixture()
{
    // When destroy() fails, the module thread is still running.
    if (destroy()) {
        delete settingsHost.data();
        delete controlsHost.data();
        delete reportHost.data();
        delete infoHost.data();
        delete optionsHost.data();
    }
    // Otherwise the module thread is stuck: the test has failed already, and
    // leaking is safer than freeing what that thread may still touch.
    delete settings;
}

void PanelFixture::storeKey(const QString &key, const QVariant &value)
{
    // Every key lives under the "KSXA" group; sync() puts the value on disk before the module
    // reads it.
    settings->setValue(QStringLiteral("KSXA/") + key, value);
    settings->sync();
}

QVariant PanelFixture::storedKey(const QString &key)
{
    settings->sync();
    // A second QSettings object rereads the file, so the result is what is on disk after the sync,
    // not what the fixture's own object has cached.
    QSettings file(iniPath(), QSettings::IniFormat);
    return file.value(QStringLiteral("KSXA/") + key);
}

bool PanelFixture::hasStoredKey(const QString &key)
{
    settings->sync();
    QSettings file(iniPath(), QSettings::IniFormat);
    return file.contains(QStringLiteral("KSXA/") + key);
}

bool PanelFixture::build(bool withSettings, bool withSettingsPanel)
{
    // Only one module at a time: a second build() without destroy() returns false and changes
    // nothing.
    if (module)
        return false;
    // A rebuild gets fresh hosts, as a new run of the program would.
    for (QPointer<QWidget> *host :
         {&settingsHost, &controlsHost, &reportHost, &infoHost, &optionsHost}) {
        // QPointer::data() is null on the first build or when a host is already gone, and deleting
        // null does nothing.
        delete host->data();
        *host = new QWidget;
    }
    settingsHost->setObjectName(QStringLiteral("widgetModuleSettings"));
    controlsHost->setObjectName(QStringLiteral("widgetModuleControls"));
    // With disabledHosts the containers start disabled, so the panel widgets are disabled through
    // their parent while their own flags stay as the module sets them (see ownEnabled()).
    settingsHost->setEnabled(!disabledHosts);
    controlsHost->setEnabled(!disabledHosts);

    module = new ModuleKsxa;
    const auto counter = m_restartCounter;
    // The lambda has no context object, so it runs in the thread that emits restart; hence the
    // atomic counter.
    QObject::connect(module, &ModuleKsxa::restart, [counter] { ++*counter; });
    moduleThread = new QThread;
    // The module is moved before the thread starts, so the queued calls that settle() posts run in
    // the module thread from the first one on.
    module->moveToThread(moduleThread);
    moduleThread->start();
    if (withSettings)
        module->loadSettings(settings);
    // Passing nullptr instead of the settings host builds the module without its settings panel;
    // the other four hosts are always passed.
    module->createControls(withSettingsPanel ? settingsHost.data() : nullptr, controlsHost,
                           reportHost, infoHost, optionsHost);
    // The result of build() is whether the module became idle within settle()'s default timeout.
    return settle();
}

bool PanelFixture::settle(int timeoutMs)
{
    // Fails at once when there is no module or its thread is not running, since no marker could
    // ever run.
    if (!module || !moduleThread || !moduleThread->isRunning())
        return false;
    QElapsedTimer clock;
    clock.start();
    // -1 never equals a real count, so the first marker can never end the loop. For example, if
    // markers see (0 tokens, 3 restarts) and then (0, 3), the second one returns true; (0, 3) then
    // (0, 4) goes round again.
    int previousRestarts = -1;
    for (;;) {
        // A marker runs after everything queued to the module before it. The
        // module is idle when a marker finds no token outstanding and no rule
        // has restarted since the marker before: whatever the rules that ran
        // before that one queued has been handled by now.
        struct Seen
        {
            std::atomic<bool> ran{false};
            int tokens = 0;
            int restarts = 0;
        };
        // The shared_ptr keeps the result block alive if waitFor() times out and the marker runs
        // later; a stack object would be written after it was gone.
        auto seen = std::make_shared<Seen>();
        ModuleKsxa *const m = module;
        const auto counter = m_restartCounter;
        QMetaObject::invokeMethod(
            module,
            [m, seen, counter] {
                // The marker sums the tokens of every entry of suppressionTokens(); only a total
                // of zero counts as idle.
                for (int tokens : m->suppressionTokens())
                    seen->tokens += tokens;
                seen->restarts = counter->load();
                seen->ran = true;
            },
            Qt::QueuedConnection);
        // A single deadline covers all markers, so the whole settle takes at most about timeoutMs
        // however many rounds it needs.
        const int left = timeoutMs - int(clock.elapsed());
        if (left <= 0 || !waitFor([&] { return seen->ran.load(); }, left))
            return false;
        if (seen->tokens == 0 && seen->restarts == previousRestarts)
            return true;
        previousRestarts = seen->restarts;
    }
}

bool PanelFixture::destroy(int timeoutMs)
{
    if (!module)
        return true;
    // quit() only ends the thread's event loop after the call that is running now returns. The
    // wait below keeps the GUI thread processing events meanwhile.
    moduleThread->quit();
    // The GUI thread keeps answering while a rule may still be running.
    if (!waitFor([this] { return moduleThread->isFinished(); }, timeoutMs))
        return false;
    // The module is deleted in the GUI thread after its thread has finished, so its destructor,
    // which saves the channel rows, does not race with queued calls.
    delete module;
    module = nullptr;
    delete moduleThread;
    moduleThread = nullptr;
    // The sync() flushes what the module's destructor wrote through the shared settings object, so
    // storedKey() sees it.
    settings->sync();
    return true;
}

bool PanelFixture::click(QAbstractButton *button)
{
    // isEnabled() is false also when a parent container is disabled, so nothing is clicked inside
    // disabled hosts, as in the GUI.
    if (!button || !button->isEnabled())
        return false;
    button->click();
    return true;
}

bool PanelFixture::choose(QComboBox *combo, int index)
{
    // Choosing the index already shown returns false without emitting anything, so callers that
    // may pick the current item do not check the result.
    if (!combo || !combo->isEnabled() || combo->currentIndex() == index)
        return false;
    combo->setCurrentIndex(index);
    return true;
}

QCheckBox *PanelFixture::check(int channel) const
{
    // The lookup is recursive by object name, e.g. channel 7's check box is "checkBoxCh7"; the
    // result is null when the host has gone or no such child exists.
    return controlsHost
               ? controlsHost->findChild<QCheckBox *>(QStringLiteral("checkBoxCh%1").arg(channel))
               : nullptr;
}

QComboBox *PanelFixture::range(int channel) const
{
    return controlsHost ? controlsHost->findChild<QComboBox *>(
                              QStringLiteral("comboBoxRangeCh%1").arg(channel))
                        : nullptr;
}

QComboBox *PanelFixture::voltageType(int channel) const
{
    return controlsHost ? controlsHost->findChild<QComboBox *>(
                              QStringLiteral("comboBoxVoltageTypeCh%1").arg(channel))
                        : nullptr;
}

QList<QWidget *> PanelFixture::rowWidgets(int channel) const
{
    QList<QWidget *> out;
    if (!controlsHost)
        return out;
    // Names missing from the panel are skipped, so the list holds only the row widgets that exist
    // for that channel.
    for (const char *prefix : {"comboBoxRange", "comboBoxVoltageType", "lineEditVoltage",
                               "labelVoltageUnit", "lineEditFrequency", "labelFrequencyUnit"}) {
        if (QWidget *w = controlsHost->findChild<QWidget *>(
                QStringLiteral("%1Ch%2").arg(QLatin1String(prefix)).arg(channel)))
            out << w;
    }
    return out;
}

QCheckBox *PanelFixture::master() const
{
    // The settings-panel getters return null when that panel was not built, e.g. build(true,
    // false).
    return settingsHost ? settingsHost->findChild<QCheckBox *>(QStringLiteral("checkBoxChannels"))
                        : nullptr;
}

QComboBox *PanelFixture::masterRange() const
{
    return settingsHost ? settingsHost->findChild<QComboBox *>(QStringLiteral("comboBoxRange"))
                        : nullptr;
}

QComboBox *PanelFixture::masterVoltageType() const
{
    return settingsHost
               ? settingsHost->findChild<QComboBox *>(QStringLiteral("comboBoxVoltageType"))
               : nullptr;
}

QComboBox *PanelFixture::mode() const
{
    return settingsHost ? settingsHost->findChild<QComboBox *>(QStringLiteral("comboBoxMode"))
                        : nullptr;
}

QComboBox *PanelFixture::frequency() const
{
    return settingsHost ? settingsHost->findChild<QComboBox *>(QStringLiteral("comboBoxFrequency"))
                        : nullptr;
}

QList<int> PanelFixture::panelOrder() const
{
    QList<int> order;
    if (!controlsHost)
        return order;
    // The anchored pattern matches only names such as "checkBoxCh12". The panel order is the order
    // findChildren() yields the boxes, and the captured digits give the channel number.
    const QRegularExpression name(QStringLiteral("^checkBoxCh(\\d+)$"));
    for (QCheckBox *box : controlsHost->findChildren<QCheckBox *>(name))
        order << name.match(box->objectName()).captured(1).toInt();
    return order;
}

bool ownEnabled(const QWidget *widget)
{
    // setEnabled(false) on the widget itself sets WA_ForceDisabled, while a disabled parent only
    // sets WA_Disabled. So this reads the widget's own flag and ignores its container.
    return widget && !widget->testAttribute(Qt::WA_ForceDisabled);
}

int physicalChannel(unsigned char logicalChannel)
{
    // Low four bits plus 16 when bits 4 and 5 are both set. For example, 0x35 gives 5 + 16 = 21,
    // and 0x15 gives 5.
    return (logicalChannel & 0x0F) + (((logicalChannel >> 4) & 3) == 3 ? 16 : 0);
}

// The checks run in a fixed order and the first one that fails returns its message.
QString panelFault(const PanelFixture &f)
{
    QComboBox *mode = f.mode();
    if (!mode || !f.master() || !f.masterRange() || !f.masterVoltageType())
        return QStringLiteral("settings panel missing");
    const bool differential =
        mode->currentIndex() == mode->findText(QStringLiteral("Дифференциальный (16 каналов)"));
    // The module's channelMode() must agree with the selector: 0 for differential, 1 for common
    // ground.
    if (int(f.module->channelMode()) != (differential ? 0 : 1))
        return QStringLiteral("channelMode %1 while the selector shows %2")
            .arg(f.module->channelMode())
            .arg(mode->currentText());

    // In each row, every row widget's own enabled flag must equal the row's check state. Channels
    // 1 to 16 must always be selectable. Channels 17 to 32 must be disabled and unchecked in
    // differential mode, and enabled in common ground.
    for (int n = 1; n <= 32; ++n) {
        QCheckBox *box = f.check(n);
        if (!box)
            return QStringLiteral("check box %1 missing").arg(n);
        const bool checked = box->isChecked();
        for (QWidget *w : f.rowWidgets(n)) {
            if (ownEnabled(w) != checked)
                return QStringLiteral("%1 enabled=%2 while channel %3 checked=%4")
                    .arg(w->objectName())
                    .arg(ownEnabled(w))
                    .arg(n)
                    .arg(checked);
        }
        if (n <= 16 && !ownEnabled(box))
            return QStringLiteral("check box %1 disabled").arg(n);
        if (n > 16 && differential && (ownEnabled(box) || checked))
            return QStringLiteral("channel %1 enabled=%2 checked=%3 in differential mode")
                .arg(n)
                .arg(ownEnabled(box))
                .arg(checked);
        if (n > 16 && !differential && !ownEnabled(box))
            return QStringLiteral("check box %1 disabled in common-ground mode").arg(n);
    }

    // "Все каналы": checked or unchecked only when the whole group agrees.
    const int groupSize = differential ? 16 : 32;
    // Only the channels of the active group count. For example, in differential mode with 3 of 16
    // checked, the master must be PartiallyChecked; 0 gives Unchecked and 16 gives Checked.
    int checkedCount = 0;
    for (int n = 1; n <= groupSize; ++n)
        checkedCount += f.check(n)->isChecked() ? 1 : 0;
    const Qt::CheckState wanted = checkedCount == 0           ? Qt::Unchecked
                                  : checkedCount == groupSize ? Qt::Checked
                                                              : Qt::PartiallyChecked;
    if (f.master()->checkState() != wanted)
        return QStringLiteral("checkBoxChannels state %1, %2 of %3 channels checked")
            .arg(f.master()->checkState())
            .arg(checkedCount)
            .arg(groupSize);

    // A master selector that shows a value speaks for every enabled row.
    const QList<QPair<QComboBox *, bool>> masters = {{f.masterRange(), true},
                                                     {f.masterVoltageType(), false}};
    for (const auto &m : masters) {
        // A master selector showing index -1 (blank) makes no claim and is skipped.
        const int shown = m.first->currentIndex();
        if (shown < 0)
            continue;
        for (int n = 1; n <= 32; ++n) {
            QComboBox *row = m.second ? f.range(n) : f.voltageType(n);
            // Disabled rows are exempt, so unchecked or upper rows may keep another value.
            if (ownEnabled(row) && row->currentIndex() != shown)
                return QStringLiteral("%1 shows %2 but %3 shows %4")
                    .arg(m.first->objectName(), m.first->currentText(), row->objectName(),
                         row->currentText());
        }
    }

    const QVector<int> tokens = f.module->suppressionTokens();
    for (int t : tokens) {
        // Any nonzero token after settling is a fault; the message prints the first six entries.
        if (t != 0)
            return QStringLiteral("tokens left over: %1 %2 %3 %4 %5 %6")
                .arg(tokens[0])
                .arg(tokens[1])
                .arg(tokens[2])
                .arg(tokens[3])
                .arg(tokens[4])
                .arg(tokens[5]);
    }
    return QString();
}
