// TODO(skeleton): replaced by the real implementation.
#include "ksxaapi.h"

#include <cstring>

extern "C" {
int KSXA_Init(TKSXA *m)
{
    std::memset(m, 0, sizeof *m);
    m->sock = -1;
    return 0;
}
int KSXA_Open(TKSXA *, unsigned int, unsigned short, const char *, int)
{
    return 1;
}
int KSXA_GetConfig(TKSXA *)
{
    return 1;
}
int KSXA_IsOpened(TKSXA *)
{
    return 1;
}
int KSXA_Close(TKSXA *)
{
    return 0;
}
const char *KSXA_GetErrorString(int)
{
    return "?";
}
unsigned char KSXA_CreateLChannel(unsigned char c, unsigned char, unsigned char)
{
    return c;
}
int KSXA_FindAdcFreqParams(double, int *, int *, double *)
{
    return 1;
}
int KSXA_SetADC(TKSXA *)
{
    return 1;
}
int KSXA_Start(TKSXA *)
{
    return 1;
}
int KSXA_Stop(TKSXA *)
{
    return 1;
}
int KSXA_Recv(TKSXA *, unsigned int *, unsigned int *, int, int)
{
    return -1;
}
int KSXA_ProcessData(TKSXA *, const unsigned int *, double *, int *, int, int)
{
    return 1;
}
}
