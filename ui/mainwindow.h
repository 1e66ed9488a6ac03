#pragma once

#include "engine.h"

#include <QList>
#include <QMainWindow>
#include <QPixmap>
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
class QSettings;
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
    void on_pushButtonUpdate_clicked();
    void on_comboBoxCrate_currentIndexChanged(int index);
    void on_comboBoxSlot_currentIndexChanged(int index);
    void on_pushButtonOptions_clicked();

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
    void fillSlots(const Engine::Crate &crate);
    void showSelection(bool selected);
    void takeToken();
    void releaseToken();
    void requestRefresh(int delayMs);
    void refreshFinished();
    void stopEngine();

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
};
