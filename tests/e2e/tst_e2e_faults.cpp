// The program under faults, as an operator meets them: the crate service
// dying mid-stream, rapid control changes, a damaged settings file, a log
// that cannot be written.
#include "programrun.h"
#include "scenarios.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QSettings>
#include <QTest>

#include <cmath>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

// Object name of channel 1's reading field, the one readingsLive watches.
const QString kCh1 = QStringLiteral("lineEditVoltageCh1");

// True when channel 1's reading changes within the bound: acquisition is live.
bool readingsLive(ProgramRun &run, int timeoutMs = 15000)
{
    // A first reading must appear; liveness then needs a second, different number, since a frozen
    // value would make stopped acquisition look live.
    const QString first = ProgramRun::text(run.waitForNumbers({kCh1}, timeoutMs), kCh1);
    if (first.isEmpty())
        return false;
    const QJsonObject d = run.waitForNewText(kCh1, first, timeoutMs);
    // Checked again on the returned dump, so the answer does not depend on how the wait ended.
    return ProgramRun::text(d, kCh1) != first && !std::isnan(ProgramRun::number(d, kCh1));
}

int countBoxes(ProgramRun &run)
{
    // Counts the entries of the "boxes" array in the hook's reply; a missing array counts as 0.
    return run.command(QStringLiteral("closeMessageBoxes"))
        .value(QStringLiteral("boxes"))
        .toArray()
        .size();
}

#ifdef Q_OS_UNIX
// Sets the immutable attribute on a file and clears it again when it goes
// out of scope, so the test's directory can be removed.
class ImmutableFile
{
public:
    ImmutableFile() = default;
    ImmutableFile(const ImmutableFile &) = delete;
    ImmutableFile &operator=(const ImmutableFile &) = delete;
    // Clears the attribute only for a path set() marked, so the temporary directory can be removed
    // afterwards.
    ~ImmutableFile()
    {
        if (!m_path.isEmpty())
            chattr(QStringLiteral("-i"), m_path);
    }
    bool set(const QString &path)
    {
        // m_path is stored only after chattr succeeds, so the destructor never runs chattr -i on a
        // path it did not mark.
        if (!chattr(QStringLiteral("+i"), path))
            return false;
        m_path = path;
        // Proof that even this process (root) can no longer write it.
        QFile probe(path);
        // True only when the write open fails, so a file system that accepts +i without enforcing
        // it counts as failure.
        return !probe.open(QIODevice::WriteOnly | QIODevice::Append);
    }

private:
    static bool chattr(const QString &flag, const QString &path)
    {
        QProcess p;
        p.start(QStringLiteral("chattr"), {flag, path});
        // A chattr that cannot start, runs past 10 s, crashes or exits nonzero all count as
        // failure.
        return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit &&
               p.exitCode() == 0;
    }
    QString m_path;
};
#else
// Empty so the declaration in settingsFileUnusable still compiles; set is only called under
// Q_OS_UNIX.
class ImmutableFile
{
};
#endif

} // namespace

class TestE2eFaults : public QObject
{
    Q_OBJECT

private slots:
    void serviceLossAndRecovery();
    void linkLostShownAndBackByItself();
    void closesAtOnceAfterControlChanges_data();
    void closesAtOnceAfterControlChanges();
    void lastModuleChosenAgainAtStart();
    void hundredRestartsLeaveNoTrace();
    void badSettings_data();
    void badSettings();
    void settingsFileUnusable_data();
    void settingsFileUnusable();
    void logUnavailable();
};

// Kills the service three times while readings stream; in each 4 s outage the window must answer
// every dump within 1 s, the log must grow by fewer than 10 lines a second and at most one error
// box may appear; after a restart and an Update click readings must be live again.
void TestE2eFaults::serviceLossAndRecovery()
{
    ProgramRun run;
    QVERIFY2(run.startSim(Scenario::bench()), qPrintable(run.sim().errorString()));
    QVERIFY2(run.startProgram(), qPrintable(run.programStderr()));
    QVERIFY(readingsLive(run));
    QCOMPARE(countBoxes(run), 0);

    for (int round = 1; round <= 3; ++round) {
        // Counted before the kill so the growth figure and the printed lines cover only this
        // round.
        const int linesBefore = run.logLines().size();
        run.sim().kill();
        QElapsedTimer outage;
        outage.start();
        // Stay down for a while; the window must answer all the time.
        while (outage.elapsed() < 4000) {
            QElapsedTimer answer;
            answer.start();
            const QJsonObject d = run.dump(2000);
            QVERIFY2(d.value(QStringLiteral("ok")).toBool(), "window did not answer");
            QVERIFY2(answer.elapsed() < 1000, qPrintable(QString::number(answer.elapsed())));
            // The pause keeps probing the window throughout the outage rather than once.
            QTest::qWait(200);
        }
        const double seconds = outage.elapsed() / 1000.0;
        const int grown = run.logLines().size() - linesBefore;
        qInfo("round %d: log grew by %d lines in %.1f s of outage", round, grown, seconds);
        // A rate, not a count: 30 lines in 4.2 s is 7.1 a second and passes, 45 lines is 10.7 and
        // fails.
        QVERIFY2(grown / seconds < 10.0, qPrintable(run.logLines().mid(linesBefore).join('\n')));
        const int boxes = countBoxes(run);
        qInfo("round %d: %d error boxes", round, boxes);
        QVERIFY2(boxes <= 1, qPrintable(QString::number(boxes) + QLatin1Char('\n') +
                                        run.logLines().mid(linesBefore).join('\n')));

        // restart keeps the port, so the KSX_SERVICE_PORT the program was started with still
        // points at the service.
        QVERIFY2(run.sim().restart(), qPrintable(run.sim().errorString()));
        QVERIFY(run.click(QStringLiteral("pushButtonUpdate")));
        QVERIFY2(readingsLive(run), qPrintable(run.logLines().mid(linesBefore).join('\n')));
        countBoxes(run);
    }
    QVERIFY(run.closeProgram() >= 0);
}

// Unlike serviceLossAndRecovery, nothing is clicked here: the program must notice the lost link,
// show it, lock the controls, and come back to slot 1's module once the service returns.
void TestE2eFaults::linkLostShownAndBackByItself()
{
    const QString lost = QStringLiteral("Нет связи со службой крейтов");
    const QString back = QStringLiteral("Связь со службой крейтов восстановлена");
    const auto message = [](const QJsonObject &d) {
        return ProgramRun::text(d, QStringLiteral("labelMessage"));
    };
    ProgramRun run;
    QVERIFY2(run.startSim(Scenario::bench()), qPrintable(run.sim().errorString()));
    QVERIFY2(run.startProgram(), qPrintable(run.programStderr()));
    QVERIFY(readingsLive(run));
    QCOMPARE(countBoxes(run), 0);

    run.sim().kill();
    // Bounded by waitForDump's default of 15 s.
    QJsonObject d = run.waitForDump([&](const QJsonObject &dump) { return message(dump) == lost; });
    QCOMPARE(message(d), lost);
    // While the link is down the module settings are disabled and the serial field is empty.
    QVERIFY(!ProgramRun::widget(d, QStringLiteral("widgetModuleSettings"))
                 .value(QStringLiteral("enabled"))
                 .toBool());
    QCOMPARE(ProgramRun::text(d, QStringLiteral("lineEditModuleSerial")), QString());
    // The controls cannot be changed meanwhile, and the retries add nothing
    // for the operator to acknowledge: at most the one report of the failed
    // reception.
    QVERIFY(!run.select(QStringLiteral("comboBoxRangeCh2"), 1));
    QTest::qWait(3000);
    const int boxes = countBoxes(run);
    QVERIFY2(boxes <= 1, qPrintable(QString::number(boxes) + QLatin1Char('\n') + run.logText()));
    QCOMPARE(message(run.dump()), lost);

    // The service comes back; nobody clicks anything.
    QVERIFY2(run.sim().restart(), qPrintable(run.sim().errorString()));
    // 20 s rather than the default 15, since recovery depends on the program's own retries alone.
    d = run.waitForDump([&](const QJsonObject &dump) { return message(dump) == back; }, 20000);
    QCOMPARE(message(d), back);
    QVERIFY(readingsLive(run));
    // Slot 1's serial from the bench scenario shows the same module was opened again.
    QCOMPARE(ProgramRun::text(run.dump(), QStringLiteral("lineEditModuleSerial")),
             QStringLiteral("7T000123"));
    QCOMPARE(countBoxes(run), 0);
    QVERIFY(run.logText().contains(back));
    QVERIFY(run.closeProgram() >= 0);
}

void TestE2eFaults::closesAtOnceAfterControlChanges_data()
{
    QTest::addColumn<bool>("serviceKilled");
    QTest::newRow("service running") << false;
    QTest::newRow("service killed before the close") << true;
}

void TestE2eFaults::closesAtOnceAfterControlChanges()
{
    // Rules still restarting the module when the window closes must neither
    // start it again nor hold the close with an error box.
    QFETCH(bool, serviceKilled);
    ProgramRun run;
    // Bit 0x8 stands for channel 4, as the check after clicking checkBoxCh4 expects, so
    // ChannelsEnabled=7 starts with channel 4 off.
    run.writeFile(QStringLiteral("trelvo.ini"), "[KSXA]\nChannelsEnabled=7\nChannelsSetToDc=6\n");
    QVERIFY2(run.startSim(Scenario::bench()), qPrintable(run.sim().errorString()));
    QVERIFY2(run.startProgram(), qPrintable(run.programStderr()));
    QVERIFY(readingsLive(run));
    QCOMPARE(countBoxes(run), 0);

    // Four changes in a row and then the close at once, so the program is still applying them when
    // the window closes.
    QVERIFY(run.select(QStringLiteral("comboBoxRangeCh2"), 1));
    QVERIFY(run.select(QStringLiteral("comboBoxVoltageTypeCh3"), 1));
    QVERIFY(run.click(QStringLiteral("checkBoxCh4")));
    QVERIFY(run.select(QStringLiteral("comboBoxFrequency"), 1));
    if (serviceKilled)
        run.sim().kill();
    const qint64 closeMs = run.closeProgram(10000);
    qInfo("close right after control changes: %lld ms", closeMs);
    // Under 2 s and exit code 0, with and without the service: the close must not wait for a
    // module restart or an error box.
    QVERIFY2(closeMs >= 0 && closeMs < 2000,
             qPrintable(QString::number(closeMs) + QLatin1Char('\n') + run.logText().right(3000)));
    QVERIFY2(run.exitCode() == 0, qPrintable(run.programStderr().right(3000)));

    // What the operator set and chose is in the file.
    QSettings saved(run.filePath(QStringLiteral("trelvo.ini")), QSettings::IniFormat);
    // Only bit 0x8 is checked: clicking checkBoxCh4 must have set it, and it was clear in the
    // starting value 7.
    QCOMPARE(saved.value(QStringLiteral("KSXA/ChannelsEnabled")).toUInt() & 0x8u, 0x8u);
    // LastCrate and LastSlot must name the module in use, crate 1A000001 slot 1.
    QCOMPARE(saved.value(QStringLiteral("Global/LastCrate")).toString(),
             QStringLiteral("1A000001"));
    QCOMPARE(saved.value(QStringLiteral("Global/LastSlot")).toInt(), 1);
}

// Checks that the module chosen in one run is opened again on the next start of the same working
// directory, rather than the first module found.
void TestE2eFaults::lastModuleChosenAgainAtStart()
{
    // Both the combo box text and slot 3's serial 7T000124 must match, so a combo box that changed
    // without the module changing does not pass.
    const auto onSlot3 = [](const QJsonObject &dump) {
        return ProgramRun::widget(dump, QStringLiteral("comboBoxSlot"))
                       .value(QStringLiteral("currentText"))
                       .toString() == QStringLiteral("Слот 3 - KSXA") &&
               ProgramRun::text(dump, QStringLiteral("lineEditModuleSerial")) ==
                   QLatin1String("7T000124");
    };
    ProgramRun run;
    QVERIFY2(run.startSim(Scenario::bench()), qPrintable(run.sim().errorString()));
    QVERIFY2(run.startProgram(), qPrintable(run.programStderr()));
    QVERIFY(readingsLive(run));
    QVERIFY(!onSlot3(run.dump()));
    // The operator takes the module in slot 3 (the second item).
    QVERIFY(run.select(QStringLiteral("comboBoxSlot"), 1));
    QVERIFY(onSlot3(run.waitForDump(onSlot3)));
    QVERIFY(run.closeProgram() >= 0);

    // The next start takes it again, not the first module.
    QVERIFY2(run.startProgram(), qPrintable(run.programStderr()));
    QVERIFY(onSlot3(run.waitForDump(onSlot3)));
    // Channel 1 reads slot 3's steady 0.5 V: no AC part (slot 1 would show
    // its sine, 707 mV rms).
    const double mv = ProgramRun::number(run.waitForNumbers({kCh1}), kCh1);
    QVERIFY2(std::abs(mv) < 50.0, qPrintable(QString::number(mv)));
    QVERIFY(onSlot3(run.dump()));
    QCOMPARE(countBoxes(run), 0);
    QVERIFY(run.closeProgram() >= 0);
}

// Sends 100 control changes without pause and checks that acquisition still runs and that thread
// count and resident memory have not grown.
void TestE2eFaults::hundredRestartsLeaveNoTrace()
{
    ProgramRun run;
    run.writeFile(QStringLiteral("trelvo.ini"), "[KSXA]\nChannelsEnabled=7\nChannelsSetToDc=6\n");
    QVERIFY2(run.startSim(Scenario::bench()), qPrintable(run.sim().errorString()));
    QVERIFY2(run.startProgram(), qPrintable(run.programStderr()));
    QVERIFY(readingsLive(run));
    // Warm up once so that lazily created resources exist before the baseline.
    QVERIFY(run.select(QStringLiteral("comboBoxFrequency"), 1));
    QVERIFY(run.select(QStringLiteral("comboBoxFrequency"), 0));
    QVERIFY(readingsLive(run));
    // Baseline taken after the warm-up, so lazily created threads and memory are not counted as
    // growth.
    const int threadsBefore = run.threadCount();
    const qint64 rssBefore = run.residentKiB();

    QElapsedTimer t;
    t.start();
    for (int i = 0; i < 100; ++i) {
        // i % 4 picks the control and i / 4 the value: i = 9 selects frequency item (9 / 4) % 3 =
        // 2, i = 12 selects range item 3 % 2 = 1; checkBoxCh4 is clicked 25 times, an odd number,
        // so channel 4 ends opposite to where it began.
        switch (i % 4) {
        case 0:
            QVERIFY(run.select(QStringLiteral("comboBoxRangeCh2"), (i / 4) % 2));
            break;
        case 1:
            QVERIFY(run.select(QStringLiteral("comboBoxFrequency"), (i / 4) % 3));
            break;
        case 2:
            QVERIFY(run.select(QStringLiteral("comboBoxVoltageTypeCh3"), (i / 4) % 2));
            break;
        case 3:
            QVERIFY(run.click(QStringLiteral("checkBoxCh4")));
            break;
        }
    }
    qInfo("100 control changes sent in %lld ms", t.elapsed());
    // Settle on the first configuration and check acquisition still runs.
    QVERIFY(run.select(QStringLiteral("comboBoxFrequency"), 0));
    // 30 s rather than the default, since the program may still be working through the queued
    // changes.
    QVERIFY(readingsLive(run, 30000));
    QVERIFY(run.programRunning());
    const int threadsAfter = run.threadCount();
    const qint64 rssAfter = run.residentKiB();
    qInfo("threads %d -> %d, resident %lld -> %lld KiB", threadsBefore, threadsAfter, rssBefore,
          rssAfter);
    // The thread count may not grow at all; memory gets 20 MiB of slack and is checked only when
    // TRELVO_SANITIZED is not defined.
    QVERIFY(threadsAfter <= threadsBefore);
#ifndef TRELVO_SANITIZED
    QVERIFY2(rssAfter < rssBefore + 20 * 1024, "resident memory grew by more than 20 MiB");
#endif
    QVERIFY(run.closeProgram(10000) >= 0);
}

void TestE2eFaults::badSettings_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("logged"); // a key the log must name

    // Every row's file ends with this group, so the test can check the program keeps a key it does
    // not use.
    const QByteArray keep = "[Keep]\nMine=42\n";
    const struct
    {
        const char *tag;
        QByteArray group;
        QByteArray key;
        QByteArray value;
    } rows[] = {
        {"period text", "Global", "DisplayUpdateMs", "abc"},
        {"period negative", "Global", "DisplayUpdateMs", "-500"},
        {"period zero", "Global", "DisplayUpdateMs", "0"},
        {"period huge", "Global", "DisplayUpdateMs", "99999999999"},
        {"test frequency text", "KSXA", "TestSignalFrequencyHz", "abc"},
        {"test frequency negative", "KSXA", "TestSignalFrequencyHz", "-20"},
        {"test frequency zero", "KSXA", "TestSignalFrequencyHz", "0"},
        // A large finite value is kept (the start then fails visibly), so
        // only values that are no usable number at all fall back here.
        {"test frequency infinite", "KSXA", "TestSignalFrequencyHz", "inf"},
        // Channel 1 is on AC: a DC precision of 0 would freeze its text.
        {"accuracy text", "KSXA", "AccuracyDC_10V", "abc"},
        {"accuracy negative", "KSXA", "AccuracyDC_10V", "-4"},
        {"accuracy huge", "KSXA", "AccuracyAC_10V", "99"},
        {"channels text", "KSXA", "ChannelsEnabled", "abc"},
        {"channels negative", "KSXA", "ChannelsEnabled", "-1"},
        {"channels huge", "KSXA", "ChannelsEnabled", "99999999999"},
        {"ranges text", "KSXA", "Channels16SelectedRange", "x"},
    };
    for (const auto &r : rows) {
        // The "period zero" row writes "[Global]\nDisplayUpdateMs=0\n[Keep]\nMine=42\n" and
        // expects "DisplayUpdateMs" in the log.
        QTest::newRow(r.tag) << QByteArray("[" + r.group + "]\n" + r.key + "=" + r.value + "\n" +
                                           keep)
                             << QString::fromLatin1(r.key);
    }
    QTest::newRow("garbage lines")
        << QByteArray("@@@\n[[[\n=\n;;\nno equals sign\n" + keep) << QString();
    static const char binary[] = "\x01\x02\xff\xfe\x00\x9b[Global\n\x80=\x81\n";
    // Built with an explicit length so bytes after any embedded zero are kept; the minus one
    // leaves out the terminator.
    QTest::newRow("binary bytes") << QByteArray(binary, sizeof binary - 1) + keep << QString();
}

// Each damaged file must leave the program starting with usable values, closing with exit code 0,
// naming the bad key in its log and keeping the [Keep] group.
void TestE2eFaults::badSettings()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, logged);
    ProgramRun run;
    run.writeFile(QStringLiteral("trelvo.ini"), ini);
    QVERIFY2(run.startSim(Scenario::bench()), qPrintable(run.sim().errorString()));
    QVERIFY2(run.startProgram(), qPrintable(run.programStderr()));
    // Starts with sane values: a reading appears and keeps coming.
    QVERIFY2(readingsLive(run), qPrintable(run.logText()));
    const QJsonObject d = run.dump();
    QCOMPARE(d.value(QStringLiteral("title")).toString(), QStringLiteral("KSXA_razo - 1.4.27"));
    QVERIFY(run.closeProgram() >= 0);
    QVERIFY2(run.exitCode() == 0, qPrintable(run.programStderr().right(3000)));

    // Rows with a bad value must name the key in the log; the malformed rows carry an empty key
    // and skip this.
    if (!logged.isEmpty())
        QVERIFY2(run.logText().contains(logged), qPrintable(run.logText()));
    // No other key is lost.
    QSettings s(run.filePath(QStringLiteral("trelvo.ini")), QSettings::IniFormat);
    // Keep/Mine=42 still present after the close shows no other key was lost from the file.
    QCOMPARE(s.value(QStringLiteral("Keep/Mine")).toInt(), 42);
}

void TestE2eFaults::settingsFileUnusable_data()
{
    QTest::addColumn<bool>("directory");
    QTest::newRow("read-only file") << false;
    QTest::newRow("directory instead of the file") << true;
}

// A settings file that cannot be written, or a directory in its place, must not stop the program
// from starting, reading and closing with exit code 0.
void TestE2eFaults::settingsFileUnusable()
{
    QFETCH(bool, directory);
    ProgramRun run;
    const QString path = run.filePath(QStringLiteral("trelvo.ini"));
    const QByteArray readOnlyContent = "[Global]\nDisplayUpdateMs=300\n";
    // Declared after run, so it is destroyed first and clears the attribute before run's temporary
    // directory is removed.
    ImmutableFile immutable;
    // A directory named trelvo.ini cannot be read or written as a settings file at all.
    if (directory) {
        QVERIFY(run.workDir().mkdir(QStringLiteral("trelvo.ini")));
    } else {
        run.writeFile(QStringLiteral("trelvo.ini"), readOnlyContent);
        QVERIFY(
            QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
#ifdef Q_OS_UNIX
        // Permission bits do not stop root, which the tests may run as: the
        // immutable attribute does.
        if (::geteuid() == 0 && !immutable.set(path))
            QSKIP("running as root and the file system refuses the immutable attribute "
                  "(chattr +i), so no file is read-only here");
#endif
    }
    QVERIFY2(run.startSim(Scenario::bench()), qPrintable(run.sim().errorString()));
    QVERIFY2(run.startProgram(), qPrintable(run.programStderr()));
    QVERIFY2(readingsLive(run), qPrintable(run.logText()));
    QVERIFY(run.closeProgram() >= 0);
    QVERIFY2(run.exitCode() == 0, qPrintable(run.programStderr().right(3000)));
    if (!directory) {
        QSettings s(path, QSettings::IniFormat);
        // The value and the exact bytes are unchanged: the program read the file but did not write
        // it.
        QCOMPARE(s.value(QStringLiteral("Global/DisplayUpdateMs")).toInt(), 300);
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), readOnlyContent);
        // The write error is reported, not passed over.
        QVERIFY2(run.logText().contains(QStringLiteral("Нет доступа к файлу настроек")),
                 qPrintable(run.logText()));
    }
    // Only the read-only row must name the file in the log; for the directory row the condition
    // holds anyway.
    QVERIFY2(run.logText().contains(QStringLiteral("trelvo.ini")) || !directory,
             qPrintable(run.logText()));
}

// A log file that cannot be created must not stop acquisition or make the program exit with an
// error.
void TestE2eFaults::logUnavailable()
{
    ProgramRun run;
    // A directory where the log should be: no line can be written.
    QVERIFY(run.workDir().mkdir(QStringLiteral("trelvo.log")));
    QVERIFY2(run.startSim(Scenario::bench()), qPrintable(run.sim().errorString()));
    QVERIFY2(run.startProgram(), qPrintable(run.programStderr()));
    QVERIFY(readingsLive(run));
    QVERIFY(run.closeProgram() >= 0);
    QVERIFY2(run.exitCode() == 0, qPrintable(run.programStderr().right(3000)));
}

QTEST_GUILESS_MAIN(TestE2eFaults)
#include "tst_e2e_faults.moc"
