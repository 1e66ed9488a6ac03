#pragma once

#include <QObject>
#include <QPixmap>
#include <QString>

class QSettings;
class QWidget;

// Everything the engine and the main window need from one module model.
//
// The engine owns exactly one object of this kind for its whole life (made
// by the module factory from the type code) and points it at whichever crate
// and slot the operator selects, by open and close.
//
// Threads:
//  - GUI thread: builds the engine (and so the module), then calls the
//    forwarders of settings, options, panels and names.
//  - Engine thread: refresh, selection, closing, the link watch and the
//    engine's stop. Calls from here never overlap one another.
//  - Module thread: owned by the engine; the module object lives there, so
//    queued deliveries to it (its own restart requests) run there.
// The interface takes no lock. A module whose operations can be reached from
// several of these threads at once serialises them itself.
//
// Order over one life:
//   setParameter, loadSettings, createControls (start-up, GUI thread);
//   then any number of refreshes (typeId, open, name(true), close per probed
//   slot) and selections (stop, close, open, serialNumber, start);
//   finally the engine's stop: the module thread is interrupted, then
//   isRunning/stop, isOpened/close. After that stop the module is asked for
//   nothing but its destruction.
class Module : public QObject
{
public:
    using QObject::QObject;
    ~Module() override = default;

    // 1. loadSettings
    // Caller: the main window through Engine::loadSettings, once at start-up,
    // after the window has read its own "Global" group and before
    // createControls. GUI thread. Keeps `settings` for later use (the object
    // outlives the module) and reads the module's own group.
    virtual void loadSettings(QSettings *settings) = 0;

    // 2. name
    // Caller: fromModule false: the main window for its title (GUI thread)
    // and the engine for the emulated module (engine thread). fromModule
    // true: the engine while probing, right after a successful open (engine
    // thread). Returns the model name, or the name the opened module reported.
    virtual QString name(bool fromModule) = 0;

    // 3. typeId
    // Caller: the engine while probing each crate, before any open; engine
    // thread. The type code the crate service reports for this model. Must
    // not depend on state: it is asked at any time.
    virtual quint16 typeId() = 0;

    // 4. icon
    // Caller: the main window through Engine::moduleIcon, once at start-up
    // after createControls. GUI thread.
    virtual QPixmap icon() = 0;

    // 5. createControls
    // Caller: the main window through Engine::createControls, once at
    // start-up, after the engine reported `started` and after loadSettings.
    // GUI thread. Builds the module's panels into the five hosts; they live
    // as long as the main window.
    virtual void createControls(QWidget *settingsHost, QWidget *controlsHost, QWidget *reportHost,
                                QWidget *infoHost, QWidget *optionsHost) = 0;

    // 6. open
    // Caller: the engine, while probing (followed by name(true) and close) and
    // when selecting (followed by serialNumber and start). Engine thread;
    // never while already open. False on failure, with the cause logged as a
    // critical message. A failed open may leave a connection open; the engine
    // then asks isOpened and closes it.
    virtual bool open(const QString &crateSerial, int slot) = 0;

    // 7. serialNumber
    // Caller: the engine after a successful open during selection. Engine
    // thread. "?" when nothing is open.
    virtual QString serialNumber() = 0;

    // 8. revertOptions
    // Caller: the main window through Engine::revertOptions, each time before
    // it shows the options dialog. GUI thread. Drops uncommitted edits in
    // the options panel.
    virtual void revertOptions() = 0;

    // 9. saveSettings
    // Caller: the main window through Engine::saveSettings, after the options
    // dialog was accepted and the "Global" group written; the window syncs the
    // file afterwards. GUI thread; never during a refresh or a selection (the
    // window disables "Настройки" meanwhile). Commits and writes the module's
    // group and, while the module is open, restarts acquisition on the
    // module thread.
    virtual void saveSettings(QSettings *settings) = 0;

    // 10. setParameter
    // Caller: Engine::setDisplayPeriod ("Период отображения", milliseconds),
    // at start-up before loadSettings and each time the options dialog is
    // accepted. GUI thread. The result is not used.
    virtual bool setParameter(const QString &name, double value) = 0;

    // 11. checkParameter
    // No caller in the program; part of the contract. Any thread. On refusal
    // fills `errorText`.
    virtual bool checkParameter(const QString &name, double value, QString *errorText) = 0;

    // 12. isOpened
    // Caller: the engine before every open, stop and close it decides on, and
    // Engine::isModuleOpened. Engine thread. True while the connection to the
    // module is open; false once the service dropped it, even while a receive
    // loop still runs (see isRunning).
    virtual bool isOpened() = 0;

    // 13. start
    // Caller: the engine at the end of a selection (suppress false), or to
    // restart a stopped module selected again. Engine thread. With suppress
    // true does nothing and returns false. Never called once the engine's
    // stop has begun.
    virtual bool start(bool suppress) = 0;

    // 14. isRunning
    // Caller: the engine before stop, before a refresh, a reselection, a
    // close and at its stop. Engine thread. True while acquisition runs,
    // also a loop left behind on a connection the service dropped.
    virtual bool isRunning() = 0;

    // 15. stop
    // Caller: the engine before close (reselection, crate change, refresh,
    // lost link, engine stop) and to end a loop left on a dropped connection.
    // Engine thread; at the engine's stop the module thread has already been
    // asked to interrupt. False on failure. After a stop nothing starts
    // acquisition again until the next explicit start.
    virtual bool stop() = 0;

    // 16. close
    // Caller: the engine after stop, and after each probe. Engine thread.
    // Closing does not end a running loop by itself; the engine stops first.
    virtual bool close() = 0;

    // 17. optionalFeature
    // Caller: only Engine::optionalFeature, which nothing calls. Any thread.
    virtual bool optionalFeature() = 0;
};
