// Crate client library: service control and crate connections.
#include "ksxapi.h"

#include "netclient.h"

#include <cstring>

using ksxclient::ConnectionPtr;

namespace {

// These are the values stored in TKSX::kind: drop resets it to KindNone, and openConnection sets
// the kind it is asked for.
enum Kind
{
    KindNone = 0,
    KindControl = 1,
    KindCrate = 2
};

// Null for a null descriptor, one this library never initialised, or an id that finds no
// connection.
ConnectionPtr connectionOf(TKSX *k)
{
    if (!k || k->libMagic != ksxclient::kDescriptorMagic)
        return nullptr;
    return ksxclient::find(&k->connId, k);
}

// Drops whatever connection the descriptor still holds.
void drop(TKSX *k)
{
    if (k->libMagic == ksxclient::kDescriptorMagic)
        ksxclient::release(&k->connId, k);
    else
        k->connId = 0; // stack garbage, not ours to release
    k->kind = KindNone;
}

int openConnection(TKSX *k, unsigned int address, unsigned short port, int kind)
{
    // A descriptor that was never initialised is initialised here, so calling KSX_Init first is
    // not required.
    if (k->libMagic != ksxclient::kDescriptorMagic) {
        std::memset(k, 0, sizeof *k);
        k->libMagic = ksxclient::kDescriptorMagic;
    }
    // Any earlier connection is released before connecting, so reopening replaces the old
    // connection rather than keeping it.
    drop(k);
    int id = 0;
    const int rc = ksxclient::connect(k, address, ksxclient::effectivePort(port), &id);
    if (rc != 0)
        return rc;
    // The id and kind are stored only after connect succeeds. On failure the descriptor stays
    // empty with KindNone.
    ksxclient::setId(&k->connId, id);
    k->kind = kind;
    return KSX_OK;
}

} // namespace

extern "C" {

int KSX_Init(TKSX *k)
{
    if (!k)
        return KSX_ERR_PARAM;
    // Re-initialising an open descriptor must not leave its connection behind.
    if (k->libMagic == ksxclient::kDescriptorMagic)
        ksxclient::release(&k->connId, k);
    std::memset(k, 0, sizeof *k);
    k->libMagic = ksxclient::kDescriptorMagic;
    return KSX_OK;
}

int KSX_IsOpened(TKSX *k)
{
    const ConnectionPtr c = connectionOf(k);
    return c && ksxclient::alive(*c) ? 0 : KSX_ERR_NOT_OPEN;
}

int KSX_OpenSvcControl(TKSX *k, unsigned int address, unsigned short port)
{
    if (!k)
        return KSX_ERR_PARAM;
    return openConnection(k, address, port, KindControl);
}

int KSX_GetCrates(TKSX *k, char serials[KSX_CRATE_COUNT][KSX_SERIAL_SIZE])
{
    // Checked before the connection, so a null table gives KSX_ERR_PARAM even on a closed
    // descriptor.
    if (!serials)
        return KSX_ERR_PARAM;
    const ConnectionPtr c = connectionOf(k);
    if (!c)
        return KSX_ERR_NOT_OPEN;
    // Held to the end of the call so that other threads using the same connection cannot
    // interleave their requests with this exchange.
    std::lock_guard<std::timed_mutex> g(c->io);
    ksxproto::Header h;
    std::vector<std::uint8_t> payload;
    int rc = ksxclient::exchange(*c, ksxproto::OpGetCrates, {}, ksxclient::kCallTimeoutMs, 1024, &h,
                                 &payload);
    if (rc != 0)
        return rc;
    if (h.status != 0)
        return h.status;
    ksxproto::CratesReply reply;
    if (!ksxproto::decode(payload.data(), payload.size(), &reply))
        return KSX_ERR_PROTOCOL;
    // At most 16 serials are copied, each cut to 15 bytes and zero-terminated, so a 20-byte serial
    // keeps its first 15. Entries past the reply's count stay as the caller left them.
    for (std::size_t i = 0; i < reply.serials.size() && i < KSX_CRATE_COUNT; ++i) {
        const std::string &s = reply.serials[i];
        std::memset(serials[i], 0, KSX_SERIAL_SIZE);
        std::memcpy(serials[i], s.data(),
                    s.size() < KSX_SERIAL_SIZE ? s.size() : KSX_SERIAL_SIZE - 1);
    }
    return KSX_OK;
}

int KSX_OpenCrate(TKSX *k, unsigned int address, unsigned short port, int iface, const char *serial)
{
    if (!k || !serial || iface < 0)
        return KSX_ERR_PARAM;
    // The crate connection replaces anything the descriptor held before the crate itself is asked
    // to open.
    int rc = openConnection(k, address, port, KindCrate);
    if (rc != 0)
        return rc;
    const ConnectionPtr c = connectionOf(k);
    if (!c)
        return KSX_ERR_NOT_OPEN;
    ksxproto::OpenCrateRequest req;
    req.serial = serial;
    req.iface = std::uint32_t(iface);
    {
        std::lock_guard<std::timed_mutex> g(c->io);
        rc = ksxclient::simpleCall(*c, ksxproto::OpOpenCrate, ksxproto::encode(req));
    }
    // A refused open drops the fresh connection, so the descriptor does not stay open for a crate
    // the service declined.
    if (rc != 0)
        drop(k);
    return rc;
}

int KSX_GetCrateModules(TKSX *k, unsigned short codes[KSX_SLOT_COUNT])
{
    if (!codes)
        return KSX_ERR_PARAM;
    const ConnectionPtr c = connectionOf(k);
    if (!c)
        return KSX_ERR_NOT_OPEN;
    std::lock_guard<std::timed_mutex> g(c->io);
    ksxproto::Header h;
    std::vector<std::uint8_t> payload;
    // The reply payload is bounded to 64 bytes for the slot table, tighter than the 1024 allowed
    // for the crate list.
    const int rc = ksxclient::exchange(*c, ksxproto::OpGetCrateModules, {},
                                       ksxclient::kCallTimeoutMs, 64, &h, &payload);
    if (rc != 0)
        return rc;
    if (h.status != 0)
        return h.status;
    ksxproto::CrateModulesReply reply;
    if (!ksxproto::decode(payload.data(), payload.size(), &reply))
        return KSX_ERR_PROTOCOL;
    // All 16 entries are overwritten from the decoded reply.
    for (int i = 0; i < KSX_SLOT_COUNT; ++i)
        codes[i] = reply.codes[i];
    return KSX_OK;
}

int KSX_Close(TKSX *k)
{
    if (!k)
        return KSX_ERR_PARAM;
    // With no connection found, a descriptor of ours still has its stale id cleared before
    // reporting KSX_ERR_NOT_OPEN.
    if (!connectionOf(k)) {
        if (k->libMagic == ksxclient::kDescriptorMagic)
            ksxclient::setId(&k->connId, 0);
        return KSX_ERR_NOT_OPEN;
    }
    drop(k);
    return KSX_OK;
}

} // extern "C"
