// Module client library: calls that need no connection (channel descriptors,
// clock parameters, word conversion).
#include "ksxaapi.h"

#include "netclient.h"
#include "proto.h"

extern "C" {

unsigned char KSXA_CreateLChannel(unsigned char channel, unsigned char mode, unsigned char range)
{
    return ksxproto::encodeLChannel(channel, mode, range);
}

int KSXA_FindAdcFreqParams(double frequencyHz, int *prescaler, int *divider, double *actualHz)
{
    std::uint32_t p = 0, d = 0;
    // On failure nothing is written to the outputs. Each output pointer may be null and is then
    // skipped.
    if (!ksxproto::findClock(frequencyHz, &p, &d))
        return KSXA_ERR_PARAM;
    if (prescaler)
        *prescaler = int(p);
    if (divider)
        *divider = int(d);
    if (actualHz)
        *actualHz = ksxproto::clockHz(p, d);
    return KSXA_OK;
}

int KSXA_ProcessData(TKSXA *m, const unsigned int *words, double *samples, int *count,
                     int /*calibrate*/, int volts)
{
    if (!m || !count || *count < 0 || (*count > 0 && (!words || !samples)))
        return KSXA_ERR_PARAM;
    // Works only from the table the last successful KSXA_SetADC stored, not from channelTable,
    // which the caller may have edited since. A descriptor without the library's magic counts as
    // unconfigured.
    if (m->libMagic != ksxclient::kDescriptorMagic || m->configuredCount < 1 ||
        m->configuredCount > KSXA_MAX_CHANNELS)
        return KSXA_ERR_NOT_CONFIGURED;
    const int n = *count;
    const int channels = m->configuredCount;
    // Words must cover whole channel sets: with 4 configured channels, 12 words pass and 10 give
    // KSXA_ERR_BAD_DATA.
    if (n % channels != 0)
        return KSXA_ERR_BAD_DATA;
    int ranges[KSXA_MAX_CHANNELS];
    for (int i = 0; i < channels; ++i) {
        ksxproto::LChannel lc;
        if (!ksxproto::decodeLChannel(m->configuredTable[i], &lc))
            return KSXA_ERR_NOT_CONFIGURED;
        ranges[i] = lc.range;
    }
    // Check everything before writing anything, so a failed call leaves no
    // half-converted output behind.
    for (int i = 0, logical = 0; i < n; ++i) {
        const std::uint32_t w = words[i];
        // Word i must carry logical index i modulo channels and the same range as that table
        // entry, so a stream shifted by one word is refused.
        if (!ksxproto::wordValid(w) || int(ksxproto::wordLogical(w)) != logical ||
            int(ksxproto::wordRange(w)) != ranges[logical])
            return KSXA_ERR_BAD_DATA;
        if (++logical == channels)
            logical = 0;
    }
    for (int i = 0, logical = 0; i < n; ++i) {
        const std::int16_t code = ksxproto::wordCode(words[i]);
        // The range for each word comes from its position in the table, tracked by logical, which
        // wraps to 0 after each set.
        samples[i] = volts ? ksxproto::codeToVolts(code, unsigned(ranges[logical])) : double(code);
        if (++logical == channels)
            logical = 0;
    }
    *count = n;
    return KSXA_OK;
}

} // extern "C"
