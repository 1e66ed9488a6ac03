/* Crate client library: the control connection to the crate service and the
 * crate connections used while listing crates and their slots.
 * C ABI; every function returns 0 on success or a non-zero error code. */
#ifndef KSXAPI_H
#define KSXAPI_H

#ifdef __cplusplus
extern "C" {
#endif

#define KSX_CRATE_COUNT 16
#define KSX_SERIAL_SIZE 16
#define KSX_SLOT_COUNT 16

/* Error codes; the same numbers as the module library's KSXA_ERR_*. */
#define KSX_OK 0
#define KSX_ERR_PARAM 1
#define KSX_ERR_NOT_OPEN 2
#define KSX_ERR_CONNECT 3
#define KSX_ERR_CONNECTION_LOST 4
#define KSX_ERR_TIMEOUT 5
#define KSX_ERR_PROTOCOL 6
#define KSX_ERR_NO_CRATE 7
#define KSX_ERR_CRATE_UNAVAILABLE 8

/* Caller-owned connection descriptor. Callers never touch the fields. */
typedef struct TKSX
{
    unsigned int libMagic; /* set by KSX_Init */
    int connId;            /* service connection, 0 = none */
    int kind;              /* 0 none, 1 service control, 2 crate */
    int reserved[5];
} TKSX;

int KSX_Init(TKSX *ksx);
/* 0 while the connection is open and alive; a connection the service dropped
 * reports closed. */
int KSX_IsOpened(TKSX *ksx);
int KSX_OpenSvcControl(TKSX *ksx, unsigned int address, unsigned short port);
/* Fills up to 16 zero-terminated crate serials; unused entries are left as
 * the caller passed them (zeroed). */
int KSX_GetCrates(TKSX *ksx, char serials[KSX_CRATE_COUNT][KSX_SERIAL_SIZE]);
int KSX_OpenCrate(TKSX *ksx, unsigned int address, unsigned short port, int iface,
                  const char *serial);
/* codes[i] is the module-type code of slot i + 1; 0 = empty slot. */
int KSX_GetCrateModules(TKSX *ksx, unsigned short codes[KSX_SLOT_COUNT]);
int KSX_Close(TKSX *ksx);

#ifdef __cplusplus
}
#endif

#endif
