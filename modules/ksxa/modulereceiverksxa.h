#pragma once

#include "channelsamples.h"
#include "ksxaapi.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QObject>
#include <QSemaphore>
#include <QString>

#include <atomic>
#include <vector>

// Streams frames from the module in its own thread and queues each logical
// channel's samples in volts.
class ModuleReceiverKsxa : public QObject
{
    Q_OBJECT
public:
    ModuleReceiverKsxa(TKSXA *handle, ChannelSamplesList *table, QMutex *lock);

    // Applies the ADC settings and sizes the frame for the test signal;
    // returns the frame duration in ms, 0 on failure (logged).
    int configure(double testSignalFrequencyHz);
    bool start();
    bool stop();
    bool isRunning();
    // True from a stop request until the receive loop has seen it.
    bool isStopping() { return m_stopRequest.available() > 0; }

    int frameWords() const { return m_frameWords; }
    int recvTimeoutMs() const { return m_recvTimeoutMs; }
    // Of the last successful configure; 0 before.
    int frameDurationMs() const { return m_frameDurationMs; }
    int samplesPerChannel() const { return m_samplesPerChannel; }

    // The failure that frame requests keep running into, as logged; empty
    // while frames arrive (and before the first failure). Any thread.
    QString failureText() const;
    // steadyNowMs() of the last frame queued, 0 before the first. Any thread.
    long long lastFrameMs() const { return m_lastFrameMs.load(); }

    // A failure that repeats is logged again with its count at most this often.
    static constexpr int repeatLogIntervalMs = 10000;

    // Largest frame, in words, that configure accepts: bounds the two frame
    // buffers (about 200 MB together) for absurdly low test frequencies.
    static constexpr int maxFrameWords = 1 << 24;

public slots:
    void dataReceiver();

private:
    // Logs a failure of the receive loop. A burst is the run of failures
    // between two good frames: its first failure that deserves one is a
    // critical message (a pop-up), everything else in it a warning. While the
    // same failure repeats it is counted, and the count is logged at most
    // every repeatLogIntervalMs.
    struct FailureLog
    {
        ModuleReceiverKsxa *owner = nullptr;
        bool active = false;         // a failure is being counted
        bool criticalLogged = false; // this burst has had its pop-up
        int kind = 0;
        int code = 0;
        QString text;
        int repeats = 0; // not yet logged
        QElapsedTimer sinceLogged;

        void report(bool critical, int kind, int code, const QString &text);
        // Ends the burst (a good frame, or the loop leaving).
        void flush();

    private:
        // Logs how often the counted failure repeated since last said.
        void logRepeats();
    };

    // Reads and drops the words that complete the channel set a short frame
    // left open, however long the stream stalls: the next frame must start at
    // logical channel 0. Returns false when a stop request ended it.
    bool completeChannelSet(int missingWords, FailureLog &failures);
    // Appends a converted frame to the queues and stamps them.
    void distribute(int usable);
    void setFailureText(const QString &text);
    // Drops every queued sample and unties the queues from any frame length,
    // so that nothing is measured with a window they do not belong to.
    void dropQueues();
    // Sleeps up to ms in short slices; returns early once a stop is requested.
    void pause(qint64 ms);

    TKSXA *m_handle;
    ChannelSamplesList *m_table;
    QMutex *m_lock;           // the module's samplesLock: guards every queue in *m_table
    QSemaphore m_running;     // one permit from a successful start until the loop has left
    QSemaphore m_stopRequest; // one permit from a stop request until the loop has seen it
    // Serialises configure, start and stop when several threads call them
    // (engine, GUI and module threads); the receive loop never takes it.
    QMutex m_controlLock;
    int m_frameWords = 0;
    int m_recvTimeoutMs = 0;
    int m_frameDurationMs = 0;
    int m_samplesPerChannel = 0;
    int m_channelCount = 0; // logical channels of the configured frame; fixed while running
    std::vector<unsigned int> m_rawWords;
    std::vector<double> m_frameSamples;
    std::atomic<long long> m_lastFrameMs{0};
    // Counts starts; released by start() and acquired by the loop, so that
    // what configure wrote is visibly in place when the loop reads it.
    std::atomic<unsigned> m_handOver{0};
    mutable QMutex m_failureLock; // guards m_failureText
    QString m_failureText;
};
