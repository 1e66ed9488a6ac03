/*
 * Talks to the program's test hook over a local socket: one compact JSON line goes out per request
 * and one line comes back, and every wait runs against a QDeadlineTimer. connectTo resets the
 * socket and buffer on each attempt and retries until connected or out of time. command and
 * request build the line that rawRequest writes and then reads back. Bytes after the first newline
 * stay in m_buffer for the next answer. waitForDump polls the dump command until a condition
 * holds, and widget and window search a dump's arrays by name or title.
 */
#include "hookclient.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLocalSocket>
#include <QThread>

namespace {
// Pause between two attempts while polling; every poll loop has a deadline.
constexpr int pollIntervalMs = 20;
} // namespace

HookClient::HookClient() : m_socket(new QLocalSocket) {}

HookClient::~HookClient()
{
    disconnect();
    delete m_socket;
}

bool HookClient::connectTo(const QString &serverName, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // abort drops a half-open earlier attempt, and clearing the buffer discards bytes from any
        // earlier connection so they cannot be taken for an answer.
        m_socket->abort();
        m_buffer.clear();
        m_socket->connectToServer(serverName);
        // Each attempt waits between 1 ms and 1 s: with 2500 ms left it waits 1000, and with
        // nothing left it still waits 1 ms before the deadline check ends the loop.
        const int wait = int(qBound<qint64>(1, deadline.remainingTime(), 1000));
        if (m_socket->waitForConnected(wait))
            return true;
        m_error = m_socket->errorString();
        if (deadline.hasExpired())
            return false;
        QThread::msleep(pollIntervalMs);
    }
}

bool HookClient::isConnected() const
{
    return m_socket->state() == QLocalSocket::ConnectedState;
}

void HookClient::disconnect()
{
    if (m_socket->state() != QLocalSocket::UnconnectedState) {
        m_socket->disconnectFromServer();
        // disconnectFromServer can finish at once; only a socket still closing is waited on, for
        // at most one second.
        if (m_socket->state() != QLocalSocket::UnconnectedState)
            m_socket->waitForDisconnected(1000);
    }
    m_buffer.clear();
}

QJsonObject HookClient::request(const QJsonObject &request, int timeoutMs)
{
    return rawRequest(QJsonDocument(request).toJson(QJsonDocument::Compact), timeoutMs);
}

QJsonObject HookClient::command(const QString &cmd, const QJsonObject &fields, int timeoutMs)
{
    QJsonObject r = fields;
    r[QStringLiteral("cmd")] = cmd;
    return request(r, timeoutMs);
}

QJsonObject HookClient::rawRequest(const QByteArray &line, int timeoutMs)
{
    if (!isConnected()) {
        m_error = QStringLiteral("not connected");
        return QJsonObject();
    }
    const QDeadlineTimer deadline(timeoutMs);
    // The appended newline ends the request, since the hook reads one request per line.
    m_socket->write(line + '\n');
    while (m_socket->bytesToWrite() > 0) {
        if (!m_socket->waitForBytesWritten(int(qMax<qint64>(1, deadline.remainingTime())))) {
            m_error = QStringLiteral("write failed: ") + m_socket->errorString();
            return QJsonObject();
        }
    }
    for (;;) {
        // Anything after the first newline is kept in m_buffer and becomes the start of the next
        // call's answer.
        m_buffer += m_socket->readAll();
        const int end = m_buffer.indexOf('\n');
        if (end >= 0) {
            const QByteArray answer = m_buffer.left(end);
            m_buffer.remove(0, end + 1);
            QJsonParseError error{};
            const QJsonDocument doc = QJsonDocument::fromJson(answer, &error);
            // An unparsable line or a non-object answer gives an empty result like a timeout;
            // errorString carries the raw line so the two can be told apart.
            if (error.error != QJsonParseError::NoError || !doc.isObject()) {
                m_error = QStringLiteral("bad answer: ") + QString::fromUtf8(answer);
                return QJsonObject();
            }
            return doc.object();
        }
        // Checked only after the buffered bytes were searched, so an answer that arrived just
        // before a disconnect or the deadline is still returned.
        if (deadline.hasExpired() || !isConnected()) {
            m_error = QStringLiteral("no answer");
            return QJsonObject();
        }
        m_socket->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
}

QJsonObject HookClient::waitForDump(const std::function<bool(const QJsonObject &)> &condition,
                                    int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    QJsonObject dump;
    for (;;) {
        dump = command(QStringLiteral("dump"), QJsonObject(),
                       int(qBound<qint64>(1, deadline.remainingTime(), 5000)));
        // An empty dump (no answer) is never passed to condition; on deadline or a dropped
        // connection the last dump is returned, possibly empty.
        if ((!dump.isEmpty() && condition(dump)) || deadline.hasExpired() || !isConnected())
            return dump;
        QThread::msleep(pollIntervalMs);
    }
}

QJsonObject HookClient::widget(const QJsonObject &dump, const QString &name)
{
    const QJsonArray widgets = dump.value(QStringLiteral("widgets")).toArray();
    for (const QJsonValue &w : widgets) {
        if (w.toObject().value(QStringLiteral("name")).toString() == name)
            return w.toObject();
    }
    return QJsonObject();
}

QJsonObject HookClient::window(const QJsonObject &dump, const QString &title)
{
    const QJsonArray windows = dump.value(QStringLiteral("windows")).toArray();
    for (const QJsonValue &w : windows) {
        if (w.toObject().value(QStringLiteral("windowTitle")).toString() == title)
            return w.toObject();
    }
    return QJsonObject();
}
