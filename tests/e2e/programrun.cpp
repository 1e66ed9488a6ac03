/*
 * Drives one run of the program under test from outside: it starts the simulator, then the program
 * in a temporary working directory, with environment variables that choose the display platform,
 * name the test hook and carry the simulator's port, and then talks to the window through
 * HookClient. Window state comes back as JSON dumps; the static helpers read a widget's text or
 * number out of one, and the waitFor helpers poll dumps until a predicate holds. The log file,
 * standard error and /proc figures are read back for assertions. The destructor kills the program
 * before the simulator.
 */
#include "programrun.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTextCodec>
#include <QThread>

#include <atomic>
#ifdef Q_OS_LINUX
#include <unistd.h>
#endif
#include <cmath>

ProgramRun::ProgramRun()
{
    // The process id plus a per-process counter keeps hook names apart across test processes and
    // across objects in one process: pid 4711 gives names ending in 4711-0, 4711-1 and so on.
    static std::atomic<int> counter{0};
    m_hookName = QStringLiteral("trelvo-e2e-%1-%2")
                     .arg(QCoreApplication::applicationPid())
                     .arg(counter.fetch_add(1));
}

ProgramRun::~ProgramRun()
{
    killProgram();
    m_sim.kill();
}

// A failed open is silent: nothing is written and no error is returned.
void ProgramRun::writeFile(const QString &name, const QByteArray &content)
{
    QFile f(m_dir.filePath(name));
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(content);
}

// A missing or unreadable file gives an empty array, not an error.
QByteArray ProgramRun::readFile(const QString &name) const
{
    QFile f(m_dir.filePath(name));
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

bool ProgramRun::startSim(const QByteArray &scenarioJson)
{
    return m_sim.start(scenarioJson);
}

bool ProgramRun::startProgram(int timeoutMs)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Under xvfb-run the program gets a real X window; without a display it
    // still runs on the offscreen platform.
    if (env.contains(QStringLiteral("DISPLAY")))
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    else
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("TRELVO_TEST_HOOK"), m_hookName);
    // The port comes from the simulator, so startSim must run first; before that port() is 0.
    env.insert(QStringLiteral("KSX_SERVICE_PORT"), QString::number(m_sim.port()));
    m_program.setProcessEnvironment(env);
    // The program's relative files, such as the trelvo.ini and trelvo.log the tests read back,
    // then live in the temporary directory that writeFile and readFile use.
    m_program.setWorkingDirectory(m_dir.path());
    m_program.setProcessChannelMode(QProcess::SeparateChannels);
    m_program.start(QStringLiteral(TRELVO_PATH), QStringList());
    if (!m_program.waitForStarted(timeoutMs))
        return false;
    // Drops any connection left from an earlier start, since a test may start the program twice on
    // one object.
    m_hook.disconnect();
    return m_hook.connectTo(m_hookName, timeoutMs);
}

qint64 ProgramRun::closeProgram(int timeoutMs)
{
    if (m_program.state() == QProcess::NotRunning)
        return -1;
    // The timer starts before the close command, so the figure covers the window's own closing as
    // well as the process exit.
    QElapsedTimer t;
    t.start();
    m_hook.command(QStringLiteral("close"));
    // On timeout the process is left running and the hook connected; the destructor's killProgram
    // ends it later.
    if (!m_program.waitForFinished(timeoutMs))
        return -1;
    m_hook.disconnect();
    return t.elapsed();
}

void ProgramRun::killProgram()
{
    if (m_program.state() != QProcess::NotRunning) {
        m_program.kill();
        // Bounded at 5 s so a process that will not end cannot hang the test.
        m_program.waitForFinished(5000);
    }
    m_hook.disconnect();
}

QJsonObject ProgramRun::dump(int timeoutMs)
{
    return m_hook.command(QStringLiteral("dump"), QJsonObject(), timeoutMs);
}

QJsonObject ProgramRun::waitForDump(const std::function<bool(const QJsonObject &)> &condition,
                                    int timeoutMs)
{
    return m_hook.waitForDump(condition, timeoutMs);
}

QJsonObject ProgramRun::command(const QString &cmd, const QJsonObject &fields)
{
    return m_hook.command(cmd, fields);
}

bool ProgramRun::click(const QString &name)
{
    return m_hook.command(QStringLiteral("click"), {{QStringLiteral("name"), name}})
        .value(QStringLiteral("ok"))
        .toBool();
}

bool ProgramRun::select(const QString &name, int index)
{
    return m_hook
        .command(QStringLiteral("select"),
                 {{QStringLiteral("name"), name}, {QStringLiteral("index"), index}})
        .value(QStringLiteral("ok"))
        .toBool();
}

QJsonObject ProgramRun::widget(const QJsonObject &dump, const QString &widget)
{
    return HookClient::widget(dump, widget);
}

QString ProgramRun::text(const QJsonObject &dump, const QString &widget)
{
    return HookClient::widget(dump, widget).value(QStringLiteral("text")).toString();
}

double ProgramRun::number(const QJsonObject &dump, const QString &widget)
{
    bool ok = false;
    const double v = text(dump, widget).toDouble(&ok);
    // NaN marks both an empty field and text that is no number, such as "abc"; callers test it
    // with std::isnan.
    return ok ? v : std::nan("");
}

QJsonObject ProgramRun::waitForNumbers(const QStringList &widgets, int timeoutMs)
{
    return waitForDump(
        [&widgets](const QJsonObject &d) {
            for (const QString &w : widgets)
                if (std::isnan(number(d, w)))
                    return false;
            return true;
        },
        timeoutMs);
}

QJsonObject ProgramRun::waitForNewText(const QString &widget, const QString &old, int timeoutMs)
{
    return waitForDump(
        [&](const QJsonObject &d) {
            // Both a change and a number are needed, so text that changes to empty does not count
            // as a new reading.
            return text(d, widget) != old && !std::isnan(number(d, widget));
        },
        timeoutMs);
}

QString ProgramRun::logText() const
{
    // When the codec is unavailable the bytes are read as Latin-1, which keeps every byte but not
    // the Cyrillic letters.
    QTextCodec *codec = QTextCodec::codecForName("Windows-1251");
    const QByteArray bytes = readFile(QStringLiteral("trelvo.log"));
    return codec ? codec->toUnicode(bytes) : QString::fromLatin1(bytes);
}

QStringList ProgramRun::logLines() const
{
    // SkipEmptyParts drops the empty piece after the trailing newline, so the count equals the
    // lines written.
    return logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

static QByteArray procFile(qint64 pid, const char *name)
{
    QFile f(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

static qint64 statusField(qint64 pid, const QByteArray &field)
{
    const QList<QByteArray> lines = procFile(pid, "status").split('\n');
    for (const QByteArray &line : lines) {
        // Takes the first word after "Field:", so "VmRSS:   123456 kB" gives 123456; an unreadable
        // file or missing field gives -1.
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).simplified().split(' ').value(0).toLongLong();
    }
    return -1;
}

qint64 ProgramRun::residentKiB() const
{
    return statusField(m_program.processId(), "VmRSS");
}

int ProgramRun::threadCount() const
{
    return int(statusField(m_program.processId(), "Threads"));
}

double ProgramRun::cpuSeconds() const
{
    const QByteArray stat = procFile(m_program.processId(), "stat");
    // The command name sits in parentheses and may itself contain spaces or ')', so parsing starts
    // after the last ')'; close + 2 skips ") ".
    const int close = stat.lastIndexOf(')');
    if (close < 0)
        return -1;
    // Fields after the command name: state is field 3; utime and stime are 14 and 15.
    const QList<QByteArray> f = stat.mid(close + 2).split(' ');
    if (f.size() < 13)
        return -1;
    // The list starts at field 3, so utime (field 14) is index 11 and stime (field 15) index 12;
    // 250 + 50 ticks at 100 ticks a second give 3.0 s.
    const double ticks = double(f.at(11).toLongLong() + f.at(12).toLongLong());
#ifdef Q_OS_LINUX
    return ticks / double(sysconf(_SC_CLK_TCK));
#else
    return ticks / 100.0;
#endif
}

QString ProgramRun::programStderr()
{
    // Accumulated so earlier output stays available after later reads have drained the channel.
    m_stderr += m_program.readAllStandardError();
    return QString::fromUtf8(m_stderr);
}
