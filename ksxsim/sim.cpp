/*
 * A simulated crate service. SimServer accepts local TCP connections and serves each one on its
 * own thread through a Session that holds that connection's protocol state. serveRequests reads
 * one framed request, Session::handle dispatches it by op and fills the reply header and payload,
 * and an optional delay comes before the reply is sent. Module ownership is shared by all sessions
 * in m_owners, keyed by crate index and slot index under m_ownersLock, so a module is open on at
 * most one connection. Data is made on demand: produced() turns wall-clock time since start into a
 * count of conversions, recv waits until enough exist, and each value depends only on the seed,
 * the module's place, the channel and the conversion index.
 */
#include "sim.h"

#include "ksxaapi.h"
#include "proto.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ksxsim {

using namespace ksxproto;
using ksxnet::Clock;

// Shared between the accept loop and the serving thread. serve sets `done` when it finishes, and
// reap then joins the thread and closes the socket.
struct SimServer::Client
{
    std::uint64_t id = 0;
    ksxnet::SocketHandle sock = ksxnet::kInvalidSocket;
    std::atomic<bool> done{false};
};

namespace {

constexpr int kMessageTimeoutMs = 10000; // the rest of a message once its header arrived
constexpr double kTwoPi = 6.283185307179586476925286766559;

// The SplitMix64 mixing step, which spreads any 64-bit input over the whole output range.
std::uint64_t splitmix(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Standard normal value that depends only on its inputs, so a run repeats
// exactly whatever the request sizes were.
double gaussian(std::uint64_t seed, std::uint64_t stream, std::uint64_t index)
{
    // Independent inputs are mixed separately and combined, so changing any one of them changes
    // the whole value.
    const std::uint64_t a = splitmix(seed ^ splitmix(stream) ^ splitmix(index * 2 + 1));
    const std::uint64_t b = splitmix(a);
    // The top 53 bits of each value. Adding 1 keeps u1 above 0, so log never receives 0. The pair
    // then feeds the Box–Muller transform.
    const double u1 = (double(a >> 11) + 1.0) / 9007199254740993.0; // (0, 1]
    const double u2 = double(b >> 11) / 9007199254740992.0;         // [0, 1)
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2);
}

// Where a short frame of `total` words ends: inside a channel set whenever
// the table has more than one channel, and never at 0 so readers progress.
std::uint32_t shortCut(std::uint32_t total, std::uint32_t channels)
{
    if (total < 2)
        return total;
    if (channels < 2)
        return total / 2;
    // For example, total 100 with 8 channels gives 50/8*8 + 1 = 49, one word into the seventh set.
    // With 1 channel the cut is 50. Small totals such as 5 with 8 channels give 1.
    const std::uint32_t cut = (total / 2) / channels * channels + 1;
    return cut < total ? cut : total;
}

} // namespace

// Protocol state of one client connection.
class Session
{
public:
    // Starts with no crate or module. m_sock is used only to watch for the client while a reply
    // waits.
    Session(SimServer &server, std::uint64_t id, ksxnet::SocketHandle sock)
        : m_server(server), m_id(id), m_sock(sock)
    {
    }
    // Ending the connection releases its module for other connections.
    ~Session() { releaseModule(); }

    // Handles one request. False = drop the connection (bad request or the
    // client went away while the request waited); *why says which.
    bool handle(const Header &req, const std::vector<std::uint8_t> &payload, Header *reply,
                std::vector<std::uint8_t> *out, std::string *why);
    // How late replies on this connection come because of the open module.
    int moduleReplyDelayMs() const { return m_slot ? m_slot->faults.replyDelayMs : 0; }

private:
    int openCrate(const OpenCrateRequest &r);
    int openModule(const ModuleOpenRequest &r);
    int setAdc(const SetAdcRequest &r);
    int start();
    bool recv(const RecvRequest &r, Header *reply, std::vector<std::uint8_t> *out,
              std::string *why);
    void releaseModule();
    const CrateInfo *crateBySerial(const std::string &serial, int *index) const;
    double produced(Clock::time_point now) const;
    Clock::time_point due(std::uint64_t conversions) const;
    void generate(std::uint32_t n, std::vector<std::uint8_t> *out);

    SimServer &m_server;
    const std::uint64_t m_id;
    const ksxnet::SocketHandle m_sock;

    // Used only by OpGetCrateModules. Opening a module looks the crate up again by serial, so it
    // does not need an open crate.
    int m_crate = -1; // crate opened by OpOpenCrate

    // Open module.
    int m_modCrate = -1;
    int m_modSlot = -1;
    // Points into the server's scenario, which outlives every session. Null means no module is
    // open.
    const SlotInfo *m_slot = nullptr;
    bool m_configured = false;
    double m_adcHz = 0;
    std::vector<LChannel> m_table;

    // Stream.
    bool m_running = false;
    Clock::time_point m_start;
    std::uint64_t m_position = 0; // conversions delivered since the start
    std::uint64_t m_frames = 0;   // frame requests since the start
    // The words the current frame may hold. This is below the frame's total when the short-frame
    // fault cut it.
    std::uint32_t m_frameLimit = 0;
    // Set when the current frame must carry one corrupted word. The corruption goes into the first
    // chunk of the frame that has any words.
    bool m_corruptPending = false;
    // The stall: no conversion past m_stallAt until m_stallSeconds later.
    std::uint64_t m_stallAt = 0; // 0 = no stall
    double m_stallSeconds = 0;
};

// Returns the first crate with this serial and sets *index only on a match. An empty serial never
// matches.
const CrateInfo *Session::crateBySerial(const std::string &serial, int *index) const
{
    if (serial.empty())
        return nullptr;
    const auto &crates = m_server.m_scenario.crates;
    for (std::size_t i = 0; i < crates.size(); ++i) {
        if (crates[i].serial == serial) {
            *index = int(i);
            return &crates[i];
        }
    }
    return nullptr;
}

// The owner check leaves an entry that belongs to another session alone. Configuration and stream
// state are cleared too, so a reopened module needs OpModuleSetAdc again before OpModuleStart.
void Session::releaseModule()
{
    if (m_modCrate >= 0) {
        std::lock_guard<std::mutex> g(m_server.m_ownersLock);
        const auto it = m_server.m_owners.find({m_modCrate, m_modSlot});
        if (it != m_server.m_owners.end() && it->second == m_id)
            m_server.m_owners.erase(it);
    }
    m_modCrate = m_modSlot = -1;
    m_slot = nullptr;
    m_configured = false;
    m_running = false;
    m_table.clear();
}

int Session::openCrate(const OpenCrateRequest &r)
{
    // Only interface 0 exists in the simulation.
    if (r.iface != 0)
        return KSXA_ERR_PARAM;
    int index = -1;
    const CrateInfo *c = crateBySerial(r.serial, &index);
    if (!c)
        return KSXA_ERR_NO_CRATE;
    if (!c->open)
        return KSXA_ERR_CRATE_UNAVAILABLE;
    m_crate = index;
    return KSXA_OK;
}

// The current module is released first, so a failed open leaves the session holding none. The
// checks run in order: crate, crate open, slot range, slot present, type, busy, then the
// scenario's open fault. The busy test and the insert share one lock, so two sessions cannot both
// take the same module.
int Session::openModule(const ModuleOpenRequest &r)
{
    releaseModule();
    int index = -1;
    const CrateInfo *c = crateBySerial(r.crateSerial, &index);
    if (!c)
        return KSXA_ERR_NO_CRATE;
    if (!c->open)
        return KSXA_ERR_CRATE_UNAVAILABLE;
    if (r.slot < 1 || r.slot > 16)
        return KSXA_ERR_PARAM;
    const int slotIndex = int(r.slot) - 1;
    const SlotInfo &s = c->slotTable[std::size_t(slotIndex)];
    if (!s.present)
        return KSXA_ERR_EMPTY_SLOT;
    if (s.type != KSXA_TYPE_CODE)
        return KSXA_ERR_WRONG_MODULE;
    {
        std::lock_guard<std::mutex> g(m_server.m_ownersLock);
        const auto key = std::make_pair(index, slotIndex);
        if (m_server.m_owners.count(key))
            return KSXA_ERR_BUSY;
        if (s.faults.open != 0)
            return s.faults.open;
        m_server.m_owners[key] = m_id;
    }
    m_modCrate = index;
    m_modSlot = slotIndex;
    m_slot = &s;
    return KSXA_OK;
}

int Session::setAdc(const SetAdcRequest &r)
{
    // The scenario fault takes precedence over every other check, even while the stream runs.
    if (m_slot->faults.setAdc != 0)
        return m_slot->faults.setAdc;
    if (m_running)
        return KSXA_ERR_RUNNING;
    // After these checks every byte decodes, so decodeLChannel's result below is not needed. A
    // failed call keeps the previous table and clock.
    if (!validClock(r.prescaler, r.divider) || !validTable(r.table.data(), int(r.table.size())))
        return KSXA_ERR_BAD_CONFIG;
    m_table.clear();
    for (std::uint8_t b : r.table) {
        LChannel lc;
        decodeLChannel(b, &lc);
        m_table.push_back(lc);
    }
    // For example, prescaler 1 and divider 96 give 48 MHz / 96 = 500 kHz.
    m_adcHz = clockHz(r.prescaler, r.divider);
    m_configured = true;
    return KSXA_OK;
}

int Session::start()
{
    // The precedence is scenario fault, then not configured, then already running.
    if (m_slot->faults.start != 0)
        return m_slot->faults.start;
    if (!m_configured)
        return KSXA_ERR_NOT_CONFIGURED;
    if (m_running)
        return KSXA_ERR_RUNNING;
    m_running = true;
    m_start = Clock::now();
    m_position = 0;
    m_frames = 0;
    m_frameLimit = 0;
    m_corruptPending = false;
    m_stallAt = 0;
    m_stallSeconds = 0;
    const SlotFaults &f = m_slot->faults;
    if (f.stallAfterMs > 0 && f.stallForMs > 0) {
        // One word into a channel set, so a reader sees a set cut in two.
        const std::uint64_t channels = m_table.size();
        // For example, stallAfterMs 250 at 100 kHz with 4 channels gives at = 25000, then
        // 25000/4*4 + 1 = 25001. With one channel the point is kept at 1 or more, because 0 means
        // no stall.
        const auto at = std::uint64_t(std::floor(f.stallAfterMs / 1000.0 * m_adcHz));
        m_stallAt = channels < 2 ? std::max<std::uint64_t>(at, 1) : at / channels * channels + 1;
        m_stallSeconds = f.stallForMs / 1000.0;
    }
    return KSXA_OK;
}

// Counts the conversions the converter has made by `now`, as a whole number held in a double. With
// a stall at 25001 lasting 1 s at 100 kHz, 0.5 s gives max(25001, -50000) = 25001, and 1.5 s gives
// 50000.
double Session::produced(Clock::time_point now) const
{
    const double elapsed = std::chrono::duration<double>(now - m_start).count();
    const double raw = std::floor(elapsed * m_adcHz);
    if (m_stallAt == 0 || raw <= double(m_stallAt))
        return raw;
    // Past the stall point the converter's clock lost the stall's duration.
    const double resumed = std::floor((elapsed - m_stallSeconds) * m_adcHz);
    return std::max(double(m_stallAt), resumed);
}

// The inverse of produced(): the time at which `conversions` are first available. recv uses it to
// decide how long to sleep.
Clock::time_point Session::due(std::uint64_t conversions) const
{
    double seconds = double(conversions) / m_adcHz;
    if (m_stallAt != 0 && conversions > m_stallAt)
        seconds += m_stallSeconds;
    return m_start +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Writes n words from the current position and advances the position by n. The logical index comes
// from the position modulo the table size, so consecutive calls carry on inside a channel set. The
// table is never empty here, because recv requires a running stream, which requires a valid table
// of 1..32 entries.
void Session::generate(std::uint32_t n, std::vector<std::uint8_t> *out)
{
    const std::size_t channels = m_table.size();
    const std::uint64_t seed = m_server.m_scenario.seed;
    // Crate and slot fill the bits above the low byte, and the physical channel (0..31) fills the
    // low byte below, so each channel of each module has its own noise stream.
    const std::uint64_t streamBase = std::uint64_t(m_modCrate) << 16 | std::uint64_t(m_modSlot)
                                                                           << 8;
    out->resize(std::size_t(n) * 4);
    std::uint8_t *p = out->data();
    std::size_t logical = std::size_t(m_position % channels);
    for (std::uint32_t j = 0; j < n; ++j) {
        const std::uint64_t k = m_position + j;
        const LChannel &lc = m_table[logical];
        const ChannelSignal &s = m_slot->channels[std::size_t(lc.physical)];
        double v = s.dc;
        if (s.amplitude != 0) {
            // The cycle count keeps its fraction only, so long runs keep full precision.
            const double cycles = s.frequency * (double(k) / m_adcHz);
            v += s.amplitude * std::sin(kTwoPi * (cycles - std::floor(cycles)) + s.phase);
        }
        if (s.noise > 0)
            v += s.noise * gaussian(seed, streamBase | std::uint64_t(lc.physical), k);
        const std::uint32_t w =
            makeWord(quantise(v, unsigned(lc.range)), unsigned(logical), unsigned(lc.range));
        // Little-endian, matching the wire format.
        p[0] = std::uint8_t(w);
        p[1] = std::uint8_t(w >> 8);
        p[2] = std::uint8_t(w >> 16);
        p[3] = std::uint8_t(w >> 24);
        p += 4;
        if (++logical == channels)
            logical = 0;
    }
    m_position += n;
}

bool Session::recv(const RecvRequest &r, Header *reply, std::vector<std::uint8_t> *out,
                   std::string *why)
{
    // Rejects a chunk of 0 or more than kMaxRecvChunkWords words, one that runs past the frame, an
    // offset outside the frame, or a timeout above the maximum. A bad request gets a status reply
    // while the connection stays open. These checks come before the module checks, so bad
    // parameters report KSXA_ERR_PARAM even with no module open.
    if (r.want < 1 || r.want > kMaxRecvChunkWords || r.frameOffset >= r.frameTotal ||
        r.want > r.frameTotal - r.frameOffset || r.timeoutMs > kMaxRecvTimeoutMs) {
        reply->status = KSXA_ERR_PARAM;
        return true;
    }
    if (!m_slot) {
        reply->status = KSXA_ERR_NOT_OPEN;
        return true;
    }
    if (!m_running) {
        reply->status = KSXA_ERR_NOT_RUNNING;
        return true;
    }
    const auto requested = Clock::now();
    const std::uint64_t channels = m_table.size();
    const SlotFaults &f = m_slot->faults;
    // Reads shorter than one channel set (those that complete a cut set) are
    // not frames: they neither count nor fail, so a faulty module still
    // delivers whole frames in between.
    if (r.frameOffset == 0 && r.frameTotal >= channels) {
        // Counts frames from 1, including ones that then fail. recvErrorEvery 3 makes frames 3, 6,
        // 9 and so on fail. The error check comes before the overflow check.
        ++m_frames;
        m_frameLimit = r.frameTotal;
        m_corruptPending = false;
        if (f.recvErrorEvery > 0 && m_frames % std::uint64_t(f.recvErrorEvery) == 0) {
            reply->status = KSXA_ERR_RECV;
            return true;
        }
        // The reader overflows once it falls behind by more than the larger of kMaxLagSeconds of
        // conversions or four frames.
        const double lagLimit = std::max(kMaxLagSeconds * m_adcHz, 4.0 * r.frameTotal);
        const double now = produced(requested);
        if (now - double(m_position) > lagLimit) {
            // Skip to the newest whole channel set so the reader stays aligned.
            m_position = std::uint64_t(now) / channels * channels;
            reply->status = KSXA_ERR_OVERFLOW;
            return true;
        }
        if (f.shortFrameEvery > 0 && m_frames % std::uint64_t(f.shortFrameEvery) == 0)
            m_frameLimit = shortCut(r.frameTotal, std::uint32_t(channels));
        if (f.badDataEvery > 0 && m_frames % std::uint64_t(f.badDataEvery) == 0)
            m_corruptPending = true;
    } else if (r.frameOffset == 0) {
        // A read shorter than one channel set but starting at offset 0 still sets its own limit,
        // so it is never cut by an earlier frame's limit.
        m_frameLimit = r.frameTotal;
        m_corruptPending = false;
    }
    // The client is continuing a frame that was cut short, so it gets an empty reply with the end
    // flag.
    if (r.frameOffset >= m_frameLimit) {
        reply->flags = kFlagFrameEnd;
        return true;
    }
    const std::uint32_t want = std::min(r.want, m_frameLimit - r.frameOffset);
    const std::uint64_t target = m_position + want;
    const auto deadline = requested + std::chrono::milliseconds(r.timeoutMs);
    // Waits until enough conversions exist or the client's timeout passes. Each sleep lasts until
    // due(target) plus 1 ms, and at least 1 ms, so rounding never wakes the loop just before the
    // data is ready.
    for (;;) {
        const auto now = Clock::now();
        if (produced(now) >= double(target) || now >= deadline)
            break;
        const auto until = std::min(due(target), deadline);
        const int waitMs = int(std::max<long long>(
            1, std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1));
        // Sleep on the socket: a client that hangs up is noticed at once and
        // its module released, instead of after the whole wait.
        const int rd =
            ksxnet::waitReadable(m_sock, std::min(waitMs, ksxnet::remainingMs(deadline) + 1));
        // Anything readable, a hang-up or new bytes, ends the connection. This protocol has no
        // pipelined requests.
        if (rd != 0) {
            *why = ksxnet::peerGone(m_sock) ? "client closed the connection"
                                            : "request sent while data was pending";
            return false;
        }
    }
    const double avail = produced(Clock::now()) - double(m_position);
    // After a timeout the reply holds whatever exists, possibly 0 words with status OK.
    const std::uint32_t n = avail >= want ? want : std::uint32_t(std::max(0.0, avail));
    generate(n, out);
    if (m_corruptPending && n > 0) {
        (*out)[3] ^= 0xFF; // the first word's check byte
        m_corruptPending = false;
    }
    // The end flag goes only on the chunk that reaches a shortened limit. A frame that ends at its
    // full total gets no flag.
    if (r.frameOffset + n == m_frameLimit && m_frameLimit < r.frameTotal)
        reply->flags = kFlagFrameEnd;
    return true;
}

bool Session::handle(const Header &req, const std::vector<std::uint8_t> &payload, Header *reply,
                     std::vector<std::uint8_t> *out, std::string *why)
{
    // Every reply echoes op and seq and starts clean, so the caller can reuse the same header and
    // buffer.
    reply->op = req.op;
    reply->seq = req.seq;
    reply->status = KSXA_OK;
    reply->flags = 0;
    out->clear();
    const std::uint8_t *d = payload.data();
    const std::size_t n = payload.size();
    const auto malformed = [why](const char *what) {
        *why = std::string("malformed ") + what + " request";
        return false;
    };
    // Covers GetConfig through Close but not Recv, which checks for a module itself after
    // validating its parameters. OpModuleOpen lies below this range.
    const bool needsModule =
        req.op >= OpModuleGetConfig && req.op <= OpModuleClose && req.op != OpModuleRecv;
    if (needsModule && !m_slot) {
        if (n > kMaxRequestPayload)
            return malformed("module");
        reply->status = KSXA_ERR_NOT_OPEN;
        return true;
    }
    switch (req.op) {
    case OpHello: {
        if (n != 0)
            return malformed("hello");
        HelloReply h;
        h.service = "ksxsim";
        *out = encode(h);
        return true;
    }
    case OpGetCrates: {
        if (n != 0)
            return malformed("crate list");
        CratesReply r;
        for (const CrateInfo &c : m_server.m_scenario.crates)
            r.serials.push_back(c.serial);
        *out = encode(r);
        return true;
    }
    case OpOpenCrate: {
        OpenCrateRequest r;
        if (!decode(d, n, &r))
            return malformed("crate open");
        reply->status = openCrate(r);
        return true;
    }
    case OpGetCrateModules: {
        if (n != 0)
            return malformed("slot table");
        if (m_crate < 0) {
            reply->status = KSXA_ERR_NOT_OPEN;
            return true;
        }
        CrateModulesReply r;
        const CrateInfo &c = m_server.m_scenario.crates[std::size_t(m_crate)];
        for (std::size_t i = 0; i < kSlotCount; ++i)
            r.codes[i] = c.slotTable[i].present ? c.slotTable[i].type : 0;
        *out = encode(r);
        return true;
    }
    case OpModuleOpen: {
        ModuleOpenRequest r;
        if (!decode(d, n, &r))
            return malformed("module open");
        reply->status = openModule(r);
        return true;
    }
    case OpModuleGetConfig: {
        if (n != 0)
            return malformed("configuration");
        if (m_slot->faults.config != 0) {
            reply->status = m_slot->faults.config;
            return true;
        }
        ConfigReply r;
        r.name = m_slot->name;
        r.serial = m_slot->serial;
        r.firmware = m_slot->firmware;
        *out = encode(r);
        return true;
    }
    case OpModuleSetAdc: {
        SetAdcRequest r;
        if (!decode(d, n, &r))
            return malformed("ADC settings");
        reply->status = setAdc(r);
        return true;
    }
    case OpModuleStart:
        if (n != 0)
            return malformed("start");
        reply->status = start();
        return true;
    case OpModuleStop:
        if (n != 0)
            return malformed("stop");
        // The stream stops even when the scenario makes the call report an error.
        m_running = false;
        reply->status = m_slot->faults.stop;
        return true;
    case OpModuleRecv: {
        RecvRequest r;
        if (!decode(d, n, &r))
            return malformed("data");
        return recv(r, reply, out, why);
    }
    case OpModuleClose: {
        if (n != 0)
            return malformed("close");
        // The module is released even when the scenario makes the call fail.
        const int status = m_slot->faults.close;
        releaseModule();
        reply->status = status;
        return true;
    }
    // An op outside the protocol drops the connection instead of getting an error status.
    default:
        *why = "unknown request " + std::to_string(req.op);
        return false;
    }
}

SimServer::SimServer(Scenario scenario) : m_scenario(std::move(scenario)) {}

SimServer::~SimServer()
{
    stop();
}

bool SimServer::listen(std::uint16_t port, std::string *error)
{
    // m_port receives the port actually bound, which matters when 0 was asked for.
    m_listener = ksxnet::listenLocal(port, &m_port, error);
    return m_listener != ksxnet::kInvalidSocket;
}

// acceptTcp is given a timeout of 100, so the loop comes back to test the quit flag even when no
// client connects. Each round also joins the threads of connections that have finished.
void SimServer::run(const volatile std::sig_atomic_t *quit)
{
    while (!*quit && m_listener != ksxnet::kInvalidSocket) {
        const ksxnet::SocketHandle s = ksxnet::acceptTcp(m_listener, 100);
        reap(false);
        if (s == ksxnet::kInvalidSocket)
            continue;
        auto client = std::make_shared<Client>();
        client->id = m_nextClientId++;
        client->sock = s;
        std::lock_guard<std::mutex> g(m_clientsLock);
        // The thread holds its own shared_ptr to the Client, so the record stays alive for the
        // thread even after reap removes it from the list.
        m_clients.emplace_back(client, std::thread([this, client] { serve(client); }));
    }
}

// With all=true every socket is shut down first, so threads blocked in socket calls return.
// Finished entries move out under the lock and are joined after it is released. Each socket is
// closed only after its thread is joined, so no thread uses a closed handle.
void SimServer::reap(bool all)
{
    std::vector<std::pair<std::shared_ptr<Client>, std::thread>> finished;
    {
        std::lock_guard<std::mutex> g(m_clientsLock);
        for (auto it = m_clients.begin(); it != m_clients.end();) {
            if (all)
                ksxnet::shutdownSocket(it->first->sock);
            if (all || it->first->done) {
                finished.push_back(std::move(*it));
                it = m_clients.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &f : finished) {
        f.second.join();
        ksxnet::closeSocket(f.first->sock);
    }
}

// Can be called more than once, since the destructor calls it too: the listener is closed only
// once, and reap(true) on an empty list does nothing. Closing the listener also ends run()'s loop.
void SimServer::stop()
{
    if (m_listener != ksxnet::kInvalidSocket) {
        ksxnet::closeSocket(m_listener);
        m_listener = ksxnet::kInvalidSocket;
    }
    reap(true);
}

// A normal hang-up and an empty reason are not logged. The socket is shut down here but closed by
// reap after the join.
void SimServer::serve(const std::shared_ptr<Client> &client)
{
    std::string why;
    serveRequests(client, &why);
    if (m_log && !why.empty() && why != "client closed the connection")
        std::fprintf(stderr, "ksxsim: connection %llu closed: %s\n",
                     static_cast<unsigned long long>(client->id), why.c_str());
    ksxnet::shutdownSocket(client->sock);
    client->done = true;
}

// Returns false when the client sends anything or hangs up during the delay. A delay of 0 or less
// returns true at once.
bool SimServer::holdReply(ksxnet::SocketHandle sock, int delayMs, std::string *why)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(delayMs);
    while (Clock::now() < deadline) {
        // Rounded up, so the reply is never early by a fraction of a millisecond.
        const int left = ksxnet::remainingMs(deadline) + 1;
        // Waits on the socket, so a client that gives up and hangs up is
        // noticed at once and its module released.
        if (ksxnet::waitReadable(sock, left) != 0) {
            *why = ksxnet::peerGone(sock) ? "client closed the connection"
                                          : "request sent while a reply was pending";
            return false;
        }
    }
    return true;
}

// The first byte of a header may take any time to arrive. After it, the rest of the message must
// arrive within kMessageTimeoutMs. Any failure ends the loop, and `why` stays empty for a plain
// connection error or close, so serve logs nothing.
void SimServer::serveRequests(const std::shared_ptr<Client> &client, std::string *whyOut)
{
    // The session (and with it the module this connection holds) ends when
    // this function returns.
    Session session(*this, client->id, client->sock);
    std::vector<std::uint8_t> payload, out, message;
    std::string &why = *whyOut;
    for (;;) {
        std::uint8_t head[kHeaderSize];
        // Between requests a client may stay idle as long as it likes.
        ksxnet::IoResult r = ksxnet::recvAll(client->sock, head, 1, ksxnet::Deadline::max());
        if (r != ksxnet::IoResult::Ok)
            break;
        const auto deadline = Clock::now() + std::chrono::milliseconds(kMessageTimeoutMs);
        // The magic first: a client speaking something else is turned away at
        // once instead of after the message time-out.
        r = ksxnet::recvAll(client->sock, head + 1, 3, deadline);
        if (r == ksxnet::IoResult::Ok &&
            (head[0] | head[1] << 8 | head[2] << 16 | std::uint32_t(head[3]) << 24) != kMagic) {
            why = "not a crate service request";
            break;
        }
        if (r == ksxnet::IoResult::Ok)
            r = ksxnet::recvAll(client->sock, head + 4, sizeof head - 4, deadline);
        Header req;
        if (r != ksxnet::IoResult::Ok) {
            why = r == ksxnet::IoResult::Timeout ? "incomplete request" : "";
            break;
        }
        // The header's length is checked against kMaxRequestPayload before the payload buffer is
        // resized, and a request must carry status 0.
        if (!decodeHeader(head, sizeof head, kMaxRequestPayload, &req) || req.status != 0) {
            why = "bad request header";
            break;
        }
        payload.resize(req.length);
        if (req.length && ksxnet::recvAll(client->sock, payload.data(), req.length, deadline) !=
                              ksxnet::IoResult::Ok) {
            why = "incomplete request";
            break;
        }
        Header reply;
        // A module's delay counts for the call that opens it and the one that closes it.
        const int moduleDelayBefore = session.moduleReplyDelayMs();
        if (!session.handle(req, payload, &reply, &out, &why))
            break;
        // For example, a scenario delay of 5 ms and a module delay of 20 ms hold the reply 25 ms.
        const int delayMs =
            m_scenario.replyDelayMs + std::max(moduleDelayBefore, session.moduleReplyDelayMs());
        if (delayMs > 0 && !holdReply(client->sock, delayMs, &why))
            break;
        reply.length = std::uint32_t(out.size());
        message.resize(kHeaderSize + out.size());
        encodeHeader(reply, message.data());
        std::copy(out.begin(), out.end(), message.begin() + kHeaderSize);
        // A client that stops reading for kMessageTimeoutMs loses the connection.
        if (ksxnet::sendAll(client->sock, message.data(), message.size(),
                            Clock::now() + std::chrono::milliseconds(kMessageTimeoutMs)) !=
            ksxnet::IoResult::Ok)
            break;
    }
}

} // namespace ksxsim
