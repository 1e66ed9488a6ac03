/*
 * Wraps the Winsock and POSIX socket calls behind one interface for TCP with deadlines. The shims
 * at the top give both platforms the same poll, error tests and send/recv, so the code below them
 * compiles unchanged. Connected and accepted sockets pass through prepare. The send and receive
 * loops try the call first and poll only after a would-block, so a Deadline bounds each loop's
 * waiting. shutdownSocket wakes other threads using a socket, while closeSocket frees the handle.
 */
#include "net.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace ksxnet {

#ifdef _WIN32
const SocketHandle kInvalidSocket = INVALID_SOCKET;
using PollFd = WSAPOLLFD;
static int sysPoll(PollFd *fds, unsigned n, int timeoutMs)
{
    return WSAPoll(fds, n, timeoutMs);
}
static bool wouldBlock()
{
    const int e = WSAGetLastError();
    // A non-blocking connect on Winsock reports WSAEWOULDBLOCK, so accepting both codes lets
    // connectTcp and the I/O loops share one test.
    return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS;
}
static bool interrupted()
{
    return WSAGetLastError() == WSAEINTR;
}
static void setNonBlocking(SocketHandle s)
{
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
}
static int sysSend(SocketHandle s, const char *p, std::size_t n)
{
    // Winsock takes an int length, so a request is cut to 2^30 bytes; sendAll and recvAll loop
    // until the rest has gone through.
    return ::send(s, p, int(std::min<std::size_t>(n, 1 << 30)), 0);
}
static int sysRecv(SocketHandle s, char *p, std::size_t n, int flags)
{
    return ::recv(s, p, int(std::min<std::size_t>(n, 1 << 30)), flags);
}
#else
const SocketHandle kInvalidSocket = -1;
using PollFd = pollfd;
static int sysPoll(PollFd *fds, unsigned n, int timeoutMs)
{
    return ::poll(fds, nfds_t(n), timeoutMs);
}
static bool wouldBlock()
{
    // EINPROGRESS is what a non-blocking connect reports on POSIX; EAGAIN and EWOULDBLOCK may
    // differ on some systems, so both are tested.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS;
}
static bool interrupted()
{
    return errno == EINTR;
}
static void setNonBlocking(SocketHandle s)
{
    const int fl = fcntl(s, F_GETFL, 0);
    fcntl(s, F_SETFL, fl | O_NONBLOCK);
}
static ssize_t sysSend(SocketHandle s, const char *p, std::size_t n)
{
#ifdef MSG_NOSIGNAL
    // A peer that went away must give an error, not a SIGPIPE that ends the process.
    return ::send(s, p, n, MSG_NOSIGNAL);
#else
    return ::send(s, p, n, 0);
#endif
}
static ssize_t sysRecv(SocketHandle s, char *p, std::size_t n, int flags)
{
    return ::recv(s, p, n, flags);
}
#endif

bool initialise()
{
#ifdef _WIN32
    // The lambda runs once, thread-safely, on the first call and its result is kept, so a failed
    // WSAStartup is never retried.
    static const bool ok = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ok;
#else
    return true;
#endif
}

// A past deadline gives 0, so poll returns at once; a distant one is capped at 2^30 so the int
// cast cannot overflow.
int remainingMs(Deadline deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
        return 0;
    return int(std::min<long long>(left.count(), 1 << 30));
}

static void prepare(SocketHandle s)
{
    setNonBlocking(s);
    int one = 1;
    // Small messages such as protocol headers go out at once instead of waiting on Nagle's
    // algorithm.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
#ifdef SO_NOSIGPIPE
    setsockopt(s, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

// Polls one socket for the given events, retrying after signals, within the deadline.
static int pollOne(SocketHandle s, short events, int timeoutMs, short *revents)
{
    // The deadline is fixed once, so a retry after a signal waits only for what is left: a 500 ms
    // call interrupted at 200 ms polls again for about 300 ms. A negative timeout waits without
    // bound.
    const Deadline deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        PollFd p{};
        p.fd = s;
        p.events = events;
        const int r = sysPoll(&p, 1, timeoutMs < 0 ? -1 : remainingMs(deadline));
        if (r < 0 && interrupted())
            continue;
        if (revents)
            *revents = r > 0 ? p.revents : 0;
        return r;
    }
}

SocketHandle connectTcp(std::uint32_t address, std::uint16_t port, int timeoutMs)
{
    if (!initialise())
        return kInvalidSocket;
    SocketHandle s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == kInvalidSocket)
        return kInvalidSocket;
    prepare(s);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    // A non-blocking connect may finish at once; otherwise it reports in progress and the outcome
    // is collected below.
    if (::connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0)
        return s;
    if (!wouldBlock()) {
        closeSocket(s);
        return kInvalidSocket;
    }
    short rev = 0;
    // Writability marks the end of the attempt, successful or not; a time-out or poll error gives
    // up the socket.
    if (pollOne(s, POLLOUT, timeoutMs, &rev) <= 0) {
        closeSocket(s);
        return kInvalidSocket;
    }
    // SO_ERROR holds the outcome of the finished connect: 0 means connected, anything else, such
    // as a refusal, fails.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &len) != 0 ||
        err != 0) {
        closeSocket(s);
        return kInvalidSocket;
    }
    return s;
}

SocketHandle listenLocal(std::uint16_t port, std::uint16_t *boundPort, std::string *error)
{
    if (!initialise()) {
        *error = "socket layer unavailable";
        return kInvalidSocket;
    }
    SocketHandle s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == kInvalidSocket) {
        *error = std::strerror(errno);
        return kInvalidSocket;
    }
    int one = 1;
#ifdef _WIN32
    // Windows rebinds a port in TIME_WAIT anyway; SO_REUSEADDR there would let
    // a second service steal a live port, so claim it exclusively instead.
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&one),
               sizeof one);
#else
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&one), sizeof one);
#endif
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(0x7F000001u);
    if (::bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(s, 64) != 0) {
        *error = std::strerror(errno);
        closeSocket(s);
        return kInvalidSocket;
    }
    // With port 0 the system picks a free port; getsockname reads back the one actually bound.
    socklen_t len = sizeof sa;
    if (getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        *error = std::strerror(errno);
        closeSocket(s);
        return kInvalidSocket;
    }
    *boundPort = ntohs(sa.sin_port);
    // Non-blocking, so an accept whose connection vanished after the poll fails instead of
    // stalling.
    setNonBlocking(s);
    return s;
}

SocketHandle acceptTcp(SocketHandle listener, int timeoutMs)
{
    short rev = 0;
    if (pollOne(listener, POLLIN, timeoutMs, &rev) <= 0)
        return kInvalidSocket;
    SocketHandle s = ::accept(listener, nullptr, nullptr);
    if (s == kInvalidSocket)
        return kInvalidSocket;
    prepare(s);
    return s;
}

IoResult sendAll(SocketHandle s, const void *data, std::size_t size, Deadline deadline)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const auto n = sysSend(s, p, size);
        if (n > 0) {
            p += n;
            size -= std::size_t(n);
            continue;
        }
        if (n < 0 && interrupted())
            continue;
        // Only a would-block or a zero return reaches the poll; any other failure is final.
        if (n < 0 && !wouldBlock())
            return IoResult::Error;
        short rev = 0;
        const int r = pollOne(s, POLLOUT, remainingMs(deadline), &rev);
        if (r == 0)
            return IoResult::Timeout;
        if (r < 0 || (rev & (POLLERR | POLLNVAL)))
            return IoResult::Error;
        // A hang-up without an error means the peer closed, reported as Closed rather than Error.
        if (rev & POLLHUP)
            return IoResult::Closed;
    }
    return IoResult::Ok;
}

IoResult recvAll(SocketHandle s, void *data, std::size_t size, Deadline deadline)
{
    char *p = static_cast<char *>(data);
    while (size > 0) {
        const auto n = sysRecv(s, p, size, 0);
        if (n > 0) {
            p += n;
            size -= std::size_t(n);
            continue;
        }
        // recv returning 0 while bytes are still wanted is the end of stream, even if part of the
        // buffer was filled.
        if (n == 0)
            return IoResult::Closed;
        if (interrupted())
            continue;
        if (!wouldBlock())
            return IoResult::Error;
        short rev = 0;
        const int r = pollOne(s, POLLIN, remainingMs(deadline), &rev);
        if (r == 0)
            return IoResult::Timeout;
        if (r < 0 || (rev & POLLNVAL))
            return IoResult::Error;
        // POLLIN/POLLHUP/POLLERR: the next recv tells data, end of stream or the error.
    }
    return IoResult::Ok;
}

int waitReadable(SocketHandle s, int timeoutMs)
{
    short rev = 0;
    // Any event, including a hang-up or an error, counts as readable, so the next receive reports
    // what happened.
    const int r = pollOne(s, POLLIN, timeoutMs, &rev);
    if (r < 0)
        return -1;
    return r > 0 ? 1 : 0;
}

bool peerGone(SocketHandle s)
{
    short rev = 0;
    // No event on a zero-timeout poll means nothing has happened to the connection; if it is
    // readable, peeking one byte without consuming it tells pending data from end of stream.
    const int r = pollOne(s, POLLIN, 0, &rev);
    if (r < 0 || (rev & (POLLERR | POLLNVAL)))
        return true;
    if (r == 0)
        return false;
    char c;
    const auto n = sysRecv(s, &c, 1, MSG_PEEK);
    if (n > 0)
        return false;
    if (n == 0)
        return true;
    // A would-block or signal on the peek is transient and counts as alive; any other error counts
    // as gone.
    return !(wouldBlock() || interrupted());
}

void shutdownSocket(SocketHandle s)
{
    // Unlike closing, shutdown keeps the handle number allocated, so a thread still polling it
    // wakes with an event rather than meeting a reused descriptor.
    if (s == kInvalidSocket)
        return;
#ifdef _WIN32
    ::shutdown(s, SD_BOTH);
#else
    ::shutdown(s, SHUT_RDWR);
#endif
}

void closeSocket(SocketHandle s)
{
    if (s == kInvalidSocket)
        return;
#ifdef _WIN32
    ::closesocket(s);
#else
    ::close(s);
#endif
}

} // namespace ksxnet
