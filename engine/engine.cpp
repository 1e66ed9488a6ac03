#include "engine.h"

#include "module.h"
#include "modulefactory.h"

#include <QMetaType>
#include <QTimer>
#include <QtGlobal>

#include <cstring>

namespace {

// The crate service always runs on this computer.
constexpr unsigned int serviceAddress = 2130706433u; // 127.0.0.1
constexpr unsigned short servicePort = 11111;
constexpr int crateInterface = 0;

// Crate shown in emulator mode; the service is never contacted there.
const char emulatorCrateSerial[] = "2D355915";

bool isOpen(TKSX *connection)
{
    return KSX_IsOpened(connection) == 0;
}

Module *createDefaultModule()
{
    const QList<quint16> types = ModuleFactory::types();
    Module *module = types.isEmpty() ? nullptr : ModuleFactory::create(types.first());
    if (!module)
        qFatal("Не зарегистрирован ни один тип модуля");
    return module;
}

const char linkLostText[] = "Нет связи со службой крейтов";
const char linkBackText[] = "Связь со службой крейтов восстановлена";

} // namespace

Engine::Engine(QObject *parent) : Engine(createDefaultModule(), parent) {}

Engine::Engine(Module *module, QObject *parent) : QObject(parent), m_module(module)
{
    Q_ASSERT(m_module);
    // The descriptor is initialised again by start(); doing it here as well
    // keeps stop() and refreshHardware() safe on an engine that was never
    // started.
    KSX_Init(&m_service);

    // readyCrate carries a non-const reference; the queued delivery to the GUI
    // thread looks its argument type up by exactly this name and hands the
    // receiver its own (implicitly shared) copy of the list.
    qRegisterMetaType<QList<Engine::Crate>>("QList<Engine::Crate>&");

    m_module->moveToThread(&m_moduleThread);
    m_moduleThread.setObjectName(QStringLiteral("module"));
    m_moduleThread.start(QThread::InheritPriority);
}

Engine::~Engine()
{
    // The owner calls stop() first. When it did not, the module thread would
    // still run, and destroying a running QThread aborts the process.
    if (m_moduleThread.isRunning()) {
        // A channel rule waiting on the GUI gives up at once when interrupted.
        m_moduleThread.requestInterruption();
        m_moduleThread.quit();
        m_moduleThread.wait();
    }
    delete m_module;
}

void Engine::setModuleMode(int mode)
{
    m_moduleMode = mode;
}

bool Engine::isEmulator() const
{
    return m_moduleMode == 1;
}

QList<Engine::Crate> &Engine::crates()
{
    return m_crates;
}

bool Engine::fail()
{
    m_selectedCrate = -1;
    m_selectedModule = -1;
    return false;
}

bool Engine::selectModule(int crateIndex, int moduleIndex)
{
    if (isEmulator()) {
        m_selectedCrate = crateIndex;
        m_selectedModule = moduleIndex;
        return true;
    }

    if (!m_module->isOpened() && m_module->isRunning()) {
        // The connection dropped under a running acquisition: end the orphaned
        // receive loop before the module is opened again. Its result says
        // only that the dead stream could not be stopped.
        m_module->stop();
    }
    if (m_module->isOpened()) {
        const bool same = crateIndex == m_selectedCrate && moduleIndex == m_selectedModule;
        if (same) {
            if (!m_module->isRunning())
                return m_module->start(m_startSuppressed != 0);
            // Already open and running on this selection: opening it again
            // over the live connection would leak that connection and start
            // a running acquisition a second time.
            return true;
        }
        if (m_module->isRunning() && !m_module->stop())
            return fail();
        if (!m_module->close())
            return fail();
    }

    if (crateIndex < 0 || crateIndex >= m_crates.size())
        return fail();
    Crate &crate = m_crates[crateIndex];
    if (moduleIndex < 0 || moduleIndex >= crate.modules.size())
        return fail();
    CrateModule &entry = crate.modules[moduleIndex];

    if (!m_module->open(crate.serial, entry.slot))
        return fail();

    entry.serial = m_module->serialNumber();
    m_selectedCrate = crateIndex;
    m_selectedModule = moduleIndex;

    if (m_startSuppressed == 0)
        return m_module->start(false);
    return true;
}

bool Engine::closeModule()
{
    if (!m_module->isOpened()) {
        // Nothing open, but a loop left running on a dropped connection must still end.
        if (m_module->isRunning())
            m_module->stop();
        return false;
    }
    if (m_module->isRunning() && !m_module->stop())
        return false;
    if (!m_module->close())
        return false;
    m_selectedCrate = -1;
    m_selectedModule = -1;
    return true;
}

bool Engine::isModuleOpened()
{
    if (isEmulator())
        return true;
    return m_module->isOpened();
}

QString Engine::moduleSerial()
{
    if (isEmulator())
        return QStringLiteral("emulator");
    if (m_selectedCrate < 0 || m_selectedCrate >= m_crates.size())
        return QStringLiteral("?");
    const Crate &crate = m_crates.at(m_selectedCrate);
    if (m_selectedModule < 0 || m_selectedModule >= crate.modules.size())
        return QStringLiteral("?");
    return crate.modules.at(m_selectedModule).serial;
}

void Engine::loadSettings(QSettings *settings)
{
    m_module->loadSettings(settings);
}

void Engine::saveSettings(QSettings *settings)
{
    m_module->saveSettings(settings);
}

void Engine::revertOptions()
{
    m_module->revertOptions();
}

void Engine::setDisplayPeriod(int ms)
{
    m_module->setParameter(QStringLiteral("Период отображения"), double(ms));
}

QString Engine::moduleName(bool fromModule)
{
    return m_module->name(fromModule);
}

QPixmap Engine::moduleIcon()
{
    return m_module->icon();
}

void Engine::createControls(QWidget *settingsHost, QWidget *controlsHost, QWidget *reportHost,
                            QWidget *infoHost, QWidget *optionsHost)
{
    m_module->createControls(settingsHost, controlsHost, reportHost, infoHost, optionsHost);
}

bool Engine::optionalFeature()
{
    return m_module->optionalFeature();
}

void Engine::beginShutdown()
{
    m_shutdown = true;
}

void Engine::setLinkWatch(bool on)
{
    // Only the flag: the timer belongs to the engine thread, and a tick
    // with the watch off does nothing.
    m_linkWatch = on;
}

void Engine::start()
{
    m_shutdown = false;
    m_linkUp = true;
    m_linkKnown = false;
    // A second start must not orphan a connection that is still open.
    if (isOpen(&m_service))
        KSX_Close(&m_service);
    KSX_Init(&m_service);
    // After a stop the module thread has ended; a new start brings it back
    // so that queued work for the module runs again.
    if (!m_moduleThread.isRunning())
        m_moduleThread.start(QThread::InheritPriority);
    if (!m_linkTimer) {
        // Created here, on the engine's own thread, so that the watch runs there.
        m_linkTimer = new QTimer(this);
        m_linkTimer->setInterval(kLinkCheckMs);
        connect(m_linkTimer, &QTimer::timeout, this, &Engine::checkLink);
    }
    emit started();
}

void Engine::stop()
{
    m_shutdown = true;
    if (m_linkTimer)
        m_linkTimer->stop();

    // First the interruption: a channel rule waiting on the GUI gives up at
    // once, and the module starts nothing again while it is being stopped.
    m_moduleThread.requestInterruption();
    if (!isEmulator())
        stopAndCloseModule();

    m_moduleThread.quit();
    m_moduleThread.wait();

    if (isOpen(&m_service))
        KSX_Close(&m_service);
    emit stopped();
}

void Engine::stopAndCloseModule()
{
    // A module whose connection the service dropped reports itself closed
    // while its receive loop still runs; stop the loop whatever the
    // connection's state, or the next start finds it running.
    if (m_module->isRunning())
        m_module->stop();
    if (m_module->isOpened())
        m_module->close();
}

bool Engine::openServiceControl()
{
    if (isOpen(&m_service))
        return true;
    // A connection the service dropped still holds its socket; release it
    // before opening a new one.
    KSX_Close(&m_service);
    KSX_Init(&m_service);
    return KSX_OpenSvcControl(&m_service, serviceAddress, servicePort) == 0 && isOpen(&m_service);
}

bool Engine::readCrateSerials(char serials[KSX_CRATE_COUNT][KSX_SERIAL_SIZE])
{
    if (!openServiceControl())
        return false;
    std::memset(serials, 0, KSX_CRATE_COUNT * KSX_SERIAL_SIZE);
    if (KSX_GetCrates(&m_service, serials) == 0)
        return true;

    // The connection may have died without the library noticing yet (the
    // service was restarted since the last refresh): start over once on a
    // fresh connection instead of reporting an empty crate list.
    KSX_Close(&m_service);
    if (!openServiceControl())
        return false;
    std::memset(serials, 0, KSX_CRATE_COUNT * KSX_SERIAL_SIZE);
    if (KSX_GetCrates(&m_service, serials) == 0)
        return true;
    // Let the next refresh begin on a new connection.
    KSX_Close(&m_service);
    return false;
}

Engine::Crate Engine::probeCrate(const QString &serial)
{
    Crate crate;
    crate.serial = serial;

    TKSX connection{};
    KSX_Init(&connection);
    const QByteArray serialUtf8 = serial.toUtf8();
    if (KSX_OpenCrate(&connection, serviceAddress, servicePort, crateInterface,
                      serialUtf8.constData()) != 0)
        return crate;

    unsigned short codes[KSX_SLOT_COUNT] = {};
    KSX_GetCrateModules(&connection, codes);
    const quint16 wanted = m_module->typeId();
    for (int slot = 1; slot <= KSX_SLOT_COUNT; ++slot) {
        const quint16 code = codes[slot - 1];
        if (code == 0 || code != wanted)
            continue;
        if (!m_module->open(serial, slot)) {
            // An open can fail half-way (connected, then the module's
            // configuration could not be read); nothing may stay open.
            if (m_module->isOpened())
                m_module->close();
            continue;
        }
        CrateModule entry;
        entry.slot = slot;
        entry.typeId = code;
        entry.name = m_module->name(true);
        m_module->close();
        crate.modules.append(entry);
    }
    KSX_Close(&connection);
    return crate;
}

bool Engine::enumerate()
{
    char serials[KSX_CRATE_COUNT][KSX_SERIAL_SIZE];
    if (!readCrateSerials(serials))
        return false;

    m_crates.clear();
    for (int i = 0; i < KSX_CRATE_COUNT; ++i) {
        const char *entry = serials[i];
        if (entry[0] == 0)
            continue;
        // An entry that fills all 16 bytes has no terminator of its own.
        const QString serial = QString::fromUtf8(entry, int(qstrnlen(entry, KSX_SERIAL_SIZE)));
        m_crates.append(probeCrate(serial));
    }
    // However probing went, a refresh ends with nothing open.
    if (m_module->isOpened())
        m_module->close();
    return true;
}

void Engine::refreshHardware()
{
    if (isEmulator()) {
        m_crates.clear();
        Crate crate;
        crate.serial = QString::fromLatin1(emulatorCrateSerial);
        CrateModule entry;
        entry.slot = 1;
        entry.typeId = m_module->typeId();
        entry.name = m_module->name(false);
        crate.modules.append(entry);
        m_crates.append(crate);
        emit readyCrate(m_crates);
        return;
    }

    stopAndCloseModule();
    // The module was closed; a later selection of the same indexes must
    // open it again, not only start it.
    m_selectedCrate = -1;
    m_selectedModule = -1;

    if (!enumerate()) {
        qCritical("Нет связи со службой");
        setLinkUp(false);
        return;
    }
    setLinkUp(true);
    emit readyCrate(m_crates);
}

void Engine::setLinkUp(bool up)
{
    const bool known = m_linkKnown;
    m_linkKnown = true;
    if (m_linkTimer && !m_shutdown && !m_linkTimer->isActive())
        m_linkTimer->start();
    if (known && up == m_linkUp)
        return;
    if (!known && up) {
        m_linkUp = true;
        return;
    }
    m_linkUp = up;
    if (up) {
        qInfo("%s", linkBackText);
    } else {
        // The module's connection went with the service: end its loop and
        // close it, so that nothing keeps reporting the same fault.
        stopAndCloseModule();
        m_selectedCrate = -1;
        m_selectedModule = -1;
    }
    emit linkChanged(up);
}

void Engine::checkLink()
{
    if (m_shutdown || isEmulator() || !m_linkWatch)
        return;
    char serials[KSX_CRATE_COUNT][KSX_SERIAL_SIZE];
    const bool answered = readCrateSerials(serials);
    if (m_linkUp) {
        if (!answered) {
            qWarning("%s", linkLostText);
            setLinkUp(false);
            return;
        }
        // The service answers, but the selected module's own connection may
        // have been given up under it (a stall longer than the library
        // waits): nothing would bring its frames back, so it is selected
        // again as when the link comes back.
        if (m_selectedCrate < 0 || m_module->isOpened())
            return;
        qWarning("Соединение с модулем потеряно, модуль выбирается снова");
    } else if (!answered) {
        return; // still gone; the next tick tries again, silently
    }
    setLinkUp(true);
    // As after "Обновить": the window chooses what to select in the new list.
    stopAndCloseModule();
    m_selectedCrate = -1;
    m_selectedModule = -1;
    if (!enumerate()) {
        qWarning("%s", linkLostText);
        setLinkUp(false);
        return;
    }
    emit readyCrate(m_crates);
}

bool Engine::selectNow(int crateIndex, int moduleIndex)
{
    const bool ok = selectModule(crateIndex, moduleIndex);
    // A module that opens is proof enough that the service answers again.
    if (ok && !isEmulator() && m_linkKnown && !m_linkUp)
        setLinkUp(true);
    return ok;
}

void Engine::requestSelection(int crateIndex, int moduleIndex)
{
    if (!m_shutdown) {
        const bool ok = selectNow(crateIndex, moduleIndex);
        emit moduleSelected(ok, crateIndex, moduleIndex);
    }
    emit selectionFinished();
}

void Engine::requestCrate(int crateIndex)
{
    if (!m_shutdown) {
        if (!isEmulator())
            closeModule();
        const bool usable = crateIndex >= 0 && crateIndex < m_crates.size() &&
                            !m_crates.at(crateIndex).modules.isEmpty();
        if (usable) {
            const bool ok = selectNow(crateIndex, 0);
            emit moduleSelected(ok, crateIndex, 0);
        } else {
            emit moduleSelected(false, crateIndex, -1);
        }
    }
    emit selectionFinished();
}

void Engine::requestFirstUsable(const QString &preferredCrate, int preferredSlot)
{
    if (!m_shutdown && !preferredCrate.isEmpty()) {
        for (int i = 0; i < m_crates.size(); ++i) {
            if (m_crates.at(i).serial != preferredCrate)
                continue;
            const QList<CrateModule> &modules = m_crates.at(i).modules;
            for (int m = 0; m < modules.size(); ++m) {
                if (modules.at(m).slot != preferredSlot)
                    continue;
                if (selectNow(i, m)) {
                    emit moduleSelected(true, i, m);
                    emit selectionFinished();
                    return;
                }
                // Not usable now: choose as without a preference.
                break;
            }
            break;
        }
    }
    for (int i = 0; i < m_crates.size() && !m_shutdown; ++i) {
        if (m_crates.at(i).modules.isEmpty()) {
            emit moduleSelected(false, i, -1);
            continue;
        }
        const bool ok = selectNow(i, 0);
        emit moduleSelected(ok, i, 0);
        if (ok)
            break;
    }
    emit selectionFinished();
}
