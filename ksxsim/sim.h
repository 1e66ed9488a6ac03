#pragma once
// The simulated crate service: a listening socket and one thread per client
// connection, serving the crates, slots and modules of a scenario.

#include "net.h"
#include "scenario.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ksxsim {

// A client that falls further behind than this stops getting old words: the
// stream skips ahead and the next frame request fails with the overflow code.
// The limit is the larger of this much streaming time and four frames.
constexpr double kMaxLagSeconds = 8.0;

class SimServer
{
public:
    explicit SimServer(Scenario scenario);
    ~SimServer();
    SimServer(const SimServer &) = delete;
    SimServer &operator=(const SimServer &) = delete;

    // Listens on 127.0.0.1:port (0 = a free port).
    bool listen(std::uint16_t port, std::string *error);
    std::uint16_t port() const { return m_port; }

    // Accepts and serves connections until *quit becomes non-zero.
    void run(const volatile std::sig_atomic_t *quit);
    // Closes the listener and every connection and waits for their threads.
    void stop();

    // Opens the server to a diagnostic line on stderr per bad request.
    void setLog(bool on) { m_log = on; }

private:
    struct Client;
    void serve(const std::shared_ptr<Client> &client);
    void serveRequests(const std::shared_ptr<Client> &client, std::string *why);
    void reap(bool all);
    // Waits delayMs before a reply goes out; false (and *why) when the client
    // hung up or sent another request meanwhile.
    static bool holdReply(ksxnet::SocketHandle sock, int delayMs, std::string *why);

    Scenario m_scenario;
    ksxnet::SocketHandle m_listener = ksxnet::kInvalidSocket;
    std::uint16_t m_port = 0;
    bool m_log = true;
    std::atomic<std::uint64_t> m_nextClientId{1};

    // Guards m_clients (the accepting thread adds, stop() and reaping remove).
    std::mutex m_clientsLock;
    std::vector<std::pair<std::shared_ptr<Client>, std::thread>> m_clients;

    // Guards m_owners: which connection holds each open module (crate index, slot index).
    std::mutex m_ownersLock;
    std::map<std::pair<int, int>, std::uint64_t> m_owners;

    friend class Session;
};

} // namespace ksxsim
