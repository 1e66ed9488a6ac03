#pragma once

#include "module.h"

#include <QMutex>
#include <QSet>
#include <QSettings>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <functional>

// Stand-in for a module model, shared by the engine and window tests:
// records every call in order (with the thread it came from) and lets a test
// choose each result. It keeps the open and running state the way the real
// module does (closing does not end a running loop), so the engine's queries
// see the effect of its own calls. The engine calls it from the GUI, engine
// and module threads; a test changes its public fields only while the engine
// is idle.
class ModuleDouble : public Module
{
public:
    struct Call
    {
        QString text;
        QThread *thread;
    };

    // Type code the double claims for itself.
    quint16 type = 2827;
    // Results the test chooses. Open refusals name "serial/slot".
    QSet<QString> refuseOpen;
    bool openResult = true;
    bool startResult = true;
    bool stopResult = true;
    bool closeResult = true;
    QString serial = QStringLiteral("7T000123");

    // Opens that fail half-way and leave the connection open, "serial/slot".
    QSet<QString> halfOpen;

    // Whether the module thread had been asked to interrupt at the last stop.
    std::atomic<bool> stopSawInterruption{false};

    // State as a real module would keep it.
    bool opened = false;
    bool running = false;

    // Every call, queries included, as "op(args)".
    QList<Call> calls() const;
    // Only the calls that act on the module (open, name(true), serialNumber,
    // start, stop, close), without the queries isOpened/isRunning/typeId.
    QStringList actions() const;
    void clearCalls();
    // "serial/slot" of every open call, in order.
    QStringList opens() const;
    // Replaces refuseOpen.
    void setFailOpen(const QSet<QString> &serialSlots);
    // The settings object loadSettings was given.
    QSettings *settingsSeen() const;
    // Run (on whatever thread) at the module's stop and close.
    void setOnStop(std::function<void()> f);
    void setOnClose(std::function<void()> f);

    // Module: the lifecycle the engine drives
    bool open(const QString &crateSerial, int slot) override;
    bool isOpened() override;
    bool start(bool suppress) override;
    bool isRunning() override;
    bool stop() override;
    bool close() override;
    QString serialNumber() override;
    // Module: identity, settings and panels
    QString name(bool fromModule) override;
    quint16 typeId() override;
    QPixmap icon() override;
    void loadSettings(QSettings *settings) override;
    void saveSettings(QSettings *settings) override;
    void revertOptions() override;
    void createControls(QWidget *settingsHost, QWidget *controlsHost, QWidget *reportHost,
                        QWidget *infoHost, QWidget *optionsHost) override;
    bool setParameter(const QString &name, double value) override;
    bool checkParameter(const QString &name, double value, QString *errorText) override;
    bool optionalFeature() override;

private:
    void record(const QString &text);
    void runHook(std::function<void()> ModuleDouble::*hook);
    // Stop and close: records the call, runs its hook and, when the call is
    // to succeed, clears the state it ends.
    bool endCall(const QString &name, std::function<void()> ModuleDouble::*hook, bool result,
                 bool &state);
    // A call that is to succeed leaves state at value; returns result.
    static bool settle(bool result, bool &state, bool value);

    mutable QMutex m_lock; // guards m_calls, m_settings and the hooks: several threads call
    QList<Call> m_calls;
    QSettings *m_settings = nullptr;
    std::function<void()> m_onStop;
    std::function<void()> m_onClose;
    QString m_openCrate;
    int m_openSlot = 0;
};
