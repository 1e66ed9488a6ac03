#pragma once

#include <QList>
#include <QtGlobal>

#include <functional>

class Module;

// Makes module objects by the type code the crate service reports for a slot.
// Each module library adds its own model once at start-up; the engine then
// creates its module from here and needs no header of any concrete model.
class ModuleFactory
{
public:
    using Creator = std::function<Module *()>;

    // Adds (or replaces) the creator for one type code. Any thread.
    static void add(quint16 typeId, Creator creator);
    // A new module object of that type, without parent; null for a type
    // nobody added. Any thread; the object belongs to the calling thread.
    static Module *create(quint16 typeId);
    // The type codes added so far, in the order they were first added.
    static QList<quint16> types();
};
