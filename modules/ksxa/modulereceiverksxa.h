#pragma once

#include "channelsamples.h"
#include "ksxaapi.h"

#include <QMutex>
#include <QObject>
#include <QSemaphore>

#include <vector>

// Streams frames from the module in its own thread and queues each logical
// channel's samples in volts.
class ModuleReceiverKsxa : public QObject
{
    Q_OBJECT
public:
    ModuleReceiverKsxa(TKSXA *handle, ChannelSamplesList *table, QMutex *lock);

    int configure(double testSignalFrequencyHz);
    bool start();
    bool stop();
    bool isRunning();

    int frameWords() const { return m_frameWords; }
    int recvTimeoutMs() const { return m_recvTimeoutMs; }

public slots:
    void dataReceiver();

private:
    TKSXA *m_handle;
    ChannelSamplesList *m_table;
    QMutex *m_lock;          // the module's samplesLock: guards every queue in *m_table
    QSemaphore m_running;     // one permit while the receive loop runs
    QSemaphore m_stopRequest; // one permit from a stop request until the loop has seen it
    int m_frameWords = 0;
    int m_recvTimeoutMs = 0;
    std::vector<unsigned int> m_rawWords;
    std::vector<double> m_frameSamples;
};
