#pragma once
// Wire protocol between the client libraries and the crate service, plus the
// module's data word format, channel descriptor byte and clock model. Shared
// by the libraries and the simulated service so both sides agree by
// construction.
//
// Every message is a 20-byte header followed by a payload, all integers
// little-endian:
//   u32 magic 'KSX1' | u16 op | u16 flags | u32 seq | i32 status | u32 length
// A request carries status 0; the reply echoes op and seq and carries the
// call's status. Payload strings are u16 length + bytes (no terminator).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ksxproto {

constexpr std::uint32_t kMagic = 0x3158534Bu; // "KSX1" read as little-endian bytes
constexpr std::size_t kHeaderSize = 20;
constexpr std::uint32_t kProtocolVersion = 1;

// Upper bounds that both sides enforce before allocating anything.
constexpr std::uint32_t kMaxRecvChunkWords = 65536;
constexpr std::uint32_t kMaxRequestPayload = 1024;
constexpr std::uint32_t kMaxReplyPayload = kMaxRecvChunkWords * 4;
constexpr std::size_t kMaxStringBytes = 256;
constexpr std::uint32_t kMaxRecvTimeoutMs = 600000;

enum Op : std::uint16_t
{
    OpHello = 1,
    OpGetCrates = 2,
    OpOpenCrate = 3,
    OpGetCrateModules = 4,
    OpModuleOpen = 16,
    OpModuleGetConfig = 17,
    OpModuleSetAdc = 18,
    OpModuleStart = 19,
    OpModuleStop = 20,
    OpModuleRecv = 21,
    OpModuleClose = 22,
};

// Reply flag of OpModuleRecv: the frame ends here (a short frame); the
// client returns what it has instead of waiting for the rest.
constexpr std::uint16_t kFlagFrameEnd = 0x0001;

struct Header
{
    std::uint32_t magic = kMagic;
    std::uint16_t op = 0;
    std::uint16_t flags = 0;
    std::uint32_t seq = 0;
    std::int32_t status = 0;
    std::uint32_t length = 0;
};

void encodeHeader(const Header &h, std::uint8_t out[kHeaderSize]);
// False when the magic is wrong or the length exceeds maxPayload.
bool decodeHeader(const std::uint8_t *data, std::size_t size, std::uint32_t maxPayload, Header *h);

// Little-endian writer into a growing buffer.
class Writer
{
public:
    void u8(std::uint8_t v) { buf.push_back(v); }
    void u16(std::uint16_t v);
    void u32(std::uint32_t v);
    void str(const std::string &s); // truncated to kMaxStringBytes
    void bytes(const std::uint8_t *p, std::size_t n) { buf.insert(buf.end(), p, p + n); }
    std::vector<std::uint8_t> buf;
};

// Bounds-checked little-endian reader: once a read runs past the end every
// later read fails too, so callers check ok() (or atEnd()) once at the end.
class Reader
{
public:
    Reader(const std::uint8_t *data, std::size_t size) : p(data), n(size) {}
    bool u8(std::uint8_t *v);
    bool u16(std::uint16_t *v);
    bool u32(std::uint32_t *v);
    bool str(std::string *s, std::size_t maxBytes);
    bool ok() const { return good; }
    // Everything consumed and nothing went wrong.
    bool atEnd() const { return good && pos == n; }
    std::size_t remaining() const { return good ? n - pos : 0; }

private:
    bool need(std::size_t k);
    const std::uint8_t *p;
    std::size_t n;
    std::size_t pos = 0;
    bool good = true;
};

// ---- payloads (encode on one side, decode on the other) ----

struct HelloReply
{
    std::uint32_t version = kProtocolVersion;
    std::string service;
};
std::vector<std::uint8_t> encode(const HelloReply &r);
bool decode(const std::uint8_t *d, std::size_t n, HelloReply *r);

constexpr std::size_t kMaxCrates = 16;
constexpr std::size_t kMaxCrateSerialBytes = 15; // fits a 16-byte entry with its terminator
struct CratesReply
{
    std::vector<std::string> serials; // at most kMaxCrates
};
std::vector<std::uint8_t> encode(const CratesReply &r);
bool decode(const std::uint8_t *d, std::size_t n, CratesReply *r);

struct OpenCrateRequest
{
    std::string serial;
    std::uint32_t iface = 0;
};
std::vector<std::uint8_t> encode(const OpenCrateRequest &r);
bool decode(const std::uint8_t *d, std::size_t n, OpenCrateRequest *r);

constexpr std::size_t kSlotCount = 16;
struct CrateModulesReply
{
    std::uint16_t codes[kSlotCount] = {};
};
std::vector<std::uint8_t> encode(const CrateModulesReply &r);
bool decode(const std::uint8_t *d, std::size_t n, CrateModulesReply *r);

struct ModuleOpenRequest
{
    std::string crateSerial;
    std::uint32_t slot = 0;
};
std::vector<std::uint8_t> encode(const ModuleOpenRequest &r);
bool decode(const std::uint8_t *d, std::size_t n, ModuleOpenRequest *r);

constexpr std::size_t kMaxModuleNameBytes = 15;   // fits name[16]
constexpr std::size_t kMaxModuleSerialBytes = 23; // fits serial[24]
struct ConfigReply
{
    std::string name;
    std::string serial;
    std::uint16_t firmware = 0;
};
std::vector<std::uint8_t> encode(const ConfigReply &r);
bool decode(const std::uint8_t *d, std::size_t n, ConfigReply *r);

constexpr int kMaxChannels = 32;
struct SetAdcRequest
{
    std::uint32_t prescaler = 0;
    std::uint32_t divider = 0;
    std::vector<std::uint8_t> table; // 1..kMaxChannels entries
};
std::vector<std::uint8_t> encode(const SetAdcRequest &r);
bool decode(const std::uint8_t *d, std::size_t n, SetAdcRequest *r);

struct RecvRequest
{
    std::uint32_t want = 0;        // words in this request, 1..kMaxRecvChunkWords
    std::uint32_t timeoutMs = 0;   // how long the service may wait for them
    std::uint32_t frameTotal = 0;  // words the client's KSXA_Recv call asked for
    std::uint32_t frameOffset = 0; // words that call already has; 0 = a new frame
};
std::vector<std::uint8_t> encode(const RecvRequest &r);
bool decode(const std::uint8_t *d, std::size_t n, RecvRequest *r);

// Words travel as raw u32 little-endian; a reply never holds more than the
// request asked for.
bool decodeWords(const std::uint8_t *d, std::size_t n, std::uint32_t maxWords, std::uint32_t *out,
                 std::uint32_t *count);

// ---- data words ----
// bits 0..15  ADC code, 16-bit two's complement
// bits 16..20 logical channel index (position in the channel table)
// bits 21..22 range index
// bit  23     zero
// bits 24..31 check byte = 0x5A ^ byte0 ^ byte1 ^ byte2
std::uint32_t makeWord(std::int16_t code, unsigned logical, unsigned range);
bool wordValid(std::uint32_t w);
inline std::int16_t wordCode(std::uint32_t w)
{
    return std::int16_t(std::uint16_t(w & 0xFFFFu));
}
inline unsigned wordLogical(std::uint32_t w)
{
    return (w >> 16) & 0x1Fu;
}
inline unsigned wordRange(std::uint32_t w)
{
    return (w >> 21) & 0x3u;
}

constexpr int kRangeCount = 4;
// Full scale of each range index in volts: 10, 2.5, 0.6, 0.15.
double rangeFullScale(unsigned range);
// Quantisation step of a range: full scale / 32768 (10 V range: 0.305 mV).
double rangeStep(unsigned range);
// Volts to code with rounding, clipped at full scale (NaN reads 0).
std::int16_t quantise(double volts, unsigned range);
double codeToVolts(std::int16_t code, unsigned range);

// ---- logical channel descriptor byte ----
// bits 0..3 channel & 15; bits 4..5 = 3 for physical channels 16..31 (common
// ground implied), else the mode (0 differential, 1 common ground); bits 6..7
// range index. Bits 4..5 = 2 never occur in a valid byte.
struct LChannel
{
    int physical = 0;
    int mode = 0;
    int range = 0;
};
std::uint8_t encodeLChannel(unsigned channel, unsigned mode, unsigned range);
bool decodeLChannel(std::uint8_t b, LChannel *out);
// True when the table is a valid configuration: 1..32 entries, every byte valid
// and all entries in one mode.
bool validTable(const std::uint8_t *table, int count);

// ---- clock ----
// ADC conversion frequency = 48 MHz / (prescaler * divider), prescaler 1..256,
// divider 1..65535, at most 500 kHz (prescaler * divider >= 96).
constexpr double kBaseClockHz = 48e6;
constexpr std::uint32_t kMaxPrescaler = 256;
constexpr std::uint32_t kMaxDivider = 65535;
constexpr std::uint32_t kMinTotalDivision = 96;
bool validClock(long long prescaler, long long divider);
double clockHz(std::uint32_t prescaler, std::uint32_t divider);
// Closest achievable frequency; ties go to the smaller prescaler. False for
// a wanted frequency that is not a positive finite number.
bool findClock(double wantedHz, std::uint32_t *prescaler, std::uint32_t *divider);

} // namespace ksxproto
