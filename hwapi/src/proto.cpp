/*
 * Serialises the wire protocol: a fixed header followed by per-message payloads, integers
 * little-endian and strings as a 16-bit length then bytes. Writer appends to a byte vector; Reader
 * walks a bounded buffer and, once a read falls short or breaks a limit, stays failed, so decoders
 * read every field unchecked and test atEnd once. Encoders cut strings and counts to the limits
 * the decoders enforce. The rest packs sample words with a check byte, converts codes to volts,
 * packs channel-table bytes and searches clock divider pairs.
 */
#include "proto.h"

#include <cmath>

namespace ksxproto {

// Writes u32 magic, u16 op, u16 flags, u32 seq, u32 status and u32 length, 20 bytes in all, and
// copies out the first kHeaderSize.
void encodeHeader(const Header &h, std::uint8_t out[kHeaderSize])
{
    Writer w;
    w.u32(h.magic);
    w.u16(h.op);
    w.u16(h.flags);
    w.u32(h.seq);
    w.u32(std::uint32_t(h.status));
    w.u32(h.length);
    for (std::size_t i = 0; i < kHeaderSize; ++i)
        out[i] = w.buf[i];
}

bool decodeHeader(const std::uint8_t *data, std::size_t size, std::uint32_t maxPayload, Header *h)
{
    if (!data || size < kHeaderSize)
        return false;
    Reader r(data, kHeaderSize);
    std::uint32_t status = 0;
    r.u32(&h->magic);
    r.u16(&h->op);
    r.u16(&h->flags);
    r.u32(&h->seq);
    r.u32(&status);
    r.u32(&h->length);
    // Status travels as its unsigned bit pattern, so 0xFFFFFFFF decodes back to -1.
    h->status = std::int32_t(status);
    // A length above maxPayload is refused here, before any payload buffer is sized from it.
    return r.atEnd() && h->magic == kMagic && h->length <= maxPayload;
}

void Writer::u16(std::uint16_t v)
{
    // Low byte first: 0x1234 goes out as 34 then 12.
    buf.push_back(std::uint8_t(v));
    buf.push_back(std::uint8_t(v >> 8));
}

void Writer::u32(std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        buf.push_back(std::uint8_t(v >> (8 * i)));
}

void Writer::str(const std::string &s)
{
    // The prefix is the truncated length, so it always matches the bytes that follow.
    const std::size_t n = s.size() < kMaxStringBytes ? s.size() : kMaxStringBytes;
    u16(std::uint16_t(n));
    bytes(reinterpret_cast<const std::uint8_t *>(s.data()), n);
}

bool Reader::need(std::size_t k)
{
    // Written as n - pos < k so a large k cannot wrap; once good is false every later read fails
    // too.
    if (!good || n - pos < k)
        good = false;
    return good;
}

bool Reader::u8(std::uint8_t *v)
{
    if (!need(1))
        return false;
    *v = p[pos++];
    return true;
}

bool Reader::u16(std::uint16_t *v)
{
    if (!need(2))
        return false;
    *v = std::uint16_t(p[pos] | (p[pos + 1] << 8));
    pos += 2;
    return true;
}

bool Reader::u32(std::uint32_t *v)
{
    if (!need(4))
        return false;
    *v = std::uint32_t(p[pos]) | std::uint32_t(p[pos + 1]) << 8 | std::uint32_t(p[pos + 2]) << 16 |
         std::uint32_t(p[pos + 3]) << 24;
    pos += 4;
    return true;
}

bool Reader::str(std::string *s, std::size_t maxBytes)
{
    std::uint16_t len = 0;
    if (!u16(&len))
        return false;
    // The limit is checked before the bytes are required, so an oversized length fails even when
    // the data is present.
    if (len > maxBytes) {
        good = false;
        return false;
    }
    if (!need(len))
        return false;
    s->assign(reinterpret_cast<const char *>(p + pos), len);
    pos += len;
    // A zero byte inside would silently shorten the text on the C side.
    if (s->find('\0') != std::string::npos)
        good = false;
    return good;
}

std::vector<std::uint8_t> encode(const HelloReply &r)
{
    Writer w;
    w.u32(r.version);
    w.str(r.service);
    return w.buf;
}

bool decode(const std::uint8_t *d, std::size_t n, HelloReply *r)
{
    Reader rd(d, n);
    rd.u32(&r->version);
    rd.str(&r->service, 64);
    return rd.atEnd();
}

std::vector<std::uint8_t> encode(const CratesReply &r)
{
    Writer w;
    const std::size_t n = r.serials.size() < kMaxCrates ? r.serials.size() : kMaxCrates;
    w.u32(std::uint32_t(n));
    for (std::size_t i = 0; i < n; ++i)
        w.str(r.serials[i].substr(0, kMaxCrateSerialBytes));
    return w.buf;
}

bool decode(const std::uint8_t *d, std::size_t n, CratesReply *r)
{
    Reader rd(d, n);
    std::uint32_t count = 0;
    // The count is bounded before assign, so a corrupt count cannot size a huge vector.
    if (!rd.u32(&count) || count > kMaxCrates)
        return false;
    r->serials.assign(count, std::string());
    for (std::uint32_t i = 0; i < count; ++i)
        rd.str(&r->serials[i], kMaxCrateSerialBytes);
    return rd.atEnd();
}

std::vector<std::uint8_t> encode(const OpenCrateRequest &r)
{
    Writer w;
    w.str(r.serial);
    w.u32(r.iface);
    return w.buf;
}

bool decode(const std::uint8_t *d, std::size_t n, OpenCrateRequest *r)
{
    Reader rd(d, n);
    rd.str(&r->serial, kMaxStringBytes);
    rd.u32(&r->iface);
    return rd.atEnd();
}

std::vector<std::uint8_t> encode(const CrateModulesReply &r)
{
    Writer w;
    for (std::uint16_t c : r.codes)
        w.u16(c);
    return w.buf;
}

bool decode(const std::uint8_t *d, std::size_t n, CrateModulesReply *r)
{
    Reader rd(d, n);
    // Reads one u16 for each element codes already holds, so the payload must carry exactly that
    // many codes.
    for (std::uint16_t &c : r->codes)
        rd.u16(&c);
    return rd.atEnd();
}

std::vector<std::uint8_t> encode(const ModuleOpenRequest &r)
{
    Writer w;
    w.str(r.crateSerial);
    w.u32(r.slot);
    return w.buf;
}

bool decode(const std::uint8_t *d, std::size_t n, ModuleOpenRequest *r)
{
    Reader rd(d, n);
    rd.str(&r->crateSerial, kMaxStringBytes);
    rd.u32(&r->slot);
    return rd.atEnd();
}

std::vector<std::uint8_t> encode(const ConfigReply &r)
{
    Writer w;
    w.str(r.name.substr(0, kMaxModuleNameBytes));
    w.str(r.serial.substr(0, kMaxModuleSerialBytes));
    w.u16(r.firmware);
    return w.buf;
}

bool decode(const std::uint8_t *d, std::size_t n, ConfigReply *r)
{
    Reader rd(d, n);
    rd.str(&r->name, kMaxModuleNameBytes);
    rd.str(&r->serial, kMaxModuleSerialBytes);
    rd.u16(&r->firmware);
    return rd.atEnd();
}

std::vector<std::uint8_t> encode(const SetAdcRequest &r)
{
    Writer w;
    w.u32(r.prescaler);
    w.u32(r.divider);
    w.u32(std::uint32_t(r.table.size()));
    w.bytes(r.table.data(), r.table.size());
    return w.buf;
}

bool decode(const std::uint8_t *d, std::size_t n, SetAdcRequest *r)
{
    Reader rd(d, n);
    std::uint32_t count = 0;
    rd.u32(&r->prescaler);
    rd.u32(&r->divider);
    // The count may not exceed kMaxChannels and must equal the bytes left, so the table fills the
    // payload exactly.
    if (!rd.u32(&count) || count > std::uint32_t(kMaxChannels) || rd.remaining() != count)
        return false;
    r->table.assign(count, 0);
    for (std::uint32_t i = 0; i < count; ++i)
        rd.u8(&r->table[i]);
    return rd.atEnd();
}

std::vector<std::uint8_t> encode(const RecvRequest &r)
{
    Writer w;
    w.u32(r.want);
    w.u32(r.timeoutMs);
    w.u32(r.frameTotal);
    w.u32(r.frameOffset);
    return w.buf;
}

bool decode(const std::uint8_t *d, std::size_t n, RecvRequest *r)
{
    Reader rd(d, n);
    rd.u32(&r->want);
    rd.u32(&r->timeoutMs);
    rd.u32(&r->frameTotal);
    rd.u32(&r->frameOffset);
    return rd.atEnd();
}

bool decodeWords(const std::uint8_t *d, std::size_t n, std::uint32_t maxWords, std::uint32_t *out,
                 std::uint32_t *count)
{
    // The payload must be whole words and at most maxWords, so out needs room for maxWords; 12
    // bytes give 3 words.
    if (n % 4 != 0 || n / 4 > maxWords || (n && !d))
        return false;
    Reader rd(d, n);
    const std::uint32_t words = std::uint32_t(n / 4);
    for (std::uint32_t i = 0; i < words; ++i)
        rd.u32(&out[i]);
    *count = words;
    return rd.atEnd();
}

static std::uint32_t checkByte(std::uint32_t w)
{
    return (0x5Au ^ (w & 0xFFu) ^ ((w >> 8) & 0xFFu) ^ ((w >> 16) & 0xFFu)) & 0xFFu;
}

// Code fills bits 0..15, logical 16..20, range 21..22, bit 23 stays clear and the check byte takes
// 24..31. makeWord(-1, 2, 1): w = 0xFFFF | 0x20000 | 0x200000 = 0x22FFFF, check 0x5A ^ 0xFF ^ 0xFF
// ^ 0x22 = 0x78, word 0x7822FFFF.
std::uint32_t makeWord(std::int16_t code, unsigned logical, unsigned range)
{
    const std::uint32_t w =
        std::uint32_t(std::uint16_t(code)) | (logical & 0x1Fu) << 16 | (range & 0x3u) << 21;
    return w | checkByte(w) << 24;
}

bool wordValid(std::uint32_t w)
{
    return (w & 0x00800000u) == 0 && (w >> 24) == checkByte(w);
}

double rangeFullScale(unsigned range)
{
    static const double fullScale[kRangeCount] = {10.0, 2.5, 0.6, 0.15};
    // Only the low two bits choose the entry, so range 5 reads as range 1.
    return fullScale[range & 3u];
}

double rangeStep(unsigned range)
{
    return rangeFullScale(range) / 32768.0;
}

std::int16_t quantise(double volts, unsigned range)
{
    if (std::isnan(volts))
        return 0;
    // 5 V on range 0 gives 5 / (10 / 32768) = 16384; 10 V gives 32768 and is clamped to 32767.
    const double c = std::nearbyint(volts / rangeStep(range));
    if (c >= 32767.0)
        return 32767;
    if (c <= -32768.0)
        return -32768;
    return std::int16_t(c);
}

double codeToVolts(std::int16_t code, unsigned range)
{
    return double(code) * rangeStep(range);
}

std::uint8_t encodeLChannel(unsigned channel, unsigned mode, unsigned range)
{
    // An impossible request gets a byte that no configuration accepts (bits
    // 4..5 = 2), so the mistake surfaces at KSXA_SetADC instead of sampling
    // a different channel.
    if (channel > 31 || mode > 1 || range > 3 || (channel >= 16 && mode != 1))
        return std::uint8_t(0x20u | (channel & 0x0Fu) | (range & 3u) << 6);
    // Channels 16..31 need mode 1 and are marked by high bits 3. Channel 18, mode 1, range 2 gives
    // 0x02 | 0x30 | 0x80 = 0xB2.
    const unsigned high = channel >= 16 ? 3u : mode;
    return std::uint8_t((channel & 0x0Fu) | high << 4 | range << 6);
}

bool decodeLChannel(std::uint8_t b, LChannel *out)
{
    const unsigned high = (b >> 4) & 3u;
    if (high == 2)
        return false;
    // 0xB2 has high bits 3, so physical 2 + 16 = 18, mode 1, range 2.
    out->physical = int(b & 0x0Fu) + (high == 3 ? 16 : 0);
    out->mode = high == 3 ? 1 : int(high);
    out->range = int(b >> 6);
    return true;
}

bool validTable(const std::uint8_t *table, int count)
{
    if (!table || count < 1 || count > kMaxChannels)
        return false;
    // Every entry must decode and all must share the first entry's mode.
    int mode = -1;
    for (int i = 0; i < count; ++i) {
        LChannel c;
        if (!decodeLChannel(table[i], &c))
            return false;
        if (mode >= 0 && c.mode != mode)
            return false;
        mode = c.mode;
    }
    return true;
}

bool validClock(long long prescaler, long long divider)
{
    // The bound checks come first, so the product is formed only from bounded values.
    return prescaler >= 1 && prescaler <= kMaxPrescaler && divider >= 1 && divider <= kMaxDivider &&
           prescaler * divider >= kMinTotalDivision;
}

double clockHz(std::uint32_t prescaler, std::uint32_t divider)
{
    return kBaseClockHz / (double(prescaler) * double(divider));
}

bool findClock(double wantedHz, std::uint32_t *prescaler, std::uint32_t *divider)
{
    if (!(wantedHz > 0) || !std::isfinite(wantedHz))
        return false;
    double bestErr = -1;
    std::uint32_t bestP = 1, bestD = kMaxDivider;
    // Tries every prescaler with its nearest divider, clamped to 1..kMaxDivider and raised by
    // ceiling division to reach kMinTotalDivision, keeping the least absolute frequency error; on
    // ties the smaller prescaler wins because the test is strict.
    for (std::uint32_t p = 1; p <= kMaxPrescaler; ++p) {
        double d = std::nearbyint(kBaseClockHz / (wantedHz * p));
        if (d < 1)
            d = 1;
        if (d > kMaxDivider)
            d = kMaxDivider;
        std::uint32_t di = std::uint32_t(d);
        if (std::uint64_t(p) * di < kMinTotalDivision)
            di = (kMinTotalDivision + p - 1) / p;
        const double err = std::fabs(clockHz(p, di) - wantedHz);
        if (bestErr < 0 || err < bestErr) {
            bestErr = err;
            bestP = p;
            bestD = di;
        }
    }
    *prescaler = bestP;
    *divider = bestD;
    return true;
}

} // namespace ksxproto
