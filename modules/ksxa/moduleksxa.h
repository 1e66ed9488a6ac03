#pragma once

#include "channelpanel.h"
#include "channelsamples.h"
#include "ksxaapi.h"
#include "ksxasettings.h"
#include "measurement.h"
#include "module.h"

#include <QMutex>
#include <QPixmap>
#include <QPointer>
#include <QSemaphore>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QVector>
#include <QWidget>

#include <atomic>
#include <memory>

class ChannelWindows;
class ModuleReceiverKsxa;
class QSettings;

namespace Ui {
class KsxaSettings;
class KsxaControls;
class KsxaInfo;
class KsxaOptions;
} // namespace Ui

// One row of the module's parameter table.
struct ModuleParameter
{
    QString name;
    QString unit;
    QStringList choices;
    bool internal = false;
    bool numeric = true;
    QString text;
    double value = 0.0;
};

// The 32-channel ADC module.
//
// Threads: the engine moves the object into its module thread, where the
// panel rules (the on_* slots), restartManual and the display pass run.
// The GUI thread builds the panels and calls the Module operations that the
// main window uses; the engine thread opens, starts, stops and closes the
// module. No thread but the GUI thread touches a widget: the rules read the
// panel's snapshot and change widgets through ChannelPanel::setWidgetAndWait.
class ModuleKsxa : public Module
{
    Q_OBJECT
    // The panel as a plain object, for the main window to connect its signals by name.
    Q_PROPERTY(QObject *channelPanel READ channelPanelObject CONSTANT)
public:
    // Constructed and destroyed in the GUI thread, with the module thread
    // ended (the destructor stops the receiver and saves the channel rows).
    explicit ModuleKsxa(QObject *parent = nullptr);
    ~ModuleKsxa() override;

    // Module. GUI thread: loadSettings, createControls, revertOptions,
    // saveSettings, name, typeId, icon, checkParameter, optionalFeature.
    void loadSettings(QSettings *settings) override;
    QString name(bool fromModule) override;
    quint16 typeId() override;
    QPixmap icon() override;
    void createControls(QWidget *settingsHost, QWidget *controlsHost, QWidget *reportHost,
                        QWidget *infoHost, QWidget *optionsHost) override;
    // Engine thread (selection, refresh), any thread in tests: the lifecycle.
    // open, start, stop and close, and restartManual in the module thread,
    // run one at a time. Once stop or close has been called, nothing starts
    // again (no restart by a rule) until the next explicit start.
    bool open(const QString &crateSerial, int slot) override;
    QString serialNumber() override; // any thread
    void revertOptions() override;
    void saveSettings(QSettings *settings) override;
    bool setParameter(const QString &name, double value) override; // engine thread
    bool checkParameter(const QString &name, double value, QString *errorText) override;
    bool isOpened() override; // any thread
    bool start(bool suppress) override;
    bool isRunning() override; // any thread
    bool stop() override;
    bool close() override;
    bool optionalFeature() override;

    // Builds the logical-channel table and the clock settings from the panel
    // snapshot and configures the receiver; start calls it. Any thread.
    bool applyChannelConfiguration();

    // Measurement of one logical channel's queue; the caller holds
    // samplesLock. Module thread (the display pass); tests call them too.
    double measureDc(int channelIndex, int n);
    AcMeasurement measureAc(int channelIndex, int n);

    // Read-only views for tests and diagnostics (any thread).
    const TKSXA &descriptor() const { return m_ksxa; }
    TKSXA &descriptor() { return m_ksxa; }
    int displayPeriodMs() const { return m_displayPeriodMs; }
    int displayTimerInterval() const { return m_displayTimer.interval(); }
    quint8 rangeIndex() const { return m_rangeIndex; }
    quint8 channelMode() const { return m_channelMode; }
    int adcFrequencyIndex() const { return m_adcFrequencyIndex; }
    double testSignalFrequencyHz() const { return m_testSignalFrequencyHz; }
    const QVector<ModuleParameter> &parameters() const { return m_parameters; }
    ModuleReceiverKsxa *receiver() const { return m_receiver; }
    QWidget *controlsHost() const { return m_controlsHost; }
    ChannelSamplesList &channelSamples() { return m_channelSamples; }
    QMutex &samplesLock() { return m_samplesLock; }
    // The channel panel; null until createControls. Its rows and snapshot
    // may be read from any thread.
    ChannelPanel *panel() const { return m_panel.get(); }
    QObject *channelPanelObject() const { return m_panel.get(); }
    // The channel windows; null until createControls. GUI thread, except for
    // what ChannelWindows allows any thread.
    ChannelWindows *channelWindows() const { return m_channelWindows.get(); }
    // Suppression tokens still to be absorbed, in the order of the panel's
    // Token enumeration (tests and diagnostics).
    QVector<int> suppressionTokens() const;

    static const QVector<double> adcFrequencyTable;

signals:
    void restart();

private slots:
    void restartManual();
    void displayResults();
    void recalcLineEditWidth(QString text);
    void on_checkBoxChannels_stateChanged(int state);
    void on_comboBoxFrequency_currentIndexChanged(int index);
    void on_comboBoxRange_currentIndexChanged(int index);
    void on_comboBoxVoltageType_currentIndexChanged(int index);
    void on_comboBoxMode_currentIndexChanged(int index);
    void on_checkBoxChX_toggled(bool checked);
    void on_comboBoxRangeChX_currentIndexChanged(int index);
    void on_comboBoxVoltageTypeChX_currentIndexChanged(int index);
    void on_comboBoxRangeOptions_currentIndexChanged(int index);
    void on_spinBoxAccuracyAC_valueChanged(int value);
    void on_spinBoxAccuracyDC_valueChanged(int value);
    void on_spinBoxAccuracyFreq_valueChanged(int value);

private:
    using Value = ChannelPanel::Value;

    // GUI thread, from createControls.
    void buildSettingsPanel(QWidget *settingsHost);
    void buildControlsPanel(QWidget *controlsHost);
    void installChannelWindowOpeners(QWidget *controlsHost);
    void buildInfoPanel(QWidget *infoHost);
    void buildOptionsPanel(QWidget *optionsHost);
    void restoreChannelSettings();
    void saveChannelSettings(); // at destruction

    // Lifecycle steps; the caller holds m_lifecycleLock.
    bool startLocked();
    bool stopLocked();
    // False once the thread is asked to end or a stop or close was asked for:
    // a rule then changes widgets but asks for no restart.
    bool restartWanted() const;
    // Tells the panel how the reading fields are formatted from now on.
    void announceReadingFormats(const QVector<QPair<int, int>> &channelRanges);
    // Empties every reading field (any thread; the panel applies it).
    void clearReadings();

    // Panel rules (module thread), reading the panel's snapshot.
    bool beginRule() const;
    bool takeToken(ChannelPanel::Token token, int value);
    bool isDifferential() const;
    void setChannelRowEnabled(int channel, bool enabled);
    void syncMasterChannels(bool all32, int referenceId);
    void syncMasterRange(bool all32, int referenceId);
    void syncMasterVoltageType(bool all32, int referenceId);
    void syncMasterSelector(bool all32, int referenceId, bool range);
    int referenceChannel(int firstChannel, int lastChannel) const;
    void deriveMasterSelectors(bool all32, int firstChannel, int lastChannel);

    // Value-initialised: the library's Init reads fields before it sets them.
    TKSXA m_ksxa{};
    int m_accuracyAc[4] = {3, 3, 3, 3};
    int m_accuracyAcEdit[4] = {3, 3, 3, 3};
    int m_accuracyDc[4] = {3, 3, 3, 3};
    int m_accuracyDcEdit[4] = {3, 3, 3, 3};
    int m_accuracyFreq = 3;
    int m_accuracyFreqEdit = 3;
    QPixmap m_picture;
    ChannelSamplesList m_channelSamples;
    QMutex m_samplesLock; // guards every queue in m_channelSamples
    std::atomic<quint8> m_rangeIndex{0};
    std::atomic<quint8> m_channelMode{0};
    double m_testSignalFrequencyHz = 20.0;
    QThread m_receiverThread;
    ModuleReceiverKsxa *m_receiver = nullptr;
    QSettings *m_settings = nullptr;
    Ui::KsxaControls *m_formControls = nullptr;
    Ui::KsxaSettings *m_formSettings = nullptr;
    Ui::KsxaInfo *m_formInfo = nullptr;
    Ui::KsxaOptions *m_formOptions = nullptr;
    std::atomic<int> m_adcFrequencyIndex{0};
    int m_displayPeriodMs = 100;
    QTimer m_displayTimer;

    // Lock order: m_lifecycleLock, then m_displayLock, then m_samplesLock; the
    // panel's own locks are taken last and hold nothing else.
    //
    // guards the lifecycle: open, start, stop, close and restartManual run
    // one at a time under it, and m_haltRequested changes only under it.
    // Taken before m_displayLock and before the receiver's own lock.
    QMutex m_lifecycleLock;
    // Set by stop and close, cleared by an explicit start: while set, no
    // restart starts anything. Written under m_lifecycleLock; read by the
    // rules without it to skip a restart that would do nothing.
    std::atomic<bool> m_haltRequested{false};
    QMutex m_displayLock; // guards one whole display pass; taken before m_samplesLock

    QVector<ModuleParameter> m_parameters;

    // Hosts built by createControls; guarded, since the main window may
    // destroy them before the module.
    QPointer<QWidget> m_settingsHost;
    QPointer<QWidget> m_controlsHost;
    QPointer<QWidget> m_infoHost;
    QPointer<QWidget> m_optionsHost;
    // The rows, the masters, their snapshot and the suppression tokens.
    // Made by createControls in the GUI thread; lives as long as the module.
    std::unique_ptr<ChannelPanel> m_panel;
    // One window per channel at most, opened by a double click on a reading
    // field. Made by createControls in the GUI thread, before any display pass.
    std::unique_ptr<ChannelWindows> m_channelWindows;
};
