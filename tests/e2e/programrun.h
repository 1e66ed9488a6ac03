#pragma once

#include "hookclient.h"
#include "simprocess.h"

#include <QDir>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

// One run of the real program as an operator starts it: its own working
// directory, the simulated crate service, and the window driven and read from
// outside through the test hook. Every wait is bounded.
class ProgramRun
{
public:
    ProgramRun();
    ~ProgramRun();

    QDir workDir() const { return QDir(m_dir.path()); }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }
    void writeFile(const QString &name, const QByteArray &content);
    QByteArray readFile(const QString &name) const;

    SimProcess &sim() { return m_sim; }
    bool startSim(const QByteArray &scenarioJson);

    // Starts trelvo in the working directory and connects to its hook.
    bool startProgram(int timeoutMs = 30000);
    // Asks the window to close and waits for the process; returns the time it took in ms, or -1.
    qint64 closeProgram(int timeoutMs = 10000);
    void killProgram();
    bool programRunning() const { return m_program.state() == QProcess::Running; }
    qint64 pid() const { return m_program.processId(); }
    QProcess &program() { return m_program; }
    int exitCode() const { return m_program.exitCode(); }

    HookClient &hook() { return m_hook; }
    QJsonObject dump(int timeoutMs = 5000);
    QJsonObject waitForDump(const std::function<bool(const QJsonObject &)> &condition,
                            int timeoutMs = 15000);
    QJsonObject command(const QString &cmd, const QJsonObject &fields = QJsonObject());
    bool click(const QString &name);
    bool select(const QString &name, int index);

    static QString text(const QJsonObject &dump, const QString &widget);
    static QJsonObject widget(const QJsonObject &dump, const QString &widget);
    // The number in a line edit, NaN when empty or not a number.
    static double number(const QJsonObject &dump, const QString &widget);
    // Waits until every named line edit holds a number.
    QJsonObject waitForNumbers(const QStringList &widgets, int timeoutMs = 15000);
    // Waits until the named line edit's text differs from `old` and holds a number.
    QJsonObject waitForNewText(const QString &widget, const QString &old, int timeoutMs = 15000);

    // The program log decoded from Windows-1251.
    QString logText() const;
    QStringList logLines() const;

    // /proc figures of the program process (Linux only; -1 elsewhere).
    qint64 residentKiB() const;
    int threadCount() const;
    double cpuSeconds() const;

    QString programStderr();

private:
    QTemporaryDir m_dir;
    SimProcess m_sim;
    QProcess m_program;
    HookClient m_hook;
    QString m_hookName;
    QByteArray m_stderr;
};
