/*
 * Registers the compiled-in resources once, however often it is called.
 */
#include "trelvoresources.h"

#include <QtGlobal>

static void initOnce()
{
    Q_INIT_RESOURCE(trelvo);
}

void trelvoInitResources()
{
    static const bool done = (initOnce(), true);
    Q_UNUSED(done);
}
