// TODO(skeleton): replaced by the real implementation.
#include "ksxapi.h"

#include <cstring>

extern "C" {
int KSX_Init(TKSX *k)
{
    std::memset(k, 0, sizeof *k);
    k->sock = -1;
    return 0;
}
int KSX_IsOpened(TKSX *)
{
    return 1;
}
int KSX_OpenSvcControl(TKSX *, unsigned int, unsigned short)
{
    return 1;
}
int KSX_GetCrates(TKSX *, char[KSX_CRATE_COUNT][KSX_SERIAL_SIZE])
{
    return 1;
}
int KSX_OpenCrate(TKSX *, unsigned int, unsigned short, int, const char *)
{
    return 1;
}
int KSX_GetCrateModules(TKSX *, unsigned short[KSX_SLOT_COUNT])
{
    return 1;
}
int KSX_Close(TKSX *)
{
    return 0;
}
}
