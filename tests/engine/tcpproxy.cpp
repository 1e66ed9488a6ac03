/*
 * Relays TCP between local clients and an upstream port on a private thread, and can cut
 * connections on demand. start() runs listen() on that thread and waits for it to finish.
 * setMode() must come after start(), because applyMode() uses the server that listen() creates.
 * Each client gets an upstream socket as its child. Both are torn down through a single finish
 * step that decrements the open count once.
 */
#include "tcpproxy.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

const char doomedProperty[] = "doomed";
const char finishedProperty[] = "finished";

} // namespace

TcpProxy::TcpProxy(quint16 upstreamPort) : m_upstreamPort(upstreamPort)
{
    // Every slot then runs on m_thread; the blocking invokes in start() and setMode() would
    // deadlock if called from that thread.
    moveToThread(&m_thread);
}

TcpProxy::~TcpProxy()
{
    m_thread.quit();
    m_thread.wait();
}

bool TcpProxy::start()
{
    m_thread.start();
    QMetaObject::invokeMethod(this, "listen", Qt::BlockingQueuedConnection);
    // m_port is stored only when listening succeeds, so 0 means failure.
    return port() != 0;
}

void TcpProxy::setMode(Mode mode)
{
    QMetaObject::invokeMethod(this, "applyMode", Qt::BlockingQueuedConnection,
                              Q_ARG(int, int(mode)));
}

void TcpProxy::listen()
{
    m_server = new QTcpServer(this);
    connect(m_server, &QTcpServer::newConnection, this, &TcpProxy::accept);
    if (m_server->listen(QHostAddress::LocalHost))
        m_port.storeRelease(m_server->serverPort());
}

void TcpProxy::applyMode(int mode)
{
    const Mode m = Mode(mode);
    // Only BreakEverything dooms clients that connect later; any mode other than Forward dooms
    // existing clients.
    m_breakNew = m == Mode::BreakEverything;
    const bool doom = m != Mode::Forward;
    // Only accepted clients carry the name "client", so their upstream child sockets are not
    // matched.
    for (QTcpSocket *client : m_server->findChildren<QTcpSocket *>(QStringLiteral("client")))
        client->setProperty(doomedProperty, doom);
}

void TcpProxy::accept()
{
    while (QTcpSocket *client = m_server->nextPendingConnection()) {
        m_accepted.ref();
        m_open.ref();
        client->setObjectName(QStringLiteral("client"));
        client->setProperty(doomedProperty, m_breakNew);
        auto *upstream = new QTcpSocket(client);

        const QPointer<QTcpSocket> c(client);
        // The "finished" property and the QPointer make repeated calls from both sockets'
        // disconnected signals, or from readyRead, harmless.
        auto finish = [this, c] {
            if (!c || c->property(finishedProperty).toBool())
                return;
            c->setProperty(finishedProperty, true);
            m_open.deref();
            c->abort();
            c->deleteLater();
        };

        connect(client, &QTcpSocket::readyRead, this, [client, upstream, finish] {
            if (client->property(doomedProperty).toBool()) {
                // Cut without a word, in the middle of a request.
                upstream->abort();
                finish();
                return;
            }
            upstream->write(client->readAll());
        });
        connect(upstream, &QTcpSocket::readyRead, this,
                [client, upstream] { client->write(upstream->readAll()); });
        connect(client, &QTcpSocket::disconnected, this, finish);
        connect(upstream, &QTcpSocket::disconnected, this, finish);

        upstream->connectToHost(QHostAddress::LocalHost, m_upstreamPort);
        // This blocks the proxy thread for up to 2 s; on failure the client is dropped and the
        // loop continues with the next pending connection.
        if (!upstream->waitForConnected(2000)) {
            finish();
            continue;
        }
        // Anything the client sent while the upstream connection was made.
        if (client->bytesAvailable() > 0 && !client->property(doomedProperty).toBool())
            upstream->write(client->readAll());
    }
}
