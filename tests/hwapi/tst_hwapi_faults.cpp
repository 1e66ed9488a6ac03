// Faults the simulated module injects, as the client libraries report them.
#include "simprocess.h"
#include "testscenarios.h"

#include <QElapsedTimer>
#include <QtTest>

#include <cstdio>

using namespace hwtest;

namespace {

// Slot n of crate "F" carries one fault; every module reads 0.5 V on
// channel 1 and -0.25 V on channel 2 (and 0 V on the others).
QByteArray faultScenario()
{
    // Every slot gets the same channel object, so the modules differ only in their faults entry.
    const char *channels = R"("channels": { "1": { "dc": 0.5 }, "2": { "dc": -0.25 } })";
    // Entries map to slots in order, entry k to slot k + 1: open with -7 sits in slot 10, the
    // stall in slot 11 and the late replies in slot 12. The tests address faults by these slot
    // numbers, so reordering or inserting an entry shifts them.
    const char *faults[] = {
        R"("open": 19)",
        R"("config": 42)",
        R"("close": 18)",
        R"("setAdc": 12)",
        R"("start": 19)",
        R"("stop": 20)",
        R"("recvErrorEvery": 2)",
        R"("shortFrameEvery": 2)",
        R"("badDataEvery": 3)",
        R"("open": -7)",
        R"("stallAfterMs": 300, "stallForMs": 3000)",
        R"("replyDelayMs": 2500)",
    };
    QByteArray slotList;
    int slot = 1;
    for (const char *f : faults) {
        // The separator goes only between entries, which keeps a trailing comma out of the JSON
        // array.
        if (!slotList.isEmpty())
            slotList += ",\n";
        // %1 fills both the slot and the serial, so slot 12 gets serial F12. The two-argument arg
        // fills %2 and %3 in one pass, so text inside the channel or fault strings is not
        // rescanned for placeholders.
        slotList +=
            QStringLiteral(R"({ "slot": %1, "type": 2827, "serial": "F%1", %2, "faults": { %3 } })")
                .arg(slot++)
                .arg(QLatin1String(channels), QLatin1String(f))
                .toUtf8();
    }
    // All modules sit in one crate with serial F, the name every test passes to KSXA_Open.
    return R"({ "crates": [ { "serial": "F", "slots": [ )" + slotList + " ] } ] }";
}

} // namespace

// Each test opens the slot that carries the fault it checks, against one simulated service that is
// shared by the whole class.
class TestHwapiFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void callFaults_data();
    void callFaults();
    void recvErrorEvery();
    void shortFrameEvery();
    void badDataEvery();
    void stallCutsChannelSetThenGoesOn_data();
    void stallCutsChannelSetThenGoesOn();
    void moduleRepliesLate();
    void serviceRepliesLate_data();
    void serviceRepliesLate();

private:
    // Opens slot n of crate F and streams channels 1 and 2 at 20 kHz.
    bool startStream(TKSXA *m, int slot);
    // Started once in initTestCase and shared by every test of the class.
    SimProcess sim;
};

void TestHwapiFaults::initTestCase()
{
    // QTest runs no test function after a failed initTestCase, so a service that cannot start
    // stops the whole class here, with its reason.
    QVERIFY2(sim.start(faultScenario()), qPrintable(sim.errorString()));
}

bool TestHwapiFaults::startStream(TKSXA *m, int slot)
{
    // The && chain stops at the first failing call, so the result only says whether open, set-up
    // and start all returned 0. It does not say which one failed.
    KSXA_Init(m);
    return KSXA_Open(m, kAddress, kPort, "F", slot) == 0 &&
           configure(m, {KSXA_CreateLChannel(0, 1, 1), KSXA_CreateLChannel(1, 1, 1)}, 20000) == 0 &&
           KSXA_Start(m) == 0;
}

// Each row names the slot that holds the fault, the call that fails, the status the scenario
// injects and the text hwtest::text must give for that status.
void TestHwapiFaults::callFaults_data()
{
    QTest::addColumn<int>("slot");
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("text");
    QTest::newRow("open") << 1 << "open" << 19 << QStringLiteral("Модуль не отвечает");
    // A negative status passes through KSXA_Open unchanged and still maps to a text.
    QTest::newRow("open, negative code") << 10 << "open" << -7 << QStringLiteral("Крейт не найден");
    QTest::newRow("config") << 2 << "config" << 42 << QStringLiteral("Неизвестная ошибка");
    QTest::newRow("close") << 3 << "close" << 18
                           << QStringLiteral("Сбой при приёме данных от модуля");
    QTest::newRow("setAdc") << 4 << "setAdc" << 12
                            << QStringLiteral("Недопустимая конфигурация АЦП");
    QTest::newRow("start") << 5 << "start" << 19 << QStringLiteral("Модуль не отвечает");
    QTest::newRow("stop") << 6 << "stop" << 20 << QStringLiteral("Служба крейтов отклонила запрос");
}

void TestHwapiFaults::callFaults()
{
    QFETCH(int, slot);
    QFETCH(QString, call);
    QFETCH(int, status);
    QFETCH(QString, text);
    // The text mapping is checked first, apart from any connection.
    QCOMPARE(hwtest::text(status), text);

    TKSXA m;
    KSXA_Init(&m);
    // Every row starts with open. Later rows need each earlier call to return 0, so the function
    // walks open, config, then close or setAdc, start and stop, and returns at the row's call.
    const int open = KSXA_Open(&m, kAddress, kPort, "F", slot);
    if (call == QLatin1String("open")) {
        QCOMPARE(open, status);
        // A failed open leaves the descriptor not opened; KSXA_IsOpened gives 0 only while open.
        QVERIFY(KSXA_IsOpened(&m) != 0);
        return;
    }
    QCOMPARE(open, 0);
    const int config = KSXA_GetConfig(&m);
    // Only the config row expects the injected status here; every other row needs 0 to go on.
    QCOMPARE(config, call == QLatin1String("config") ? status : 0);
    if (call == QLatin1String("config")) {
        // The connection stays open and usable.
        QCOMPARE(KSXA_IsOpened(&m), 0);
        QCOMPARE(KSXA_Close(&m), 0);
        return;
    }
    if (call == QLatin1String("close")) {
        // The close fault is reported as a status, yet the module is still released.
        QCOMPARE(KSXA_Close(&m), status);
        // Closed all the same: the module is free for the next open.
        QVERIFY(KSXA_IsOpened(&m) != 0);
        // Reopening the same slot with 0 shows that the service really let the module go.
        QCOMPARE(KSXA_Open(&m, kAddress, kPort, "F", slot), 0);
        // Re-initialising drops the reopened connection without a close; the service frees the
        // module once it notices.
        KSXA_Init(&m);
        return;
    }
    // -1 is a sentinel: a rejected set-up must leave channelRate untouched, which the setAdc row
    // checks.
    m.channelRate = -1;
    // One channel at 100 kHz. For the setAdc row the service answers with the injected status.
    const int setAdc = configure(&m, {KSXA_CreateLChannel(0, 0, 0)}, 100000);
    if (call == QLatin1String("setAdc")) {
        QCOMPARE(setAdc, status);
        QCOMPARE(m.channelRate, -1.0);
        // A rejected set-up leaves the module unconfigured, so start is refused.
        QCOMPARE(KSXA_Start(&m), KSXA_ERR_NOT_CONFIGURED);
        QCOMPARE(KSXA_Close(&m), 0);
        return;
    }
    QCOMPARE(setAdc, 0);
    const int start = KSXA_Start(&m);
    if (call == QLatin1String("start")) {
        QCOMPARE(start, status);
        unsigned w[4];
        // Recv reports errors as negated codes. After a failed start the stream is not running.
        QCOMPARE(KSXA_Recv(&m, w, nullptr, 4, 100), -KSXA_ERR_NOT_RUNNING);
        QCOMPARE(KSXA_Close(&m), 0);
        return;
    }
    QCOMPARE(start, 0);
    QCOMPARE(KSXA_Stop(&m), status);
    // The stream has stopped all the same, so a new start works.
    QCOMPARE(KSXA_Start(&m), 0);
    QCOMPARE(KSXA_Close(&m), 0);
}

// Slot 7 fails every second receive. Frames 2, 4 and 6 return the negated receive error, while
// frames 1, 3 and 5 still deliver all 400 words, so a failed receive does not end the stream.
void TestHwapiFaults::recvErrorEvery()
{
    TKSXA m;
    QVERIFY(startStream(&m, 7));
    std::vector<unsigned> w(400);
    std::vector<double> v(400);
    for (int frame = 1; frame <= 6; ++frame) {
        const int r = KSXA_Recv(&m, w.data(), nullptr, 400, 2000);
        if (frame % 2 == 0) {
            QCOMPARE(r, -KSXA_ERR_RECV);
            QCOMPARE(text(r), QStringLiteral("Сбой при приёме данных от модуля"));
            continue;
        }
        QCOMPARE(r, 400);
        int n = r;
        // 400 words of two channels convert in place. The first two values, one per logical
        // channel, must be within step(1) of the scenario's 0.5 V and -0.25 V.
        QCOMPARE(KSXA_ProcessData(&m, w.data(), v.data(), &n, 1, 1), 0);
        QVERIFY(std::fabs(v[0] - 0.5) <= step(1));
        QVERIFY(std::fabs(v[1] + 0.25) <= step(1));
    }
    QCOMPARE(KSXA_Close(&m), 0);
}

// Slot 8 cuts every second frame short.
void TestHwapiFaults::shortFrameEvery()
{
    TKSXA m;
    QVERIFY(startStream(&m, 8));
    std::vector<unsigned> w(4000);
    std::vector<double> v(4000);
    // The first frame is whole: 4000 words, 2000 channel sets.
    QCOMPARE(KSXA_Recv(&m, w.data(), nullptr, 4000, 2000), 4000);
    // The second frame comes short, cut inside a channel set, and at once.
    QElapsedTimer t;
    t.start();
    // A 5 s time-out combined with the 1 s bound below shows that the short frame is returned as
    // soon as it arrives, not after waiting for the rest.
    const int r = KSXA_Recv(&m, w.data(), nullptr, 4000, 5000);
    // With two channels, an odd count means the frame ends after logical channel 0 of a set.
    QVERIFY2(r > 0 && r < 4000 && r % 2 != 0, qPrintable(QString::number(r)));
    QVERIFY(t.elapsed() < 1000);
    // The receiver completes the channel set; the stream then continues aligned.
    QCOMPARE(KSXA_Recv(&m, w.data(), nullptr, 1, 1000), 1);
    QCOMPARE(KSXA_Recv(&m, w.data(), nullptr, 4000, 2000), 4000);
    int n = 4000;
    QCOMPARE(KSXA_ProcessData(&m, w.data(), v.data(), &n, 1, 1), 0);
    // With 4000 words, v[0] is logical 0 and v[3999] is logical 1, so both ends confirm the
    // alignment.
    QVERIFY(std::fabs(v[0] - 0.5) <= step(1));
    QVERIFY(std::fabs(v[3999] + 0.25) <= step(1));
    QCOMPARE(KSXA_Close(&m), 0);
}

// Slot 9 makes every third frame fail conversion. Frames 3 and 6 give KSXA_ERR_BAD_DATA from
// ProcessData, although Recv still returns all 400 words.
void TestHwapiFaults::badDataEvery()
{
    TKSXA m;
    QVERIFY(startStream(&m, 9));
    std::vector<unsigned> w(400);
    std::vector<double> v(400);
    for (int frame = 1; frame <= 6; ++frame) {
        QCOMPARE(KSXA_Recv(&m, w.data(), nullptr, 400, 2000), 400);
        int n = 400;
        const int rc = KSXA_ProcessData(&m, w.data(), v.data(), &n, 1, 1);
        if (frame % 3 == 0) {
            QCOMPARE(rc, KSXA_ERR_BAD_DATA);
            QCOMPARE(text(rc),
                     QStringLiteral("Данные не соответствуют таблице логических каналов"));
        } else {
            QCOMPARE(rc, 0);
            // A good frame converts all 400 words and leaves n unchanged.
            QCOMPARE(n, 400);
        }
    }
    QCOMPARE(KSXA_Close(&m), 0);
}

void TestHwapiFaults::stallCutsChannelSetThenGoesOn_data()
{
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("stopsAfter"); // words delivered before the stall
    // 300 ms at 20 kHz is 6000 conversions; then one word into the next set.
    QTest::newRow("one channel") << 1 << 6000;
    // With 2 or 3 channels, the count of 6001 ends one word into a set, leaving 1 or 2 of its
    // words outstanding.
    QTest::newRow("two channels: an odd count") << 2 << 6001;
    QTest::newRow("three channels") << 3 << 6001;
}

// Slot 11 stalls 300 ms after start for 3000 ms. The stream must stop partway through a channel
// set, resume after the stall, and lose or shift no word.
void TestHwapiFaults::stallCutsChannelSetThenGoesOn()
{
    QFETCH(int, channels);
    QFETCH(int, stopsAfter);
    // 2400 is a whole number of sets for 1, 2 and 3 channels (2400, 1200 and 800 sets), so only
    // the stall can end a read mid-set.
    constexpr int frame = 2400; // whole sets for 1, 2 and 3 channels
    // No word after the cut can exist before 3300 ms from start.
    constexpr int stallMs = 300 + 3000;
    TKSXA m;
    KSXA_Init(&m);
    QCOMPARE(KSXA_Open(&m, kAddress, kPort, "F", 11), 0);
    std::vector<unsigned char> table;
    for (int c = 0; c < channels; ++c)
        table.push_back(KSXA_CreateLChannel(std::uint8_t(c), 1, 1));
    QCOMPARE(configure(&m, table, 20000), 0);
    QElapsedTimer sinceStart;
    sinceStart.start();
    QCOMPARE(KSXA_Start(&m), 0);

    std::vector<unsigned> w(frame);
    std::vector<double> v(frame);
    // Whole frames until the stream falls silent: a read that times out short.
    int delivered = 0, r = 0;
    // For one channel the reads return 2400, 2400 and then 1200, and the short read ends the loop
    // at 6000.
    for (;;) {
        r = KSXA_Recv(&m, w.data(), nullptr, frame, 1000);
        QVERIFY2(r >= 0, qPrintable(text(r)));
        delivered += r;
        if (r < frame)
            break;
        // Ends the loop if no stall ever comes, at three times the expected count.
        QVERIFY2(delivered < 3 * stopsAfter, "the stream never stalled");
    }
    QCOMPARE(delivered, stopsAfter);
    // The short read ended before the stall was over, so the stall, not a late stream, cut it.
    QVERIFY(sinceStart.elapsed() < stallMs);

    // Completing the cut set waits out the stall; no word is lost or shifted.
    const int rest = (channels - delivered % channels) % channels;
    if (rest > 0)
        QCOMPARE(KSXA_Recv(&m, w.data(), nullptr, rest, 8000), rest);
    // Once the set is complete, this frame starts at logical 0. The per-word check below relies on
    // that.
    QCOMPARE(KSXA_Recv(&m, w.data(), nullptr, frame, 8000), frame);
    // Word stopsAfter + 1 cannot exist before the stall is over.
    QVERIFY2(sinceStart.elapsed() >= stallMs - 5,
             qPrintable(QString::number(sinceStart.elapsed())));
    int n = frame;
    QCOMPARE(KSXA_ProcessData(&m, w.data(), v.data(), &n, 1, 1), 0);
    const double expected[3] = {0.5, -0.25, 0.0};
    // Samples every 301st word (2400 / 8 + 1). i % channels is the logical channel, and expected
    // holds the scenario voltages in logical order.
    for (int i = 0; i < frame; i += frame / 8 + 1)
        QVERIFY2(std::fabs(v[std::size_t(i)] - expected[i % channels]) <= step(1),
                 qPrintable(QStringLiteral("word %1: %2 V").arg(i).arg(v[std::size_t(i)])));
    QCOMPARE(KSXA_Close(&m), 0);
}

// Slot 12 delays every reply by 2500 ms, the scenario's replyDelayMs.
void TestHwapiFaults::moduleRepliesLate()
{
    constexpr int delayMs = 2500;
    TKSXA m;
    KSXA_Init(&m);
    QElapsedTimer t;
    t.start();
    // The open's own reply is late, and so is every call on the module.
    QCOMPARE(KSXA_Open(&m, kAddress, kPort, "F", 12), 0);
    // Only a lower bound is checked, so a slower service still passes.
    QVERIFY(t.elapsed() >= delayMs);
    t.restart();
    QCOMPARE(KSXA_GetConfig(&m), 0);
    QVERIFY(t.elapsed() >= delayMs);
    // GetConfig filled the serial: the scenario's F followed by the slot number.
    QCOMPARE(QByteArray(m.serial), QByteArray("F12"));
    // A module without the fault on the same service answers at once.
    TKSXA other;
    KSXA_Init(&other);
    t.restart();
    QCOMPARE(KSXA_Open(&other, kAddress, kPort, "F", 7), 0);
    QCOMPARE(KSXA_GetConfig(&other), 0);
    // Slot 7 answers within 2500 ms on the same service, so the delay belongs to the module, not
    // to the service.
    QVERIFY2(t.elapsed() < delayMs, qPrintable(QString::number(t.elapsed())));
    QCOMPARE(KSXA_Close(&other), 0);

    // Data later than the client allows for: a time-out, not a hang.
    QCOMPARE(configure(&m, {KSXA_CreateLChannel(0, 1, 1)}, 20000), 0);
    QCOMPARE(KSXA_Start(&m), 0);
    unsigned w[16];
    t.restart();
    // 100 ms is passed in, yet the assertion below needs at least 2 s before the time-out is
    // reported. The descriptor stays open afterwards.
    QCOMPARE(KSXA_Recv(&m, w, nullptr, 16, 100), -KSXA_ERR_TIMEOUT);
    QVERIFY(t.elapsed() >= 2000);
    QVERIFY(KSXA_IsOpened(&m) != 0);
    // Only the release of slot 12 matters after this close; the retry loop below waits for it.
    KSXA_Close(&m);

    // The service noticed the client giving up and freed the module.
    TKSXA again;
    KSXA_Init(&again);
    int rc = -1;
    // The timer starts invalid, so the first pass starts it. The loop retries every 50 ms while
    // the module is busy, for up to 10 s, and stops at the first other result.
    for (QElapsedTimer wait; !wait.isValid() || wait.elapsed() < 10000;) {
        if (!wait.isValid())
            wait.start();
        rc = KSXA_Open(&again, kAddress, kPort, "F", 12);
        if (rc != KSXA_ERR_BUSY)
            break;
        QTest::qWait(50);
    }
    // Still busy after 10 s fails here.
    QCOMPARE(rc, 0);
    KSXA_Close(&again);
}

// atLeastMs is the shortest time the open may take: the full 600 ms delay on success, or the 3 s
// call time-out less 100 ms of slack.
void TestHwapiFaults::serviceRepliesLate_data()
{
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("atLeastMs");
    QTest::newRow("within the call time-out") << 600 << 0 << 600;
    // The control call allows 3 s.
    QTest::newRow("past the call time-out") << 5000 << int(KSX_ERR_TIMEOUT) << 2900;
}

void TestHwapiFaults::serviceRepliesLate()
{
    QFETCH(int, delayMs);
    QFETCH(int, status);
    QFETCH(int, atLeastMs);
    // The clients go back to the shared service whatever the outcome.
    struct PortBack
    {
        quint16 port;
        // The destructor runs on every exit from this function, including a QVERIFY or QCOMPARE
        // that returns early, so later tests are not left pointing at the late service.
        ~PortBack() { qputenv("KSX_SERVICE_PORT", QByteArray::number(port)); }
    } back{sim.port()};
    // A second service that delays every reply by delayMs and holds one crate, D. It lives until
    // the test returns.
    SimProcess late;
    QVERIFY2(late.start(QStringLiteral(R"({ "replyDelayMs": %1, "crates": [ { "serial": "D" } ] })")
                            .arg(delayMs)
                            .toUtf8()),
             qPrintable(late.errorString()));
    TKSX k;
    KSX_Init(&k);
    QElapsedTimer t;
    t.start();
    // The result is 0 when the reply beats the time-out and KSX_ERR_TIMEOUT otherwise.
    QCOMPARE(KSX_OpenSvcControl(&k, kAddress, kPort), status);
    QVERIFY(t.elapsed() >= atLeastMs);
    // The 8 s ceiling catches an open that hangs on the 5 s reply instead of timing out.
    QVERIFY2(t.elapsed() < 8000, qPrintable(QString::number(t.elapsed())));
    if (status == 0) {
        char serials[KSX_CRATE_COUNT][KSX_SERIAL_SIZE] = {};
        t.restart();
        QCOMPARE(KSX_GetCrates(&k, serials), 0);
        // Every call on the late service pays the delay, not only the open.
        QVERIFY(t.elapsed() >= delayMs);
        QCOMPARE(QByteArray(serials[0]), QByteArray("D"));
    } else {
        // A timed-out open leaves the control descriptor not opened.
        QVERIFY(KSX_IsOpened(&k) != 0);
    }
    KSX_Close(&k);
}

QTEST_GUILESS_MAIN(TestHwapiFaults)
#include "tst_hwapi_faults.moc"
