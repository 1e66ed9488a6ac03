#pragma once
// Plain TCP sockets with deadlines, shared by the client libraries and the
// simulated service. All sockets are non-blocking; every wait is a poll with
// a bound, so no call can hang past its deadline.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ksxnet {

#ifdef _WIN32
using SocketHandle = std::uintptr_t; // SOCKET
#else
using SocketHandle = int;
#endif
extern const SocketHandle kInvalidSocket;

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Start of the socket layer (WSAStartup on Windows); safe to call repeatedly.
bool initialise();

enum class IoResult
{
    Ok,
    Closed,
    Timeout,
    Error
};

// Connects to address (host byte order, e.g. 0x7F000001) within timeoutMs.
SocketHandle connectTcp(std::uint32_t address, std::uint16_t port, int timeoutMs);
// Listens on 127.0.0.1:port (0 = any free port) with address reuse, so a
// restarted service gets its port back at once; on Windows the port is taken
// exclusively, so no second service can share it. Returns the bound port.
SocketHandle listenLocal(std::uint16_t port, std::uint16_t *boundPort, std::string *error);
// Waits up to timeoutMs (-1 = no bound) for a connection.
SocketHandle acceptTcp(SocketHandle listener, int timeoutMs);

IoResult sendAll(SocketHandle s, const void *data, std::size_t size, Deadline deadline);
IoResult recvAll(SocketHandle s, void *data, std::size_t size, Deadline deadline);

// Waits for the socket to become readable (data or end of stream).
// 1 = readable, 0 = time-out, -1 = error.
int waitReadable(SocketHandle s, int timeoutMs);
// True when the peer has closed the connection or it failed; never blocks.
// Unread data counts as alive.
bool peerGone(SocketHandle s);

// Ends traffic in both directions; the handle stays valid until closeSocket.
void shutdownSocket(SocketHandle s);
void closeSocket(SocketHandle s);

// Milliseconds left until the deadline, at least 0.
int remainingMs(Deadline deadline);

} // namespace ksxnet
