#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <functional>

class QLocalSocket;

// Client of the program's test hook (app/testhook.h): one JSON request per
// line, one JSON answer per line. Every wait is bounded. Blocking, so it must
// not share a thread with the hook it talks to: use it from the test process
// against the real program, or from a worker thread in-process.
class HookClient
{
public:
    HookClient();
    ~HookClient();
    HookClient(const HookClient &) = delete;
    HookClient &operator=(const HookClient &) = delete;

    // Connects, retrying until the hook listens or timeoutMs has passed.
    bool connectTo(const QString &serverName, int timeoutMs = 10000);
    bool isConnected() const;
    void disconnect();

    // Sends one request and waits for its answer. On timeout or a broken
    // connection the answer is empty and errorString() says why.
    QJsonObject request(const QJsonObject &request, int timeoutMs = 5000);
    // {"cmd":cmd} plus the given fields.
    QJsonObject command(const QString &cmd, const QJsonObject &fields = QJsonObject(),
                        int timeoutMs = 5000);
    // Sends a raw line (for protocol tests) and returns the answer.
    QJsonObject rawRequest(const QByteArray &line, int timeoutMs = 5000);

    // Dumps until condition(dump) holds or timeoutMs has passed; returns the
    // last dump (empty when no answer came).
    QJsonObject waitForDump(const std::function<bool(const QJsonObject &)> &condition,
                            int timeoutMs = 10000);

    // The entry for the named widget in a dump, empty when there is none.
    static QJsonObject widget(const QJsonObject &dump, const QString &name);
    // The visible window with that title in a dump, empty when there is none.
    static QJsonObject window(const QJsonObject &dump, const QString &title);

    QString errorString() const { return m_error; }

private:
    QLocalSocket *m_socket;
    QByteArray m_buffer;
    QString m_error;
};
