#include "modulereceiverksxa.h"

#include "ksxaerrors.h"

#include <QElapsedTimer>
#include <QMetaObject>
#include <QMutexLocker>
#include <QThread>

#include <algorithm>
#include <cmath>

namespace {

// Failure kinds of the receive loop, for recognising a repeated failure.
enum FailureKind
{
    RecvFailed = 1,
    ShortFrame,
    IncompleteSet,
    ConversionFailed,
    BadSampleCount,
};

// Longest sleep between two looks at a stop request while the loop waits.
constexpr qint64 kPauseSliceMs = 20;
// Time-out of each read that completes a channel set after a short frame.
constexpr int kCompletingReadTimeoutMs = 1000;

void logCritical(const QString &text)
{
    qCritical("%s", text.toUtf8().constData());
}

void logWarning(const QString &text)
{
    qWarning("%s", text.toUtf8().constData());
}

// Waits, yielding the thread, until the condition holds. The waits it serves
// last at most one frame time-out; after a short spin it naps 1 ms per turn so
// that a long wait does not take a whole core from the receive loop.
template <typename Condition> void yieldUntil(Condition done)
{
    for (int turn = 0; !done(); ++turn) {
        if (turn < 1000)
            QThread::yieldCurrentThread();
        else
            QThread::msleep(1);
    }
}

} // namespace

ModuleReceiverKsxa::ModuleReceiverKsxa(TKSXA *handle, ChannelSamplesList *table, QMutex *lock)
    : m_handle(handle), m_table(table), m_lock(lock)
{
}

QString ModuleReceiverKsxa::failureText() const
{
    QMutexLocker guard(&m_failureLock);
    return m_failureText;
}

void ModuleReceiverKsxa::setFailureText(const QString &text)
{
    QMutexLocker guard(&m_failureLock);
    m_failureText = text;
}

void ModuleReceiverKsxa::dropQueues()
{
    QMutexLocker samplesGuard(m_lock);
    for (ChannelSamples &entry : *m_table) {
        entry.samples.clear();
        entry.frameLength = 0;
    }
}

int ModuleReceiverKsxa::configure(double testSignalFrequencyHz)
{
    QMutexLocker control(&m_controlLock);
    // The loop reads the buffers and the channel count without a lock.
    if (m_running.available() > 0) {
        logWarning(QStringLiteral("Модуль уже запущен"));
        return 0;
    }
    if (!std::isfinite(testSignalFrequencyHz) || testSignalFrequencyHz <= 0.0) {
        dropQueues();
        logCritical(QStringLiteral("Недопустимая частота тестового сигнала %1 Гц")
                        .arg(testSignalFrequencyHz));
        return 0;
    }

    const int rc = KSXA_SetADC(m_handle);
    if (rc != 0) {
        dropQueues();
        logCritical(QStringLiteral("Не удалось установить настройки АЦП: Ошибка %1 (%2)")
                        .arg(rc)
                        .arg(ksxaErrorText(rc)));
        return 0;
    }

    const int channelCount = m_handle->channelCount;
    if (channelCount < 1 || channelCount > KSXA_MAX_CHANNELS) {
        dropQueues();
        logCritical(QStringLiteral("Недопустимое число логических каналов %1").arg(channelCount));
        return 0;
    }

    const double f = testSignalFrequencyHz / 1000.0;
    const double rate = m_handle->channelRate;
    // Written so that a NaN rate fails too.
    if (!(rate > 2.0 * f)) {
        dropQueues();
        logCritical(QString::asprintf(
            "Недостаточная частота АЦП %.3f кГц на канал для сигнала %.3f кГц", rate, f));
        return 0;
    }

    // K test-signal periods per frame, at least four; at least 500 samples per
    // channel; an even count. Kept in double until the size is known to fit.
    double periods = std::max(4.0, std::ceil(3.0 / (1.0 - 2.0 * f / rate)));
    double samples = std::ceil(periods * rate / f);
    while (samples < 500.0) {
        periods += 1.0;
        samples = std::ceil(periods * rate / f);
    }
    if (std::fmod(samples, 2.0) != 0.0)
        samples += 1.0;
    const double words = samples * channelCount;
    const double durationMs = std::ceil(samples / rate);
    if (!(words <= maxFrameWords) || !(durationMs + 1000.0 <= 2147483647.0)) {
        dropQueues();
        logCritical(QStringLiteral("Слишком длинный кадр для сигнала %1 Гц: %2 отсчетов на канал")
                        .arg(testSignalFrequencyHz)
                        .arg(samples, 0, 'f', 0));
        return 0;
    }

    const int n = static_cast<int>(samples);
    m_samplesPerChannel = n;
    m_channelCount = channelCount;
    m_frameWords = n * channelCount;
    m_frameDurationMs = static_cast<int>(durationMs);
    m_recvTimeoutMs = m_frameDurationMs + 1000;
    m_rawWords.assign(static_cast<size_t>(m_frameWords), 0u);
    m_frameSamples.assign(static_cast<size_t>(m_frameWords), 0.0);

    {
        // A display pass may still be walking the list.
        QMutexLocker samplesGuard(m_lock);
        m_table->resize(static_cast<size_t>(channelCount));
        for (int i = 0; i < channelCount; ++i) {
            ChannelSamples &entry = (*m_table)[i];
            const unsigned char b = m_handle->channelTable[i];
            entry.channel = (b & 0x0F) + (((b >> 4) & 3) == 3 ? 16 : 0);
            // Samples of frames of another length do not belong to the new window.
            if (entry.frameLength != n)
                entry.samples.clear();
            entry.frameLength = n;
        }
    }
    return m_frameDurationMs;
}

bool ModuleReceiverKsxa::start()
{
    QMutexLocker control(&m_controlLock);
    if (m_stopRequest.available() > 0) {
        logWarning(QStringLiteral("Модуль в процессе остановки"));
        yieldUntil([this] { return m_running.available() == 0; });
    }
    if (m_running.available() > 0) {
        logWarning(QStringLiteral("Модуль уже запущен"));
        return false;
    }
    // Without a frame size the loop would spin on empty requests.
    if (m_frameWords <= 0 || m_channelCount <= 0) {
        logCritical(QStringLiteral("Сбор данных не настроен: размер кадра не задан"));
        return false;
    }

    const int rc = KSXA_Start(m_handle);
    if (rc != 0) {
        logCritical(QStringLiteral("Не удалось запустить сбор данных! Ошибка %1 (%2)")
                        .arg(rc)
                        .arg(ksxaErrorText(rc)));
        return false;
    }

    {
        // Freshness counts from the start until the first frame arrives.
        const long long now = steadyNowMs();
        QMutexLocker samplesGuard(m_lock);
        const size_t count = std::min(m_table->size(), static_cast<size_t>(m_channelCount));
        for (size_t i = 0; i < count; ++i) {
            (*m_table)[i].samples.clear();
            (*m_table)[i].lastFrameMs = now;
        }
    }
    setFailureText(QString());

    // Running from here on, not from the loop's first turn, so that a stop
    // that follows at once is never taken for a stop while idle.
    m_running.release();
    // Publishes the frame set up by configure to the loop's thread; the
    // queued call below orders it too, but in a way no tool can see.
    m_handOver.fetch_add(1, std::memory_order_release);
    QMetaObject::invokeMethod(this, "dataReceiver", Qt::AutoConnection);
    return true;
}

bool ModuleReceiverKsxa::stop()
{
    QMutexLocker control(&m_controlLock);
    if (m_running.available() == 0) {
        logWarning(QStringLiteral("Модуль не был запущен"));
        return false;
    }
    if (m_stopRequest.available() == 0) {
        m_stopRequest.release();
        yieldUntil([this] { return m_running.available() == 0; });
    }
    const int rc = KSXA_Stop(m_handle);
    if (rc != 0) {
        const QString text = QStringLiteral("Сбор остановлен с ошибкой. Ошибка %1 (%2)")
                                 .arg(rc)
                                 .arg(ksxaErrorText(rc));
        // On a connection the service has already dropped there was no stream
        // left to stop: worth a line in the log, not a pop-up; the loss itself
        // has been reported where it was found.
        if (KSXA_IsOpened(m_handle) != 0 || rc == KSXA_ERR_CONNECTION_LOST ||
            rc == KSXA_ERR_NOT_OPEN)
            logWarning(text);
        else
            logCritical(text);
        return false;
    }
    return true;
}

bool ModuleReceiverKsxa::isRunning()
{
    return m_running.available() > 0;
}

void ModuleReceiverKsxa::FailureLog::report(bool critical, int failureKind, int failureCode,
                                            const QString &message)
{
    if (active && failureKind == kind && failureCode == code) {
        ++repeats;
        if (sinceLogged.elapsed() >= repeatLogIntervalMs)
            logRepeats();
        return;
    }
    logRepeats();
    if (critical && !criticalLogged) {
        logCritical(message);
        criticalLogged = true;
    } else {
        logWarning(message);
    }
    active = true;
    kind = failureKind;
    code = failureCode;
    text = message;
    sinceLogged.start();
    if (owner)
        owner->setFailureText(message);
}

void ModuleReceiverKsxa::FailureLog::logRepeats()
{
    if (active && repeats > 0)
        logWarning(QStringLiteral("Повторилось ещё %1 раз(а): %2").arg(repeats).arg(text));
    repeats = 0;
    sinceLogged.start();
}

void ModuleReceiverKsxa::FailureLog::flush()
{
    logRepeats();
    if (active && owner)
        owner->setFailureText(QString());
    active = false;
    criticalLogged = false;
}

void ModuleReceiverKsxa::pause(qint64 ms)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        const qint64 left = ms - timer.elapsed();
        if (left <= 0 || isStopping())
            return;
        QThread::msleep(static_cast<unsigned long>(std::min(left, kPauseSliceMs)));
    }
}

bool ModuleReceiverKsxa::completeChannelSet(int missingWords, FailureLog &failures)
{
    // Giving up would drop words the module still owes and shift every later
    // frame by that many channels, so only a stop ends this (a restart starts
    // the stream afresh on a channel-set boundary).
    QElapsedTimer stalled;
    stalled.start();
    int remaining = missingWords;
    int failedInRow = 0;
    while (remaining > 0) {
        if (isStopping())
            return false;
        QElapsedTimer request;
        request.start();
        const int r =
            KSXA_Recv(m_handle, m_rawWords.data(), nullptr, remaining, kCompletingReadTimeoutMs);
        if (r > 0) {
            remaining -= std::min(r, remaining);
            failedInRow = 0;
            continue;
        }
        if (stalled.elapsed() >= m_recvTimeoutMs) {
            failures.report(false, IncompleteSet, 0,
                            QStringLiteral("Не удалось дочитать набор каналов после короткого "
                                           "кадра: не принято %1 из %2 слов")
                                .arg(remaining)
                                .arg(missingWords));
        }
        // A failing read may return at once (the service has gone): from the
        // second in a row each one takes as long as a timed-out read.
        const qint64 least = ++failedInRow >= 2 ? kCompletingReadTimeoutMs : kPauseSliceMs;
        pause(least - request.elapsed());
    }
    return true;
}

void ModuleReceiverKsxa::distribute(int usable)
{
    const int channels = m_channelCount;
    const long long now = steadyNowMs();
    QMutexLocker samplesGuard(m_lock);
    const int queues = std::min(channels, static_cast<int>(m_table->size()));
    for (int i = 0; i < queues; ++i) {
        ChannelSamples &entry = (*m_table)[i];
        if (usable > i)
            entry.samples.appendStrided(m_frameSamples.data() + i, static_cast<size_t>(usable - i),
                                        static_cast<size_t>(channels));
        entry.lastFrameMs = now;
    }
    m_lastFrameMs.store(now);
}

void ModuleReceiverKsxa::dataReceiver()
{
    // The running permit was released by start(), which configured the frame.
    m_handOver.load(std::memory_order_acquire);
    const int channels = m_channelCount;
    FailureLog failures;
    failures.owner = this;
    int failedRequestsInRow = 0;
    for (;;) {
        if (m_stopRequest.tryAcquire()) {
            failures.flush();
            m_running.acquire();
            return;
        }

        QElapsedTimer requestTimer;
        requestTimer.start();
        const int r =
            KSXA_Recv(m_handle, m_rawWords.data(), nullptr, m_frameWords, m_recvTimeoutMs);
        if (isStopping())
            continue;

        if (r < 0 || r < m_frameWords) {
            if (r < 0) {
                failures.report(true, RecvFailed, r,
                                // The code as every other call reports it, not negated.
                                QStringLiteral("Ошибка при приеме кадра. Ошибка %1 (%2)")
                                    .arg(-r)
                                    .arg(ksxaErrorText(r)));
            } else {
                failures.report(false, ShortFrame, 0,
                                QStringLiteral("Принято меньше слов, чем было в кадре! (%1 из %2)")
                                    .arg(r)
                                    .arg(m_frameWords));
                const int partial = r % channels;
                if (partial != 0 && !completeChannelSet(channels - partial, failures))
                    continue; // a stop request
            }
            // Requests that fail at once (the service has gone) must not spin:
            // from the second failure in a row, each request takes at least
            // as long as a timed-out one.
            if (++failedRequestsInRow >= 2)
                pause(m_recvTimeoutMs - requestTimer.elapsed());
            continue;
        }
        failedRequestsInRow = 0;

        // Never more than the buffer holds, whatever the library reports.
        int count = std::min(r, m_frameWords);
        const int rc =
            KSXA_ProcessData(m_handle, m_rawWords.data(), m_frameSamples.data(), &count, 1, 1);
        if (rc != 0) {
            failures.report(true, ConversionFailed, rc,
                            QStringLiteral("Ошибка обработки данных! Ошибка %1 (%2)")
                                .arg(rc)
                                .arg(ksxaErrorText(rc)));
            continue;
        }

        // Only whole channel sets within the buffer are distributed.
        const int available = static_cast<int>(m_frameSamples.size());
        const int usable = std::max(0, std::min(count, available)) / channels * channels;
        if (usable != count) {
            failures.report(false, BadSampleCount, 0,
                            QStringLiteral("Неверное число отсчетов после преобразования: %1 "
                                           "(каналов %2, размер кадра %3); учтено %4")
                                .arg(count)
                                .arg(channels)
                                .arg(available)
                                .arg(usable));
        } else {
            failures.flush();
        }

        distribute(usable);
    }
}
