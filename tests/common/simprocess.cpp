#include "simprocess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

SimProcess::SimProcess() = default;

SimProcess::~SimProcess()
{
    kill();
}

QString SimProcess::executable()
{
    // The environment variable overrides the path fixed at build time; an empty value counts as
    // unset.
    const QByteArray env = qgetenv("KSXSIM_PATH");
    if (!env.isEmpty())
        return QString::fromLocal8Bit(env);
    return QStringLiteral(KSXSIM_PATH);
}

bool SimProcess::start(const QByteArray &scenarioJson, int timeoutMs)
{
    return startOnPort(0, scenarioJson, timeoutMs);
}

bool SimProcess::startOnPort(quint16 port, const QByteArray &scenarioJson, int timeoutMs)
{
    // Killing first means a repeated start never leaves an earlier child running; the scenario is
    // kept so restart can pass it again.
    kill();
    m_error.clear();
    m_scenario = scenarioJson;
    QStringList args{QStringLiteral("--port"), QString::number(port)};
    // With an empty scenario no --scenario argument is passed, so the simulator falls back on its
    // built-in one.
    if (!scenarioJson.isEmpty()) {
        m_scenarioPath = m_dir.filePath(QStringLiteral("scenario.json"));
        QFile f(m_scenarioPath);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(scenarioJson) < 0) {
            m_error = QStringLiteral("cannot write scenario file %1").arg(m_scenarioPath);
            return false;
        }
        f.close();
        args << QStringLiteral("--scenario") << m_scenarioPath;
    }
    m_process = new QProcess;
    m_process->setProcessChannelMode(QProcess::SeparateChannels);
    m_process->start(executable(), args);
    if (!m_process->waitForStarted(timeoutMs)) {
        m_error = QStringLiteral("ksxsim did not start: %1").arg(m_process->errorString());
        delete m_process;
        m_process = nullptr;
        return false;
    }
    static const QRegularExpression re(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    QByteArray out;
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (m_process->state() != QProcess::Running) {
            m_stderr += m_process->readAllStandardError();
            m_error = QStringLiteral("ksxsim exited: %1").arg(QString::fromUtf8(m_stderr));
            delete m_process;
            m_process = nullptr;
            return false;
        }
        // Each wait lasts at most 100 ms and at least 1 ms, so the loop rechecks the process state
        // and the deadline often; with 30 ms left it waits 30 ms.
        m_process->waitForReadyRead(int(qMax<qint64>(1, qMin<qint64>(100, deadline.remainingTime()))));
        out += m_process->readAllStandardOutput();
        // Output is accumulated and matched as a whole, so a line split across two reads still
        // matches.
        const auto m = re.match(QString::fromUtf8(out));
        if (m.hasMatch()) {
            m_port = quint16(m.captured(1).toUInt());
            // Setting it in this process points the test's own client code at the port just found.
            qputenv("KSX_SERVICE_PORT", QByteArray::number(m_port));
            return true;
        }
    }
    m_error = QStringLiteral("ksxsim printed no listening line within %1 ms").arg(timeoutMs);
    kill();
    return false;
}

void SimProcess::kill()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
    m_stderr += m_process->readAllStandardError();
    delete m_process;
    m_process = nullptr;
}

int SimProcess::terminate(int timeoutMs)
{
    if (!m_process)
        return -1;
    m_process->terminate();
    int code = -1;
    // A crash or a timeout gives -1 rather than an exit code; kill() then reaps the process and
    // keeps its standard error.
    if (m_process->waitForFinished(timeoutMs) && m_process->exitStatus() == QProcess::NormalExit)
        code = m_process->exitCode();
    kill();
    return code;
}

bool SimProcess::restart(int timeoutMs)
{
    // Copied before kill so every try reuses the port the earlier start learned, even when that
    // start asked for port 0.
    const quint16 port = m_port;
    const QByteArray scenario = m_scenario;
    kill();
    // The port may linger briefly after the old process died; retry within the bound.
    QDeadlineTimer deadline(timeoutMs);
    while (true) {
        // Each try gets the time left but never less than 1000 ms, so a try made after the
        // deadline still has time to start; the whole restart can therefore run one try past
        // timeoutMs.
        if (startOnPort(port, scenario, int(qMax<qint64>(1000, deadline.remainingTime()))))
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50); // back off before the next try; the loop is bounded by the deadline
    }
}

bool SimProcess::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

QByteArray SimProcess::standardError()
{
    if (m_process)
        m_stderr += m_process->readAllStandardError();
    return m_stderr;
}
