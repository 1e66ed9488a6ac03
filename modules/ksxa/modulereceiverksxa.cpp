#include "modulereceiverksxa.h"

// TODO(skeleton): replaced by the real implementation.
ModuleReceiverKsxa::ModuleReceiverKsxa(TKSXA *handle, ChannelSamplesList *table, QMutex *lock)
    : m_handle(handle), m_table(table), m_lock(lock)
{
}
int ModuleReceiverKsxa::configure(double)
{
    return 0;
}
bool ModuleReceiverKsxa::start()
{
    return false;
}
bool ModuleReceiverKsxa::stop()
{
    return false;
}
bool ModuleReceiverKsxa::isRunning()
{
    return m_running.available() > 0;
}
void ModuleReceiverKsxa::dataReceiver() {}
