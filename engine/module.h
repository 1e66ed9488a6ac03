#pragma once

#include <QObject>
#include <QPixmap>
#include <QString>

class QSettings;
class QWidget;

// Everything the engine and the main window need from one module model.
// The engine owns exactly one object of this kind for its whole life and
// points it at whichever crate and slot the operator selects.
class Module : public QObject
{
public:
    using QObject::QObject;
    ~Module() override = default;

    virtual void loadSettings(QSettings *settings) = 0;
    virtual QString name(bool fromModule) = 0;
    virtual quint16 typeId() = 0;
    virtual QPixmap icon() = 0;
    virtual void createControls(QWidget *settingsHost, QWidget *controlsHost, QWidget *reportHost,
                                QWidget *infoHost, QWidget *optionsHost) = 0;
    virtual bool open(const QString &crateSerial, int slot) = 0;
    virtual QString serialNumber() = 0;
    virtual void revertOptions() = 0;
    virtual void saveSettings(QSettings *settings) = 0;
    virtual bool setParameter(const QString &name, double value) = 0;
    virtual bool checkParameter(const QString &name, double value, QString *errorText) = 0;
    virtual bool isOpened() = 0;
    virtual bool start(bool suppress) = 0;
    virtual bool isRunning() = 0;
    virtual bool stop() = 0;
    virtual bool close() = 0;
    virtual bool optionalFeature() = 0;
};
