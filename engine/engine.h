#pragma once

#include "ksxapi.h"

#include <QList>
#include <QObject>
#include <QPixmap>
#include <QString>
#include <QThread>

class Module;
class QSettings;
class QWidget;

// Stands between the main window and the hardware: one control connection to
// the crate service, the crate list, and the one module object.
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

    // Creates the production module (the ADC module).
    explicit Engine(QObject *parent = nullptr);
    // Takes ownership of `module`; used by tests to drive the engine with a
    // double of the module.
    explicit Engine(Module *module, QObject *parent = nullptr);
    ~Engine() override;

    void setModuleMode(int mode);
    QList<Crate> &crates();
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

    Module *module() const { return m_module; }

signals:
    void started();
    void stopped();
    void readyCrate(QList<Engine::Crate> &listCrate);
    void readyModuleChangeUsage();
    void postMessage(QString message);
    void postInfo(QString message);
    void popupMessage(QString message, bool success);

public slots:
    void start();
    void stop();
    void refreshHardware();

private:
    bool isEmulator() const;
    // The selection failed: nothing is selected any more.
    bool fail();
    void stopAndCloseModule();
    bool openServiceControl();
    bool readCrateSerials(char serials[KSX_CRATE_COUNT][KSX_SERIAL_SIZE]);
    Crate probeCrate(const QString &serial);

    TKSX m_service;
    int m_moduleMode = 0;
    QThread m_moduleThread;
    Module *m_module = nullptr;
    QList<Crate> m_crates;
    int m_selectedCrate = -1;
    int m_selectedModule = -1;
    int m_startSuppressed = 0;
};

Q_DECLARE_METATYPE(Engine::Crate)
