/*
 * Test double of a module. Every call is recorded with its calling thread in a list guarded by
 * m_lock, and fields such as openResult, startResult, halfOpen and refuseOpen steer the results.
 * Through settle(), open, start, stop and close change the opened and running flags only when
 * their result is true. stop and close first run a hook the test may set. The query helpers work
 * on a copy of the call list.
 */
#include "moduledouble.h"

#include <QMutexLocker>
#include <QPixmap>
#include <QSettings>
#include <QWidget>

QList<ModuleDouble::Call> ModuleDouble::calls() const
{
    QMutexLocker locker(&m_lock);
    return m_calls;
}

QStringList ModuleDouble::actions() const
{
    // Polling queries are dropped, so the calls isOpened, open(A/1), typeId give ["open(A/1)"].
    static const QSet<QString> queries{QStringLiteral("isOpened"), QStringLiteral("isRunning"),
                                       QStringLiteral("typeId")};
    QStringList out;
    for (const Call &call : calls()) {
        if (!queries.contains(call.text))
            out << call.text;
    }
    return out;
}

QStringList ModuleDouble::opens() const
{
    QStringList out;
    for (const Call &call : calls()) {
        // Strips "open(" (5 characters) and the closing parenthesis, so "open(X/3)" yields "X/3",
        // the serial/slot form that refuseOpen is matched against.
        if (call.text.startsWith(QLatin1String("open(")))
            out << call.text.mid(5, call.text.size() - 6);
    }
    return out;
}

void ModuleDouble::setFailOpen(const QSet<QString> &serialSlots)
{
    QMutexLocker locker(&m_lock);
    refuseOpen = serialSlots;
}

QSettings *ModuleDouble::settingsSeen() const
{
    QMutexLocker locker(&m_lock);
    return m_settings;
}

void ModuleDouble::setOnStop(std::function<void()> f)
{
    QMutexLocker locker(&m_lock);
    m_onStop = std::move(f);
}

void ModuleDouble::setOnClose(std::function<void()> f)
{
    QMutexLocker locker(&m_lock);
    m_onClose = std::move(f);
}

void ModuleDouble::clearCalls()
{
    QMutexLocker locker(&m_lock);
    m_calls.clear();
}

// The hook is copied under the lock and called with the lock released, so a hook that calls back
// into the double, which takes m_lock again, does not run while m_lock is held.
void ModuleDouble::runHook(std::function<void()> ModuleDouble::*hook)
{
    std::function<void()> f;
    {
        QMutexLocker locker(&m_lock);
        f = this->*hook;
    }
    if (f)
        f();
}

void ModuleDouble::record(const QString &text)
{
    QMutexLocker locker(&m_lock);
    m_calls.append(Call{text, QThread::currentThread()});
}

void ModuleDouble::loadSettings(QSettings *settings)
{
    // settingsSeen() returns the last pointer passed here, null included.
    record(QStringLiteral("loadSettings(%1)").arg(settings ? settings->fileName() : QString()));
    QMutexLocker locker(&m_lock);
    m_settings = settings;
}

QString ModuleDouble::name(bool fromModule)
{
    record(QStringLiteral("name(%1)").arg(fromModule ? "true" : "false"));
    if (!fromModule)
        return QStringLiteral("KSXA");
    // What the module reports depends on where it was opened, so a test can
    // tell which open a name was read under.
    if (!opened)
        return QStringLiteral("<closed>");
    // Opened at crate "C9", slot 2, this gives "M2@C9".
    return QStringLiteral("M%1@%2").arg(m_openSlot).arg(m_openCrate);
}

quint16 ModuleDouble::typeId()
{
    record(QStringLiteral("typeId"));
    return type;
}

QPixmap ModuleDouble::icon()
{
    record(QStringLiteral("icon"));
    // Not null, so that a window can show it.
    QPixmap picture(16, 16);
    picture.fill(Qt::darkGreen);
    return picture;
}

void ModuleDouble::createControls(QWidget *settingsHost, QWidget *controlsHost, QWidget *reportHost,
                                  QWidget *infoHost, QWidget *optionsHost)
{
    const QWidget *hosts[] = {settingsHost, controlsHost, reportHost, infoHost, optionsHost};
    QStringList names;
    for (const QWidget *host : hosts)
        names << (host ? host->objectName() : QStringLiteral("null"));
    record(QStringLiteral("createControls(%1)").arg(names.join(',')));
}

bool ModuleDouble::open(const QString &crateSerial, int slot)
{
    const QString where = QStringLiteral("%1/%2").arg(crateSerial).arg(slot);
    record(QStringLiteral("open(%1)").arg(where));
    // Read under the lock that setFailOpen() writes with. setFailOpen({"A/2"}) makes open("A", 2)
    // fail.
    bool refused;
    {
        QMutexLocker locker(&m_lock);
        refused = refuseOpen.contains(where);
    }
    // A refused or failing open is recorded, but it leaves opened and the last crate and slot
    // unchanged.
    if (!openResult || refused)
        return false;
    if (halfOpen.contains(where)) {
        // Connected, then the module's configuration could not be read:
        // the real module reports failure and keeps the connection open.
        opened = true;
        m_openCrate = crateSerial;
        m_openSlot = slot;
        return false;
    }
    opened = true;
    m_openCrate = crateSerial;
    m_openSlot = slot;
    return true;
}

QString ModuleDouble::serialNumber()
{
    record(QStringLiteral("serialNumber"));
    return opened ? serial : QStringLiteral("?");
}

void ModuleDouble::revertOptions()
{
    record(QStringLiteral("revertOptions"));
}

void ModuleDouble::saveSettings(QSettings *settings)
{
    record(QStringLiteral("saveSettings(%1)").arg(settings ? settings->fileName() : QString()));
}

bool ModuleDouble::setParameter(const QString &name, double value)
{
    record(QStringLiteral("setParameter(%1,%2)").arg(name).arg(value));
    return true;
}

bool ModuleDouble::checkParameter(const QString &name, double value, QString *)
{
    record(QStringLiteral("checkParameter(%1,%2)").arg(name).arg(value));
    return true;
}

bool ModuleDouble::isOpened()
{
    record(QStringLiteral("isOpened"));
    return opened;
}

bool ModuleDouble::start(bool suppress)
{
    record(QStringLiteral("start(%1)").arg(suppress ? "true" : "false"));
    // start(true) returns false and leaves running untouched, without consulting startResult.
    return !suppress && settle(startResult, running, true);
}

bool ModuleDouble::isRunning()
{
    record(QStringLiteral("isRunning"));
    return running;
}

bool ModuleDouble::stop()
{
    // Notes whether the double's thread had been asked to stop at the moment stop() was called,
    // before the hook runs.
    if (QThread *moduleThread = thread())
        stopSawInterruption = moduleThread->isInterruptionRequested();
    return endCall(QStringLiteral("stop"), &ModuleDouble::m_onStop, stopResult, running);
}

bool ModuleDouble::close()
{
    // Like the real module: closing does not end a running loop.
    return endCall(QStringLiteral("close"), &ModuleDouble::m_onClose, closeResult, opened);
}

bool ModuleDouble::endCall(const QString &name, std::function<void()> ModuleDouble::*hook,
                           bool result, bool &state)
{
    record(name);
    // The hook runs after the call is recorded and before the state changes, so it still sees the
    // module running or opened.
    runHook(hook);
    return settle(result, state, false);
}

bool ModuleDouble::settle(bool result, bool &state, bool value)
{
    // A failed call leaves the state as it was: stop() with stopResult false keeps running true.
    if (result)
        state = value;
    return result;
}

bool ModuleDouble::optionalFeature()
{
    record(QStringLiteral("optionalFeature"));
    return true;
}
