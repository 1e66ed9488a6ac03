/*
 * Keeps one process-wide registry, built on first use, that maps type codes to creator functions
 * and records the order in which codes were first added. Every method takes its mutex, and create
 * runs the creator only after releasing it.
 */
#include "modulefactory.h"

#include "module.h"

#include <QMap>
#include <QMutex>
#include <QMutexLocker>

namespace {

struct Registry
{
    QMutex lock; // guards order and creators
    QList<quint16> order;
    QMap<quint16, ModuleFactory::Creator> creators;
};

Registry &registry()
{
    static Registry instance;
    return instance;
}

} // namespace

void ModuleFactory::add(quint16 typeId, Creator creator)
{
    Registry &r = registry();
    QMutexLocker locker(&r.lock);
    // Re-adding a code replaces its creator but keeps its first place in order.
    if (!r.creators.contains(typeId))
        r.order.append(typeId);
    r.creators.insert(typeId, std::move(creator));
}

Module *ModuleFactory::create(quint16 typeId)
{
    Creator creator;
    {
        Registry &r = registry();
        QMutexLocker locker(&r.lock);
        creator = r.creators.value(typeId);
    }
    // Built outside the lock: a module constructor may well use the factory.
    return creator ? creator() : nullptr;
}

QList<quint16> ModuleFactory::types()
{
    Registry &r = registry();
    QMutexLocker locker(&r.lock);
    return r.order;
}
