#pragma once

#include "engine.h"

#include <QList>
#include <QMainWindow>
#include <QPixmap>
#include <QPointer>
#include <QSemaphore>
#include <QString>
#include <QThread>
#include <QVariant>

namespace Ui {
class MainWindow;
}

class Module;
class Options;
class QCloseEvent;
class QComboBox;
class QLabel;
class QPushButton;
class QSettings;
class ReadingsRecorder;
class QShowEvent;

// The program's one window. Owns the settings file, the options dialog, the
// crate engine and the engine's thread; shows the crate and slot selectors with
// their indicators and the status texts, and starts and stops the engine in a
// fixed order.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
    // For tests: the engine drives `module` (it takes ownership) instead of
    // the ADC module; null means the ADC module.
    explicit MainWindow(Module *module, QWidget *parent = nullptr);
    ~MainWindow() override;

    Engine *crateEngine() const { return engine; }

public slots:
    void readyCrate(QList<Engine::Crate> &listCrate);
    void postMessage(QString message);
    void postInfo(QString message);
    void popupMessage(QString message, bool success);
    void popupError(QString message);

private slots:
    void onModuleSelected(bool ok, int crateIndex, int moduleIndex);
    void onSelectionFinished();
    void onLinkChanged(bool up);
    void on_pushButtonUpdate_clicked();
    void on_comboBoxCrate_currentIndexChanged(int index);
    void on_comboBoxSlot_currentIndexChanged(int index);
    void on_pushButtonOptions_clicked();
    // Recording: the button, and what the module's panel reports.
    void onRecordToggled(bool on);
    void onReadingsShown(const QStringList &cells);
    void onChannelRowChanged(int channel, bool checked, int rangeIndex, int voltageType);
    void onReceiverFailureChanged(const QString &text);
    void onRecordingFailed(const QString &fileName, const QString &reason);
    void onRecordRowsChanged(int rows);

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void readSettings();
    static int readDisplayPeriod(const QVariant &stored);
    // Writes the settings file out; a file that cannot be written is
    // reported as an error (report) or only logged as a warning.
    bool writeSettings(bool report);
    void setModuleWidgetsEnabled(bool on);
    void readLastSelection();
    void fillSlots(const Engine::Crate &crate);
    void showSelection(bool selected);
    void releaseToken();
    void requestRefresh(int delayMs);
    void refreshFinished();
    void stopEngine();
    // "Обновить" and "Настройки" are usable only while the engine is idle.
    void updateActionButtons();
    // The information panel shows no module.
    void clearModuleInfo();
    void showLinkDown();
    // Queued selection requests; each holds the selectors' token until the
    // engine reports selectionFinished.
    void issueCrateChange(int crateIndex);
    void issueSlotChange(int crateIndex, int moduleIndex);
    void rememberSelection(int crateIndex, int moduleIndex);
    void storeLastSelection();
    // The record button in the top row, and the connections to the module's
    // panel by signal name (the window knows the module only through the engine).
    void setUpRecording();
    void connectModulePanel();

    Ui::MainWindow *ui;
    QSettings *settings;
    Options *options;
    QLabel *labelMessage;
    QLabel *labelInfo;
    bool firstShow;
    QThread engineThread;
    Engine *engine;
    // Guard of the crate and slot selectors, at most one token. Taken while a
    // refresh or a crate change runs, so that the index changes caused by
    // clearing and refilling the selectors select nothing. GUI thread only.
    QSemaphore crateListReady;
    QPixmap pixmapGray;
    QPixmap pixmapGreen;
    QPixmap pixmapRed;
    int displayUpdateMs;

    // A refresh has been requested and the engine has not yet returned from
    // it; "Обновить" is disabled meanwhile.
    bool refreshInFlight = false;
    // The refresh in flight took the selectors' token and owes it back.
    bool refreshTookToken = false;
    // A crate list arrived since the refresh was requested.
    bool refreshAnswered = false;
    // The close handler has begun stopping the engine.
    bool shuttingDown = false;
    // The engine has reported `stopped` and its thread has ended.
    bool engineStopped = false;

    // The crate list the selectors show: the window's own copy, since the
    // engine's list belongs to the engine thread.
    QList<Engine::Crate> shownCrates;
    // Crate whose modules the slot selector lists; -1 for none.
    int slotsCrate = -1;
    // Non-zero while the window itself changes the selectors, so that their
    // index changes select nothing.
    int filling = 0;
    // Selection requests sent to the engine and not yet finished.
    int selectionsInFlight = 0;
    // An operator choice made while a selection was under way; sent once it
    // has finished (the latest choice wins).
    struct PendingChoice
    {
        bool any = false;
        bool crateChange = false;
        int crateIndex = -1;
        int moduleIndex = -1;
    };
    PendingChoice pending;
    // Crate serial and slot of the module in use; empty when none.
    QString currentCrate;
    int currentSlot = 0;
    // What the next crate list should select first when it is there: the
    // stored last selection at start-up, the lost one after a reconnection.
    QString preferredCrate;
    int preferredSlot = 0;
    // The crate service does not answer.
    bool linkDown = false;

    // "Запись": checked while readings go to a file.
    QPushButton *pushButtonRecord = nullptr;
    ReadingsRecorder *recorder = nullptr;
    // The receiver's failure text as the status line shows it; empty when none.
    QString receiverFailure;
};
