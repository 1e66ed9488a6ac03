// Module-level start/stop/restart, measurement of the queues, results display.
#include "moduleksxa.h"

#include "modulereceiverksxa.h"

// TODO(skeleton): replaced by the real implementation.
bool ModuleKsxa::setParameter(const QString &, double)
{
    return false;
}
bool ModuleKsxa::start(bool)
{
    return false;
}
bool ModuleKsxa::isRunning()
{
    return false;
}
bool ModuleKsxa::stop()
{
    return false;
}
double ModuleKsxa::measureDc(int, int)
{
    return 0.0;
}
AcMeasurement ModuleKsxa::measureAc(int, int)
{
    return {};
}
void ModuleKsxa::restartManual() {}
void ModuleKsxa::displayResults() {}
void ModuleKsxa::recalcLineEditWidth(QString) {}
