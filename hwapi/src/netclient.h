#pragma once
// Client side of the service connection, shared by both libraries.
//
// A caller-owned descriptor holds only a connection id; the connection itself
// lives in a process-wide table, so calls from several threads on one
// descriptor find the same object, and a call in progress keeps its socket
// alive even when another thread closes the descriptor.

#include "net.h"
#include "proto.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace ksxclient {

// Marks a descriptor whose id field was written by this library (not stack garbage).
constexpr unsigned int kDescriptorMagic = 0x4B535841u;

// Time-out of one request/reply exchange other than data transfer.
constexpr int kCallTimeoutMs = 3000;
// Time-out of establishing the TCP connection.
constexpr int kConnectTimeoutMs = 2000;
// Extra time a data request may take beyond the wait the service was asked for.
constexpr int kRecvReplyGraceMs = 2000;

struct Connection
{
    explicit Connection(ksxnet::SocketHandle s, const void *owner) : sock(s), owner(owner) {}
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Takes the socket out of service: later exchanges fail at once, and an
    // exchange blocked in another thread returns promptly.
    void kill();

    // Guards one request/reply exchange on the socket and `seq`, so calls
    // from different threads never interleave their bytes.
    std::timed_mutex io;
    const ksxnet::SocketHandle sock; // closed only by the destructor
    const void *const owner;         // descriptor this connection belongs to
    std::atomic<bool> dead{false};
    std::uint32_t seq = 0;

    // The module this connection opened; set once by KSXA_Open before the
    // descriptor refers to the connection, read-only afterwards.
    std::string crateSerial;
    int slot = 0;
};

using ConnectionPtr = std::shared_ptr<Connection>;

// Port to use: KSX_SERVICE_PORT from the environment when it holds a valid
// port number, else the caller's. Read at every open.
std::uint16_t effectivePort(std::uint16_t requested);

// Connects and checks that a crate service answers. On success stores the
// connection in the table and returns its id in *id; otherwise an error code.
int connect(const void *owner, std::uint32_t address, std::uint16_t port, int *id);

// A descriptor's connection-id field is read and written only through these,
// under the table's lock: one thread may close or reopen a descriptor while
// another is inside a call on it.
//
// The connection whose id *idField holds when it belongs to `owner`, else null.
ConnectionPtr find(const int *idField, const void *owner);
// Points the descriptor at connection `id` (0 = none).
void setId(int *idField, int id);
// Sets *idField to 0 and removes the connection it named from the table and
// kills it; harmless for unknown ids.
void release(int *idField, const void *owner);
// Removes the connection from the table and kills it; harmless for unknown ids.
void release(int id, const void *owner);

// One request/reply exchange; the caller holds c.io. Returns 0 when a
// well-formed reply arrived (its status is in reply->status), else an error
// code; on transport or framing errors the connection is killed.
int exchange(Connection &c, std::uint16_t op, const std::vector<std::uint8_t> &payload,
             int timeoutMs, std::uint32_t maxReplyPayload, ksxproto::Header *reply,
             std::vector<std::uint8_t> *replyPayload);

// Exchange whose reply carries a status and nothing else: returns the error
// code or the service's status.
int simpleCall(Connection &c, std::uint16_t op, const std::vector<std::uint8_t> &payload);

// True while the connection is usable: not killed, and the service has not
// closed it. Never blocks: while another thread is in an exchange the
// connection counts as open (that exchange notices a drop itself).
bool alive(Connection &c);

} // namespace ksxclient
