// The module's settings group, the precision options, the parameter table,
// the small queries and the object's construction and destruction.
#include "messagelog.h"
#include "moduleksxa.h"
#include "modulereceiverksxa.h"

#include <QComboBox>
#include <QFile>
#include <QSettings>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <limits>
#include <memory>

namespace {

// The nine accuracy keys in a fixed order: the four AC ranges, the four DC ranges, then the
// frequency key. Tests index this list by position, so acceptWhileClosed's expected array and
// precisionClamped's i % 7 values depend on it. Together with TestSignalFrequencyHz it makes the
// 10 keys that firstRunWritesDefaults counts.
const QStringList kAccuracyKeys = {
    QStringLiteral("AccuracyAC_10V"),  QStringLiteral("AccuracyAC_2_5V"),
    QStringLiteral("AccuracyAC_0_6V"), QStringLiteral("AccuracyAC_0_15V"),
    QStringLiteral("AccuracyDC_10V"),  QStringLiteral("AccuracyDC_2_5V"),
    QStringLiteral("AccuracyDC_0_6V"), QStringLiteral("AccuracyDC_0_15V"),
    QStringLiteral("AccuracyFreq")};

// One settings file in a private directory, written as raw text so that a
// test can store values the program itself would never write.
class SettingsFile
{
public:
    // A null array, the default, writes no file at all, so the module meets a settings file that
    // does not exist; any non-null array, even an empty one, is written first. The text reaches
    // disk before the QSettings object is made, so that object starts from it.
    explicit SettingsFile(const QByteArray &text = QByteArray())
    {
        m_path = m_dir.filePath(QStringLiteral("trelvo.ini"));
        if (!text.isNull()) {
            QFile f(m_path);
            // If the file cannot be opened nothing is written, and the settings start empty, so
            // the test sees defaults instead of its prepared values.
            if (f.open(QIODevice::WriteOnly))
                f.write(text);
        }
        // Declared after m_dir, so on destruction this object goes first and can flush to a file
        // whose directory still exists.
        m_settings = std::make_unique<QSettings>(m_path, QSettings::IniFormat);
    }
    // The object the module loads from and saves into; it stays owned here.
    QSettings *settings() { return m_settings.get(); }
    // Syncing first puts pending writes on disk, so the returned bytes match what the module last
    // wrote; a failed open yields an empty array.
    QByteArray bytes()
    {
        m_settings->sync();
        QFile f(m_path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Reads through the shared object, so it can see values not yet synced; the KSXA/ prefix is
    // resolved relative to any group still open on that object.
    QVariant value(const QString &key) { return m_settings->value(QStringLiteral("KSXA/") + key); }
    // A fresh reader: what the next run of the program would find.
    QVariant stored(const QString &key)
    {
        m_settings->sync();
        // A second QSettings on the same path, after the sync, stands for the next run reading the
        // file.
        QSettings other(m_path, QSettings::IniFormat);
        return other.value(QStringLiteral("KSXA/") + key);
    }

private:
    // Removes the directory and its file when destroyed; as the first member it is destroyed last.
    QTemporaryDir m_dir;
    QString m_path;
    std::unique_ptr<QSettings> m_settings;
};

// Values are pasted in verbatim, without quoting or escaping, so a test can plant text such as "1,
// 2" or "abc" exactly. Each pair becomes one key=value line ending in '\n', which precisionClamped
// relies on when it searches the raw bytes.
QByteArray iniWith(const QList<QPair<QString, QString>> &values)
{
    QByteArray text = "[KSXA]\n";
    for (const auto &kv : values)
        text += kv.first.toUtf8() + '=' + kv.second.toUtf8() + '\n';
    return text;
}

// The options panel as the options dialog hosts it.
struct OptionsPanel
{
    // Owns whatever createControls places in it; the four pointers below only borrow widgets found
    // by object name.
    QWidget host;
    QComboBox *range = nullptr;
    QSpinBox *ac = nullptr;
    QSpinBox *dc = nullptr;
    QSpinBox *freq = nullptr;

    bool build(ModuleKsxa &module)
    {
        // Only the options host is given and the other four are null, so createControls is
        // expected to accept missing hosts.
        module.createControls(nullptr, nullptr, nullptr, nullptr, &host);
        range = host.findChild<QComboBox *>(QStringLiteral("comboBoxRangeOptions"));
        ac = host.findChild<QSpinBox *>(QStringLiteral("spinBoxAccuracyAC"));
        dc = host.findChild<QSpinBox *>(QStringLiteral("spinBoxAccuracyDC"));
        freq = host.findChild<QSpinBox *>(QStringLiteral("spinBoxAccuracyFreq"));
        // False when any of the four widgets is missing, which makes the callers' QVERIFY fail
        // before they dereference a null pointer.
        return range && ac && dc && freq;
    }
};

} // namespace

class TestKsxaSettings : public QObject
{
    Q_OBJECT
private slots:
    void firstRunWritesDefaults();
    void storedValuesKept();
    // QtTest runs precisionClamped once per row that precisionClamped_data adds, with QFETCH
    // reading that row's columns; the other _data slots pair up the same way.
    void precisionClamped_data();
    void precisionClamped();
    void testSignalFrequency_data();
    void testSignalFrequency();
    void revertAfterCancel();
    void acceptWhileClosed();
    void optionsEditedFromModuleThread();
    void checkParameter_data();
    void checkParameter();
    void parameterTable();
    void smallQueries();
    void metaObjectMethods();
    void constructionState();
    void receiverDeletedWithModule();
    void destroyedAfterHosts();
    void destroyedBeforeHosts();
};

void TestKsxaSettings::firstRunWritesDefaults()
{
    // No text is given, so no file exists before loading.
    SettingsFile file;
    ModuleKsxa module;
    module.loadSettings(file.settings());

    QCOMPARE(module.testSignalFrequencyHz(), 20.0);
    // The default is expected both in the module and on disk, written as the text "20".
    QCOMPARE(file.stored(QStringLiteral("TestSignalFrequencyHz")).toString(), QStringLiteral("20"));
    for (const QString &key : kAccuracyKeys)
        QCOMPARE(file.stored(key).toString(), QStringLiteral("3"));
    // Only the module's own keys, nothing else, and the group is closed again.
    QSettings reread(file.settings()->fileName(), QSettings::IniFormat);
    reread.beginGroup(QStringLiteral("KSXA"));
    // Ten keys: the nine accuracy keys plus TestSignalFrequencyHz.
    QCOMPARE(reread.childKeys().size(), 10);
    // An empty group() shows loadSettings ended the KSXA group it opened on the shared object, so
    // later users of that object are not left inside it.
    QCOMPARE(file.settings()->group(), QString());
}

void TestKsxaSettings::storedValuesKept()
{
    // ChannelsEnabled is a key loadSettings is not expected to touch; checking it afterwards shows
    // loading neither drops nor rewrites keys it does not own.
    SettingsFile file(iniWith({{QStringLiteral("TestSignalFrequencyHz"), QStringLiteral("50.5")},
                               {QStringLiteral("AccuracyDC_0_6V"), QStringLiteral("5")},
                               {QStringLiteral("ChannelsEnabled"), QStringLiteral("7")}}));
    ModuleKsxa module;
    module.loadSettings(file.settings());
    QCOMPARE(module.testSignalFrequencyHz(), 50.5);
    QCOMPARE(file.stored(QStringLiteral("TestSignalFrequencyHz")).toString(),
             QStringLiteral("50.5"));
    QCOMPARE(file.stored(QStringLiteral("AccuracyDC_0_6V")).toString(), QStringLiteral("5"));
    // AccuracyAC_10V was absent, so it gets the default 3, while the keys that were present keep
    // their text.
    QCOMPARE(file.stored(QStringLiteral("AccuracyAC_10V")).toString(), QStringLiteral("3"));
    QCOMPARE(file.stored(QStringLiteral("ChannelsEnabled")).toString(), QStringLiteral("7"));

    // The stored value is what the next accepted dialog commits and writes.
    module.revertOptions();
    // Calling revertOptions before saveSettings stands for a dialog opened and accepted with no
    // edits. The save is expected to write back the loaded 5 and the default 3, not reset them.
    module.saveSettings(file.settings());
    QCOMPARE(file.stored(QStringLiteral("AccuracyDC_0_6V")).toInt(), 5);
    QCOMPARE(file.stored(QStringLiteral("AccuracyDC_0_15V")).toInt(), 3);
}

// Each row names one accuracy key, the raw text planted for it, the value expected after a save,
// and whether loading warns. The rows expect the range 0..6: text outside it clamps to the nearer
// end, a fraction rounds (5.7 gives 6, not 5), text that is not a single number falls back to 3,
// and only plain in-range integers load silently.
void TestKsxaSettings::precisionClamped_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("expected");
    QTest::addColumn<bool>("warned");
    QTest::newRow("too many decimals") << QStringLiteral("AccuracyAC_2_5V") << "99" << 6 << true;
    QTest::newRow("negative") << QStringLiteral("AccuracyDC_10V") << "-4" << 0 << true;
    QTest::newRow("not a number") << QStringLiteral("AccuracyFreq") << "abc" << 3 << true;
    QTest::newRow("empty") << QStringLiteral("AccuracyDC_0_15V") << "" << 3 << true;
    // "4.0" equals an allowed value yet still warns, because it is not written as a whole number;
    // the value kept is 4.
    QTest::newRow("whole number written as decimal")
        << QStringLiteral("AccuracyAC_0_6V") << "4.0" << 4 << true;
    QTest::newRow("fraction") << QStringLiteral("AccuracyAC_10V") << "5.7" << 6 << true;
    QTest::newRow("huge") << QStringLiteral("AccuracyDC_0_6V") << "1e9" << 6 << true;
    // QSettings reads comma-separated text as a string list, so this value is not a single number
    // and falls back to 3.
    QTest::newRow("list") << QStringLiteral("AccuracyFreq") << "1, 2" << 3 << true;
    QTest::newRow("upper bound") << QStringLiteral("AccuracyAC_0_15V") << "6" << 6 << false;
    QTest::newRow("lower bound") << QStringLiteral("AccuracyDC_2_5V") << "0" << 0 << false;
}

void TestKsxaSettings::precisionClamped()
{
    QFETCH(QString, key);
    QFETCH(QString, stored);
    QFETCH(int, expected);
    QFETCH(bool, warned);

    // Every other key holds its own distinct valid value so that a mix-up shows.
    QList<QPair<QString, QString>> values;
    // Key i gets i % 7, so the nine keys hold 0,1,2,3,4,5,6,0,1; for example AccuracyFreq, at
    // index 8, holds 1. All of these are valid, and the key under test swaps in the row's text
    // instead.
    for (int i = 0; i < kAccuracyKeys.size(); ++i)
        values << qMakePair(kAccuracyKeys[i],
                            kAccuracyKeys[i] == key ? stored : QString::number(i % 7));
    // A valid frequency, checked at the end to show that the accuracy save leaves it untouched.
    values << qMakePair(QStringLiteral("TestSignalFrequencyHz"), QStringLiteral("25"));
    SettingsFile file(iniWith(values));

    ModuleKsxa module;
    {
        // Only messages raised while log is alive are examined, so the block scope limits the
        // capture to loadSettings. The one expected warning must name the key and quote the raw
        // text.
        MessageLog log;
        module.loadSettings(file.settings());
        const QStringList warnings = log.texts(QtWarningMsg);
        if (warned) {
            QCOMPARE(warnings.size(), 1);
            QVERIFY2(warnings.first().contains(key), qPrintable(warnings.first()));
            QVERIFY2(warnings.first().contains(QLatin1Char('"') + stored + QLatin1Char('"')),
                     qPrintable(warnings.first()));
        } else {
            QCOMPARE(warnings, QStringList());
        }
    }
    // Reading does not rewrite a stored value, bad or not.
    QVERIFY(file.bytes().contains((key + QLatin1Char('=') + stored + QLatin1Char('\n')).toUtf8()));

    module.revertOptions();
    // Only now is the clamped or defaulted value expected on disk; for example "99" becomes "6"
    // and "abc" becomes "3".
    module.saveSettings(file.settings());
    QCOMPARE(file.stored(key).toString(), QString::number(expected));
    // The neighbours must still hold their i % 7 values, which catches a value written under the
    // wrong key.
    for (int i = 0; i < kAccuracyKeys.size(); ++i) {
        if (kAccuracyKeys[i] != key)
            QCOMPARE(file.stored(kAccuracyKeys[i]).toInt(), i % 7);
    }
    QCOMPARE(file.stored(QStringLiteral("TestSignalFrequencyHz")).toString(), QStringLiteral("25"));
}

// storedAfter is the file text after a save. Only a missing key gets the default written; bad text
// stays on disk even though the module uses 20 Hz in its place.
void TestKsxaSettings::testSignalFrequency_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<double>("expected");
    QTest::addColumn<QString>("storedAfter");
    QTest::addColumn<bool>("warned");
    // A missing key counts as no fault, so it loads silently and "20" is written.
    QTest::newRow("missing") << QByteArray("[KSXA]\n") << 20.0 << "20" << false;
    QTest::newRow("whole") << QByteArray("[KSXA]\nTestSignalFrequencyHz=1000\n") << 1000.0 << "1000"
                           << false;
    QTest::newRow("fraction") << QByteArray("[KSXA]\nTestSignalFrequencyHz=12.25\n") << 12.25
                              << "12.25" << false;
    QTest::newRow("not a number") << QByteArray("[KSXA]\nTestSignalFrequencyHz=abc\n") << 20.0
                                  << "abc" << true;
    // Values that would keep every start failing fall back to the default.
    QTest::newRow("zero") << QByteArray("[KSXA]\nTestSignalFrequencyHz=0\n") << 20.0 << "0" << true;
    QTest::newRow("negative") << QByteArray("[KSXA]\nTestSignalFrequencyHz=-20\n") << 20.0 << "-20"
                              << true;
    QTest::newRow("nan") << QByteArray("[KSXA]\nTestSignalFrequencyHz=nan\n") << 20.0 << "nan"
                         << true;
    QTest::newRow("infinite") << QByteArray("[KSXA]\nTestSignalFrequencyHz=inf\n") << 20.0 << "inf"
                              << true;
    // A large finite value is kept as it is: no ADC frequency can resolve it,
    // so the start fails and says so (see the start test against the service).
    QTest::newRow("huge") << QByteArray("[KSXA]\nTestSignalFrequencyHz=1e300\n") << 1e300 << "1e300"
                          << false;
    // 250000 and 200000 are finite and positive, so loading is expected to accept them without a
    // warning.
    QTest::newRow("above every ADC frequency")
        << QByteArray("[KSXA]\nTestSignalFrequencyHz=250000\n") << 250000.0 << "250000" << false;
    QTest::newRow("half the highest ADC frequency")
        << QByteArray("[KSXA]\nTestSignalFrequencyHz=200000\n") << 200000.0 << "200000" << false;
}

void TestKsxaSettings::testSignalFrequency()
{
    QFETCH(QByteArray, ini);
    QFETCH(double, expected);
    QFETCH(QString, storedAfter);
    QFETCH(bool, warned);
    SettingsFile file(ini);
    ModuleKsxa module;
    {
        MessageLog log;
        module.loadSettings(file.settings());
        const QStringList warnings = log.texts(QtWarningMsg);
        // The count must match exactly, so a second warning for the same key fails the row.
        QCOMPARE(warnings.size(), warned ? 1 : 0);
        if (warned)
            QVERIFY(warnings.first().contains(QStringLiteral("TestSignalFrequencyHz")));
    }
    // QCOMPARE on doubles compares fuzzily; the huge row must come back as 1e300 itself, not as a
    // fallback.
    QCOMPARE(module.testSignalFrequencyHz(), expected);
    // Only the default of a missing key is ever written; saving leaves it alone.
    module.revertOptions();
    // The save is expected to leave TestSignalFrequencyHz alone, so rows like "abc" still read
    // back as "abc".
    module.saveSettings(file.settings());
    QCOMPARE(file.stored(QStringLiteral("TestSignalFrequencyHz")).toString(), storedAfter);
}

void TestKsxaSettings::revertAfterCancel()
{
    SettingsFile file(iniWith({{QStringLiteral("AccuracyAC_10V"), QStringLiteral("1")},
                               {QStringLiteral("AccuracyAC_2_5V"), QStringLiteral("2")},
                               {QStringLiteral("AccuracyAC_0_6V"), QStringLiteral("4")},
                               {QStringLiteral("AccuracyAC_0_15V"), QStringLiteral("5")},
                               {QStringLiteral("AccuracyDC_10V"), QStringLiteral("6")},
                               {QStringLiteral("AccuracyDC_2_5V"), QStringLiteral("0")},
                               {QStringLiteral("AccuracyDC_0_6V"), QStringLiteral("1")},
                               {QStringLiteral("AccuracyDC_0_15V"), QStringLiteral("2")},
                               {QStringLiteral("AccuracyFreq"), QStringLiteral("4")}}));
    ModuleKsxa module;
    module.loadSettings(file.settings());
    OptionsPanel panel;
    QVERIFY(panel.build(module));
    // The spin box stops at 6, the same upper bound the loader clamps to.
    QCOMPARE(panel.ac->maximum(), 6);

    // Shown before the dialog opens.
    module.revertOptions();
    // The combo starts at index 0, so the spin boxes show the 10 V pair, AC 1 and DC 6.
    QCOMPARE(panel.range->currentIndex(), 0);
    QCOMPARE(panel.ac->value(), 1);
    QCOMPARE(panel.dc->value(), 6);
    QCOMPARE(panel.freq->value(), 4);
    // The combo index follows the key order 10 V, 2.5 V, 0.6 V, 0.15 V; index 2 loads the 0.6 V
    // pair, AC 4 and DC 1.
    panel.range->setCurrentIndex(2);
    QCOMPARE(panel.ac->value(), 4);
    QCOMPARE(panel.dc->value(), 1);

    // A snapshot of the file, to show that the edits and the revert below write nothing.
    const QByteArray before = file.bytes();
    // Edits on two ranges, then the dialog is cancelled.
    panel.ac->setValue(0);
    panel.dc->setValue(5);
    // Moving to index 3 shows the stored 5 for AC, not the 0 just typed on index 2, so edits are
    // held per range.
    panel.range->setCurrentIndex(3);
    QCOMPARE(panel.ac->value(), 5);
    panel.ac->setValue(2);
    panel.freq->setValue(1);

    // The revert drops pending edits on both edited ranges but keeps the combo where it is. Index
    // 3 shows its stored AC 5 and DC 2, the frequency returns to 4, and index 2 shows 4 and 1
    // again instead of the edited 0 and 5.
    module.revertOptions();
    QCOMPARE(panel.range->currentIndex(), 3);
    QCOMPARE(panel.ac->value(), 5);
    QCOMPARE(panel.dc->value(), 2);
    QCOMPARE(panel.freq->value(), 4);
    panel.range->setCurrentIndex(2);
    QCOMPARE(panel.ac->value(), 4);
    QCOMPARE(panel.dc->value(), 1);
    QCOMPARE(file.bytes(), before);

    // Accepting now writes the committed values, none of the cancelled edits.
    module.saveSettings(file.settings());
    QCOMPARE(file.stored(QStringLiteral("AccuracyAC_0_6V")).toInt(), 4);
    QCOMPARE(file.stored(QStringLiteral("AccuracyDC_0_6V")).toInt(), 1);
    QCOMPARE(file.stored(QStringLiteral("AccuracyAC_0_15V")).toInt(), 5);
    QCOMPARE(file.stored(QStringLiteral("AccuracyFreq")).toInt(), 4);
}

void TestKsxaSettings::acceptWhileClosed()
{
    SettingsFile file(iniWith({{QStringLiteral("TestSignalFrequencyHz"), QStringLiteral("33")}}));
    ModuleKsxa module;
    module.loadSettings(file.settings());
    OptionsPanel panel;
    QVERIFY(panel.build(module));
    // Counts restart() emissions; an accept while the module is not opened is expected to emit
    // none.
    QSignalSpy restarts(&module, &ModuleKsxa::restart);

    module.revertOptions();
    // Edits: 2.5 V gets AC 6 and DC 0, 0.15 V gets DC 5, and the frequency gets 2. Every other key
    // keeps the default 3 that loading wrote.
    panel.range->setCurrentIndex(1);
    panel.ac->setValue(6);
    panel.dc->setValue(0);
    panel.range->setCurrentIndex(3);
    panel.dc->setValue(5);
    panel.freq->setValue(2);
    QVERIFY(!module.isOpened());
    module.saveSettings(file.settings());

    QCOMPARE(restarts.count(), 0);
    QCOMPARE(file.settings()->group(), QString());
    // Indexed by kAccuracyKeys: AC 10, 2.5, 0.6 and 0.15 V, then DC 10, 2.5, 0.6 and 0.15 V, then
    // the frequency key. So 6 sits at AC 2.5 V, 0 at DC 2.5 V, 5 at DC 0.15 V and 2 at the
    // frequency key.
    const int expected[] = {3, 6, 3, 3, 3, 0, 3, 5, 2};
    for (int i = 0; i < kAccuracyKeys.size(); ++i)
        QCOMPARE(file.stored(kAccuracyKeys[i]).toInt(), expected[i]);
    QCOMPARE(file.stored(QStringLiteral("TestSignalFrequencyHz")).toString(), QStringLiteral("33"));

    // The committed values now survive a cancelled dialog.
    panel.dc->setValue(1);
    module.revertOptions();
    QCOMPARE(panel.dc->value(), 5);
}

void TestKsxaSettings::optionsEditedFromModuleThread()
{
    // As in the program: the module lives in the engine's module thread and
    // the operator edits in the GUI thread, also while the module thread is
    // busy (a display pass, a restart).
    SettingsFile file(iniWith({{QStringLiteral("AccuracyAC_2_5V"), QStringLiteral("2")},
                               {QStringLiteral("AccuracyDC_2_5V"), QStringLiteral("1")}}));
    // Declared first, so it is destroyed last, after the module.
    QThread moduleThread;
    std::unique_ptr<ModuleKsxa> module(new ModuleKsxa);
    module->loadSettings(file.settings());
    OptionsPanel panel;
    QVERIFY(panel.build(*module));
    // Called before the move, so the panel is filled while the module still shares the test
    // thread.
    module->revertOptions();
    module->moveToThread(&moduleThread);
    moduleThread.start();
    // The guard is declared last, so its destructor runs first on every exit, including a failed
    // QVERIFY or QTRY that returns early. A QThread must not be destroyed while it still runs, and
    // this way the module is deleted after its thread has stopped.
    struct Stop
    {
        QThread &thread;
        ~Stop()
        {
            thread.quit();
            thread.wait(10000);
        }
    } stop{moduleThread};

    panel.range->setCurrentIndex(1);
    // The panel may change only after the module thread handles the switch, so the values are
    // polled for up to 5 s.
    QTRY_COMPARE_WITH_TIMEOUT(panel.ac->value(), 2, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(panel.dc->value(), 1, 5000);

    QSemaphore entered; // the module thread is held inside one queued call
    QSemaphore release; // until the edits below are made
    // The queued lambda runs on the module thread and blocks there until release is given, for at
    // most 10 s, keeping that thread busy while the GUI edits go on.
    QMetaObject::invokeMethod(
        module.get(),
        [&] {
            entered.release();
            release.tryAcquire(1, 10000);
        },
        Qt::QueuedConnection);
    // Edits start only once the module thread is inside the blocking call, so they really overlap
    // it.
    QVERIFY(entered.tryAcquire(1, 5000));
    // An edit on "2.5 В", then straight to "10 В".
    panel.ac->setValue(4);
    // The AC 4 typed on 2.5 V and the switch to 10 V both happen while the module thread is held.
    // Afterwards 10 V must show its default 3 and 2.5 V must show 4, so the edit is neither lost
    // nor moved to the other range.
    panel.range->setCurrentIndex(0);
    release.release();

    QTRY_COMPARE_WITH_TIMEOUT(panel.ac->value(), 3, 5000);
    panel.range->setCurrentIndex(1);
    QTRY_COMPARE_WITH_TIMEOUT(panel.ac->value(), 4, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(panel.dc->value(), 1, 5000);

    // Called from the test thread while the module lives in the module thread; the edit made
    // during the busy spell is expected on disk.
    module->saveSettings(file.settings());
    QCOMPARE(file.stored(QStringLiteral("AccuracyAC_10V")).toInt(), 3);
    QCOMPARE(file.stored(QStringLiteral("AccuracyAC_2_5V")).toInt(), 4);
    QCOMPARE(file.stored(QStringLiteral("AccuracyDC_2_5V")).toInt(), 1);
}

// The rows expect only the exact name of the first table row to pass, with any value, even a
// negative, NaN or infinite one. Another row's name, a change of case, a trailing blank and an
// empty name each fail.
void TestKsxaSettings::checkParameter_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<double>("value");
    QTest::addColumn<bool>("accepted");
    const QString period = QStringLiteral("Период отображения");
    QTest::newRow("period") << period << 100.0 << true;
    QTest::newRow("period negative") << period << -5.0 << true;
    QTest::newRow("period NaN") << period << std::numeric_limits<double>::quiet_NaN() << true;
    QTest::newRow("period infinite") << period << std::numeric_limits<double>::infinity() << true;
    QTest::newRow("other table row") << QStringLiteral("Частота АЦП") << 20.0 << false;
    QTest::newRow("case differs") << QStringLiteral("период отображения") << 100.0 << false;
    QTest::newRow("trailing blank") << QStringLiteral("Период отображения ") << 100.0 << false;
    QTest::newRow("empty") << QString() << 0.0 << false;
}

void TestKsxaSettings::checkParameter()
{
    QFETCH(QString, name);
    QFETCH(double, value);
    QFETCH(bool, accepted);
    ModuleKsxa module;
    // A sentinel that shows whether checkParameter wrote to the error text: it stays untouched on
    // success and is replaced on failure by the message with the name filled in.
    QString error = QStringLiteral("untouched");
    QCOMPARE(module.checkParameter(name, value, &error), accepted);
    QCOMPARE(error, accepted ? QStringLiteral("untouched")
                             : QStringLiteral("Неизвестный параметр %1").arg(name));
    // A caller without room for the text gets the answer all the same.
    QCOMPARE(module.checkParameter(name, value, nullptr), accepted);
}

void TestKsxaSettings::parameterTable()
{
    ModuleKsxa module;
    const QVector<ModuleParameter> &table = module.parameters();
    // Seven rows, checked in order against the names and units below. Only row 0 is internal, and
    // only row 1, the mode, is a choice list with no number.
    QCOMPARE(table.size(), 7);
    const char *names[] = {
        "Период отображения", "Режим",        "Частота АЦП", "Частота генератора",
        "Предел измерений",   "Допустимая γ", "Значение"};
    const char *units[] = {"мс", "", "кГц", "кГц", "В", "%", "мВ"};
    for (int i = 0; i < 7; ++i) {
        const ModuleParameter &p = table[i];
        QCOMPARE(p.name, QString::fromUtf8(names[i]));
        QCOMPARE(p.unit, QString::fromUtf8(units[i]));
        QCOMPARE(p.internal, i == 0);
        QCOMPARE(p.numeric, i != 1);
        // A row is numeric exactly when it has no choices.
        QCOMPARE(p.numeric, p.choices.isEmpty());
        QVERIFY(p.text.isEmpty());
        // A fresh module has no text and a zero value in every row.
        QCOMPARE(p.value, 0.0);
    }
    QCOMPARE(table[1].choices,
             QStringList({QStringLiteral("Режим DC"), QStringLiteral("Режим AC Одноканальный"),
                          QStringLiteral("Режим AC Многоканальный")}));
}

void TestKsxaSettings::smallQueries()
{
    ModuleKsxa module;
    QCOMPARE(module.name(false), QStringLiteral("KSXA"));
    // Compared as quint16, so the literal matches the type of the returned id.
    QCOMPARE(module.typeId(), quint16(2827));
    QVERIFY(!module.optionalFeature());
    QVERIFY(!module.isOpened());
    // "?" is the serial number a module reports while it is not opened.
    QCOMPARE(module.serialNumber(), QStringLiteral("?"));
    const QPixmap icon = module.icon();
    QVERIFY(!icon.isNull());
    // Both pixmaps are converted to QImage, which has an equality operator, so the icon is
    // compared pixel by pixel against the resource.
    QCOMPARE(icon.toImage(), QPixmap(QStringLiteral(":/icons/ksxa.png")).toImage());
}

void TestKsxaSettings::metaObjectMethods()
{
    // Queued invocations and connections by name rely on these signatures.
    const QMetaObject &mo = ModuleKsxa::staticMetaObject;
    QStringList methods;
    // Starting at methodOffset skips the methods inherited from QObject, leaving only ModuleKsxa's
    // own in declaration order. Adding, removing, renaming or reordering any of its signals or
    // slots breaks this comparison.
    for (int i = mo.methodOffset(); i < mo.methodCount(); ++i)
        methods << QString::fromLatin1(mo.method(i).methodSignature());
    // The on_<object>_<signal> names follow the pattern that Qt's connectSlotsByName matches
    // against child object names.
    const QStringList expected = {"restart()",
                                  "restartManual()",
                                  "displayResults()",
                                  "recalcLineEditWidth(QString)",
                                  "on_checkBoxChannels_stateChanged(int)",
                                  "on_comboBoxFrequency_currentIndexChanged(int)",
                                  "on_comboBoxRange_currentIndexChanged(int)",
                                  "on_comboBoxVoltageType_currentIndexChanged(int)",
                                  "on_comboBoxMode_currentIndexChanged(int)",
                                  "on_checkBoxChX_toggled(bool)",
                                  "on_comboBoxRangeChX_currentIndexChanged(int)",
                                  "on_comboBoxVoltageTypeChX_currentIndexChanged(int)",
                                  "on_comboBoxRangeOptions_currentIndexChanged(int)",
                                  "on_spinBoxAccuracyAC_valueChanged(int)",
                                  "on_spinBoxAccuracyDC_valueChanged(int)",
                                  "on_spinBoxAccuracyFreq_valueChanged(int)"};
    QCOMPARE(methods, expected);
    // The first own method, restart(), is a signal, the one acceptWhileClosed spies on.
    QCOMPARE(mo.method(mo.methodOffset()).methodType(), QMetaMethod::Signal);
    // The module derives from QObject directly.
    QCOMPARE(mo.superClass(), &QObject::staticMetaObject);
}

void TestKsxaSettings::constructionState()
{
    QThread moduleThread;
    auto *module = new ModuleKsxa;
    // Fresh-module defaults: a 100 ms display period and timer interval, range and channel mode 0,
    // a 20 Hz test signal, no samples, and no controls host until createControls runs.
    QCOMPARE(module->displayPeriodMs(), 100);
    QCOMPARE(module->displayTimerInterval(), 100);
    QCOMPARE(module->rangeIndex(), quint8(0));
    QCOMPARE(module->channelMode(), quint8(0));
    QCOMPARE(module->testSignalFrequencyHz(), 20.0);
    QVERIFY(module->channelSamples().empty());
    QVERIFY(module->controlsHost() == nullptr);

    // The receiver runs in a thread of its own, started with the module.
    ModuleReceiverKsxa *receiver = module->receiver();
    QVERIFY(receiver);
    // The receiver already has its own running thread at construction, while the module itself is
    // not running.
    QVERIFY(receiver->thread() != module->thread());
    QVERIFY(receiver->thread()->isRunning());
    QVERIFY(!module->isRunning());

    // Moving the module leaves its receiver where it is.
    module->moveToThread(&moduleThread);
    QVERIFY(receiver->thread() != &moduleThread);
    QVERIFY(receiver->thread()->isRunning());
    // Deleted from the test thread; moduleThread was never started, and the QThread on the stack
    // is destroyed only after this.
    delete module;
}

void TestKsxaSettings::receiverDeletedWithModule()
{
    auto *module = new ModuleKsxa;
    // The QPointer becomes null when the receiver is destroyed, so it can still be checked after
    // the module is gone.
    QPointer<ModuleReceiverKsxa> receiver = module->receiver();
    QThread *receiverThread = receiver->thread();
    // QSignalSpy connects directly, so an emission is counted at once in the emitting thread. A
    // count of 1 right after the delete shows the receiver thread finished before the delete
    // returned.
    QSignalSpy finished(receiverThread, &QThread::finished);
    delete module;
    // Nothing runs the receiver's event loop any more: it must be gone by now.
    QVERIFY(receiver.isNull());
    QCOMPARE(finished.count(), 1);
}

// Here the hosts go first. The module must see that they are gone, report a null controls host,
// and be destroyed without touching the deleted widgets.
void TestKsxaSettings::destroyedAfterHosts()
{
    // The main window may destroy its containers before the engine deletes
    // the module.
    SettingsFile file;
    auto module = std::make_unique<ModuleKsxa>();
    module->loadSettings(file.settings());
    auto *settingsHost = new QWidget;
    auto *controlsHost = new QWidget;
    auto *infoHost = new QWidget;
    auto *optionsHost = new QWidget;
    // The third host is null, as in OptionsPanel, and is expected to be skipped.
    module->createControls(settingsHost, controlsHost, nullptr, infoHost, optionsHost);
    // The master check box is expected in the settings host once createControls has run.
    QVERIFY(settingsHost->findChild<Ui::CustomCheckBox *>());
    delete settingsHost;
    delete controlsHost;
    delete infoHost;
    delete optionsHost;
    QVERIFY(!module->controlsHost());
    module.reset();
    // Destruction, too, must leave the shared settings object outside the KSXA group.
    QCOMPARE(file.settings()->group(), QString());
}

void TestKsxaSettings::destroyedBeforeHosts()
{
    SettingsFile file;
    auto module = std::make_unique<ModuleKsxa>();
    module->loadSettings(file.settings());
    // The stack hosts outlive the module and are destroyed at the end of the function, in reverse
    // order of declaration.
    QWidget settingsHost, controlsHost, infoHost, optionsHost;
    module->createControls(&settingsHost, &controlsHost, nullptr, &infoHost, &optionsHost);
    // Watched through a QPointer, so its deletion together with the module can be seen.
    QPointer<Ui::CustomCheckBox> master = settingsHost.findChild<Ui::CustomCheckBox *>();
    QVERIFY(master);
    // A form widget, looked up by object name in the controls host.
    QPointer<QWidget> row = controlsHost.findChild<QWidget *>(QStringLiteral("checkBoxCh1"));
    QVERIFY(row);
    module.reset();
    // What createControls made in code goes with the module; the form widgets
    // stay with their containers, which the window destroys itself.
    QVERIFY(master.isNull());
    QVERIFY(row);
    // The form's container for the master box survives the module. The check after it reads
    // ChannelsEnabled to show the module wrote 1 for the channel rows while being destroyed.
    QVERIFY(settingsHost.findChild<QWidget *>(QStringLiteral("widgetCustomCheckBox")));
    // The rows were written at destruction.
    QCOMPARE(file.stored(QStringLiteral("ChannelsEnabled")).toUInt(), 1u);
}

// QTEST_MAIN builds the application object that the widgets here need, and runs every private slot
// in declaration order.
QTEST_MAIN(TestKsxaSettings)
#include "tst_ksxasettings.moc"
