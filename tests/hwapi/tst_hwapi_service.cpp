// The client libraries against the simulated crate service: enumeration,
// module open and information, streaming, concurrency and service loss.
#include "net.h"
#include "proto.h"
#include "simprocess.h"
#include "testscenarios.h"

#include <QElapsedTimer>
#include <QtTest>

#include <atomic>
#include <thread>

using namespace hwtest;

namespace {

// Result of checkFrame: how many words fall outside one step of the expected value, and a
// description of the first such word.
struct StreamCheck
{
    long long mismatches = 0;
    QString first;
};

// Compares a converted frame with the scenario, conversion index `base` being
// the frame's first word.
StreamCheck checkFrame(const std::vector<double> &v, int n, const std::vector<int> &physical,
                       const std::vector<int> &ranges, long long base, double adcHz)
{
    StreamCheck c;
    // Word i belongs to logical channel i % count, so the frame must start at logical 0 of a set.
    const int count = int(physical.size());
    for (int i = 0; i < n; ++i) {
        const int li = i % count;
        // base + i is the conversion index over the whole stream, which keeps the expected signal
        // continuous across frames. For example, the second frame of 3 channels × 10007 words
        // starts at base 30021.
        double want = expectedVolts(physical[size_t(li)], base + i, adcHz);
        // Full scale is 32768 steps. The clamp below limits the expected value to the range from
        // -32768 to 32767 steps, so a signal outside the range is compared with its clipped value.
        const double fs = step(ranges[size_t(li)]) * 32768;
        want = std::max(-fs, std::min(fs - step(ranges[size_t(li)]), want));
        // One quantisation step covers rounding and the clip at full scale.
        if (std::fabs(v[size_t(i)] - want) > step(ranges[size_t(li)])) {
            // Only the first mismatch is described; the rest are only counted.
            if (!c.mismatches)
                c.first = QStringLiteral("word %1 (logical %2): %3 V, expected %4 V")
                              .arg(base + i)
                              .arg(li)
                              .arg(v[size_t(i)])
                              .arg(want);
            ++c.mismatches;
        }
    }
    return c;
}

} // namespace

// The tests share one simulated service running the main scenario. Tests that kill it rely on
// cleanup to start it again before the next test.
class TestHwapiService : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // QTest calls cleanup after every test function.
    void cleanup();

    void crateTable();
    void crateModules_data();
    void crateModules();
    void openAndConfig();
    void openFailures_data();
    void openFailures();
    void busyModule();
    void droppedConnectionReleasesModule();
    void reopeningOpenModuleKeepsStream();
    void exactChannelRates_data();
    void exactChannelRates();
    void badConfigurations_data();
    void badConfigurations();
    void callOrder();
    void streamsKnownSignals_data();
    void streamsKnownSignals();
    void recvTimesOutWithWhatArrived();
    void backlogIsKeptAndBounded();
    void isOpenedDoesNotWaitForRecv();
    void closeCutsPendingRecv();
    void reopenWhileAnotherThreadCalls();
    void malformedRequestLeavesOthersServed();
    void serviceKilledMidStream();
    void noService();

private:
    // Shared by all tests. The raw-socket tests connect to sim.port() directly.
    SimProcess sim;
};

void TestHwapiService::initTestCase()
{
    QVERIFY2(sim.start(mainScenario()), qPrintable(sim.errorString()));
}

void TestHwapiService::cleanup()
{
    // A test that killed the service leaves a fresh one for the next.
    if (!sim.isRunning())
        QVERIFY2(sim.restart(), qPrintable(sim.errorString()));
}

void TestHwapiService::crateTable()
{
    TKSX k;
    KSX_Init(&k);
    // KSX_IsOpened uses the same convention as KSXA_IsOpened: 0 while open, nonzero otherwise.
    QVERIFY(KSX_IsOpened(&k) != 0);
    QCOMPARE(KSX_OpenSvcControl(&k, kAddress, kPort), 0);
    QCOMPARE(KSX_IsOpened(&k), 0);
    char serials[KSX_CRATE_COUNT][KSX_SERIAL_SIZE];
    std::memset(serials, 0, sizeof serials);
    std::memset(serials[4], 'Z', KSX_SERIAL_SIZE); // beyond the list: left as passed
    QCOMPARE(KSX_GetCrates(&k, serials), 0);
    QCOMPARE(QByteArray(serials[0]), QByteArray("CR1"));
    QCOMPARE(serials[1][0], '\0'); // the empty serial; later entries still follow
    QCOMPARE(QByteArray(serials[2]), QByteArray("CR3"));
    QCOMPARE(QByteArray(serials[3]), QByteArray("CR4"));
    QCOMPARE(serials[4][0], 'Z');
    QCOMPARE(KSX_Close(&k), 0);
    QVERIFY(KSX_IsOpened(&k) != 0);
    // Closing twice is harmless.
    QVERIFY(KSX_Close(&k) != 0);
}

// codes has one entry per slot. Index i is slot i + 1, so cr1[1] is slot 2 (the module most tests
// open) and cr1[4] is slot 5 (the other type).
void TestHwapiService::crateModules_data()
{
    QTest::addColumn<QByteArray>("serial");
    QTest::addColumn<int>("status");
    QTest::addColumn<QVector<int>>("codes");
    QVector<int> cr1(16, 0);
    cr1[1] = 2827;
    cr1[4] = 1234;
    QVector<int> cr4(16, 0);
    cr4[15] = 77;
    QTest::newRow("KSXA and another type") << QByteArray("CR1") << 0 << cr1;
    QTest::newRow("only another type") << QByteArray("CR4") << 0 << cr4;
    QTest::newRow("refuses to open")
        << QByteArray("CR3") << KSX_ERR_CRATE_UNAVAILABLE << QVector<int>();
    QTest::newRow("unknown") << QByteArray("NOPE") << KSX_ERR_NO_CRATE << QVector<int>();
    // An empty serial finds no crate, even though crateTable shows that the scenario lists a crate
    // whose serial is empty.
    QTest::newRow("empty serial") << QByteArray("") << KSX_ERR_NO_CRATE << QVector<int>();
}

void TestHwapiService::crateModules()
{
    QFETCH(QByteArray, serial);
    QFETCH(int, status);
    QFETCH(QVector<int>, codes);
    TKSX k;
    KSX_Init(&k);
    QCOMPARE(KSX_OpenCrate(&k, kAddress, kPort, 0, serial.constData()), status);
    if (status != 0) {
        QVERIFY(KSX_IsOpened(&k) != 0);
        // For failing rows codes is empty and is never read.
        return;
    }
    QCOMPARE(KSX_IsOpened(&k), 0);
    unsigned short got[KSX_SLOT_COUNT];
    // The 0xFF fill makes every entry 65535 beforehand, so a slot the call leaves unwritten cannot
    // pass as 0.
    std::memset(got, 0xFF, sizeof got);
    QCOMPARE(KSX_GetCrateModules(&k, got), 0);
    for (int i = 0; i < KSX_SLOT_COUNT; ++i)
        QCOMPARE(int(got[i]), codes[i]);
    QCOMPARE(KSX_Close(&k), 0);
}

void TestHwapiService::openAndConfig()
{
    TKSXA m;
    KSXA_Init(&m);
    QVERIFY(KSXA_IsOpened(&m) != 0);
    QCOMPARE(KSXA_Open(&m, kAddress, kPort, "CR1", 2), 0);
    QCOMPARE(KSXA_IsOpened(&m), 0);
    // GetConfig fills name, serial and firmwareVersion in the descriptor.
    QCOMPARE(KSXA_GetConfig(&m), 0);
    QCOMPARE(QByteArray(m.name), QByteArray("KSXA"));
    QCOMPARE(QByteArray(m.serial), QByteArray("SN-000222"));
    QCOMPARE(int(m.firmwareVersion), 0x0102);
    QCOMPARE(KSXA_Close(&m), 0);
    QVERIFY(KSXA_IsOpened(&m) != 0);
    // After a close, calls report KSXA_ERR_NOT_OPEN, a second close included.
    QCOMPARE(KSXA_GetConfig(&m), KSXA_ERR_NOT_OPEN);
    QCOMPARE(KSXA_Close(&m), KSXA_ERR_NOT_OPEN);
}

void TestHwapiService::openFailures_data()
{
    QTest::addColumn<QByteArray>("crate");
    QTest::addColumn<int>("slot");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty slot") << QByteArray("CR1") << 1 << KSXA_ERR_EMPTY_SLOT
                                << QStringLiteral("В слоте нет модуля");
    QTest::newRow("another type") << QByteArray("CR1") << 5 << KSXA_ERR_WRONG_MODULE
                                  << QStringLiteral("В слоте установлен модуль другого типа");
    QTest::newRow("unknown crate")
        << QByteArray("XX") << 2 << KSXA_ERR_NO_CRATE << QStringLiteral("Крейт не найден");
    QTest::newRow("crate refuses") << QByteArray("CR3") << 1 << KSXA_ERR_CRATE_UNAVAILABLE
                                   << QStringLiteral("Крейт недоступен");
    QTest::newRow("slot 0") << QByteArray("CR1") << 0 << KSXA_ERR_PARAM
                            << QStringLiteral("Неверный параметр вызова");
    QTest::newRow("slot 17") << QByteArray("CR1") << 17 << KSXA_ERR_PARAM
                             << QStringLiteral("Неверный параметр вызова");
}

void TestHwapiService::openFailures()
{
    QFETCH(QByteArray, crate);
    QFETCH(int, slot);
    QFETCH(int, status);
    QFETCH(QString, text);
    TKSXA m;
    KSXA_Init(&m);
    QCOMPARE(KSXA_Open(&m, kAddress, kPort, crate.constData(), slot), status);
    QCOMPARE(hwtest::text(status), text);
    // Every failed open leaves the descriptor not opened.
    QVERIFY(KSXA_IsOpened(&m) != 0);
}

void TestHwapiService::busyModule()
{
    TKSXA a, b;
    KSXA_Init(&a);
    KSXA_Init(&b);
    QCOMPARE(KSXA_Open(&a, kAddress, kPort, "CR1", 2), 0);
    // Only one connection can hold a module; a second one gets KSXA_ERR_BUSY.
    QCOMPARE(KSXA_Open(&b, kAddress, kPort, "CR1", 2), KSXA_ERR_BUSY);
    QCOMPARE(text(KSXA_ERR_BUSY), QStringLiteral("Модуль занят другим соединением"));
    QVERIFY(KSXA_IsOpened(&b) != 0);
    QCOMPARE(KSXA_IsOpened(&a), 0); // the holder is not disturbed
    QCOMPARE(KSXA_Close(&a), 0);
    QCOMPARE(KSXA_Open(&b, kAddress, kPort, "CR1", 2), 0);
    // Re-initialising an open descriptor releases the module too (it just
    // drops the connection, so the service notices a moment later).
    KSXA_Init(&b);
    // QTRY retries for up to 3 s, which covers the moment before the service sees that b's
    // connection is gone.
    QTRY_COMPARE_WITH_TIMEOUT(KSXA_Open(&a, kAddress, kPort, "CR1", 2), 0, 3000);
    QCOMPARE(KSXA_Close(&a), 0);
}

void TestHwapiService::droppedConnectionReleasesModule()
{
    // A client that vanishes without closing: open the module by hand on a
    // raw connection, then just drop the socket.
    using namespace ksxproto;
    const ksxnet::SocketHandle s = ksxnet::connectTcp(0x7F000001u, sim.port(), 2000);
    QVERIFY(s != ksxnet::kInvalidSocket);
    ModuleOpenRequest req;
    req.crateSerial = "CR1";
    req.slot = 2;
    // The request is framed as a fixed-size header (op, sequence 1, payload length) followed by
    // the encoded payload.
    const std::vector<std::uint8_t> payload = encode(req);
    Header h;
    h.op = OpModuleOpen;
    h.seq = 1;
    h.length = std::uint32_t(payload.size());
    std::vector<std::uint8_t> msg(kHeaderSize);
    encodeHeader(h, msg.data());
    msg.insert(msg.end(), payload.begin(), payload.end());
    const auto deadline = ksxnet::Clock::now() + std::chrono::seconds(5);
    QCOMPARE(int(ksxnet::sendAll(s, msg.data(), msg.size(), deadline)), int(ksxnet::IoResult::Ok));
    std::uint8_t head[kHeaderSize];
    QCOMPARE(int(ksxnet::recvAll(s, head, sizeof head, deadline)), int(ksxnet::IoResult::Ok));
    Header reply;
    QVERIFY(decodeHeader(head, sizeof head, 0, &reply));
    // Status 0 means the raw connection now holds CR1 slot 2.
    QCOMPARE(reply.status, 0);

    TKSXA m;
    KSXA_Init(&m);
    // As long as the raw socket stays connected, the module stays held.
    QCOMPARE(KSXA_Open(&m, kAddress, kPort, "CR1", 2), KSXA_ERR_BUSY);
    ksxnet::closeSocket(s);
    // Dropping the socket without a close request frees the module within 3 s.
    QTRY_COMPARE_WITH_TIMEOUT(KSXA_Open(&m, kAddress, kPort, "CR1", 2), 0, 3000);
    QCOMPARE(KSXA_Close(&m), 0);
}

void TestHwapiService::reopeningOpenModuleKeepsStream()
{
    TKSXA m;
    KSXA_Init(&m);
    QCOMPARE(KSXA_Open(&m, kAddress, kPort, "CR1", 2), 0);
    QCOMPARE(configure(&m, {KSXA_CreateLChannel(0, 0, 1)}, 20000), 0);
    QCOMPARE(KSXA_Start(&m), 0);
    std::vector<unsigned> w(200);
    QCOMPARE(KSXA_Recv(&m, w.data(), nullptr, 200, 2000), 200);
    // Same crate and slot again: nothing is torn down.
    QCOMPARE(KSXA_Open(&m, kAddress, kPort, "CR1", 2), 0);
    QCOMPARE(KSXA_Recv(&m, w.data(), nullptr, 200, 2000), 200);
    // While streaming, both set-up and a second start are refused with KSXA_ERR_RUNNING.
    QCOMPARE(KSXA_SetADC(&m), KSXA_ERR_RUNNING);
    QCOMPARE(KSXA_Start(&m), KSXA_ERR_RUNNING);
    QCOMPARE(KSXA_Stop(&m), 0);
    QCOMPARE(KSXA_Stop(&m), 0); // stopping a stopped stream is harmless
    // After a stop, Recv reports not running as a negated code.
    QCOMPARE(KSXA_Recv(&m, w.data(), nullptr, 200, 100), -KSXA_ERR_NOT_RUNNING);
    QCOMPARE(KSXA_Close(&m), 0);
}

// Twelve rows: 3 rates × 4 channel counts, with up to 32 channels.
void TestHwapiService::exactChannelRates_data()
{
    QTest::addColumn<double>("adcHz");
    QTest::addColumn<int>("channels");
    for (double hz : {20000.0, 100000.0, 400000.0})
        for (int n : {1, 5, 16, 32})
            QTest::addRow("%g Hz, %d channels", hz, n) << hz << n;
}

void TestHwapiService::exactChannelRates()
{
    QFETCH(double, adcHz);
    QFETCH(int, channels);
    TKSXA m;
    KSXA_Init(&m);
    QCOMPARE(KSXA_Open(&m, kAddress, kPort, "CR1", 2), 0);
    std::vector<unsigned char> table;
    // Mode 1 is used because the table reaches physical channels above 15, which mode 0 rejects
    // (see badConfigurations).
    for (int i = 0; i < channels; ++i)
        table.push_back(KSXA_CreateLChannel(i, 1, 0));
    QCOMPARE(configure(&m, table, adcHz), 0);
    // channelRate is per channel and in kHz: 100000 Hz over 5 channels gives 20.
    QCOMPARE(m.channelRate, adcHz / channels / 1000.0);
    // The service really runs at that rate: about 0.25 s of words arrive in about 0.25 s.
    QCOMPARE(KSXA_Start(&m), 0);
    // A quarter second of conversions: 5000 words at 20 kHz and 100000 at 400 kHz.
    const int words = int(adcHz / 4);
    std::vector<unsigned> w(static_cast<size_t>(words));
    QElapsedTimer t;
    t.start();
    QCOMPARE(KSXA_Recv(&m, w.data(), nullptr, words, 3000), words);
    const qint64 ms = t.elapsed();
    // The 200 ms floor catches a service that runs too fast; the 1000 ms ceiling catches one that
    // is too slow or stalls.
    QVERIFY2(ms >= 200 && ms < 1000, qPrintable(QString::number(ms)));
    QCOMPARE(KSXA_Close(&m), 0);
}

void TestHwapiService::badConfigurations_data()
{
    QTest::addColumn<QByteArray>("table");
    QTest::addColumn<int>("prescaler");
    QTest::addColumn<int>("divider");
    // ok is a valid one-byte entry, reused so that each row carries a single fault.
    const char ok = char(KSXA_CreateLChannel(0, 0, 0));
    QTest::newRow("no channels") << QByteArray() << 1 << 120;
    QTest::newRow("33 channels") << QByteArray(33, ok) << 1 << 120;
    QTest::newRow("impossible byte") << QByteArray(1, char(0x25)) << 1 << 120;
    QTest::newRow("channel 16 differential")
        << QByteArray(1, char(KSXA_CreateLChannel(16, 0, 0))) << 1 << 120;
    QTest::newRow("mixed modes") << (QByteArray(1, ok) + char(KSXA_CreateLChannel(1, 1, 0))) << 1
                                 << 120;
    QTest::newRow("prescaler 0") << QByteArray(1, ok) << 0 << 120;
    QTest::newRow("divider 0") << QByteArray(1, ok) << 1 << 0;
    QTest::newRow("above 500 kHz") << QByteArray(1, ok) << 1 << 95;
    QTest::newRow("prescaler 257") << QByteArray(1, ok) << 257 << 100;
}

void TestHwapiService::badConfigurations()
{
    QFETCH(QByteArray, table);
    QFETCH(int, prescaler);
    QFETCH(int, divider);
    TKSXA m;
    KSXA_Init(&m);
    QCOMPARE(KSXA_Open(&m, kAddress, kPort, "CR1", 2), 0);
    // The table goes straight into the descriptor, bypassing configure, so invalid tables reach
    // KSXA_SetADC.
    m.channelCount = table.size();
    // At most 32 bytes are copied. For the 33-channel row, only channelCount carries the excess.
    std::memcpy(m.channelTable, table.constData(), size_t(std::min(32, int(table.size()))));
    m.prescaler = prescaler;
    m.divider = divider;
    // Sentinel: a rejected set-up must leave channelRate as it was.
    m.channelRate = 123.0;
    QCOMPARE(KSXA_SetADC(&m), KSXA_ERR_BAD_CONFIG);
    QCOMPARE(m.channelRate, 123.0);
    QCOMPARE(KSXA_Start(&m), KSXA_ERR_NOT_CONFIGURED);
    QCOMPARE(KSXA_Close(&m), 0);
}

void TestHwapiService::callOrder()
{
    TKSXA m;
    KSXA_Init(&m);
    unsigned w[4];
    // Recv reports errors as negated codes; the other calls report them as positive codes.
    QCOMPARE(KSXA_Recv(&m, w, nullptr, 4, 10), -KSXA_ERR_NOT_OPEN);
    QCOMPARE(KSXA_Start(&m), KSXA_ERR_NOT_OPEN);
    QCOMPARE(KSXA_SetADC(&m), KSXA_ERR_NOT_OPEN);
    QCOMPARE(KSXA_Open(&m, kAddress, kPort, "CR1", 2), 0);
    QCOMPARE(KSXA_Start(&m), KSXA_ERR_NOT_CONFIGURED);
    QCOMPARE(KSXA_Recv(&m, w, nullptr, 4, 10), -KSXA_ERR_NOT_RUNNING);
    // A zero count returns 0 even while not running, yet -1 and a null buffer give KSXA_ERR_PARAM
    // rather than not running. So the argument checks come before the running check, except for a
    // count of 0.
    QCOMPARE(KSXA_Recv(&m, w, nullptr, 0, 10), 0);
    QCOMPARE(KSXA_Recv(&m, w, nullptr, -1, 10), -KSXA_ERR_PARAM);
    QCOMPARE(KSXA_Recv(&m, nullptr, nullptr, 4, 10), -KSXA_ERR_PARAM);
    QCOMPARE(KSXA_Close(&m), 0);
}

void TestHwapiService::streamsKnownSignals_data()
{
    QTest::addColumn<QVector<int>>("physical");
    QTest::addColumn<QVector<int>>("ranges");
    QTest::addColumn<int>("mode");
    QTest::addColumn<double>("adcHz");
    // Logical order differs from physical order on purpose.
    QTest::newRow("common ground, above 16, 100 kHz")
        << QVector<int>{17, 0, 1, 2, 5, 20, 31} << QVector<int>{3, 1, 1, 2, 0, 0, 0} << 1
        << 100000.0;
    QTest::newRow("differential, 400 kHz")
        << QVector<int>{2, 1, 0} << QVector<int>{2, 1, 1} << 0 << 400000.0;
    QTest::newRow("one channel, 20 kHz") << QVector<int>{1} << QVector<int>{2} << 0 << 20000.0;
}

void TestHwapiService::streamsKnownSignals()
{
    QFETCH(QVector<int>, physical);
    QFETCH(QVector<int>, ranges);
    QFETCH(int, mode);
    QFETCH(double, adcHz);
    TKSXA m;
    KSXA_Init(&m);
    QCOMPARE(KSXA_Open(&m, kAddress, kPort, "CR1", 2), 0);
    std::vector<unsigned char> table;
    for (int i = 0; i < physical.size(); ++i)
        table.push_back(KSXA_CreateLChannel(physical[i], mode, ranges[i]));
    QCOMPARE(configure(&m, table, adcHz), 0);
    QCOMPARE(KSXA_Start(&m), 0);
    const int count = physical.size();
    // Frames of odd sizes cross the service's internal chunking too.
    const int frame = count * 10007;
    std::vector<unsigned> w(static_cast<size_t>(frame));
    std::vector<double> v(static_cast<size_t>(frame));
    long long base = 0;
    // Three frames in a row, with base advancing by frame so that the expected signal continues
    // across them.
    for (int f = 0; f < 3; ++f) {
        QCOMPARE(KSXA_Recv(&m, w.data(), nullptr, frame, 5000), frame);
        int n = frame;
        QCOMPARE(KSXA_ProcessData(&m, w.data(), v.data(), &n, 1, 1), 0);
        QCOMPARE(n, frame);
        const StreamCheck c =
            checkFrame(v, n, std::vector<int>(physical.begin(), physical.end()),
                       std::vector<int>(ranges.begin(), ranges.end()), base, adcHz);
        QVERIFY2(c.mismatches == 0, qPrintable(QStringLiteral("frame %1: %2 mismatches, first %3")
                                                   .arg(f)
                                                   .arg(c.mismatches)
                                                   .arg(c.first)));
        base += frame;
    }
    QCOMPARE(KSXA_Stop(&m), 0);
    // A new start begins the signals at t = 0 again.
    QCOMPARE(KSXA_Start(&m), 0);
    // 100 sets after the restart, checked from conversion index 0.
    QCOMPARE(KSXA_Recv(&m, w.data(), nullptr, count * 100, 5000), count * 100);
    int n = count * 100;
    QCOMPARE(KSXA_ProcessData(&m, w.data(), v.data(), &n, 1, 1), 0);
    QCOMPARE(checkFrame(v, n, std::vector<int>(physical.begin(), physical.end()),
                        std::vector<int>(ranges.begin(), ranges.end()), 0, adcHz)
                 .mismatches,
             0LL);
    QCOMPARE(KSXA_Close(&m), 0);
}

void TestHwapiService::recvTimesOutWithWhatArrived()
{
    TKSXA m;
    KSXA_Init(&m);
    QCOMPARE(KSXA_Open(&m, kAddress, kPort, "CR1", 2), 0);
    QCOMPARE(configure(&m, {KSXA_CreateLChannel(0, 0, 0)}, 20000), 0);
    QCOMPARE(KSXA_Start(&m), 0);
    // 10 s worth of words, 300 ms to wait: about 6000 arrive.
    std::vector<unsigned> w(200000);
    QElapsedTimer t;
    t.start();
    const int r = KSXA_Recv(&m, w.data(), nullptr, 200000, 300);
    const qint64 ms = t.elapsed();
    // The bounds, half and twice the expected 6000, allow for scheduling jitter.
    QVERIFY2(r >= 3000 && r <= 12000, qPrintable(QString::number(r)));
    QVERIFY2(ms >= 250 && ms < 1500, qPrintable(QString::number(ms)));
    // Nothing lost across the time-out: the next words continue the stream.
    int n = r;
    std::vector<double> v(static_cast<size_t>(r));
    QCOMPARE(KSXA_ProcessData(&m, w.data(), v.data(), &n, 1, 1), 0);
    QCOMPARE(KSXA_Recv(&m, w.data(), nullptr, 100, 2000), 100);
    // A zero time-out returns at once with whatever is there.
    t.restart();
    // Any non-negative count passes, since the amount depends on what has already arrived.
    QVERIFY(KSXA_Recv(&m, w.data(), nullptr, 100000, 0) >= 0);
    QVERIFY(t.elapsed() < 500);
    QCOMPARE(KSXA_Close(&m), 0);
}

void TestHwapiService::backlogIsKeptAndBounded()
{
    TKSXA m;
    KSXA_Init(&m);
    QCOMPARE(KSXA_Open(&m, kAddress, kPort, "CR1", 2), 0);
    // Channel 1 in mode 0 together with channel 20 in mode 1 is refused, and the descriptor can
    // still be configured again afterwards.
    QCOMPARE(configure(&m, {KSXA_CreateLChannel(1, 0, 1), KSXA_CreateLChannel(20, 1, 0)}, 20000),
             KSXA_ERR_BAD_CONFIG);
    const std::vector<unsigned char> table = {KSXA_CreateLChannel(1, 1, 1),
                                              KSXA_CreateLChannel(20, 1, 0)};
    QCOMPARE(configure(&m, table, 20000), 0);
    QCOMPARE(KSXA_Start(&m), 0);
    // The reader falls behind by 0.5 s; the words are still there, in order.
    QTest::qWait(500);
    std::vector<unsigned> w(8000);
    std::vector<double> v(8000);
    QElapsedTimer t;
    t.start();
    QCOMPARE(KSXA_Recv(&m, w.data(), nullptr, 8000, 2000), 8000);
    // 8000 new words would take 400 ms, so under 150 ms shows they came from the backlog.
    QVERIFY2(t.elapsed() < 150, qPrintable(QString::number(t.elapsed())));
    int n = 8000;
    QCOMPARE(KSXA_ProcessData(&m, w.data(), v.data(), &n, 1, 1), 0);
    // base 0: these are the first words of the stream, so none were dropped while the reader
    // waited.
    QCOMPARE(checkFrame(v, n, {1, 20}, {1, 0}, 0, 20000).mismatches, 0LL);
    QCOMPARE(KSXA_Close(&m), 0);
}

void TestHwapiService::isOpenedDoesNotWaitForRecv()
{
    TKSXA m;
    KSXA_Init(&m);
    QCOMPARE(KSXA_Open(&m, kAddress, kPort, "CR1", 2), 0);
    QCOMPARE(configure(&m, {KSXA_CreateLChannel(0, 0, 0)}, 20000), 0);
    QCOMPARE(KSXA_Start(&m), 0);
    std::atomic<int> result{1};
    std::vector<unsigned> w(40000);
    // 40000 words at 20 kHz is 2 s, so this receive is still waiting throughout the 20 polls below
    // (about 400 ms).
    std::thread reader([&] { result = KSXA_Recv(&m, w.data(), nullptr, 40000, 5000); });
    // While the reader waits for 2 s of words, other threads get answers at once.
    QElapsedTimer t;
    for (int i = 0; i < 20; ++i) {
        t.restart();
        QCOMPARE(KSXA_IsOpened(&m), 0);
        // Each call must return within 100 ms while the reader's receive is pending.
        QVERIFY(t.elapsed() < 100);
        QTest::qWait(20);
    }
    reader.join();
    QCOMPARE(result.load(), 40000);
    QCOMPARE(KSXA_Close(&m), 0);
}

// One thread keeps calling on a descriptor while another closes and reopens
// it, as the module thread and the engine do. Every answer is one a caller
// can act on; under ThreadSanitizer the descriptor's connection id must not
// be a data race.
void TestHwapiService::reopenWhileAnotherThreadCalls()
{
    TKSXA m;
    KSXA_Init(&m);
    QCOMPARE(KSXA_Open(&m, kAddress, kPort, "CR1", 2), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::atomic<int> unexpected{0};
    std::thread caller([&] {
        unsigned w[4];
        while (!stop) {
            const int opened = KSXA_IsOpened(&m);
            // The 20 ms time-out keeps each iteration short, so the calls overlap many closes and
            // reopens.
            const int r = KSXA_Recv(&m, w, nullptr, 4, 20);
            // Open or not, started or not, or cut off by the close: nothing else.
            if ((opened != 0 && opened != KSXA_ERR_NOT_OPEN) ||
                (r < 0 && r != -KSXA_ERR_NOT_OPEN && r != -KSXA_ERR_NOT_RUNNING &&
                 r != -KSXA_ERR_CONNECTION_LOST))
                ++unexpected;
            ++calls;
        }
    });
    for (int i = 0; i < 15; ++i) {
        QCOMPARE(KSXA_Close(&m), 0);
        QCOMPARE(KSXA_Open(&m, kAddress, kPort, "CR1", 2), 0);
        const int before = calls;
        // Waits for at least one more call from the other thread after each reopen, so every cycle
        // runs concurrently with it.
        QTRY_VERIFY_WITH_TIMEOUT(calls > before, 5000);
    }
    stop = true;
    caller.join();
    QCOMPARE(unexpected.load(), 0);
    // The loop's last step is an open, so the descriptor ends open.
    QCOMPARE(KSXA_IsOpened(&m), 0);
    QCOMPARE(KSXA_Close(&m), 0);
}

void TestHwapiService::closeCutsPendingRecv()
{
    TKSXA m;
    KSXA_Init(&m);
    QCOMPARE(KSXA_Open(&m, kAddress, kPort, "CR1", 2), 0);
    QCOMPARE(configure(&m, {KSXA_CreateLChannel(0, 0, 0)}, 20000), 0);
    QCOMPARE(KSXA_Start(&m), 0);
    std::atomic<int> result{1};
    std::atomic<bool> done{false};
    // 400000 words at 20 kHz is 20 s, the same as the time-out, so only the close can end the call
    // early.
    std::vector<unsigned> w(400000);
    std::thread reader([&] {
        result = KSXA_Recv(&m, w.data(), nullptr, 400000, 20000);
        done = true;
    });
    QTest::qWait(200); // let the reader get into its wait
    QElapsedTimer t;
    t.start();
    QCOMPARE(KSXA_Close(&m), 0);
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 2000);
    reader.join();
    QVERIFY(t.elapsed() < 2000);
    // The cut receive returns a negative code.
    QVERIFY(result.load() < 0);
    QVERIFY(KSXA_IsOpened(&m) != 0);
    // The module is free again at once.
    TKSXA other;
    KSXA_Init(&other);
    QTRY_COMPARE_WITH_TIMEOUT(KSXA_Open(&other, kAddress, kPort, "CR1", 2), 0, 2000);
    QCOMPARE(KSXA_Close(&other), 0);
}

void TestHwapiService::malformedRequestLeavesOthersServed()
{
    TKSXA m;
    KSXA_Init(&m);
    QCOMPARE(KSXA_Open(&m, kAddress, kPort, "CR1", 2), 0);
    QCOMPARE(configure(&m, {KSXA_CreateLChannel(0, 0, 0)}, 20000), 0);
    QCOMPARE(KSXA_Start(&m), 0);
    std::vector<unsigned> w(2000);
    // A live stream on a well-behaved client, which keeps running while the bad clients connect.
    QCOMPARE(KSXA_Recv(&m, w.data(), nullptr, 2000, 2000), 2000);

    // Each entry is sent on a connection of its own.
    const QByteArray garbage[] = {
        QByteArray("GET / HTTP/1.0\r\n\r\n"),
        QByteArray(40, char(0xFF)),
        // A good header announcing an oversized payload.
        QByteArray::fromHex("4b53583110000000010000000000000000000100"),
        // An unknown request.
        QByteArray::fromHex("4b535831ee000000010000000000000000000000"),
    };
    for (const QByteArray &g : garbage) {
        const ksxnet::SocketHandle s = ksxnet::connectTcp(0x7F000001u, sim.port(), 2000);
        QVERIFY(s != ksxnet::kInvalidSocket);
        const auto deadline = ksxnet::Clock::now() + std::chrono::seconds(5);
        QCOMPARE(int(ksxnet::sendAll(s, g.constData(), size_t(g.size()), deadline)),
                 int(ksxnet::IoResult::Ok));
        // The service hangs up on that client...
        char c;
        // Reading one byte must end with Closed: the service hangs up without sending anything
        // first.
        QCOMPARE(int(ksxnet::recvAll(s, &c, 1, deadline)), int(ksxnet::IoResult::Closed));
        ksxnet::closeSocket(s);
    }
    // ...and keeps serving the others.
    QVERIFY(sim.isRunning());
    QCOMPARE(KSXA_IsOpened(&m), 0);
    QCOMPARE(KSXA_Recv(&m, w.data(), nullptr, 2000, 2000), 2000);
    QCOMPARE(KSXA_Close(&m), 0);
    // Each one is reported on the service's standard error.
    QTRY_VERIFY_WITH_TIMEOUT(sim.standardError().count("closed:") >= 4, 3000);
}

void TestHwapiService::serviceKilledMidStream()
{
    TKSX control;
    KSX_Init(&control);
    // A control connection is opened too, so the loss is checked on both client libraries.
    QCOMPARE(KSX_OpenSvcControl(&control, kAddress, kPort), 0);
    TKSXA m;
    KSXA_Init(&m);
    QCOMPARE(KSXA_Open(&m, kAddress, kPort, "CR1", 2), 0);
    QCOMPARE(configure(&m, {KSXA_CreateLChannel(0, 0, 0)}, 20000), 0);
    QCOMPARE(KSXA_Start(&m), 0);
    std::atomic<int> result{1};
    std::atomic<bool> done{false};
    std::vector<unsigned> w(200000);
    std::thread reader([&] {
        result = KSXA_Recv(&m, w.data(), nullptr, 200000, 20000);
        done = true;
    });
    QTest::qWait(200);
    QElapsedTimer t;
    t.start();
    // Killing the process drops all of its connections while the reader waits.
    sim.kill();
    // The pending request fails at once, not after its 20 s time-out.
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 2000);
    reader.join();
    QVERIFY(result.load() < 0);
    QVERIFY2(t.elapsed() < 2000, qPrintable(QString::number(t.elapsed())));
    t.restart();
    // After the loss, calls fail within 1 s instead of waiting out their time-outs.
    QVERIFY(KSXA_Recv(&m, w.data(), nullptr, 100, 5000) < 0);
    QVERIFY(KSXA_Stop(&m) != 0);
    QVERIFY(t.elapsed() < 1000);
    QVERIFY(KSXA_IsOpened(&m) != 0);
    QVERIFY(KSX_IsOpened(&control) != 0);
    // A close on a lost connection reports an error.
    QVERIFY(KSXA_Close(&m) != 0);

    // Back again on the same port: both connect as before.
    QVERIFY2(sim.restart(), qPrintable(sim.errorString()));
    QCOMPARE(KSX_OpenSvcControl(&control, kAddress, kPort), 0);
    QCOMPARE(KSX_IsOpened(&control), 0);
    QCOMPARE(KSXA_Open(&m, kAddress, kPort, "CR1", 2), 0);
    QCOMPARE(KSXA_Close(&m), 0);
    QCOMPARE(KSX_Close(&control), 0);
}

void TestHwapiService::noService()
{
    // cleanup restarts the killed service after this test.
    sim.kill();
    TKSX k;
    KSX_Init(&k);
    TKSXA m;
    KSXA_Init(&m);
    QElapsedTimer t;
    t.start();
    // Nothing is listening, so both connects fail with their CONNECT codes, together within 1 s.
    QCOMPARE(KSX_OpenSvcControl(&k, kAddress, kPort), KSX_ERR_CONNECT);
    QCOMPARE(KSXA_Open(&m, kAddress, kPort, "CR1", 2), KSXA_ERR_CONNECT);
    QVERIFY(t.elapsed() < 1000);
    QVERIFY(KSX_IsOpened(&k) != 0);
    QCOMPARE(text(KSXA_ERR_CONNECT), QStringLiteral("Нет связи со службой крейтов"));
}

QTEST_GUILESS_MAIN(TestHwapiService)
#include "tst_hwapi_service.moc"
