/*
 * Snapshots whether one environment variable exists and its value; the destructor restores that
 * snapshot.
 */
#include "envguard.h"

#include <QtGlobal>

EnvGuard::EnvGuard(const char *name)
    : m_name(name), m_wasSet(qEnvironmentVariableIsSet(name)), m_value(qgetenv(name))
{
}

EnvGuard::~EnvGuard()
{
    // m_wasSet, not an empty m_value, chooses between restoring and removing, so a variable set to
    // empty text comes back set.
    if (m_wasSet)
        qputenv(m_name.constData(), m_value);
    else
        qunsetenv(m_name.constData());
}

void EnvGuard::set(const QByteArray &value)
{
    qputenv(m_name.constData(), value);
}

void EnvGuard::unset()
{
    qunsetenv(m_name.constData());
}
