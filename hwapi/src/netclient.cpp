/*
 * Keeps every open connection in one process-wide table keyed by positive ids, which descriptors
 * store in place of pointers. find hands out shared pointers, so a call in progress keeps its
 * Connection while release removes it from the table and kills it. connect completes the hello
 * handshake before the connection enters the table. exchange frames one request with a rising
 * sequence number and reads the matching reply under one deadline; simpleCall and the handshake
 * build on it, and callers hold Connection::io around it.
 */
#include "netclient.h"

#include "ksxaapi.h"

#include <cstdlib>
#include <map>

namespace ksxclient {

namespace {

struct Table
{
    // Guards `connections`, `nextId` and the connection-id field of every
    // descriptor; held only for look-ups, never during I/O.
    std::mutex lock;
    std::map<int, ConnectionPtr> connections;
    int nextId = 1;
};

Table &table()
{
    static Table *t = new Table; // never destroyed: descriptors may be closed during exit
    return *t;
}

// Closed and Error both become connection lost.
int ioError(ksxnet::IoResult r)
{
    switch (r) {
    case ksxnet::IoResult::Timeout:
        return KSXA_ERR_TIMEOUT;
    case ksxnet::IoResult::Ok:
        return KSXA_OK;
    default:
        return KSXA_ERR_CONNECTION_LOST;
    }
}

} // namespace

// Runs when the last shared pointer goes, so the socket stays open while any thread still holds
// the connection.
Connection::~Connection()
{
    ksxnet::closeSocket(sock);
}

void Connection::kill()
{
    // The exchange makes the shutdown happen once however many threads kill the connection.
    if (!dead.exchange(true))
        ksxnet::shutdownSocket(sock);
}

std::uint16_t effectivePort(std::uint16_t requested)
{
    const char *env = std::getenv("KSX_SERVICE_PORT");
    if (!env || !*env)
        return requested;
    char *end = nullptr;
    const long v = std::strtol(env, &end, 10);
    // The whole value must parse and lie in 1..65535: "5000" gives 5000, while "5000x", "0" or
    // "70000" fall back to the requested port.
    if (*end != '\0' || v < 1 || v > 65535)
        return requested;
    return std::uint16_t(v);
}

int connect(const void *owner, std::uint32_t address, std::uint16_t port, int *id)
{
    const ksxnet::SocketHandle s = ksxnet::connectTcp(address, port, kConnectTimeoutMs);
    if (s == ksxnet::kInvalidSocket)
        return KSXA_ERR_CONNECT;
    auto c = std::make_shared<Connection>(s, owner);
    {
        // Nothing else can reach c yet, but exchange expects its caller to hold io.
        std::lock_guard<std::timed_mutex> g(c->io);
        ksxproto::Header h;
        std::vector<std::uint8_t> payload;
        const int rc = exchange(*c, ksxproto::OpHello, {}, kCallTimeoutMs, 256, &h, &payload);
        ksxproto::HelloReply hello;
        if (rc != 0)
            return rc == KSXA_ERR_TIMEOUT || rc == KSXA_ERR_PROTOCOL ? rc : KSXA_ERR_CONNECT;
        if (h.status != 0 || !ksxproto::decode(payload.data(), payload.size(), &hello) ||
            hello.version != ksxproto::kProtocolVersion) {
            c->kill();
            return KSXA_ERR_PROTOCOL;
        }
    }
    Table &t = table();
    std::lock_guard<std::mutex> g(t.lock);
    // Ids stay positive because find treats 0 and negatives as no connection.
    const int newId = t.nextId++;
    if (t.nextId <= 0) // wrapped after two billion connections
        t.nextId = 1;
    t.connections[newId] = std::move(c);
    *id = newId;
    return KSXA_OK;
}

namespace {

// The caller holds the table lock.
ConnectionPtr takeLocked(Table &t, int id, const void *owner)
{
    const auto it = t.connections.find(id);
    // An id owned by another descriptor is not taken, so one descriptor cannot release another's
    // connection.
    if (it == t.connections.end() || it->second->owner != owner)
        return nullptr;
    ConnectionPtr c = std::move(it->second);
    t.connections.erase(it);
    return c;
}

} // namespace

ConnectionPtr find(const int *idField, const void *owner)
{
    Table &t = table();
    std::lock_guard<std::mutex> g(t.lock);
    const int id = *idField;
    if (id <= 0)
        return nullptr;
    const auto it = t.connections.find(id);
    if (it == t.connections.end() || it->second->owner != owner)
        return nullptr;
    // A copy of the shared pointer, so the connection outlives a release made during the caller's
    // call.
    return it->second;
}

void setId(int *idField, int id)
{
    Table &t = table();
    std::lock_guard<std::mutex> g(t.lock);
    *idField = id;
}

void release(int *idField, const void *owner)
{
    ConnectionPtr c;
    {
        Table &t = table();
        std::lock_guard<std::mutex> g(t.lock);
        // Reading and zeroing in one locked step means two concurrent releases of one descriptor
        // kill the connection once; the second finds 0.
        const int id = *idField;
        *idField = 0;
        if (id > 0)
            c = takeLocked(t, id, owner);
    }
    // Killed outside the lock: shutting a socket down may take a moment.
    if (c)
        c->kill();
}

void release(int id, const void *owner)
{
    ConnectionPtr c;
    {
        Table &t = table();
        std::lock_guard<std::mutex> g(t.lock);
        c = takeLocked(t, id, owner);
    }
    if (c)
        c->kill();
}

int exchange(Connection &c, std::uint16_t op, const std::vector<std::uint8_t> &payload,
             int timeoutMs, std::uint32_t maxReplyPayload, ksxproto::Header *reply,
             std::vector<std::uint8_t> *replyPayload)
{
    if (c.dead)
        return KSXA_ERR_CONNECTION_LOST;
    // One deadline covers the send and both receives, so the whole exchange takes at most about
    // timeoutMs.
    const ksxnet::Deadline deadline = ksxnet::Clock::now() + std::chrono::milliseconds(timeoutMs);
    ksxproto::Header h;
    h.op = op;
    // The first request on a connection carries seq 1; the reply must echo it.
    h.seq = ++c.seq;
    h.length = std::uint32_t(payload.size());
    std::vector<std::uint8_t> msg(ksxproto::kHeaderSize + payload.size());
    ksxproto::encodeHeader(h, msg.data());
    std::copy(payload.begin(), payload.end(), msg.begin() + ksxproto::kHeaderSize);
    ksxnet::IoResult r = ksxnet::sendAll(c.sock, msg.data(), msg.size(), deadline);
    if (r != ksxnet::IoResult::Ok) {
        c.kill();
        return ioError(r);
    }
    std::uint8_t head[ksxproto::kHeaderSize];
    r = ksxnet::recvAll(c.sock, head, sizeof head, deadline);
    if (r != ksxnet::IoResult::Ok) {
        c.kill();
        return ioError(r);
    }
    // A reply that is not ours would leave the stream out of step; give the connection up.
    if (!ksxproto::decodeHeader(head, sizeof head, maxReplyPayload, reply) || reply->op != op ||
        reply->seq != h.seq) {
        c.kill();
        return KSXA_ERR_PROTOCOL;
    }
    // decodeHeader has already capped the length at maxReplyPayload, so this allocation stays
    // bounded.
    replyPayload->resize(reply->length);
    if (reply->length) {
        r = ksxnet::recvAll(c.sock, replyPayload->data(), reply->length, deadline);
        if (r != ksxnet::IoResult::Ok) {
            c.kill();
            return ioError(r);
        }
    }
    return KSXA_OK;
}

int simpleCall(Connection &c, std::uint16_t op, const std::vector<std::uint8_t> &payload)
{
    ksxproto::Header h;
    std::vector<std::uint8_t> reply;
    const int rc = exchange(c, op, payload, kCallTimeoutMs, 64, &h, &reply);
    if (rc != 0)
        return rc;
    // A successful reply must be empty; a failing status is passed on whatever payload came with
    // it.
    if (h.status == 0 && !reply.empty())
        return KSXA_ERR_PROTOCOL;
    return h.status;
}

bool alive(Connection &c)
{
    if (c.dead)
        return false;
    // If another thread holds io it is mid-exchange, so the socket is left alone and counted as
    // alive.
    std::unique_lock<std::timed_mutex> g(c.io, std::try_to_lock);
    if (!g.owns_lock())
        return true;
    // Between exchanges the service sends nothing, so anything readable here
    // is the end of the stream or an error.
    if (ksxnet::peerGone(c.sock)) {
        c.kill();
        return false;
    }
    return true;
}

} // namespace ksxclient
