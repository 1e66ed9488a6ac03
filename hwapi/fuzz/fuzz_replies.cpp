// libFuzzer target: everything the client libraries do with bytes that come
// from the service — the reply header, every reply payload, the data words
// and their conversion — and the service's request decoders.
#include "ksxaapi.h"
#include "netclient.h"
#include "proto.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace ksxproto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::uint8_t selector = data[0];
    const std::uint8_t param = data[1];
    data += 2;
    size -= 2;

    // Header first, as the client reads it, with the bound of the call.
    const std::uint32_t maxPayload = (selector & 1) ? kMaxReplyPayload : 1024;
    Header h;
    if (decodeHeader(data, size, maxPayload, &h)) {
        if (h.length > maxPayload)
            __builtin_trap();
    }
    const std::uint8_t *p = size > kHeaderSize ? data + kHeaderSize : data;
    const std::size_t n = size > kHeaderSize ? size - kHeaderSize : size;

    switch ((selector >> 1) % 9) {
    case 0: {
        HelloReply r;
        decode(p, n, &r);
        break;
    }
    case 1: {
        CratesReply r;
        if (decode(p, n, &r)) {
            if (r.serials.size() > kMaxCrates)
                __builtin_trap();
            // As KSX_GetCrates copies them into the caller's table.
            char table[16][16] = {};
            for (std::size_t i = 0; i < r.serials.size(); ++i) {
                if (r.serials[i].size() > kMaxCrateSerialBytes)
                    __builtin_trap();
                std::memcpy(table[i], r.serials[i].data(), r.serials[i].size());
            }
        }
        break;
    }
    case 2: {
        CrateModulesReply r;
        decode(p, n, &r);
        break;
    }
    case 3: {
        ConfigReply r;
        if (decode(p, n, &r) &&
            (r.name.size() > kMaxModuleNameBytes || r.serial.size() > kMaxModuleSerialBytes))
            __builtin_trap();
        break;
    }
    case 4: {
        // Data words into a buffer sized exactly for the request.
        const std::uint32_t want = 1 + param % 64;
        std::vector<std::uint32_t> words(want);
        std::uint32_t count = 0;
        if (decodeWords(p, n, want, words.data(), &count) && count > want)
            __builtin_trap();
        break;
    }
    case 5: {
        // Conversion of whatever words arrive, against a table from the input.
        TKSXA m;
        std::memset(&m, 0, sizeof m);
        m.libMagic = ksxclient::kDescriptorMagic;
        const int channels = 1 + param % 32;
        if (n < std::size_t(channels))
            break;
        m.configuredCount = channels;
        std::memcpy(m.configuredTable, p, std::size_t(channels));
        const std::size_t wordCount = (n - std::size_t(channels)) / 4;
        std::vector<unsigned> words(wordCount);
        if (wordCount)
            std::memcpy(words.data(), p + channels, wordCount * 4);
        std::vector<double> out(wordCount + 1);
        int count = int(wordCount);
        if (KSXA_ProcessData(&m, words.data(), out.data(), &count, 1, 1) == 0 &&
            count != int(wordCount))
            __builtin_trap();
        break;
    }
    case 6: {
        SetAdcRequest r;
        if (decode(p, n, &r))
            validTable(r.table.data(), int(r.table.size()));
        break;
    }
    case 7: {
        RecvRequest r;
        decode(p, n, &r);
        OpenCrateRequest o;
        decode(p, n, &o);
        break;
    }
    case 8: {
        ModuleOpenRequest r;
        decode(p, n, &r);
        LChannel lc;
        for (std::size_t i = 0; i < n; ++i)
            decodeLChannel(p[i], &lc);
        break;
    }
    }
    return 0;
}
