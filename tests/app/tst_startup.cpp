#include "hookclient.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCodec>

// Runs the real program the way an operator starts it on the bench: from a
// working directory with Cyrillic letters in its name, in emulator mode.
class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void startsAndExitsCleanlyFromCyrillicDirectory();

private:
    QProcess m_program;
};

void TestStartup::cleanup()
{
    if (m_program.state() != QProcess::NotRunning) {
        m_program.kill();
        m_program.waitForFinished(5000);
    }
}

void TestStartup::startsAndExitsCleanlyFromCyrillicDirectory()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString dirName = QStringLiteral("Испытания");
    QVERIFY(QDir(tmp.path()).mkdir(dirName));
    const QDir work(QDir(tmp.path()).filePath(dirName));
    {
        QFile ini(work.filePath(QStringLiteral("trelvo.ini")));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[Global]\nModuleMode=Emulator\n");
    }

    const QString hookName =
        QStringLiteral("trelvo-startup-test-%1").arg(QCoreApplication::applicationPid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("TRELVO_TEST_HOOK"), hookName);
    m_program.setProcessEnvironment(env);
    m_program.setWorkingDirectory(work.path());
    m_program.start(QStringLiteral(TRELVO_PATH), QStringList());
    QVERIFY2(m_program.waitForStarted(10000), qPrintable(m_program.errorString()));

    HookClient client;
    QVERIFY2(client.connectTo(hookName, 30000),
             qPrintable(client.errorString() + QLatin1Char('\n') +
                        QString::fromLocal8Bit(m_program.readAllStandardError())));
    const QJsonObject dump = client.waitForDump(
        [](const QJsonObject &d) {
            return d.value(QStringLiteral("title")).toString() ==
                   QLatin1String("KSXA_razo - 1.4.27");
        },
        20000);
    QCOMPARE(dump.value(QStringLiteral("title")).toString(), QStringLiteral("KSXA_razo - 1.4.27"));

    // A clean start in emulator mode raises no error box.
    const QJsonObject boxes = client.command(QStringLiteral("closeMessageBoxes"));
    QCOMPARE(boxes.value(QStringLiteral("ok")), QJsonValue(true));
    QVERIFY2(boxes.value(QStringLiteral("boxes")).toArray().isEmpty(),
             QJsonDocument(boxes).toJson().constData());

    QCOMPARE(client.command(QStringLiteral("close")).value(QStringLiteral("ok")), QJsonValue(true));
    QVERIFY(m_program.waitForFinished(30000));
    QCOMPARE(m_program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_program.exitCode(), 0);

    // The log is in Windows-1251, in the working directory, start to end.
    QFile logFile(work.filePath(QStringLiteral("trelvo.log")));
    QVERIFY(logFile.open(QIODevice::ReadOnly));
    const QString log = QTextCodec::codecForName("Windows-1251")->toUnicode(logFile.readAll());
    const QRegularExpression start(
        QStringLiteral("^\\[\\d{4}\\.\\d{2}\\.\\d{2} \\d{2}:\\d{2}:\\d{2}:\\d{3} I\\] "
                       "Запуск программы \\(версия 1\\.4\\.27\\) .+$"),
        QRegularExpression::MultilineOption);
    const QRegularExpression end(
        QStringLiteral(
            "^\\[\\d{4}\\.\\d{2}\\.\\d{2} \\d{2}:\\d{2}:\\d{2}:\\d{3} I\\] Завершение работы\\r?$"),
        QRegularExpression::MultilineOption);
    const QRegularExpressionMatch started = start.match(log);
    const QRegularExpressionMatch ended = end.match(log);
    QVERIFY2(started.hasMatch(), qPrintable(log));
    QVERIFY2(ended.hasMatch(), qPrintable(log));
    QVERIFY(started.capturedStart() < ended.capturedStart());
    QVERIFY2(!log.contains(QStringLiteral(" E] ")), qPrintable(log));
#ifndef _WIN32
    // The copy on stderr is for the terminal: in its encoding (UTF-8), not the log's.
    const QByteArray echoed = m_program.readAllStandardError();
    QVERIFY2(echoed.contains(QStringLiteral("Запуск программы (версия 1.4.27)").toUtf8()),
             echoed.constData());
#endif

    // The program wrote its settings back to the file it was started with.
    QFile ini(work.filePath(QStringLiteral("trelvo.ini")));
    QVERIFY(ini.open(QIODevice::ReadOnly));
    const QByteArray settings = ini.readAll();
    QVERIFY2(settings.contains("DisplayUpdateMs=") && settings.contains("ModuleMode=Emulator"),
             settings.constData());
    // Nothing landed beside the working directory under a mangled name.
    QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{dirName});
}

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
