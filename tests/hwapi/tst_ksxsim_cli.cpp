// ksxsim as a program: command line, scenario files, signals, ports.
#include "ksxapi.h"
#include "net.h"
#include "simprocess.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#ifndef _WIN32
#include <csignal>
#endif

// Each test runs the ksxsim executable that SimProcess names, either through runToEnd for runs
// that should exit by themselves or as a live SimProcess that a KSX client then talks to. The exit
// code separates the outcomes: 0 for a clean end, 1 for a port already taken, and 2 for bad
// arguments or bad scenario files.
class TestKsxsimCli : public QObject
{
    Q_OBJECT

private slots:
    void badScenarioFiles_data();
    void badScenarioFiles();
    void missingScenarioFile();
    void badArguments_data();
    void badArguments();
    void builtInScenario();
    void exitsCleanlyOnSignals_data();
    void exitsCleanlyOnSignals();
    void restartReusesPort();
    void portInUse();

private:
    // Runs ksxsim to its end (bounded) and returns its exit code, -1 if it did not end.
    static int runToEnd(const QStringList &args, QByteArray *out, QByteArray *err);
    // Holds the scenario files that badScenarioFiles writes, for the life of the test object.
    // QTemporaryDir deletes the directory and its contents when it is destroyed.
    QTemporaryDir dir;
};

int TestKsxsimCli::runToEnd(const QStringList &args, QByteArray *out, QByteArray *err)
{
    QProcess p;
    p.start(SimProcess::executable(), args);
    // A run still going after 10 s is killed and given 5 s more to be reaped. A hung service then
    // fails with -1 instead of blocking the suite, and out and err are left untouched.
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(5000);
        return -1;
    }
    *out = p.readAllStandardOutput();
    *err = p.readAllStandardError();
    // A crash also gives -1, so only a real exit code can match an expected 0, 1 or 2.
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

void TestKsxsimCli::badScenarioFiles_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("what");
    // The first three rows fail before any key is read, so the expected key is the pseudo-key
    // "(document)".
    QTest::newRow("not JSON") << QByteArray("crates = 1") << "(document)"
                              << "not valid JSON";
    QTest::newRow("empty file") << QByteArray() << "(document)"
                                << "not valid JSON";
    // The explicit length 4 is needed because the content begins with a NUL byte, and QByteArray
    // would stop at that byte without it.
    QTest::newRow("binary") << QByteArray("\x00\xff\xfe{", 4) << "(document)"
                            << "not valid JSON";
    QTest::newRow("wrong type") << QByteArray(R"({"crates": [{"serial": 12}]})")
                                << "crates[0].serial"
                                << "must be a string";
    // Slot 0 sits just below the range named in the expected message.
    QTest::newRow("slot out of range")
        << QByteArray(R"({"crates": [{"serial": "A", "slots": [{"slot": 0, "type": 2827}]}]})")
        << "crates[0].slots[0].slot"
        << "must be 1..16";
    QTest::newRow("fault not a number")
        << QByteArray(
               R"({"crates": [{"serial": "A", "slots": [{"slot": 3, "type": 2827, "faults": {"start": true}}]}]})")
        << "crates[0].slots[0].faults.start"
        << "must be an integer";
}

void TestKsxsimCli::badScenarioFiles()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, key);
    QFETCH(QString, what);
    // The file is named after the data tag, so each row writes its own file and the path in the
    // message shows which row failed.
    const QString path = dir.filePath(QStringLiteral("bad-%1.json").arg(QTest::currentDataTag()));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
    f.close();
    QByteArray out, err;
    // Exit code 2 is the same code used for bad arguments and differs from the 1 expected in
    // portInUse.
    QCOMPARE(runToEnd({QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--scenario"),
                       path},
                      &out, &err),
             2);
    const QString message = QString::fromLocal8Bit(err);
    // The message must read "<path>: <key>: " followed by the reason checked below. If it does
    // not, the whole stderr text is printed.
    QVERIFY2(message.contains(path + QStringLiteral(": ") + key + QStringLiteral(": ")),
             qPrintable(message));
    QVERIFY2(message.contains(what), qPrintable(message));
    // No "listening" on stdout shows that the service rejected the file before it began serving.
    QVERIFY(!out.contains("listening"));
}

void TestKsxsimCli::missingScenarioFile()
{
    const QString path = dir.filePath(QStringLiteral("does-not-exist.json"));
    QByteArray out, err;
    QCOMPARE(runToEnd({QStringLiteral("--scenario"), path}, &out, &err), 2);
    QVERIFY2(QString::fromLocal8Bit(err).contains(path + QStringLiteral(": cannot read")), err);
}

void TestKsxsimCli::badArguments_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("port not a number") << QStringList{"--port", "abc"};
    // 70000 is above 65535, the largest TCP port.
    QTest::newRow("port too large") << QStringList{"--port", "70000"};
    QTest::newRow("port missing") << QStringList{"--port"};
    QTest::newRow("unknown option") << QStringList{"--frobnicate"};
}

void TestKsxsimCli::badArguments()
{
    QFETCH(QStringList, args);
    QByteArray out, err;
    QCOMPARE(runToEnd(args, &out, &err), 2);
    // Each argument error must start stderr with the program-name prefix.
    QVERIFY(err.startsWith("ksxsim: "));
}

void TestKsxsimCli::builtInScenario()
{
    QByteArray out, err;
    QCOMPARE(runToEnd({QStringLiteral("--print-default-scenario")}, &out, &err), 0);
    // KSXSIM_SOURCE_DIR is a string literal joined to the relative path at compile time. The
    // printed scenario must equal the checked-in file byte for byte.
    QFile f(QStringLiteral(KSXSIM_SOURCE_DIR "/scenarios/default.json"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(out, f.readAll());

    // Without --scenario the service serves the built-in crates.
    SimProcess sim;
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    TKSX k;
    KSX_Init(&k);
    QCOMPARE(KSX_OpenSvcControl(&k, 2130706433, 11111), 0);
    char serials[KSX_CRATE_COUNT][KSX_SERIAL_SIZE] = {};
    QCOMPARE(KSX_GetCrates(&k, serials), 0);
    // The first two serials of the built-in scenario must come back in this order.
    QCOMPARE(QByteArray(serials[0]), QByteArray("1A000001"));
    QCOMPARE(QByteArray(serials[1]), QByteArray("1A000002"));
    KSX_Close(&k);
}

void TestKsxsimCli::exitsCleanlyOnSignals_data()
{
    QTest::addColumn<int>("signal");
#ifndef _WIN32
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
#endif
}

void TestKsxsimCli::exitsCleanlyOnSignals()
{
#ifdef _WIN32
    QSKIP("POSIX signals");
#else
    QFETCH(int, signal);
    SimProcess sim;
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    // With a client connected and idle.
    TKSX k;
    KSX_Init(&k);
    QCOMPARE(KSX_OpenSvcControl(&k, 2130706433, 11111), 0);
    ::kill(pid_t(sim.process()->processId()), signal);
    QVERIFY(sim.process()->waitForFinished(5000));
    // NormalExit with code 0 means the service caught the signal and exited by itself, not that
    // the signal killed it.
    QCOMPARE(sim.process()->exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.process()->exitCode(), 0);
    // KSX_IsOpened is checked only after the service has gone, and it must then return nonzero.
    QVERIFY(KSX_IsOpened(&k) != 0);
    KSX_Close(&k);
#endif
}

void TestKsxsimCli::restartReusesPort()
{
    SimProcess sim;
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    const quint16 port = sim.port();
    QVERIFY(port != 0);
    TKSX k;
    KSX_Init(&k);
    QCOMPARE(KSX_OpenSvcControl(&k, 2130706433, 11111), 0);
    // Killed with a connection open, the port is taken again at once.
    QVERIFY2(sim.restart(3000), qPrintable(sim.errorString()));
    QCOMPARE(sim.port(), port);
    // The same handle k opens a connection to the new process.
    QCOMPARE(KSX_OpenSvcControl(&k, 2130706433, 11111), 0);
    QCOMPARE(sim.terminate(), 0);
    KSX_Close(&k);
}

void TestKsxsimCli::portInUse()
{
    std::string error;
    std::uint16_t port = 0;
    // Port 0 lets listenLocal choose a free port and write it to port, so the test does not rely
    // on any fixed number being free.
    const ksxnet::SocketHandle l = ksxnet::listenLocal(0, &port, &error);
    QVERIFY(l != ksxnet::kInvalidSocket);
    // A live listener on the port: a second service must say so, not steal it.
    QByteArray out, err;
    // The message must name the loopback address together with the port that is taken.
    QCOMPARE(runToEnd({QStringLiteral("--port"), QString::number(port)}, &out, &err), 1);
    QVERIFY2(err.contains("cannot listen on 127.0.0.1:" + QByteArray::number(port)), err);
    // The socket is closed only after the checks, so the port stays taken for the whole second
    // run.
    ksxnet::closeSocket(l);
}

QTEST_GUILESS_MAIN(TestKsxsimCli)
#include "tst_ksxsim_cli.moc"
