// The program as an operator sees it: the real executable in a real X window
// (under xvfb-run), against the simulated crate service, driven and read from
// outside through the test hook.
#include "programrun.h"
#include "scenarios.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QSettings>
#include <QTest>

#include <cmath>

namespace {

// 10 V spread over 32768 codes is about 0.305 mV per step; readings are checked against one or
// three steps of this, so three steps is about 0.916 mV.
const double kStep10V = 10.0 / 32768.0 * 1000.0; // one quantisation step on "10 В", in mV

// Returns the strings in the widget's "items" array from a hook dump; a missing array gives an
// empty list, so a list comparison fails instead of crashing.
QStringList items(const QJsonObject &dump, const QString &name)
{
    QStringList out;
    const QJsonArray a = ProgramRun::widget(dump, name).value(QStringLiteral("items")).toArray();
    for (const QJsonValue &v : a)
        out << v.toString();
    return out;
}

// A missing "checked" key reads as false, so an absent widget looks unchecked.
bool checked(const QJsonObject &dump, const QString &name)
{
    return ProgramRun::widget(dump, name).value(QStringLiteral("checked")).toBool();
}

// As with checked(), a missing "enabled" key reads as false.
bool enabled(const QJsonObject &dump, const QString &name)
{
    return ProgramRun::widget(dump, name).value(QStringLiteral("enabled")).toBool();
}

// Builds per-channel widget names, for example ("lineEditVoltage", 3) gives "lineEditVoltageCh3";
// channels are numbered from 1.
QString ch(const char *prefix, int n)
{
    return QStringLiteral("%1Ch%2").arg(QLatin1String(prefix)).arg(n);
}

} // namespace

// Each slot starts its own ProgramRun with the bench scenario, so no state carries over between
// tests except within one slot.
class TestE2eOperator : public QObject
{
    Q_OBJECT

private slots:
    void startupShowsCratesSlotsAndFirstReading();
    void readingsMatchTheSignals();
    void rangeChangeRestartsWithTheNewRange();
    void modeChangeRestartsWithTheNewTable();
    void frequencyChangeRestartsWithTheNewClock();
    void closesFastWhileStreamingAndRestoresRows();
    void optionsDialogAppliesWhileReadingsGoOn();
};

void TestE2eOperator::startupShowsCratesSlotsAndFirstReading()
{
    ProgramRun run;
    QVERIFY2(run.startSim(Scenario::bench()), qPrintable(run.sim().errorString()));
    // The timer starts before the program is launched, so the logged figure covers process start,
    // connection to the simulator and the first displayed reading.
    QElapsedTimer sinceStart;
    sinceStart.start();
    QVERIFY2(run.startProgram(), qPrintable(run.programStderr()));

    // The returned dump is the first one in which channel 1's voltage field holds a number, and
    // every check below reads that single snapshot.
    const QJsonObject d = run.waitForNumbers({ch("lineEditVoltage", 1)});
    const qint64 firstReadingMs = sinceStart.elapsed();
    qInfo("start-up to first reading: %lld ms", firstReadingMs);

    // Title, crate serials, slot labels, module serial and firmware must match what
    // Scenario::bench() serves and the version the program reports.
    QCOMPARE(d.value(QStringLiteral("title")).toString(), QStringLiteral("KSXA_razo - 1.4.27"));
    QCOMPARE(items(d, QStringLiteral("comboBoxCrate")),
             QStringList({QStringLiteral("1A000001"), QStringLiteral("1A000002")}));
    QCOMPARE(items(d, QStringLiteral("comboBoxSlot")),
             QStringList({QStringLiteral("Слот 1 - KSXA"), QStringLiteral("Слот 3 - KSXA")}));
    QCOMPARE(ProgramRun::text(d, QStringLiteral("lineEditModuleSerial")),
             QStringLiteral("7T000123"));
    QCOMPARE(ProgramRun::text(d, QStringLiteral("lineEditModuleFirmware")), QStringLiteral("1.2"));
    // First start: channel 1 alone, on "10 В" and "AC".
    QVERIFY(checked(d, ch("checkBox", 1)));
    QVERIFY(!checked(d, ch("checkBox", 2)));
    // Channel 1 is compared against 707.107 mV within three quantisation steps rather than
    // exactly, so noise in the simulated signal does not fail the test.
    QVERIFY(std::abs(ProgramRun::number(d, ch("lineEditVoltage", 1)) - 707.107) < 3 * kStep10V);
    QCOMPARE(ProgramRun::text(d, ch("lineEditFrequency", 1)), QStringLiteral("0.020"));
    // Only the live parts show.
    for (const char *hidden : {"widgetMultimeterConnection", "widgetGeneratorConnection",
                               "groupBoxMultimeter", "groupBoxGenerator", "pushButtonStartStop"})
        QVERIFY2(
            !ProgramRun::widget(d, QLatin1String(hidden)).value(QStringLiteral("visible")).toBool(),
            hidden);

    // A negative result from closeProgram() fails the test; the exit code is then checked with the
    // tail of stderr as the failure message.
    QVERIFY(run.closeProgram() >= 0);
    QVERIFY2(run.exitCode() == 0, qPrintable(run.programStderr().right(3000)));

    // The log must hold both the start and the shutdown lines, which shows the program ran through
    // its normal exit path.
    const QString log = run.logText();
    QVERIFY2(log.contains(QStringLiteral(" I] Запуск программы (версия 1.4.27) ")),
             qPrintable(log));
    QVERIFY(log.contains(QStringLiteral(" I] Завершение работы")));
    // After a first run with no ini file, the program must have written its defaults to trelvo.ini
    // on exit.
    QSettings ini(run.filePath(QStringLiteral("trelvo.ini")), QSettings::IniFormat);
    QCOMPARE(ini.value(QStringLiteral("Global/DisplayUpdateMs")).toInt(), 500);
    QCOMPARE(ini.value(QStringLiteral("Global/ModuleMode")).toString(), QStringLiteral("Normal"));
    QCOMPARE(ini.value(QStringLiteral("KSXA/AccuracyFreq")).toInt(), 3);
    // ChannelsEnabled is a bit mask with bit 0 for channel 1, so 1 means channel 1 alone.
    QCOMPARE(ini.value(QStringLiteral("KSXA/ChannelsEnabled")).toUInt(), 1u);
}

void TestE2eOperator::readingsMatchTheSignals()
{
    ProgramRun run;
    // Channels 1 (AC), 2 and 3 (DC).
    run.writeFile(QStringLiteral("trelvo.ini"), "[KSXA]\nChannelsEnabled=7\nChannelsSetToDc=6\n");
    QVERIFY2(run.startSim(Scenario::bench()), qPrintable(run.sim().errorString()));
    QVERIFY2(run.startProgram(), qPrintable(run.programStderr()));

    const QJsonObject d = run.waitForNumbers(
        {ch("lineEditVoltage", 1), ch("lineEditVoltage", 2), ch("lineEditVoltage", 3)});
    QVERIFY2(std::abs(ProgramRun::number(d, ch("lineEditVoltage", 1)) - 707.107) < 3 * kStep10V,
             qPrintable(ProgramRun::text(d, ch("lineEditVoltage", 1))));
    QCOMPARE(ProgramRun::text(d, ch("lineEditFrequency", 1)), QStringLiteral("0.020"));
    // DC levels are held to one step, a tighter tolerance than the AC channels get; channel 3 is
    // checked against a negative level, hence the + 45.6.
    QVERIFY2(std::abs(ProgramRun::number(d, ch("lineEditVoltage", 2)) - 1234.0) <= kStep10V,
             qPrintable(ProgramRun::text(d, ch("lineEditVoltage", 2))));
    QVERIFY2(std::abs(ProgramRun::number(d, ch("lineEditVoltage", 3)) + 45.6) <= kStep10V,
             qPrintable(ProgramRun::text(d, ch("lineEditVoltage", 3))));
    // A DC channel shows no frequency.
    QCOMPARE(ProgramRun::text(d, ch("lineEditFrequency", 2)), QString());
    QVERIFY(run.closeProgram() >= 0);
}

void TestE2eOperator::rangeChangeRestartsWithTheNewRange()
{
    ProgramRun run;
    // Mask 3 enables channels 1 and 2, and mask 2 makes channel 2 DC.
    run.writeFile(QStringLiteral("trelvo.ini"), "[KSXA]\nChannelsEnabled=3\nChannelsSetToDc=2\n");
    QVERIFY2(run.startSim(Scenario::bench()), qPrintable(run.sim().errorString()));
    QVERIFY2(run.startProgram(), qPrintable(run.programStderr()));
    QJsonObject d = run.waitForNumbers({ch("lineEditVoltage", 2)});
    QVERIFY(std::abs(ProgramRun::number(d, ch("lineEditVoltage", 2)) - 1234.0) <= kStep10V);

    // 1.234 V on "0.6 В" is clipped at full scale, which shows as over-range:
    // the reading proves the new range is in use.
    QElapsedTimer latency;
    latency.start();
    // Index 2 of the range box is "0.6 В", which is confirmed below through currentText.
    QVERIFY(run.select(ch("comboBoxRange", 2), 2));
    // Waiting for "OL" rather than any new text proves the restart with the new range took effect,
    // since a stale reading on "10 В" could never show over-range.
    d = run.waitForDump([](const QJsonObject &x) {
        return ProgramRun::text(x, ch("lineEditVoltage", 2)) == QLatin1String("OL");
    });
    qInfo("restart latency after a range change: %lld ms", latency.elapsed());
    QCOMPARE(ProgramRun::text(d, ch("lineEditVoltage", 2)), QStringLiteral("OL"));
    QCOMPARE(ProgramRun::widget(d, ch("comboBoxRange", 2))
                 .value(QStringLiteral("currentText"))
                 .toString(),
             QStringLiteral("0.6 В"));

    // Back on "10 В" the true level returns.
    QVERIFY(run.select(ch("comboBoxRange", 2), 0));
    // Index 0 is "10 В" again, so the reading must return to within one step of 1234 mV.
    d = run.waitForDump([](const QJsonObject &x) {
        return std::abs(ProgramRun::number(x, ch("lineEditVoltage", 2)) - 1234.0) <= kStep10V;
    });
    QVERIFY(std::abs(ProgramRun::number(d, ch("lineEditVoltage", 2)) - 1234.0) <= kStep10V);
    QVERIFY(run.closeProgram() >= 0);
}

void TestE2eOperator::modeChangeRestartsWithTheNewTable()
{
    ProgramRun run;
    QVERIFY2(run.startSim(Scenario::bench()), qPrintable(run.sim().errorString()));
    QVERIFY2(run.startProgram(), qPrintable(run.programStderr()));
    QJsonObject d = run.waitForNumbers({ch("lineEditVoltage", 1)});
    // On startup in the default mode, channel 17 cannot be checked.
    QVERIFY(!enabled(d, ch("checkBox", 17)));

    // Index 1 of the mode box makes channels 17 and above available; the wait below waits for the
    // restart to enable its checkbox.
    QVERIFY(run.select(QStringLiteral("comboBoxMode"), 1));
    d = run.waitForDump([](const QJsonObject &x) { return enabled(x, ch("checkBox", 17)); });
    QVERIFY(enabled(d, ch("checkBox", 17)));
    QVERIFY(run.click(ch("checkBox", 17)));
    // Clicking the checkbox enables the channel, and the next wait proves that the restarted
    // acquisition includes it.
    d = run.waitForNumbers({ch("lineEditVoltage", 17)});
    QVERIFY2(std::abs(ProgramRun::number(d, ch("lineEditVoltage", 17)) - 141.421) < 3 * kStep10V,
             qPrintable(ProgramRun::text(d, ch("lineEditVoltage", 17))));
    QCOMPARE(ProgramRun::text(d, ch("lineEditFrequency", 17)), QStringLiteral("0.020"));

    // Back to 16 differential channels: channel 17 is unchecked and disabled,
    // channel 1 keeps streaming.
    QVERIFY(run.select(QStringLiteral("comboBoxMode"), 0));
    // Both conditions are waited on together, because the program must also clear the check, not
    // only disable the box.
    d = run.waitForDump([](const QJsonObject &x) {
        return !enabled(x, ch("checkBox", 17)) && !checked(x, ch("checkBox", 17));
    });
    QVERIFY(!checked(d, ch("checkBox", 17)));
    // The last voltage text is compared with a later one to show that acquisition restarted and
    // still streams channel 1 after the mode change.
    const QString before = ProgramRun::text(d, ch("lineEditVoltage", 1));
    d = run.waitForNewText(ch("lineEditVoltage", 1), before);
    QVERIFY(ProgramRun::text(d, ch("lineEditVoltage", 1)) != before);
    QVERIFY(run.closeProgram() >= 0);
}

void TestE2eOperator::frequencyChangeRestartsWithTheNewClock()
{
    ProgramRun run;
    // Channels 1 and 5, both AC: 20 kHz gives 10 kHz per channel, where the
    // 7 kHz sine of channel 5 aliases to 3 kHz; 100 kHz shows it as it is.
    run.writeFile(QStringLiteral("trelvo.ini"), "[KSXA]\nChannelsEnabled=17\nChannelsSetToDc=0\n");
    QVERIFY2(run.startSim(Scenario::bench()), qPrintable(run.sim().errorString()));
    QVERIFY2(run.startProgram(), qPrintable(run.programStderr()));
    // The aliased 3 kHz reading proves the initial 20 kHz clock is in use before it is changed.
    QJsonObject d = run.waitForDump([](const QJsonObject &x) {
        return ProgramRun::text(x, ch("lineEditFrequency", 5)) == QLatin1String("3.000");
    });
    QCOMPARE(ProgramRun::text(d, ch("lineEditFrequency", 5)), QStringLiteral("3.000"));

    // Index 1 of the frequency box is the 100 kHz clock; the reading then changes from 3.000 to
    // 7.000.
    QVERIFY(run.select(QStringLiteral("comboBoxFrequency"), 1));
    d = run.waitForDump([](const QJsonObject &x) {
        return ProgramRun::text(x, ch("lineEditFrequency", 5)) == QLatin1String("7.000");
    });
    QCOMPARE(ProgramRun::text(d, ch("lineEditFrequency", 5)), QStringLiteral("7.000"));
    QVERIFY2(std::abs(ProgramRun::number(d, ch("lineEditVoltage", 5)) - 353.553) < 3 * kStep10V,
             qPrintable(ProgramRun::text(d, ch("lineEditVoltage", 5))));
    QVERIFY(run.closeProgram() >= 0);
}

void TestE2eOperator::closesFastWhileStreamingAndRestoresRows()
{
    ProgramRun run;
    // All 32 channels: the restore switches to 32 common-ground channels.
    // Channel 1 on "2.5 В": its 1 V sine stays in range, so it shows numbers.
    run.writeFile(QStringLiteral("trelvo.ini"),
                  "[KSXA]\nChannelsEnabled=4294967295\nChannelsSetToDc=4\n"
                  "Channels16SelectedRange=1\n");
    // The ini written above enables all 32 bits (4294967295), makes channel 3 DC (mask 4 is bit 2)
    // and gives channel 1 range index 1; the restore must select index 1 in the mode box.
    QVERIFY2(run.startSim(Scenario::bench()), qPrintable(run.sim().errorString()));
    QVERIFY2(run.startProgram(), qPrintable(run.programStderr()));
    QJsonObject d = run.waitForNumbers({ch("lineEditVoltage", 1), ch("lineEditVoltage", 32)});
    QCOMPARE(ProgramRun::widget(d, QStringLiteral("comboBoxMode"))
                 .value(QStringLiteral("currentIndex"))
                 .toInt(),
             1);

    // Index 2 of the frequency box is the 400 kHz clock; the "before" text still comes from the
    // dump taken before the change.
    QVERIFY(run.select(QStringLiteral("comboBoxFrequency"), 2));
    const QString before = ProgramRun::text(d, ch("lineEditVoltage", 1));
    // Two fresh readings are waited for in a row, so acquisition is shown to be running at the new
    // rate before the close is timed.
    d = run.waitForNewText(ch("lineEditVoltage", 1), before);
    // Let acquisition run at 400 kHz for a moment before closing.
    d = run.waitForNewText(ch("lineEditVoltage", 1), ProgramRun::text(d, ch("lineEditVoltage", 1)));

    // The 10 s argument only bounds the wait; the test itself requires the close to take under 2 s
    // while streaming.
    const qint64 closeMs = run.closeProgram(10000);
    qInfo("close while streaming 32 channels at 400 kHz: %lld ms", closeMs);
    QVERIFY2(closeMs >= 0 && closeMs < 2000, qPrintable(QString::number(closeMs)));
    QVERIFY2(run.exitCode() == 0, qPrintable(run.programStderr().right(3000)));

    // The next start shows the same rows.
    QVERIFY2(run.startProgram(), qPrintable(run.programStderr()));
    d = run.waitForNumbers({ch("lineEditVoltage", 32)});
    // Every one of the 32 channels must be checked again, and channel 3 must be DC with channel 1
    // on "2.5 В", matching the ini written before the first start.
    for (int n = 1; n <= 32; ++n)
        QVERIFY2(checked(d, ch("checkBox", n)), qPrintable(QString::number(n)));
    QCOMPARE(ProgramRun::widget(d, ch("comboBoxVoltageType", 3))
                 .value(QStringLiteral("currentText"))
                 .toString(),
             QStringLiteral("DC"));
    QCOMPARE(ProgramRun::widget(d, ch("comboBoxRange", 1))
                 .value(QStringLiteral("currentText"))
                 .toString(),
             QStringLiteral("2.5 В"));
    QVERIFY(run.closeProgram() >= 0);
}

void TestE2eOperator::optionsDialogAppliesWhileReadingsGoOn()
{
    ProgramRun run;
    QVERIFY2(run.startSim(Scenario::bench()), qPrintable(run.sim().errorString()));
    QVERIFY2(run.startProgram(), qPrintable(run.programStderr()));
    QJsonObject d = run.waitForNumbers({ch("lineEditVoltage", 1)});

    // The command opens the options dialog; the wait below uses spinBoxDisplayPeriod becoming
    // visible as the sign that the dialog is up.
    QVERIFY(run.command(QStringLiteral("openOptions")).value(QStringLiteral("ok")).toBool());
    d = run.waitForDump([](const QJsonObject &x) {
        return ProgramRun::widget(x, QStringLiteral("spinBoxDisplayPeriod"))
            .value(QStringLiteral("visible"))
            .toBool();
    });
    // The dialog starts with the 500 ms display period that the default ini holds.
    QCOMPARE(ProgramRun::widget(d, QStringLiteral("spinBoxDisplayPeriod"))
                 .value(QStringLiteral("value"))
                 .toInt(),
             500);
    // Readings keep coming while the modal dialog is open.
    const QString before = ProgramRun::text(d, ch("lineEditVoltage", 1));
    // A changed reading while the modal dialog is open shows that acquisition and display updates
    // do not stop during the dialog.
    d = run.waitForNewText(ch("lineEditVoltage", 1), before);
    QVERIFY2(ProgramRun::text(d, ch("lineEditVoltage", 1)) != before, qPrintable(before));

    // The display period is set to 250 ms, and this value is checked in the ini after the program
    // closes.
    QVERIFY(run.command(QStringLiteral("setValue"),
                        {{QStringLiteral("name"), QStringLiteral("spinBoxDisplayPeriod")},
                         {QStringLiteral("value"), 250}})
                .value(QStringLiteral("ok"))
                .toBool());
    // Range index 0 in the options selects the range whose AC precision is set next; the ini key
    // checked below is AccuracyAC_10V.
    QVERIFY(run.select(QStringLiteral("comboBoxRangeOptions"), 0));
    QVERIFY(run.command(QStringLiteral("setValue"),
                        {{QStringLiteral("name"), QStringLiteral("spinBoxAccuracyAC")},
                         {QStringLiteral("value"), 1}})
                .value(QStringLiteral("ok"))
                .toBool());
    // Accepting the dialog applies the settings and restarts acquisition, after which channel 1
    // must show exactly one digit after the decimal point.
    QVERIFY(run.command(QStringLiteral("acceptDialog")).value(QStringLiteral("ok")).toBool());
    // The new AC precision shows after the restart that accepting causes.
    d = run.waitForDump([](const QJsonObject &x) {
        const QString t = ProgramRun::text(x, ch("lineEditVoltage", 1));
        // Texts without a decimal point, such as "OL", are rejected by the first condition.
        return t.contains(QLatin1Char('.')) && t.section(QLatin1Char('.'), 1).size() == 1;
    });
    QCOMPARE(ProgramRun::text(d, ch("lineEditVoltage", 1)).section(QLatin1Char('.'), 1).size(), 1);
    QVERIFY(run.closeProgram() >= 0);
    // The settings file is read after the close, so it reflects what the program saved from the
    // dialog.
    QSettings ini(run.filePath(QStringLiteral("trelvo.ini")), QSettings::IniFormat);
    QCOMPARE(ini.value(QStringLiteral("Global/DisplayUpdateMs")).toInt(), 250);
    QCOMPARE(ini.value(QStringLiteral("KSXA/AccuracyAC_10V")).toInt(), 1);
}

// The test process itself needs no GUI, because the program under test runs as a separate
// executable.
QTEST_GUILESS_MAIN(TestE2eOperator)
#include "tst_e2e_operator.moc"
