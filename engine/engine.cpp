#include "engine.h"

#include "module.h"
#include "moduleksxa.h"

// TODO(skeleton): replaced by the real implementation.
Engine::Engine(QObject *parent) : Engine(new ModuleKsxa, parent) {}
Engine::Engine(Module *module, QObject *parent) : QObject(parent), m_module(module)
{
    KSX_Init(&m_service);
}
Engine::~Engine()
{
    delete m_module;
}
void Engine::setModuleMode(int mode)
{
    m_moduleMode = mode;
}
QList<Engine::Crate> &Engine::crates()
{
    return m_crates;
}
bool Engine::selectModule(int, int)
{
    return false;
}
bool Engine::closeModule()
{
    return false;
}
bool Engine::isModuleOpened()
{
    return false;
}
QString Engine::moduleSerial()
{
    return QStringLiteral("?");
}
void Engine::loadSettings(QSettings *s)
{
    m_module->loadSettings(s);
}
void Engine::saveSettings(QSettings *s)
{
    m_module->saveSettings(s);
}
void Engine::revertOptions()
{
    m_module->revertOptions();
}
void Engine::setDisplayPeriod(int ms)
{
    m_module->setParameter(QStringLiteral("Период отображения"), ms);
}
QString Engine::moduleName(bool fromModule)
{
    return m_module->name(fromModule);
}
QPixmap Engine::moduleIcon()
{
    return m_module->icon();
}
void Engine::createControls(QWidget *a, QWidget *b, QWidget *c, QWidget *d, QWidget *e)
{
    m_module->createControls(a, b, c, d, e);
}
bool Engine::optionalFeature()
{
    return m_module->optionalFeature();
}
void Engine::start()
{
    emit started();
}
void Engine::stop()
{
    emit stopped();
}
void Engine::refreshHardware() {}
