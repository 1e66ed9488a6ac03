#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// Runs the simulated crate service for a test: on a port the system picks,
// with a scenario given as JSON text, and with bounded waits only. While it
// runs, KSX_SERVICE_PORT in this process points the client libraries at it.
class SimProcess
{
public:
    SimProcess();
    ~SimProcess();
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    // Starts ksxsim with the scenario (the built-in default when empty) and
    // waits up to timeoutMs for its "listening on" line.
    bool start(const QByteArray &scenarioJson = QByteArray(), int timeoutMs = 10000);
    // Same, on a given port (0 = any free port).
    bool startOnPort(quint16 port, const QByteArray &scenarioJson, int timeoutMs = 10000);
    // Kills the service abruptly (SIGKILL), as a crash would.
    void kill();
    // Asks the service to end (SIGTERM) and waits up to timeoutMs; returns its exit code or -1.
    int terminate(int timeoutMs = 5000);
    // Kills and starts it again on the same port with the same scenario.
    bool restart(int timeoutMs = 10000);

    bool isRunning() const;
    quint16 port() const { return m_port; }
    QString errorString() const { return m_error; }
    QString scenarioPath() const { return m_scenarioPath; }
    QByteArray standardError();
    QProcess *process() { return m_process; }

    static QString executable();

private:
    QProcess *m_process = nullptr;
    QTemporaryDir m_dir;
    QString m_scenarioPath;
    QByteArray m_scenario;
    quint16 m_port = 0;
    QString m_error;
    QByteArray m_stderr;
};
