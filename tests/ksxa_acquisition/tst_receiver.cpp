// The acquisition receiver against a scripted module library: frame sizing,
// the receive loop's handling of short frames and failures, and the run state.
#include "fakeksxa.h"
#include "messagelog.h"
#include "modulereceiverksxa.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

namespace {

// A receiver in its own thread, as the module runs it, over `channels`
// logical channels 0, 1, 2, ... With the default 1 kHz signal at 4 kHz per
// channel a frame has 500 samples per channel, lasts 125 ms and times out
// after 1125 ms.
struct Rig
{
    TKSXA handle;
    ChannelSamplesList table;
    QMutex lock;
    QThread thread;
    std::unique_ptr<ModuleReceiverKsxa> rx;

    explicit Rig(int channels = 3)
    {
        KSXA_Init(&handle);
        handle.channelCount = channels;
        for (int i = 0; i < channels; ++i)
            handle.channelTable[i] = KSXA_CreateLChannel(static_cast<unsigned char>(i), 0, 0);
        rx = std::make_unique<ModuleReceiverKsxa>(&handle, &table, &lock);
        rx->moveToThread(&thread);
        thread.start();
        ModuleReceiverKsxa *receiver = rx.get();
        fake::setStopHint([receiver] { return receiver->isStopping(); });
    }
    ~Rig()
    {
        fake::release();
        if (rx->isRunning())
            rx->stop();
        fake::setStopHint(nullptr);
        thread.quit();
        if (!thread.wait(10000))
            qFatal("receiver thread did not end");
    }
    int configure(double hz = 1000.0, double rateKHz = 4.0)
    {
        fake::setChannelRate(rateKHz);
        return rx->configure(hz);
    }
    // What the scripted library answers to the next frame requests and conversions.
    static void script(const QVector<int> &recvResults, const QVector<int> &processResults)
    {
        for (int r : recvResults)
            fake::pushRecv(r);
        for (int rc : processResults)
            fake::pushProcess(rc);
    }
    std::vector<double> queue(int i)
    {
        QMutexLocker guard(&lock);
        return std::vector<double>(table[i].samples.begin(), table[i].samples.end());
    }
    size_t queued()
    {
        QMutexLocker guard(&lock);
        size_t n = 0;
        for (const ChannelSamples &c : table)
            n += c.samples.size();
        return n;
    }
};

// Every queued sample is a word number of the stream: on channel c of L it must
// be c mod L, and consecutive samples of a channel one channel set apart unless
// a whole frame was dropped in between (a multiple of L still). Returns a
// description of the first sample out of place, empty when all are in place.
QString misplaced(Rig &rig, int channels)
{
    for (int c = 0; c < channels; ++c) {
        const std::vector<double> q = rig.queue(c);
        for (size_t k = 0; k < q.size(); ++k) {
            const auto word = static_cast<long long>(q[k]);
            if (word % channels != c)
                return QStringLiteral("channel %1, sample %2: word %3 belongs to channel %4")
                    .arg(c)
                    .arg(k)
                    .arg(word)
                    .arg(word % channels);
        }
    }
    return QString();
}

// Requests for a whole frame among the recorded ones.
int frameRequests(int frameWords)
{
    int n = 0;
    for (const fake::RecvCall &c : fake::recvCalls())
        n += c.count == frameWords ? 1 : 0;
    return n;
}

} // namespace

class TestReceiver : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { m_log.install(); }
    void init();

    void frameSizing_data();
    void frameSizing();
    void rejectedConfiguration_data();
    void rejectedConfiguration();
    void setAdcFailureKeepsFrame();
    void queuesKeptOnlyForSameFrameLength_data();
    void queuesKeptOnlyForSameFrameLength();
    void badFrequencyStartFails();
    void channelTableDecoded();

    void fullFrameDistributedByChannel();
    void shortFrameRealigns_data();
    void shortFrameRealigns();
    void failureContinuesWithNextFrame_data();
    void failureContinuesWithNextFrame();
    void wrongSampleCountStaysInBuffers_data();
    void wrongSampleCountStaysInBuffers();

    void stopDuringPendingRequest();
    void stopDuringCompletingReads();
    void stallKeepsChannelsInPlace_data();
    void stallKeepsChannelsInPlace();
    void stopWithoutStart();
    void secondStartRefused();
    void startFailure();
    void startEmptiesQueues();
    void stopRightAfterStart();
    void startDuringStopWaitsForLoop();
    void stopFailureLeavesIdle();
    void stopOnAGoneConnectionIsAWarning_data();
    void stopOnAGoneConnectionIsAWarning();
    void repeatedFailuresDoNotFlood();
    void repeatedFailureLoggedAgainEveryTenSeconds();
    void onePopUpPerBurst_data();
    void onePopUpPerBurst();
    void failureStateUntilFramesReturn_data();
    void failureStateUntilFramesReturn();
    void stopOnDroppedConnection_data();
    void stopOnDroppedConnection();

private:
    MessageLog m_log{MessageLog::installLater};
};

void TestReceiver::init()
{
    fake::reset();
    m_log.clear();
}

void TestReceiver::frameSizing_data()
{
    QTest::addColumn<double>("rateKHz");
    QTest::addColumn<double>("signalHz");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("samples");
    QTest::addColumn<int>("durationMs");

    QTest::newRow("20 Hz at 20 kHz") << 20.0 << 20.0 << 1 << 4000 << 200;
    QTest::newRow("20 Hz at 400 kHz") << 400.0 << 20.0 << 1 << 80000 << 200;
    QTest::newRow("1 kHz at 4 kHz: periods grow to 500 samples")
        << 4.0 << 1000.0 << 1 << 500 << 125;
    QTest::newRow("20 Hz at 400/32 kHz, 32 channels") << 12.5 << 20.0 << 32 << 2500 << 200;
    QTest::newRow("20 Hz at 20/32 kHz: at least 500 samples") << 0.625 << 20.0 << 32 << 500 << 800;
    QTest::newRow("odd count raised by one") << 400.0 / 7 << 20.0 << 7 << 11430 << 201;
    QTest::newRow("just above twice the signal") << 4.07 << 2000.0 << 2 << 502 << 124;
}

void TestReceiver::frameSizing()
{
    QFETCH(double, rateKHz);
    QFETCH(double, signalHz);
    QFETCH(int, channels);
    QFETCH(int, samples);
    QFETCH(int, durationMs);

    Rig rig(channels);
    QCOMPARE(rig.configure(signalHz, rateKHz), durationMs);
    QCOMPARE(rig.rx->samplesPerChannel(), samples);
    QCOMPARE(rig.rx->frameWords(), samples * channels);
    QCOMPARE(rig.rx->recvTimeoutMs(), durationMs + 1000);
    QCOMPARE(int(rig.table.size()), channels);
    // The queues are measured with the window of the frame length.
    for (const ChannelSamples &entry : rig.table)
        QCOMPARE(entry.frameLength, samples);
    QVERIFY(m_log.texts(QtCriticalMsg).isEmpty());
}

void TestReceiver::rejectedConfiguration_data()
{
    QTest::addColumn<double>("rateKHz");
    QTest::addColumn<double>("signalHz");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("setAdcCalled");

    QTest::newRow("rate exactly twice the signal")
        << 20.0 << 10000.0
        << QStringLiteral("Недостаточная частота АЦП 20.000 кГц на канал для сигнала 10.000 кГц")
        << true;
    QTest::newRow("rate below twice the signal")
        << 0.625 << 500.0
        << QStringLiteral("Недостаточная частота АЦП 0.625 кГц на канал для сигнала 0.500 кГц")
        << true;
    QTest::newRow("zero frequency")
        << 20.0 << 0.0 << QStringLiteral("Недопустимая частота тестового сигнала 0 Гц") << false;
    QTest::newRow("negative frequency")
        << 20.0 << -20.0 << QStringLiteral("Недопустимая частота тестового сигнала -20 Гц")
        << false;
    QTest::newRow("NaN frequency")
        << 20.0 << std::numeric_limits<double>::quiet_NaN()
        << QStringLiteral("Недопустимая частота тестового сигнала nan Гц") << false;
    QTest::newRow("infinite frequency")
        << 20.0 << std::numeric_limits<double>::infinity()
        << QStringLiteral("Недопустимая частота тестового сигнала inf Гц") << false;
    QTest::newRow("frame too large for memory")
        << 400.0 << 1e-6 << QStringLiteral("Слишком длинный кадр для сигнала 1e-06 Гц: ") << true;
}

void TestReceiver::rejectedConfiguration()
{
    QFETCH(double, rateKHz);
    QFETCH(double, signalHz);
    QFETCH(QString, message);
    QFETCH(bool, setAdcCalled);

    Rig rig(1);
    QCOMPARE(rig.configure(20.0, 20.0), 200);
    rig.table[0].samples = {0.25, 0.5}; // left from the previous run
    m_log.clear();
    const int adcCallsBefore = fake::setAdcCalls();

    QCOMPARE(rig.configure(signalHz, rateKHz), 0);
    QCOMPARE(m_log.countStartingWith(QtCriticalMsg, message), 1);
    QCOMPARE(fake::setAdcCalls() - adcCallsBefore, setAdcCalled ? 1 : 0);
    // The previous frame stays.
    QCOMPARE(rig.rx->frameWords(), 4000);
    QCOMPARE(rig.rx->recvTimeoutMs(), 1200);
    // The queued samples are dropped and the queue belongs to no window, so
    // nothing is measured with a window that is not theirs.
    QCOMPARE(rig.queued(), size_t(0));
    QCOMPARE(rig.table[0].frameLength, 0);
}

void TestReceiver::setAdcFailureKeepsFrame()
{
    Rig rig(2);
    QCOMPARE(rig.configure(20.0, 20.0), 200);
    rig.table[1].samples = {1.0};
    fake::setSetAdcResult(7);
    QCOMPARE(rig.configure(20.0, 400.0), 0);
    QCOMPARE(m_log.count(QtCriticalMsg,
                         QStringLiteral("Не удалось установить настройки АЦП: Ошибка 7 (Сбой 7)")),
             1);
    QCOMPARE(rig.rx->frameWords(), 8000);
    QCOMPARE(rig.queued(), size_t(0));
    QCOMPARE(rig.table[0].frameLength, 0);
    QCOMPARE(rig.table[1].frameLength, 0);
}

void TestReceiver::queuesKeptOnlyForSameFrameLength_data()
{
    QTest::addColumn<double>("firstRateKHz");
    QTest::addColumn<double>("secondRateKHz");
    QTest::addColumn<bool>("kept");

    QTest::newRow("same frame length") << 20.0 << 20.0 << true;
    QTest::newRow("longer frames") << 20.0 << 400.0 << false;
    QTest::newRow("shorter frames") << 400.0 << 20.0 << false;
}

void TestReceiver::queuesKeptOnlyForSameFrameLength()
{
    QFETCH(double, firstRateKHz);
    QFETCH(double, secondRateKHz);
    QFETCH(bool, kept);

    Rig rig(2);
    QVERIFY(rig.configure(20.0, firstRateKHz) > 0);
    rig.table[0].samples = {1.0, 2.0};
    QVERIFY(rig.configure(20.0, secondRateKHz) > 0);
    QCOMPARE(rig.table[0].frameLength, rig.rx->samplesPerChannel());
    QCOMPARE(rig.queued(), size_t(kept ? 2 : 0));
}

void TestReceiver::badFrequencyStartFails()
{
    // A receiver that was never sized must not start a loop on empty frames.
    Rig rig(1);
    QCOMPARE(rig.configure(std::numeric_limits<double>::quiet_NaN()), 0);
    QVERIFY(!rig.rx->start());
    QCOMPARE(fake::startCalls(), 0);
    QVERIFY(!rig.rx->isRunning());
    QVERIFY(fake::recvCalls().empty());
}

void TestReceiver::channelTableDecoded()
{
    Rig rig(6);
    const unsigned char bytes[6] = {KSXA_CreateLChannel(0, 0, 0),
                                    KSXA_CreateLChannel(5, 1, 2),
                                    KSXA_CreateLChannel(16, 1, 0),
                                    KSXA_CreateLChannel(31, 1, 3),
                                    0x3F,
                                    0x2F};
    std::copy(bytes, bytes + 6, rig.handle.channelTable);
    rig.table.resize(1);
    rig.table[0].samples = {1.0, 2.0};
    rig.table[0].frameLength = 500; // of the frames configured below

    QVERIFY(rig.configure() > 0);
    QCOMPARE(int(rig.table.size()), 6);
    const int expected[6] = {0, 5, 16, 31, 31, 15};
    for (int i = 0; i < 6; ++i)
        QCOMPARE(rig.table[i].channel, expected[i]);
    // Existing entries keep their queues until a start empties them.
    QCOMPARE(rig.table[0].samples.size(), size_t(2));
}

void TestReceiver::fullFrameDistributedByChannel()
{
    Rig rig(3);
    QVERIFY(rig.configure() > 0);
    fake::pushRecv(1500);
    QVERIFY(rig.rx->start());
    QTRY_COMPARE(rig.queued(), size_t(1500));
    QVERIFY(rig.rx->stop());

    for (int ch = 0; ch < 3; ++ch) {
        const std::vector<double> q = rig.queue(ch);
        QCOMPARE(q.size(), size_t(500));
        for (size_t k = 0; k < q.size(); ++k)
            QCOMPARE(q[k], double(ch + 3 * k));
    }
    const std::vector<fake::RecvCall> calls = fake::recvCalls();
    QCOMPARE(calls.front().count, 1500);
    QCOMPARE(calls.front().timeoutMs, 1125);
    QCOMPARE(fake::processCalls(), 1);
    QVERIFY(m_log.entries().isEmpty());
}

void TestReceiver::shortFrameRealigns_data()
{
    QTest::addColumn<int>("shortCount");
    QTest::addColumn<QVector<int>>("completingResults");
    QTest::addColumn<QVector<int>>("completingRequests");

    QTest::newRow("whole channel sets: nothing to complete")
        << 999 << QVector<int>{} << QVector<int>{};
    QTest::newRow("no words at all") << 0 << QVector<int>{} << QVector<int>{};
    QTest::newRow("one word over a set") << 1000 << QVector<int>{2} << QVector<int>{2};
    QTest::newRow("two words over a set") << 1001 << QVector<int>{1} << QVector<int>{1};
    QTest::newRow("completed in pieces") << 1000 << QVector<int>{1, 1} << QVector<int>{2, 1};
    QTest::newRow("empty and failed reads repeated")
        << 1 << QVector<int>{0, -4, 2} << QVector<int>{2, 2, 2};
}

void TestReceiver::shortFrameRealigns()
{
    QFETCH(int, shortCount);
    QFETCH(QVector<int>, completingResults);
    QFETCH(QVector<int>, completingRequests);

    Rig rig(3);
    QVERIFY(rig.configure() > 0);
    fake::pushRecv(shortCount);
    for (int r : completingResults)
        fake::pushRecv(r);
    fake::pushRecv(1500);
    QVERIFY(rig.rx->start());
    QTRY_COMPARE(rig.queued(), size_t(1500));
    QVERIFY(rig.rx->stop());

    const std::vector<fake::RecvCall> calls = fake::recvCalls();
    QVERIFY(int(calls.size()) >= 2 + completingRequests.size());
    QCOMPARE(calls[0].count, 1500);
    for (int i = 0; i < completingRequests.size(); ++i) {
        QCOMPARE(calls[1 + i].count, completingRequests[i]);
        QCOMPARE(calls[1 + i].timeoutMs, 1000);
    }
    QCOMPARE(calls[1 + completingRequests.size()].count, 1500);

    // Nothing of the short frame was converted, and the next frame starts at
    // logical channel 0: every sample sits on its own channel.
    QCOMPARE(fake::processCalls(), 1);
    QCOMPARE(misplaced(rig, 3), QString());
    const unsigned int firstWord = fake::nextWord() - 1500;
    QCOMPARE(rig.queue(0).front(), double(firstWord));
    QCOMPARE(rig.queue(1).front(), double(firstWord + 1));
    QCOMPARE(
        m_log.count(
            QtWarningMsg,
            QStringLiteral("Принято меньше слов, чем было в кадре! (%1 из 1500)").arg(shortCount)),
        1);
    QVERIFY(m_log.texts(QtCriticalMsg).isEmpty());
}

void TestReceiver::failureContinuesWithNextFrame_data()
{
    QTest::addColumn<QVector<int>>("recvResults");
    QTest::addColumn<QVector<int>>("processResults");
    QTest::addColumn<QString>("message");

    QTest::newRow("receive error") << QVector<int>{-5, 1500} << QVector<int>{0}
                                   << QStringLiteral("Ошибка при приеме кадра. Ошибка 5 (Сбой 5)");
    QTest::newRow("conversion error")
        << QVector<int>{1500, 1500} << QVector<int>{6, 0}
        << QStringLiteral("Ошибка обработки данных! Ошибка 6 (Сбой 6)");
}

void TestReceiver::failureContinuesWithNextFrame()
{
    QFETCH(QVector<int>, recvResults);
    QFETCH(QVector<int>, processResults);
    QFETCH(QString, message);

    Rig rig(3);
    QVERIFY(rig.configure() > 0);
    Rig::script(recvResults, processResults);
    QVERIFY(rig.rx->start());
    QTRY_COMPARE(rig.queued(), size_t(1500));
    QVERIFY(rig.rx->stop());

    QCOMPARE(m_log.texts(QtCriticalMsg), QStringList{message});
    QCOMPARE(misplaced(rig, 3), QString());
    // Only the good frame reached the queues.
    const unsigned int firstWord = fake::nextWord() - 1500;
    QCOMPARE(rig.queue(0).front(), double(firstWord));
    QCOMPARE(rig.queue(2).back(), double(firstWord + 1499));
}

void TestReceiver::wrongSampleCountStaysInBuffers_data()
{
    QTest::addColumn<int>("countOut");
    QTest::addColumn<int>("perChannel");

    QTest::newRow("not whole channel sets") << 1000 << 333;
    QTest::newRow("more than the buffer") << 1500 + 301 << 500;
}

void TestReceiver::wrongSampleCountStaysInBuffers()
{
    QFETCH(int, countOut);
    QFETCH(int, perChannel);

    Rig rig(3);
    QVERIFY(rig.configure() > 0);
    fake::pushRecv(1500);
    fake::pushProcess(0, countOut);
    QVERIFY(rig.rx->start());
    QTRY_COMPARE(rig.queued(), size_t(3 * perChannel));
    QVERIFY(rig.rx->stop());
    for (int ch = 0; ch < 3; ++ch)
        QCOMPARE(int(rig.queue(ch).size()), perChannel);
    QCOMPARE(m_log.countStartingWith(
                 QtWarningMsg,
                 QStringLiteral("Неверное число отсчетов после преобразования: %1 ").arg(countOut)),
             1);
}

void TestReceiver::stopDuringPendingRequest()
{
    Rig rig(3);
    QVERIFY(rig.configure() > 0);
    fake::RecvStep held;
    held.result = 1500;
    held.hold = true;
    fake::pushRecv(held);
    QVERIFY(rig.rx->start());
    QVERIFY(fake::waitHeld(5000));

    std::atomic<bool> stopped{false};
    std::atomic<bool> result{false};
    std::thread stopper([&] {
        result = rig.rx->stop();
        stopped = true;
    });
    QTRY_VERIFY(rig.rx->isStopping());
    // The loop is inside the request: the stop cannot finish before it returns.
    QTest::qWait(100);
    QVERIFY(!stopped);
    QVERIFY(rig.rx->isRunning());
    QCOMPARE(fake::stopCalls(), 0);

    fake::release();
    QTRY_VERIFY(stopped.load());
    stopper.join();
    QVERIFY(result);
    QVERIFY(!rig.rx->isRunning());
    QVERIFY(!rig.rx->isStopping());
    QCOMPARE(fake::stopCalls(), 1);
    QCOMPARE(fake::processCalls(), 0);
    QCOMPARE(rig.queued(), size_t(0));
    QCOMPARE(int(fake::recvCalls().size()), 1);
}

void TestReceiver::stopDuringCompletingReads()
{
    Rig rig(3);
    QVERIFY(rig.configure() > 0);
    fake::pushRecv(1000); // leaves 2 words to complete, which never come
    QVERIFY(rig.rx->start());
    QTRY_VERIFY(fake::recvCalls().size() >= 2);
    QCOMPARE(fake::recvCalls()[1].count, 2);

    QElapsedTimer timer;
    timer.start();
    QVERIFY(rig.rx->stop());
    // Well under the 1 s time-out of the pending completing read.
    QVERIFY2(timer.elapsed() < 900, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(!rig.rx->isRunning());
    QCOMPARE(fake::processCalls(), 0);
}

void TestReceiver::stallKeepsChannelsInPlace_data()
{
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("shortCount");
    QTest::addColumn<QVector<int>>("stallMs");

    // Frames of 500 samples per channel, 1125 ms time-out; completing reads
    // time out after 1 s. Each stall step returns no words after its delay.
    QTest::newRow("3 channels, stall longer than a frame time-out")
        << 3 << 1000 << QVector<int>{700, 700};
    QTest::newRow("32 channels, stall in the middle of a set")
        << 32 << 32 * 200 + 17 << QVector<int>{600, 600, 300};
    QTest::newRow("3 channels, failing reads during the stall")
        << 3 << 1001 << QVector<int>{-4, 700, -4, 700};
}

void TestReceiver::stallKeepsChannelsInPlace()
{
    // The stream stops mid channel set for longer than a frame time-out and
    // then goes on: the words the module still owes come after the stall and
    // must complete the set, so every later sample lands on its own channel.
    QFETCH(int, channels);
    QFETCH(int, shortCount);
    QFETCH(QVector<int>, stallMs);

    Rig rig(channels);
    QVERIFY(rig.configure() > 0);
    const int frameWords = rig.rx->frameWords();
    fake::pushRecv(shortCount);
    for (int ms : stallMs) {
        fake::RecvStep step;
        step.result = ms < 0 ? ms : 0;
        step.delayMs = ms < 0 ? 0 : ms;
        fake::pushRecv(step);
    }
    fake::setIdle(fake::Idle::Full, 5);
    QVERIFY(rig.rx->start());
    QTRY_VERIFY_WITH_TIMEOUT(rig.queued() >= size_t(3 * frameWords), 15000);
    QVERIFY(rig.rx->stop());

    QCOMPARE(misplaced(rig, channels), QString());
    // Whole frames only, each channel's samples one set apart within a frame.
    for (int c = 0; c < channels; ++c) {
        const std::vector<double> q = rig.queue(c);
        QCOMPARE(q.size() % 500, size_t(0));
        for (size_t k = 1; k < 500; ++k)
            QCOMPARE(q[k] - q[k - 1], double(channels));
    }
    // The set was completed by exactly the words it missed.
    const int missing = channels - shortCount % channels;
    int completed = 0;
    for (const fake::RecvCall &call : fake::recvCalls()) {
        if (call.count != frameWords) {
            QCOMPARE(call.count, missing);
            ++completed;
        }
    }
    QVERIFY(completed >= 2);
    QVERIFY(frameRequests(frameWords) >= 4); // the short one and three whole
    QCOMPARE(m_log.countStartingWith(
                 QtWarningMsg,
                 QStringLiteral("Не удалось дочитать набор каналов после короткого кадра: ")),
             1);
    QVERIFY(m_log.texts(QtCriticalMsg).isEmpty());
}

void TestReceiver::stopWithoutStart()
{
    Rig rig(3);
    QVERIFY(rig.configure() > 0);
    QVERIFY(!rig.rx->stop());
    QCOMPARE(m_log.texts(QtWarningMsg), QStringList{QStringLiteral("Модуль не был запущен")});
    QCOMPARE(fake::stopCalls(), 0);
}

void TestReceiver::secondStartRefused()
{
    Rig rig(3);
    QVERIFY(rig.configure() > 0);
    QVERIFY(rig.rx->start());
    QVERIFY(!rig.rx->start());
    QCOMPARE(m_log.texts(QtWarningMsg), QStringList{QStringLiteral("Модуль уже запущен")});
    QCOMPARE(fake::startCalls(), 1);
    // A running receiver is not resized under its loop either.
    QCOMPARE(rig.configure(20.0, 20.0), 0);
    QCOMPARE(rig.rx->frameWords(), 1500);
    QVERIFY(rig.rx->stop());
}

void TestReceiver::startFailure()
{
    Rig rig(3);
    QVERIFY(rig.configure() > 0);
    rig.table[1].samples = {4.0};
    fake::setStartResult(3);
    QVERIFY(!rig.rx->start());
    QCOMPARE(m_log.texts(QtCriticalMsg),
             QStringList{QStringLiteral("Не удалось запустить сбор данных! Ошибка 3 (Сбой 3)")});
    QVERIFY(!rig.rx->isRunning());
    QCOMPARE(rig.queued(), size_t(1)); // queues untouched
    QVERIFY(fake::recvCalls().empty());
}

void TestReceiver::startEmptiesQueues()
{
    Rig rig(3);
    QVERIFY(rig.configure() > 0);
    for (ChannelSamples &c : rig.table)
        c.samples = {1.0, 2.0, 3.0};
    QVERIFY(rig.rx->start());
    QCOMPARE(rig.queued(), size_t(0));
    QVERIFY(rig.rx->stop());
}

void TestReceiver::stopRightAfterStart()
{
    // Running counts from a successful start, so a stop that follows at once
    // always stops the stream.
    Rig rig(3);
    QVERIFY(rig.configure() > 0);
    for (int i = 0; i < 50; ++i) {
        QVERIFY(rig.rx->start());
        QVERIFY(rig.rx->isRunning());
        QVERIFY(rig.rx->stop());
        QVERIFY(!rig.rx->isRunning());
    }
    QCOMPARE(fake::startCalls(), 50);
    QCOMPARE(fake::stopCalls(), 50);
    QCOMPARE(m_log.count(QtWarningMsg, QStringLiteral("Модуль не был запущен")), 0);
}

void TestReceiver::startDuringStopWaitsForLoop()
{
    Rig rig(3);
    QVERIFY(rig.configure() > 0);
    fake::RecvStep held;
    held.result = 1500;
    held.hold = true;
    fake::pushRecv(held);
    QVERIFY(rig.rx->start());
    QVERIFY(fake::waitHeld(5000));

    std::thread stopper([&] { rig.rx->stop(); });
    QTRY_VERIFY(rig.rx->isStopping());
    std::thread releaser([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        fake::release();
    });
    // Returns only once the old loop has left and its stream was stopped.
    QVERIFY(rig.rx->start());
    stopper.join();
    releaser.join();
    QCOMPARE(fake::events(), (std::vector<std::string>{"start", "stop", "start"}));
    QVERIFY(rig.rx->isRunning());
    QCOMPARE(fake::processCalls(), 0);
    QVERIFY(rig.rx->stop());
}

void TestReceiver::stopFailureLeavesIdle()
{
    Rig rig(3);
    QVERIFY(rig.configure() > 0);
    QVERIFY(rig.rx->start());
    fake::setStopResult(8);
    QVERIFY(!rig.rx->stop());
    QCOMPARE(m_log.texts(QtCriticalMsg),
             QStringList{QStringLiteral("Сбор остановлен с ошибкой. Ошибка 8 (Сбой 8)")});
    QVERIFY(!rig.rx->isRunning());
    fake::setStopResult(0);
    QVERIFY(rig.rx->start());
    QVERIFY(rig.rx->stop());
}

void TestReceiver::stopOnAGoneConnectionIsAWarning_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("critical");
    QTest::newRow("connection lost") << 4 << false;
    QTest::newRow("not open") << 2 << false;
    QTest::newRow("time-out") << 5 << true;
}

void TestReceiver::stopOnAGoneConnectionIsAWarning()
{
    QFETCH(int, code);
    QFETCH(bool, critical);
    Rig rig(3);
    QVERIFY(rig.configure() > 0);
    QVERIFY(rig.rx->start());
    fake::setStopResult(code);
    QVERIFY(!rig.rx->stop());
    const QString text = QStringLiteral("Сбор остановлен с ошибкой. Ошибка %1 (Сбой %1)").arg(code);
    QCOMPARE(m_log.texts(QtCriticalMsg), critical ? QStringList{text} : QStringList());
    QCOMPARE(m_log.texts(QtWarningMsg).contains(text), !critical);
    QVERIFY(!rig.rx->isRunning());
    fake::setStopResult(0);
}

void TestReceiver::repeatedFailuresDoNotFlood()
{
    // Every request fails at once, as when the service has gone.
    Rig rig(3);
    QVERIFY(rig.configure() > 0);
    fake::setIdle(fake::Idle::Fail, -3);
    const QString failure = QStringLiteral("Ошибка при приеме кадра. Ошибка 3 (Сбой 3)");
    QElapsedTimer timer;
    timer.start();
    QVERIFY(rig.rx->start());
    QTRY_VERIFY_WITH_TIMEOUT(fake::recvCalls().size() >= 3, 10000);
    const qint64 elapsed = timer.elapsed();
    const int requests = int(fake::recvCalls().size());
    QVERIFY2(elapsed >= 1000, qPrintable(QString::number(elapsed))); // it did wait
    // After the first two, one request per frame time-out (1125 ms).
    QVERIFY2(requests <= 2 + elapsed / 1100 + 1,
             qPrintable(QStringLiteral("%1 requests in %2 ms").arg(requests).arg(elapsed)));
    QCOMPARE(m_log.texts(QtCriticalMsg), QStringList{failure});
    QCOMPARE(m_log.size(), 1);

    // Good frames again: the burst is summed up once.
    fake::setIdle(fake::Idle::Full, 5);
    QTRY_VERIFY_WITH_TIMEOUT(rig.queued() > 0, 10000);
    const QStringList warnings = m_log.texts(QtWarningMsg);
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.first().startsWith(QStringLiteral("Повторилось ещё ")) &&
                 warnings.first().endsWith(QStringLiteral(" раз(а): ") + failure),
             qPrintable(warnings.first()));
    const int repeats = warnings.first().section(QLatin1Char(' '), 2, 2).toInt();
    QVERIFY(repeats >= 2);

    // The next failure after a good frame is reported again.
    fake::setIdle(fake::Idle::Fail, -3);
    QTRY_COMPARE_WITH_TIMEOUT(m_log.texts(QtCriticalMsg).size(), 2, 10000);

    // The waits between failing requests give way to a stop at once.
    QTest::qWait(50);
    timer.restart();
    QVERIFY(rig.rx->stop());
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
}

void TestReceiver::repeatedFailureLoggedAgainEveryTenSeconds()
{
    // Requests keep failing for longer than ten seconds: the count is logged
    // again as a warning, the pop-up (critical) came only once.
    Rig rig(3);
    QVERIFY(rig.configure() > 0);
    fake::setIdle(fake::Idle::Fail, -3);
    const QString failure = QStringLiteral("Ошибка при приеме кадра. Ошибка 3 (Сбой 3)");
    const QString repeated = QStringLiteral("Повторилось ещё ");
    QElapsedTimer timer;
    timer.start();
    QVERIFY(rig.rx->start());
    QTRY_VERIFY_WITH_TIMEOUT(m_log.countStartingWith(QtWarningMsg, repeated) >= 1, 20000);
    const qint64 elapsed = timer.elapsed();
    QVERIFY2(elapsed >= ModuleReceiverKsxa::repeatLogIntervalMs - 100,
             qPrintable(QString::number(elapsed)));
    const QStringList warnings = m_log.texts(QtWarningMsg);
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.first().endsWith(QStringLiteral(" раз(а): ") + failure),
             qPrintable(warnings.first()));
    // One request per frame time-out (1125 ms) after the first two.
    QVERIFY(warnings.first().section(QLatin1Char(' '), 2, 2).toInt() >= 5);
    QCOMPARE(m_log.texts(QtCriticalMsg), QStringList{failure});
    QVERIFY(rig.rx->stop());
}

void TestReceiver::onePopUpPerBurst_data()
{
    QTest::addColumn<QVector<int>>("recvResults");
    QTest::addColumn<QVector<int>>("processResults");
    QTest::addColumn<int>("criticals");
    QTest::addColumn<int>("warnings");

    const int f = 1500;
    // Different failures in a row are one burst: one pop-up, the rest warnings.
    QTest::newRow("two receive errors, then a frame")
        << QVector<int>{-3, -5, f} << QVector<int>{} << 1 << 1;
    QTest::newRow("receive error, conversion error")
        << QVector<int>{-3, f, f} << QVector<int>{6, 0} << 1 << 1;
    // A good frame ends the burst: the next failure is news again.
    QTest::newRow("a frame between two failures")
        << QVector<int>{-3, f, -5, f} << QVector<int>{} << 2 << 0;
}

void TestReceiver::onePopUpPerBurst()
{
    QFETCH(QVector<int>, recvResults);
    QFETCH(QVector<int>, processResults);
    QFETCH(int, criticals);
    QFETCH(int, warnings);

    Rig rig(3);
    QVERIFY(rig.configure() > 0);
    Rig::script(recvResults, processResults);
    int good = 0;
    for (int r : recvResults)
        good += r == 1500 ? 1 : 0;
    good -= processResults.count(6);
    QVERIFY(rig.rx->start());
    QTRY_VERIFY_WITH_TIMEOUT(rig.queued() == size_t(1500 * good), 10000);
    QVERIFY(rig.rx->stop());
    QCOMPARE(m_log.texts(QtCriticalMsg).size(), criticals);
    QCOMPARE(m_log.countStartingWith(QtWarningMsg, QStringLiteral("Ошибка ")), warnings);
}

void TestReceiver::failureStateUntilFramesReturn_data()
{
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("text");

    QTest::newRow("requests fail")
        << -3 << QStringLiteral("Ошибка при приеме кадра. Ошибка 3 (Сбой 3)");
    QTest::newRow("no words arrive")
        << 0 << QStringLiteral("Принято меньше слов, чем было в кадре! (0 из 1500)");
}

void TestReceiver::failureStateUntilFramesReturn()
{
    QFETCH(int, failure);
    QFETCH(QString, text);

    Rig rig(3);
    QVERIFY(rig.configure() > 0);
    QCOMPARE(rig.rx->failureText(), QString());
    QCOMPARE(rig.rx->lastFrameMs(), 0LL);
    fake::pushRecv(1500);
    if (failure < 0)
        fake::setIdle(fake::Idle::Fail, failure);
    else
        fake::setIdle(fake::Idle::Wait);
    const long long started = steadyNowMs();
    QVERIFY(rig.rx->start());
    {
        // Until the first frame, freshness counts from the start.
        QMutexLocker guard(&rig.lock);
        for (const ChannelSamples &entry : rig.table)
            QVERIFY(entry.lastFrameMs >= started);
    }
    QTRY_COMPARE_WITH_TIMEOUT(rig.rx->failureText(), text, 10000);
    const long long lastGood = rig.rx->lastFrameMs();
    QVERIFY(lastGood >= started);
    {
        QMutexLocker guard(&rig.lock);
        for (const ChannelSamples &entry : rig.table)
            QCOMPARE(entry.lastFrameMs, lastGood);
    }
    // Still failing after a while: the state stays, the stamp does not move.
    QTRY_VERIFY_WITH_TIMEOUT(fake::recvCalls().size() >= 4, 10000);
    QCOMPARE(rig.rx->failureText(), text);
    QCOMPARE(rig.rx->lastFrameMs(), lastGood);

    // Frames again: the failure is over and the stamps move on.
    fake::setIdle(fake::Idle::Full, 5);
    QTRY_VERIFY_WITH_TIMEOUT(rig.rx->lastFrameMs() > lastGood, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(rig.rx->failureText(), QString(), 10000);
    {
        QMutexLocker guard(&rig.lock);
        for (const ChannelSamples &entry : rig.table)
            QVERIFY(entry.lastFrameMs > lastGood);
    }
    QVERIFY(rig.rx->stop());
}

void TestReceiver::stopOnDroppedConnection_data()
{
    QTest::addColumn<int>("opened");
    QTest::addColumn<int>("stopCode");
    QTest::addColumn<int>("levelCode");

    // The service dropped the connection: nothing was left to stop.
    QTest::newRow("connection gone") << -2 << 4 << int(QtWarningMsg);
    // The stop itself found the connection lost before the library noticed.
    QTest::newRow("lost during the stop") << 0 << 4 << int(QtWarningMsg);
    // A live connection whose stop failed is a real fault.
    QTest::newRow("connection alive") << 0 << 5 << int(QtCriticalMsg);
}

void TestReceiver::stopOnDroppedConnection()
{
    QFETCH(int, opened);
    QFETCH(int, stopCode);
    QFETCH(int, levelCode);
    const auto level = static_cast<QtMsgType>(levelCode);

    Rig rig(3);
    QVERIFY(rig.configure() > 0);
    QVERIFY(rig.rx->start());
    fake::setStopResult(stopCode);
    fake::setOpenedResult(opened);
    QVERIFY(!rig.rx->stop());
    QVERIFY(!rig.rx->isRunning());
    const QString text =
        QStringLiteral("Сбор остановлен с ошибкой. Ошибка %1 (Сбой %1)").arg(stopCode);
    QCOMPARE(m_log.count(level, text), 1);
    QCOMPARE(m_log.count(level == QtWarningMsg ? QtCriticalMsg : QtWarningMsg, text), 0);
}

QTEST_GUILESS_MAIN(TestReceiver)
#include "tst_receiver.moc"
