/* Module client library for the 32-channel ADC module.
 * C ABI; functions return 0 on success or a non-zero error code, except
 * KSXA_Recv (word count or a negative error code), KSXA_GetErrorString and
 * KSXA_CreateLChannel. */
#ifndef KSXAAPI_H
#define KSXAAPI_H

#ifdef __cplusplus
extern "C" {
#endif

#define KSXA_MAX_CHANNELS 32

/* Mode byte of KSXA_CreateLChannel. */
#define KSXA_MODE_DIFFERENTIAL 0
#define KSXA_MODE_COMMON_GROUND 1

/* Module-type code of the KSXA in the crate's slot table. */
#define KSXA_TYPE_CODE 2827

/* Error codes (KSXA_Recv returns them negated). KSXA_GetErrorString has a
 * text for each; the crate library uses the same numbers. A simulated module
 * may also return any other code its scenario names. */
#define KSXA_OK 0
#define KSXA_ERR_PARAM 1             /* invalid argument */
#define KSXA_ERR_NOT_OPEN 2          /* descriptor not open */
#define KSXA_ERR_CONNECT 3           /* the crate service cannot be reached */
#define KSXA_ERR_CONNECTION_LOST 4   /* the service closed or lost the connection */
#define KSXA_ERR_TIMEOUT 5           /* the service did not answer in time */
#define KSXA_ERR_PROTOCOL 6          /* malformed reply from the service */
#define KSXA_ERR_NO_CRATE 7          /* no crate with that serial */
#define KSXA_ERR_CRATE_UNAVAILABLE 8 /* the crate refuses to open */
#define KSXA_ERR_EMPTY_SLOT 9        /* no module in the slot */
#define KSXA_ERR_WRONG_MODULE 10     /* the slot holds another module type */
#define KSXA_ERR_BUSY 11             /* the module is open on another connection */
#define KSXA_ERR_BAD_CONFIG 12       /* invalid channel table, count or clock */
#define KSXA_ERR_NOT_CONFIGURED 13   /* start before a successful KSXA_SetADC */
#define KSXA_ERR_NOT_RUNNING 14      /* data requested while not streaming */
#define KSXA_ERR_RUNNING 15          /* start or reconfiguration while streaming */
#define KSXA_ERR_BAD_DATA 16         /* words do not fit the configured channel table */
#define KSXA_ERR_OVERFLOW 17         /* the reader fell too far behind; words were dropped */
#define KSXA_ERR_RECV 18             /* the module failed to deliver a frame */
#define KSXA_ERR_MODULE 19           /* the module does not respond */
#define KSXA_ERR_SERVICE 20          /* the service rejected the request */

/* Caller-owned module descriptor. The fields above the internal block are
 * the caller's to read and write as documented; the internal block belongs
 * to the library. */
typedef struct TKSXA
{
    int startMode;
    int inputMode;
    int channelCount;                              /* logical channels, 1..32 */
    unsigned char channelTable[KSXA_MAX_CHANNELS]; /* from KSXA_CreateLChannel */
    int adcMode;
    int divider;                    /* from KSXA_FindAdcFreqParams */
    int prescaler;                  /* from KSXA_FindAdcFreqParams */
    double channelRate;             /* kHz per channel, after KSXA_SetADC */
    char name[16];                  /* after KSXA_GetConfig */
    char serial[24];                /* after KSXA_GetConfig */
    unsigned short firmwareVersion; /* high byte major, low byte minor */

    /* internal: written by the library only */
    unsigned int libMagic; /* set by KSXA_Init */
    int connId;            /* service connection, 0 = none */
    int configuredCount;   /* table accepted by the last KSXA_SetADC */
    unsigned char configuredTable[KSXA_MAX_CHANNELS];
    int reserved[8];
} TKSXA;

int KSXA_Init(TKSXA *m);
int KSXA_Open(TKSXA *m, unsigned int address, unsigned short port, const char *crateSerial,
              int slot);
int KSXA_GetConfig(TKSXA *m);
int KSXA_IsOpened(TKSXA *m);
int KSXA_Close(TKSXA *m);
/* Zero-terminated Windows-1251 text; never null. */
const char *KSXA_GetErrorString(int code);
unsigned char KSXA_CreateLChannel(unsigned char channel, unsigned char mode, unsigned char range);
/* ADC clock: 48 MHz / (prescaler * divider), prescaler 1..256, divider
 * 1..65535, at most 500 kHz. Writes the pair closest to frequencyHz (and the
 * frequency it gives, when actualHz is not null). */
int KSXA_FindAdcFreqParams(double frequencyHz, int *prescaler, int *divider, double *actualHz);
int KSXA_SetADC(TKSXA *m);
int KSXA_Start(TKSXA *m);
int KSXA_Stop(TKSXA *m);
/* Waits until `count` words have arrived or `timeoutMs` has passed and
 * returns the number received, or a negative error code. timeMarks is not
 * supported and may be null. */
int KSXA_Recv(TKSXA *m, unsigned int *words, unsigned int *timeMarks, int count, int timeoutMs);
/* *count: words in (a whole number of channel sets of the configured table),
 * samples out. volts = 0 gives the raw ADC codes. */
int KSXA_ProcessData(TKSXA *m, const unsigned int *words, double *samples, int *count,
                     int calibrate, int volts);

#ifdef __cplusplus
}
#endif

#endif
