// Module client library: the module connection and its calls.
#include "ksxaapi.h"

#include "netclient.h"

#include <climits>
#include <cstring>

using ksxclient::ConnectionPtr;

namespace {

ConnectionPtr connectionOf(TKSXA *m)
{
    if (!m || m->libMagic != ksxclient::kDescriptorMagic)
        return nullptr;
    return ksxclient::find(&m->connId, m);
}

void dropConnection(TKSXA *m)
{
    if (m->libMagic == ksxclient::kDescriptorMagic)
        ksxclient::release(&m->connId, m);
    else
        m->connId = 0; // stack garbage, not ours to release
}

// Status of a failed call as KSXA_Recv reports it: always negative.
int negative(int status)
{
    if (status == INT_MIN)
        return -KSXA_ERR_PROTOCOL;
    return status > 0 ? -status : (status < 0 ? status : -KSXA_ERR_PROTOCOL);
}

void copyText(char *dst, std::size_t size, const std::string &src)
{
    std::memset(dst, 0, size);
    std::memcpy(dst, src.data(), src.size() < size ? src.size() : size - 1);
}

} // namespace

extern "C" {

int KSXA_Init(TKSXA *m)
{
    if (!m)
        return KSXA_ERR_PARAM;
    // Re-initialising an open descriptor must not keep the module busy.
    dropConnection(m);
    std::memset(m, 0, sizeof *m);
    m->libMagic = ksxclient::kDescriptorMagic;
    return KSXA_OK;
}

int KSXA_Open(TKSXA *m, unsigned int address, unsigned short port, const char *crateSerial,
              int slot)
{
    if (!m || !crateSerial || slot < 1 || slot > 16)
        return KSXA_ERR_PARAM;
    if (m->libMagic != ksxclient::kDescriptorMagic) {
        std::memset(m, 0, sizeof *m);
        m->libMagic = ksxclient::kDescriptorMagic;
    }
    if (const ConnectionPtr old = connectionOf(m)) {
        // Opening the module this descriptor already has open keeps the
        // connection (and a running stream) as it is.
        // crateSerial and slot never change once the connection is in use,
        // so no need to wait for a data request in progress.
        if (ksxclient::alive(*old) && old->slot == slot && old->crateSerial == crateSerial)
            return KSXA_OK;
    }
    dropConnection(m);
    m->configuredCount = 0;

    int id = 0;
    int rc = ksxclient::connect(m, address, ksxclient::effectivePort(port), &id);
    if (rc != 0)
        return rc;
    const ConnectionPtr c = ksxclient::find(&id, m);
    if (!c)
        return KSXA_ERR_CONNECTION_LOST;
    ksxproto::ModuleOpenRequest req;
    req.crateSerial = crateSerial;
    req.slot = std::uint32_t(slot);
    {
        std::lock_guard<std::timed_mutex> g(c->io);
        rc = ksxclient::simpleCall(*c, ksxproto::OpModuleOpen, ksxproto::encode(req));
        // Set before the descriptor gets the connection id, i.e. before any
        // other call can reach this connection.
        if (rc == 0) {
            c->crateSerial = crateSerial;
            c->slot = slot;
        }
    }
    if (rc != 0) {
        ksxclient::release(id, m);
        return rc;
    }
    ksxclient::setId(&m->connId, id);
    return KSXA_OK;
}

int KSXA_GetConfig(TKSXA *m)
{
    const ConnectionPtr c = connectionOf(m);
    if (!c)
        return m ? KSXA_ERR_NOT_OPEN : KSXA_ERR_PARAM;
    ksxproto::Header h;
    std::vector<std::uint8_t> payload;
    {
        std::lock_guard<std::timed_mutex> g(c->io);
        const int rc = ksxclient::exchange(*c, ksxproto::OpModuleGetConfig, {},
                                           ksxclient::kCallTimeoutMs, 1024, &h, &payload);
        if (rc != 0)
            return rc;
    }
    if (h.status != 0)
        return h.status;
    ksxproto::ConfigReply reply;
    if (!ksxproto::decode(payload.data(), payload.size(), &reply))
        return KSXA_ERR_PROTOCOL;
    copyText(m->name, sizeof m->name, reply.name);
    copyText(m->serial, sizeof m->serial, reply.serial);
    m->firmwareVersion = reply.firmware;
    return KSXA_OK;
}

int KSXA_IsOpened(TKSXA *m)
{
    const ConnectionPtr c = connectionOf(m);
    return c && ksxclient::alive(*c) ? 0 : KSXA_ERR_NOT_OPEN;
}

int KSXA_Close(TKSXA *m)
{
    const ConnectionPtr c = connectionOf(m);
    if (!c) {
        if (m && m->libMagic == ksxclient::kDescriptorMagic)
            ksxclient::setId(&m->connId, 0);
        return m ? KSXA_ERR_NOT_OPEN : KSXA_ERR_PARAM;
    }
    int rc;
    std::unique_lock<std::timed_mutex> g(c->io, std::defer_lock);
    // Against the system clock: a steady-clock wait locks through
    // pthread_mutex_clocklock, which ThreadSanitizer does not see, so every
    // later unlock would count as a fault there. A clock step only changes
    // this short wait.
    if (!g.try_lock_until(std::chrono::system_clock::now() + std::chrono::milliseconds(100))) {
        // A data request is in progress in another thread: cut it short
        // rather than wait for its time-out; the service releases the module
        // when the connection drops.
        c->kill();
        g.lock();
        rc = KSXA_OK;
    } else {
        rc = ksxclient::simpleCall(*c, ksxproto::OpModuleClose, {});
    }
    g.unlock();
    dropConnection(m);
    return rc;
}

int KSXA_SetADC(TKSXA *m)
{
    const ConnectionPtr c = connectionOf(m);
    if (!c)
        return m ? KSXA_ERR_NOT_OPEN : KSXA_ERR_PARAM;
    if (!ksxproto::validTable(m->channelTable, m->channelCount) ||
        !ksxproto::validClock(m->prescaler, m->divider))
        return KSXA_ERR_BAD_CONFIG;
    ksxproto::SetAdcRequest req;
    req.prescaler = std::uint32_t(m->prescaler);
    req.divider = std::uint32_t(m->divider);
    req.table.assign(m->channelTable, m->channelTable + m->channelCount);
    int rc;
    {
        std::lock_guard<std::timed_mutex> g(c->io);
        rc = ksxclient::simpleCall(*c, ksxproto::OpModuleSetAdc, ksxproto::encode(req));
    }
    if (rc != 0)
        return rc;
    m->configuredCount = m->channelCount;
    std::memcpy(m->configuredTable, m->channelTable, KSXA_MAX_CHANNELS);
    m->channelRate = ksxproto::clockHz(req.prescaler, req.divider) / m->channelCount / 1000.0;
    return KSXA_OK;
}

int KSXA_Start(TKSXA *m)
{
    const ConnectionPtr c = connectionOf(m);
    if (!c)
        return m ? KSXA_ERR_NOT_OPEN : KSXA_ERR_PARAM;
    std::lock_guard<std::timed_mutex> g(c->io);
    return ksxclient::simpleCall(*c, ksxproto::OpModuleStart, {});
}

int KSXA_Stop(TKSXA *m)
{
    const ConnectionPtr c = connectionOf(m);
    if (!c)
        return m ? KSXA_ERR_NOT_OPEN : KSXA_ERR_PARAM;
    std::lock_guard<std::timed_mutex> g(c->io);
    return ksxclient::simpleCall(*c, ksxproto::OpModuleStop, {});
}

int KSXA_Recv(TKSXA *m, unsigned int *words, unsigned int * /*timeMarks*/, int count, int timeoutMs)
{
    if (!m || count < 0 || (count > 0 && !words))
        return -KSXA_ERR_PARAM;
    const ConnectionPtr c = connectionOf(m);
    if (!c)
        return -KSXA_ERR_NOT_OPEN;
    if (count == 0)
        return 0;
    if (timeoutMs < 0)
        timeoutMs = 0;
    if (timeoutMs > int(ksxproto::kMaxRecvTimeoutMs))
        timeoutMs = int(ksxproto::kMaxRecvTimeoutMs);
    static_assert(sizeof(unsigned int) == sizeof(std::uint32_t), "32-bit words");

    std::lock_guard<std::timed_mutex> g(c->io);
    const ksxnet::Deadline deadline = ksxnet::Clock::now() + std::chrono::milliseconds(timeoutMs);
    int got = 0;
    while (got < count) {
        const int left = ksxnet::remainingMs(deadline);
        ksxproto::RecvRequest req;
        req.want = std::uint32_t(count - got) < ksxproto::kMaxRecvChunkWords
                       ? std::uint32_t(count - got)
                       : ksxproto::kMaxRecvChunkWords;
        req.timeoutMs = std::uint32_t(left);
        req.frameTotal = std::uint32_t(count);
        req.frameOffset = std::uint32_t(got);
        ksxproto::Header h;
        std::vector<std::uint8_t> payload;
        const int rc =
            ksxclient::exchange(*c, ksxproto::OpModuleRecv, ksxproto::encode(req),
                                left + ksxclient::kRecvReplyGraceMs, req.want * 4, &h, &payload);
        if (rc != 0)
            return -rc;
        if (h.status != 0)
            return negative(h.status);
        std::uint32_t n = 0;
        if (!ksxproto::decodeWords(payload.data(), payload.size(), req.want, words + got, &n)) {
            c->kill();
            return -KSXA_ERR_PROTOCOL;
        }
        got += int(n);
        if ((h.flags & ksxproto::kFlagFrameEnd) || n < req.want)
            break;
    }
    return got;
}

} // extern "C"
