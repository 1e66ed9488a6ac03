#pragma once

#include "channelsamples.h"
#include "customcheckbox.h"
#include "ksxaapi.h"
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

#include <memory>

class ModuleReceiverKsxa;
class QCheckBox;
class QComboBox;
class QGridLayout;
class QReadWriteLock;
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
class ModuleKsxa : public Module
{
    Q_OBJECT
public:
    explicit ModuleKsxa(QObject *parent = nullptr);
    ~ModuleKsxa() override;

    // Module
    void loadSettings(QSettings *settings) override;
    QString name(bool fromModule) override;
    quint16 typeId() override;
    QPixmap icon() override;
    void createControls(QWidget *settingsHost, QWidget *controlsHost, QWidget *reportHost,
                        QWidget *infoHost, QWidget *optionsHost) override;
    bool open(const QString &crateSerial, int slot) override;
    QString serialNumber() override;
    void revertOptions() override;
    void saveSettings(QSettings *settings) override;
    bool setParameter(const QString &name, double value) override;
    bool checkParameter(const QString &name, double value, QString *errorText) override;
    bool isOpened() override;
    bool start(bool suppress) override;
    bool isRunning() override;
    bool stop() override;
    bool close() override;
    bool optionalFeature() override;

    // Channel controls (panel logic)
    bool applyChannelConfiguration();
    void setChannelRowEnabled(int channel, bool enabled);
    void syncMasterChannels(bool all32, QCheckBox *reference);
    void syncMasterRange(bool all32, QComboBox *reference);
    void syncMasterVoltageType(bool all32, QComboBox *reference);
    void saveChannelSettings();

    // Measurement of one logical channel's queue; the caller holds samplesLock.
    double measureDc(int channelIndex, int n);
    AcMeasurement measureAc(int channelIndex, int n);

    // Read-only views for tests and diagnostics.
    const TKSXA &descriptor() const { return m_ksxa; }
    TKSXA &descriptor() { return m_ksxa; }
    int displayPeriodMs() const { return m_displayPeriodMs; }
    int displayTimerInterval() const { return m_displayTimer.interval(); }
    quint8 rangeIndex() const { return m_rangeIndex; }
    quint8 channelMode() const { return m_channelMode; }
    double testSignalFrequencyHz() const { return m_testSignalFrequencyHz; }
    const QVector<ModuleParameter> &parameters() const { return m_parameters; }
    ModuleReceiverKsxa *receiver() const { return m_receiver; }
    QWidget *controlsHost() const { return m_controlsHost; }
    ChannelSamplesList &channelSamples() { return m_channelSamples; }
    QMutex &samplesLock() { return m_samplesLock; }
    // Suppression tokens still to be absorbed, in the order of the six
    // semaphores below (tests and diagnostics).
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
    struct ChannelPanel;
    enum class WidgetValue
    {
        Checked,
        CheckState,
        Enabled,
        CurrentIndex
    };

    void restoreChannelSettings();
    bool setWidgetAndWait(QWidget *widget, WidgetValue what, int value,
                          QSemaphore *token = nullptr);
    QReadWriteLock *panelLock() const;
    bool beginRule();
    bool takeToken(QSemaphore &token, int value);
    bool isDifferential() const;
    int referenceChannel(int firstChannel, int lastChannel) const;
    void deriveMasterSelectors(bool all32, int firstChannel, int lastChannel);
    void syncMasterSelector(bool all32, QComboBox *reference, bool range);

    TKSXA m_ksxa;
    int m_accuracyAc[4] = {3, 3, 3, 3};
    int m_accuracyAcEdit[4] = {3, 3, 3, 3};
    int m_accuracyDc[4] = {3, 3, 3, 3};
    int m_accuracyDcEdit[4] = {3, 3, 3, 3};
    int m_accuracyFreq = 3;
    int m_accuracyFreqEdit = 3;
    QPixmap m_picture;
    ChannelSamplesList m_channelSamples;
    QMutex m_samplesLock; // guards every queue in m_channelSamples
    quint8 m_rangeIndex = 0;
    quint8 m_channelMode = 0;
    double m_testSignalFrequencyHz = 20.0;
    QThread m_receiverThread;
    ModuleReceiverKsxa *m_receiver = nullptr;
    QSettings *m_settings = nullptr;
    Ui::KsxaControls *m_formControls = nullptr;
    Ui::KsxaSettings *m_formSettings = nullptr;
    Ui::KsxaInfo *m_formInfo = nullptr;
    Ui::KsxaOptions *m_formOptions = nullptr;
    int m_adcFrequencyIndex = 0;
    int m_displayPeriodMs = 100;
    QTimer m_displayTimer;

    // Suppression tokens: one per group of widgets that the rules also change
    // by program; each counts the change notifications still to be absorbed.
    QSemaphore m_suppressMasterChannels;
    QSemaphore m_suppressMasterRange;
    QSemaphore m_suppressMasterVoltageType;
    QSemaphore m_suppressChannelCheck;
    QSemaphore m_suppressChannelRange;
    QSemaphore m_suppressChannelVoltageType;
    QMutex m_restartLock; // serialises restartManual: a stop and its start never interleave
    QMutex m_displayLock; // held for one whole display pass; taken before m_samplesLock

    QVector<ModuleParameter> m_parameters;

    // Panel widgets built by createControls; guarded so that a rule running
    // in the module thread during shutdown sees a destroyed widget as null.
    QPointer<QWidget> m_settingsHost;
    QPointer<QWidget> m_controlsHost;
    QPointer<QWidget> m_infoHost;
    QPointer<QWidget> m_optionsHost;
    QPointer<Ui::CustomCheckBox> m_checkBoxChannels;
    QPointer<QGridLayout> m_gridLayoutCheckBox; // owned by widgetCustomCheckBox
    // Channel widgets found once in createControls, in panel order, and the
    // bookkeeping of the suppression tokens; declared last so that it goes
    // before the semaphores it refers to.
    std::shared_ptr<ChannelPanel> m_panel;
};
