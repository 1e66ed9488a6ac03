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

/* Caller-owned module descriptor. The fields above the internal block are
 * the caller's to read and write as documented; the internal block belongs
 * to the library. */
typedef struct TKSXA {
    int startMode;
    int inputMode;
    int channelCount;                                /* logical channels, 1..32 */
    unsigned char channelTable[KSXA_MAX_CHANNELS];   /* from KSXA_CreateLChannel */
    int adcMode;
    int divider;                                     /* from KSXA_FindAdcFreqParams */
    int prescaler;                                   /* from KSXA_FindAdcFreqParams */
    double channelRate;                              /* kHz per channel, after KSXA_SetADC */
    char name[16];                                   /* after KSXA_GetConfig */
    char serial[24];                                 /* after KSXA_GetConfig */
    unsigned short firmwareVersion;                  /* high byte major, low byte minor */

    /* internal */
    long long sock;
    int configuredCount;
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
int KSXA_FindAdcFreqParams(double frequencyHz, int *prescaler, int *divider, double *actualHz);
int KSXA_SetADC(TKSXA *m);
int KSXA_Start(TKSXA *m);
int KSXA_Stop(TKSXA *m);
int KSXA_Recv(TKSXA *m, unsigned int *words, unsigned int *timeMarks, int count, int timeoutMs);
/* *count: words in, samples out. */
int KSXA_ProcessData(TKSXA *m, const unsigned int *words, double *samples, int *count,
                     int calibrate, int volts);

#ifdef __cplusplus
}
#endif

#endif
