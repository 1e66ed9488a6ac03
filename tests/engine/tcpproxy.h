#pragma once

#include <QAtomicInt>
#include <QObject>
#include <QThread>

class QTcpServer;
class QTcpSocket;

// A local TCP relay between the client libraries and the simulated service,
// running in a thread of its own (the engine under test blocks the test's
// thread while it talks to the service). It can make a connection die only
// when it is next used, which the client cannot see coming: the case of a
// service that went away without the socket showing it yet.
class TcpProxy : public QObject
{
    Q_OBJECT
public:
    enum class Mode
    {
        Forward,        // relay everything
        BreakExisting,  // connections open now are cut at their next request
        BreakEverything // every connection, also new ones, is cut at its first request
    };

    explicit TcpProxy(quint16 upstreamPort);
    ~TcpProxy() override;

    // Starts the relay thread and listens; false when no port was free.
    bool start();
    quint16 port() const { return quint16(m_port.loadAcquire()); }
    void setMode(Mode mode);
    // Client connections currently open through the relay.
    int openConnections() const { return m_open.loadAcquire(); }
    // Client connections accepted so far.
    int acceptedConnections() const { return m_accepted.loadAcquire(); }

private slots:
    void listen();
    void accept();
    void applyMode(int mode);

private:
    QThread m_thread;
    quint16 m_upstreamPort;
    QTcpServer *m_server = nullptr;
    QAtomicInt m_port{0};
    QAtomicInt m_open{0};
    QAtomicInt m_accepted{0};
    bool m_breakNew = false; // touched only in the relay thread
};
