#pragma once

#include "ksxapi.h"

#include <QList>
#include <QObject>
#include <QPixmap>
#include <QString>
#include <QThread>

#include <atomic>

class Module;
class QSettings;
class QTimer;
class QWidget;

// Stands between the main window and the hardware: one control connection to
// the crate service, the crate list, and the one module object.
//
// Everything that talks to the service runs on the engine's own thread:
// refresh, selection, closing and the link watch. The window asks for them by
// queued calls and hears the results by signals, so it never waits on the
// service.
class Engine : public QObject
{
    Q_OBJECT
public:
    struct CrateModule
    {
        int slot = 0;
        quint16 typeId = 0;
        QString name;
        QString serial;
    };

    struct Crate
    {
        QString serial;
        QList<CrateModule> modules;
    };

    // Period of the link watch and of the reconnection attempts.
    static constexpr int kLinkCheckMs = 2000;

    // Creates the module of the first type added to the module factory; the
    // program adds its module library before it builds the engine.
    explicit Engine(QObject *parent = nullptr);
    // Takes ownership of `module`; used by tests to drive the engine with a
    // double of the module.
    explicit Engine(Module *module, QObject *parent = nullptr);
    ~Engine() override;

    void setModuleMode(int mode);
    QList<Crate> &crates();
    // Direct forms of selection and closing, on the calling thread. The
    // window uses the queued requests below instead.
    bool selectModule(int crateIndex, int moduleIndex);
    bool closeModule();
    bool isModuleOpened();
    QString moduleSerial();
    void loadSettings(QSettings *settings);
    void saveSettings(QSettings *settings);
    void revertOptions();
    void setDisplayPeriod(int ms);
    QString moduleName(bool fromModule);
    QPixmap moduleIcon();
    void createControls(QWidget *settingsHost, QWidget *controlsHost, QWidget *reportHost,
                        QWidget *infoHost, QWidget *optionsHost);
    bool optionalFeature();

    // Closing has begun: from now on no queued request opens or starts the
    // module. Any thread; the window calls it before it queues `stop`.
    void beginShutdown();
    // Whether the link watch runs; on by default. Tests that drive the
    // engine step by step, or give it a module double without a service,
    // turn it off. Any thread.
    void setLinkWatch(bool on);

    Module *module() const { return m_module; }

signals:
    void started();
    void stopped();
    void readyCrate(QList<Engine::Crate> &listCrate);
    void readyModuleChangeUsage();
    void postMessage(QString message);
    void postInfo(QString message);
    void popupMessage(QString message, bool success);
    // One selection attempt of a request: the crate it examined, the module
    // index tried there (-1: the crate has no module, nothing was tried) and
    // whether the module is now in use.
    void moduleSelected(bool ok, int crateIndex, int moduleIndex);
    // A selection request has been handled completely.
    void selectionFinished();
    // The crate service stopped or started answering.
    void linkChanged(bool up);

public slots:
    void start();
    void stop();
    void refreshHardware();

    // Queued requests from the window, each answered by moduleSelected
    // (zero or more times) and then selectionFinished.
    // Select (crateIndex, moduleIndex) of the current list.
    void requestSelection(int crateIndex, int moduleIndex);
    // Close what is open, then select the first module of crateIndex.
    void requestCrate(int crateIndex);
    // After a new crate list: the preferred crate serial and slot when they
    // are listed and the module can be used, else the first usable module in
    // list order.
    void requestFirstUsable(const QString &preferredCrate, int preferredSlot);

private slots:
    void checkLink();

private:
    bool isEmulator() const;
    // The selection failed: nothing is selected any more.
    bool fail();
    void stopAndCloseModule();
    bool openServiceControl();
    bool readCrateSerials(char serials[KSX_CRATE_COUNT][KSX_SERIAL_SIZE]);
    Crate probeCrate(const QString &serial);
    // Reads the crate list and probes every crate; false when the service
    // could not be reached.
    bool enumerate();
    void setLinkUp(bool up);
    // selectModule for a request of the window.
    bool selectNow(int crateIndex, int moduleIndex);

    // Value-initialised: KSX_Init reads the descriptor before setting it.
    TKSX m_service{};
    int m_moduleMode = 0;
    QThread m_moduleThread;
    Module *m_module = nullptr;
    QList<Crate> m_crates;
    int m_selectedCrate = -1;
    int m_selectedModule = -1;
    int m_startSuppressed = 0;
    // Set by any thread once closing begins; read on the engine thread.
    std::atomic<bool> m_shutdown{false};
    // Set by any thread; read on the engine thread.
    std::atomic<bool> m_linkWatch{true};
    // Engine thread only from here on.
    QTimer *m_linkTimer = nullptr;
    bool m_linkUp = true;
    // The service has answered at least once, so there is a link to watch.
    bool m_linkKnown = false;
};

Q_DECLARE_METATYPE(Engine::Crate)
