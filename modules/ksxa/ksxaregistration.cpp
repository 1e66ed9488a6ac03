/*
 * Registers a factory that builds a ModuleKsxa for the module's type code.
 */
#include "ksxaregistration.h"

#include "modulefactory.h"
#include "moduleksxa.h"

void registerKsxaModule()
{
    ModuleFactory::add(kKsxaTypeId, [] { return new ModuleKsxa; });
}
