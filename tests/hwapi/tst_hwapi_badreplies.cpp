// The client libraries against a service that answers badly: every bad
// reply gives an error code within the call's time-out, never a crash, an
// overrun or a hang.
#include "ksxaapi.h"
#include "ksxapi.h"
#include "net.h"
#include "proto.h"

#include <QElapsedTimer>
#include <QtTest>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

using namespace ksxproto;

namespace {

// The ways FakeService can misbehave. Each one applies only to the first request of its target
// operation on a connection; every other request gets a proper reply.
enum Misbehaviour
{
    // Sets a wrong magic value in the reply header; the payload stays empty.
    BadMagic,
    // Sends only a header whose length is 0xFFFFFFF0, so the client has to reject the length
    // rather than try to read that many bytes.
    HugeLength,
    WrongSeq,
    WrongOp,
    // Announces 100 payload bytes, sends 10, then keeps the connection open and says nothing more.
    TruncatedThenSilent,
    // Announces 100 payload bytes, sends none, then closes the connection.
    HeaderThenHangUp,
    Silent,
    // Sends five words' worth of bytes when moduleCalls asks KSXA_Recv for four.
    TooManyWords,
    // Sends 7 payload bytes, which is not a whole number of four-byte words.
    RaggedWords,
    LongName,
    TooManyCrates,
    ZeroInSerial,
};

// Answers the hello and a module open properly, then misbehaves on the
// first request of the target operation.
class FakeService
{
public:
    // The listener asks for port 0 and gets the chosen port back through m_port. The thread starts
    // only after m_port is set, so port() can be read right after construction.
    FakeService(std::uint16_t target, Misbehaviour how) : m_target(target), m_how(how)
    {
        std::string error;
        m_listener = ksxnet::listenLocal(0, &m_port, &error);
        m_thread = std::thread([this] { run(); });
    }
    // m_quit is set before join so that run() and serve(), which poll it every 50 ms, can leave
    // their loops. The listener is closed only after the thread has finished, so acceptTcp never
    // gets a closed handle.
    ~FakeService()
    {
        m_quit = true;
        m_thread.join();
        ksxnet::closeSocket(m_listener);
    }
    std::uint16_t port() const { return m_port; }

private:
    void run()
    {
        while (!m_quit) {
            // The 50 ms accept time-out keeps the loop checking m_quit even when no client
            // connects. Clients are served one at a time.
            const ksxnet::SocketHandle s = ksxnet::acceptTcp(m_listener, 50);
            if (s == ksxnet::kInvalidSocket)
                continue;
            serve(s);
            ksxnet::closeSocket(s);
        }
    }

    // Overwrites h.length with the payload size. Cases that need a length that differs from the
    // bytes actually sent therefore build the header themselves instead of calling send.
    void send(ksxnet::SocketHandle s, Header h, const std::vector<std::uint8_t> &payload)
    {
        h.length = std::uint32_t(payload.size());
        std::vector<std::uint8_t> msg(kHeaderSize);
        encodeHeader(h, msg.data());
        msg.insert(msg.end(), payload.begin(), payload.end());
        ksxnet::sendAll(s, msg.data(), msg.size(), ksxnet::Clock::now() + std::chrono::seconds(2));
    }

    void serve(ksxnet::SocketHandle s)
    {
        while (!m_quit) {
            if (ksxnet::waitReadable(s, 50) == 0)
                continue;
            std::uint8_t head[kHeaderSize];
            const auto deadline = ksxnet::Clock::now() + std::chrono::seconds(2);
            Header req;
            if (ksxnet::recvAll(s, head, sizeof head, deadline) != ksxnet::IoResult::Ok ||
                !decodeHeader(head, sizeof head, kMaxRequestPayload, &req))
                return;
            // The buffer size is safe to allocate because decodeHeader has already refused any
            // length above kMaxRequestPayload.
            std::vector<std::uint8_t> payload(req.length);
            if (req.length &&
                ksxnet::recvAll(s, payload.data(), req.length, deadline) != ksxnet::IoResult::Ok)
                return;
            Header reply;
            // Copying op and seq makes a well-formed reply to this request. The misbehaviours then
            // alter these fields or the payload.
            reply.op = req.op;
            reply.seq = req.seq;
            // Every hello gets a proper reply, so the client's open step always succeeds before
            // the target request arrives.
            if (req.op == OpHello) {
                send(s, reply, encode(HelloReply()));
                continue;
            }
            // Any operation other than the target, such as the module open, gets an empty payload
            // with the default status.
            if (req.op != m_target) {
                send(s, reply, {});
                continue;
            }
            misbehave(s, reply);
            // For Silent and TruncatedThenSilent the connection stays open, so the client can only
            // fail by its own time-out. Every other misbehaviour ends the connection right after
            // the bad reply.
            if (m_how != Silent && m_how != TruncatedThenSilent)
                return; // hang up
        }
    }

    void misbehave(ksxnet::SocketHandle s, Header reply)
    {
        std::vector<std::uint8_t> payload;
        switch (m_how) {
        case BadMagic:
            reply.magic = 0x12345678;
            break;
        case HugeLength:
            // The header is sent by hand because send would replace this length with the real
            // payload size of zero.
            reply.length = 0xFFFFFFF0u;
            {
                std::uint8_t head[kHeaderSize];
                encodeHeader(reply, head);
                ksxnet::sendAll(s, head, sizeof head,
                                ksxnet::Clock::now() + std::chrono::seconds(2));
            }
            return;
        case WrongSeq:
            // A sequence number that does not match the request, with the correct operation.
            reply.seq += 5;
            break;
        case WrongOp:
            // A reply that carries the hello operation in answer to a different request.
            reply.op = OpHello;
            break;
        case TruncatedThenSilent: {
            reply.length = 100;
            std::uint8_t head[kHeaderSize];
            encodeHeader(reply, head);
            const std::uint8_t some[10] = {};
            const auto d = ksxnet::Clock::now() + std::chrono::seconds(2);
            ksxnet::sendAll(s, head, sizeof head, d);
            ksxnet::sendAll(s, some, sizeof some, d);
            return;
        }
        case HeaderThenHangUp: {
            reply.length = 100;
            std::uint8_t head[kHeaderSize];
            encodeHeader(reply, head);
            ksxnet::sendAll(s, head, sizeof head, ksxnet::Clock::now() + std::chrono::seconds(2));
            return;
        }
        case Silent:
            return;
        case TooManyWords:
            // Twenty zero bytes, that is five four-byte words.
            payload.assign(4 * 5, 0); // five words for a request of four
            break;
        case RaggedWords:
            payload.assign(7, 0);
            break;
        case LongName: {
            Writer w;
            // A 200-byte name. The codec test shows that even a 40-byte name is refused because it
            // exceeds the descriptor's field.
            w.str(std::string(200, 'N'));
            w.str("SERIAL");
            w.u16(0x0102);
            payload = w.buf;
            break;
        }
        case TooManyCrates: {
            Writer w;
            // A count of 17 followed by 17 one-character serials. crateList expects KSX_GetCrates
            // to refuse this list.
            w.u32(17);
            for (int i = 0; i < 17; ++i)
                w.str("C");
            payload = w.buf;
            break;
        }
        case ZeroInSerial: {
            Writer w;
            w.str("NAME");
            // Seven raw bytes, a two-byte prefix followed by A, B, a zero byte, C and D, placed
            // where the serial goes. KSXA_GetConfig must answer with a protocol error.
            w.bytes(reinterpret_cast<const std::uint8_t *>("\x05\x00"
                                                           "AB\0CD"),
                    7);
            w.u16(0x0102);
            payload = w.buf;
            break;
        }
        }
        send(s, reply, payload);
    }

    std::uint16_t m_target;
    Misbehaviour m_how;
    ksxnet::SocketHandle m_listener = ksxnet::kInvalidSocket;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_quit{false};
    std::thread m_thread;
};

} // namespace

Q_DECLARE_METATYPE(Misbehaviour)

class TestHwapiBadReplies : public QObject
{
    Q_OBJECT

private slots:
    void moduleCalls_data();
    void moduleCalls();
    void crateList_data();
    void crateList();
    void notAService();
};

void TestHwapiBadReplies::moduleCalls_data()
{
    QTest::addColumn<int>("op");
    QTest::addColumn<Misbehaviour>("how");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("maxMs");
    // Each row gives the operation to sabotage, how to sabotage it, the status expected back and
    // an upper bound on the call's duration in ms. Rows for OpModuleRecv expect negated codes
    // because KSXA_Recv returns errors as negative values.
    QTest::newRow("bad magic") << int(OpModuleGetConfig) << BadMagic << KSXA_ERR_PROTOCOL << 1000;
    QTest::newRow("huge length") << int(OpModuleGetConfig) << HugeLength << KSXA_ERR_PROTOCOL
                                 << 1000;
    QTest::newRow("wrong sequence") << int(OpModuleStart) << WrongSeq << KSXA_ERR_PROTOCOL << 1000;
    QTest::newRow("wrong operation") << int(OpModuleStop) << WrongOp << KSXA_ERR_PROTOCOL << 1000;
    // The timed-out cases get a 4500 ms limit, while replies the client can reject at once must
    // come back within 1000 ms.
    QTest::newRow("truncated, then silent")
        << int(OpModuleGetConfig) << TruncatedThenSilent << KSXA_ERR_TIMEOUT << 4500;
    QTest::newRow("header, then hang-up")
        << int(OpModuleGetConfig) << HeaderThenHangUp << KSXA_ERR_CONNECTION_LOST << 1000;
    QTest::newRow("silent") << int(OpModuleSetAdc) << Silent << KSXA_ERR_TIMEOUT << 4500;
    QTest::newRow("name too long")
        << int(OpModuleGetConfig) << LongName << KSXA_ERR_PROTOCOL << 1000;
    QTest::newRow("zero in serial")
        << int(OpModuleGetConfig) << ZeroInSerial << KSXA_ERR_PROTOCOL << 1000;
    QTest::newRow("more words than asked")
        << int(OpModuleRecv) << TooManyWords << -KSXA_ERR_PROTOCOL << 1000;
    QTest::newRow("ragged words") << int(OpModuleRecv) << RaggedWords << -KSXA_ERR_PROTOCOL << 1000;
    QTest::newRow("recv silent") << int(OpModuleRecv) << Silent << -KSXA_ERR_TIMEOUT << 3500;
    QTest::newRow("recv huge length")
        << int(OpModuleRecv) << HugeLength << -KSXA_ERR_PROTOCOL << 1000;
}

void TestHwapiBadReplies::moduleCalls()
{
    QFETCH(int, op);
    QFETCH(Misbehaviour, how);
    QFETCH(int, status);
    QFETCH(int, maxMs);
    // The fake must exist before the variable is set, because its port is known only once it is
    // listening.
    FakeService fake(std::uint16_t(op), how);
    qputenv("KSX_SERVICE_PORT", QByteArray::number(fake.port()));

    TKSXA m;
    KSXA_Init(&m);
    // The port argument is 11111, but KSX_SERVICE_PORT, set just above, names the fake's port. The
    // test depends on the library using the variable.
    QCOMPARE(KSXA_Open(&m, 2130706433, 11111, "C", 1), 0);
    // Filling the name with 'x' shows whether a failed KSXA_GetConfig wrote any part of a bad
    // reply into the descriptor.
    std::memset(m.name, 'x', sizeof m.name);
    m.channelCount = 1;
    m.channelTable[0] = KSXA_CreateLChannel(0, 0, 0);
    KSXA_FindAdcFreqParams(20000, &m.prescaler, &m.divider, nullptr);
    // Words 0 to 3 receive data and word 4 holds the guard. Any reply that wrote a fifth word
    // would change it.
    unsigned words[8] = {};
    const unsigned guard = 0xDEADBEEF;
    words[4] = guard; // right after the four words asked for

    QElapsedTimer t;
    t.start();
    int rc = 0;
    switch (op) {
    case OpModuleGetConfig:
        rc = KSXA_GetConfig(&m);
        break;
    case OpModuleStart:
        rc = KSXA_Start(&m);
        break;
    case OpModuleStop:
        rc = KSXA_Stop(&m);
        break;
    case OpModuleSetAdc:
        rc = KSXA_SetADC(&m);
        break;
    case OpModuleRecv:
        // A 500 ms wait: the library allows the service that plus its grace time.
        rc = KSXA_Recv(&m, words, nullptr, 4, 500);
        break;
    }
    const qint64 ms = t.elapsed();
    QCOMPARE(rc, status);
    QVERIFY2(ms < maxMs, qPrintable(QString::number(ms)));
    QCOMPARE(words[4], guard);
    QCOMPARE(m.name[0], 'x'); // nothing half-copied
    // The connection is given up, so the next refresh reconnects.
    QVERIFY(KSXA_IsOpened(&m) != 0 || how == LongName || how == ZeroInSerial);
    KSXA_Close(&m);
    QVERIFY(KSXA_IsOpened(&m) != 0);
}

void TestHwapiBadReplies::crateList_data()
{
    QTest::addColumn<Misbehaviour>("how");
    QTest::newRow("17 crates") << TooManyCrates;
    QTest::newRow("huge length") << HugeLength;
    QTest::newRow("bad magic") << BadMagic;
}

void TestHwapiBadReplies::crateList()
{
    QFETCH(Misbehaviour, how);
    FakeService fake(OpGetCrates, how);
    qputenv("KSX_SERVICE_PORT", QByteArray::number(fake.port()));
    TKSX k;
    KSX_Init(&k);
    QCOMPARE(KSX_OpenSvcControl(&k, 2130706433, 11111), 0);
    // One extra row beyond KSX_CRATE_COUNT, filled with 'G', catches any write past the rows the
    // library may use.
    char serials[KSX_CRATE_COUNT + 1][KSX_SERIAL_SIZE];
    std::memset(serials, 0, sizeof serials);
    std::memset(serials[KSX_CRATE_COUNT], 'G', KSX_SERIAL_SIZE);
    QCOMPARE(KSX_GetCrates(&k, serials), KSX_ERR_PROTOCOL);
    // On a rejected list, every row the library may use must start with a zero byte.
    for (int i = 0; i < KSX_CRATE_COUNT; ++i)
        QCOMPARE(serials[i][0], '\0');
    QCOMPARE(serials[KSX_CRATE_COUNT][0], 'G');
    KSX_Close(&k);
}

void TestHwapiBadReplies::notAService()
{
    // Something listens, but it is not a crate service: a wrong hello.
    std::string error;
    std::uint16_t port = 0;
    const ksxnet::SocketHandle l = ksxnet::listenLocal(0, &port, &error);
    QVERIFY(l != ksxnet::kInvalidSocket);
    // The helper thread accepts one connection and answers it with HTTP text instead of a hello.
    // It then waits up to 2 s for the client to send anything before closing, so the client's
    // error comes from the bad reply, not from a hang-up.
    std::thread t([l] {
        const ksxnet::SocketHandle s = ksxnet::acceptTcp(l, 5000);
        if (s == ksxnet::kInvalidSocket)
            return;
        const char http[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
        ksxnet::sendAll(s, http, sizeof http - 1, ksxnet::Clock::now() + std::chrono::seconds(2));
        ksxnet::waitReadable(s, 2000);
        ksxnet::closeSocket(s);
    });
    qputenv("KSX_SERVICE_PORT", QByteArray::number(port));
    TKSX k;
    KSX_Init(&k);
    QElapsedTimer e;
    e.start();
    QCOMPARE(KSX_OpenSvcControl(&k, 2130706433, 11111), KSX_ERR_PROTOCOL);
    // The bad hello has to be rejected at once, well within the 2 s the helper keeps the socket
    // open.
    QVERIFY(e.elapsed() < 1500);
    QVERIFY(KSX_IsOpened(&k) != 0);
    t.join();
    ksxnet::closeSocket(l);
}

QTEST_GUILESS_MAIN(TestHwapiBadReplies)
#include "tst_hwapi_badreplies.moc"
