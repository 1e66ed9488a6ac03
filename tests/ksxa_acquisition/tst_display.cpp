// The module's measurement of its queues, the display pass, the line-edit
// widths and the display parameters, on the real controls panel with queues
// filled by the test.
#include "measurement.h"
#include "messagelog.h"
#include "moduleksxa.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <cmath>
#include <memory>

namespace {

constexpr double kPi = 3.14159265358979323846;
// Samples per channel of the frames the queues are fed as: 200 ms at 20 kHz.
constexpr int kFrameLength = 4000;

// offset + amplitude·sin over n samples with `periods` whole periods per
// `frame` samples.
std::vector<double> sine(int n, double periods, int frame, double amplitude, double offset)
{
    // The phase is 2π·periods·i/frame, so an n beyond frame continues the same wave: sine(8000,
    // 4.5, 4000, …) holds 9 whole periods, and sine(4000, 4, 4000, …) holds 4, which at 20 kHz per
    // channel is 20 Hz.
    std::vector<double> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        v[i] = offset + amplitude * std::sin(2.0 * kPi * periods * i / frame);
    return v;
}

// A module with its controls panel built on a host widget and the precision
// settings given, as the display sees it; the queues are the test's.
struct Rig
{
    // Declared first so it is destroyed last, after the QSettings whose ini file lives in it.
    QTemporaryDir dir;
    std::unique_ptr<QSettings> settings;
    QWidget host;
    std::unique_ptr<ModuleKsxa> module;

    explicit Rig(const QVariantMap &keys = {})
    {
        // The keys are written under the KSXA group before the module exists, so loadSettings
        // below reads the precisions each row asks for; with an empty map nothing is written and
        // the module uses whatever it falls back to.
        settings = std::make_unique<QSettings>(dir.filePath(QStringLiteral("trelvo.ini")),
                                               QSettings::IniFormat);
        settings->beginGroup(QStringLiteral("KSXA"));
        for (auto it = keys.begin(); it != keys.end(); ++it)
            settings->setValue(it.key(), it.value());
        settings->endGroup();
        module = std::make_unique<ModuleKsxa>();
        // Builds the controls panel on host; every widget lookup below searches host's children by
        // object name.
        module->createControls(nullptr, &host, nullptr, nullptr, nullptr);
        module->loadSettings(settings.get());
        // Per-channel rate in kHz, matching the 20 kHz frames: 4 periods in 4000 samples is 20 Hz,
        // which the panel shows as 0.020.
        module->descriptor().channelRate = 20.0;
    }
    // Destroys the module first, while host and settings still exist.
    ~Rig() { module.reset(); }

    // findChild returns nullptr when no child has that name, as after the edit deleted in
    // unreadChannelsDrained.
    template <typename T> T *widget(const QString &name) { return host.findChild<T *>(name); }
    QLineEdit *voltage(int k)
    {
        // Widget names number channels from 1, the numbers feed and applyRanges also take; the
        // queues themselves use 0-based channels.
        return widget<QLineEdit>(QStringLiteral("lineEditVoltageCh%1").arg(k));
    }
    QLineEdit *frequency(int k)
    {
        return widget<QLineEdit>(QStringLiteral("lineEditFrequencyCh%1").arg(k));
    }
    QComboBox *type(int k)
    {
        return widget<QComboBox>(QStringLiteral("comboBoxVoltageTypeCh%1").arg(k));
    }
    QComboBox *range(int k)
    {
        return widget<QComboBox>(QStringLiteral("comboBoxRangeCh%1").arg(k));
    }

    void selectType(int k, const QString &text)
    {
        // An unknown text makes findText return -1, which leaves the selector with no current
        // item.
        type(k)->setCurrentIndex(type(k)->findText(text));
    }

    // Checks the channels with their ranges and applies the configuration,
    // as a start does; only the range index matters here (the library call
    // that follows fails without a service).
    void applyRanges(const QVector<QPair<int, QString>> &channels)
    {
        // Each channel is checked and given its range by combo text; the configuration then goes
        // through the channels in panel order, so the range applied last sets the module's range
        // index.
        for (const auto &c : channels) {
            widget<QCheckBox>(QStringLiteral("checkBoxCh%1").arg(c.first))->setChecked(true);
            range(c.first)->setCurrentIndex(range(c.first)->findText(c.second));
        }
        module->applyChannelConfiguration();
    }

    void feed(const QVector<QPair<int, std::vector<double>>> &queues)
    {
        // Holds the module's own samples lock while the list is replaced; the list then holds
        // exactly these queues, in the order given.
        QMutexLocker guard(&module->samplesLock());
        ChannelSamplesList &list = module->channelSamples();
        list.clear();
        for (const auto &q : queues) {
            ChannelSamples entry;
            // Widget channel k becomes queue channel k-1.
            entry.channel = q.first - 1;
            entry.samples.assign(q.second.begin(), q.second.end());
            entry.frameLength = kFrameLength;
            // Stamping now makes every fed queue fresh; staleReadingsCleared backdates this stamp
            // by hand.
            entry.lastFrameMs = steadyNowMs(); // as the receiver stamps a frame
            list.push_back(entry);
        }
    }
    // index is the position in the list feed built, not a channel number: after feeding channels
    // 4, 6 and 2, queued(0) is channel 4's queue.
    size_t queued(int index)
    {
        QMutexLocker guard(&module->samplesLock());
        return module->channelSamples()[index].samples.size();
    }
    void display()
    {
        // Calls displayResults by name through the meta-object, on this thread and at once; texts
        // are still awaited with QTRY_ because widget updates can come back through the event
        // loop.
        QMetaObject::invokeMethod(module.get(), "displayResults", Qt::DirectConnection);
    }
};

// Compares name, text, value and choices row by row; no other field is looked at, and vectors of
// different length never match.
bool sameParameters(const QVector<ModuleParameter> &a, const QVector<ModuleParameter> &b)
{
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i) {
        if (a[i].name != b[i].name || a[i].text != b[i].text || a[i].value != b[i].value ||
            a[i].choices != b[i].choices)
            return false;
    }
    return true;
}

} // namespace

// Lets QTest data columns and QFETCH carry std::vector<double> sample blocks.
Q_DECLARE_METATYPE(std::vector<double>)

class TestDisplay : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();

    void measureAc_data();
    void measureAc();
    void measureDcOverFirstFrame();

    void texts_data();
    void texts();
    void precisionFollowsLastAppliedRange();
    void noNewSamplesKeepsTexts();
    void switchingToDcClearsFrequency();
    void unreadChannelsDrained();
    void staleReadingsCleared_data();
    void staleReadingsCleared();
    void overRangeShown_data();
    void overRangeShown();
    void eachQueueMeasuredWithItsOwnWindow();
    void samplesWithoutTheirWindowNotMeasured_data();
    void samplesWithoutTheirWindowNotMeasured();
    void lineEditWidens_data();
    void lineEditWidens();
    void setParameter_data();
    void setParameter();

private:
    MessageLog m_log{MessageLog::installLater};
};

void TestDisplay::initTestCase()
{
    m_log.install();
}

void TestDisplay::measureAc_data()
{
    QTest::addColumn<std::vector<double>>("samples");
    QTest::addColumn<double>("dc");
    QTest::addColumn<double>("rms");
    QTest::addColumn<double>("frequency");
    // Relative above 1 and absolute below, since measureAc applies it through max(1, value).
    QTest::addColumn<double>("tolerance");

    // 20 kHz per channel, frames of N = 4000 samples.
    QTest::newRow("constant") << std::vector<double>(4000, 0.25) << 0.25 << 0.0 << -1.0 << 1e-12;
    // The rms leaves out the 0.3 offset: 1.5/√2 ≈ 1.06066; 4 periods per 4000 samples at 20 kHz is
    // 20 Hz.
    QTest::newRow("sine, four periods")
        << sine(4000, 4, 4000, 1.5, 0.3) << 0.3 << 1.5 / std::sqrt(2.0) << 20.0 << 1e-12;
    // 25 periods per frame: 25 × 20 kHz / 4000 = 125 Hz, a small amplitude on a -2 V offset.
    QTest::newRow("sine, 25 periods")
        << sine(4000, 25, 4000, 0.01, -2.0) << -2.0 << 0.01 / std::sqrt(2.0) << 125.0 << 1e-12;
    // Two frames: 4.5 periods per frame is between bins over one frame and
    // exactly bin 9 over both, so the frequency takes the whole block.
    QTest::newRow("two frames") << sine(8000, 4.5, 4000, 1.0, 0.5) << 0.5 << 1.0 / std::sqrt(2.0)
                                << 22.5 << 1e-4;
}

void TestDisplay::measureAc()
{
    QFETCH(std::vector<double>, samples);
    QFETCH(double, dc);
    QFETCH(double, rms);
    QFETCH(double, frequency);
    QFETCH(double, tolerance);

    Rig rig;
    std::vector<double> block = samples;
    // measureAc consumes exactly the count asked for, so this 99 must be the only sample left
    // afterwards.
    block.push_back(99.0); // one more than measured: stays queued
    rig.feed({{1, block}});
    // The lock is held across measureAc and measureDc, which read and drain channelSamples
    // directly.
    QMutexLocker guard(&rig.module->samplesLock());
    const AcMeasurement m = rig.module->measureAc(0, int(samples.size()));
    QVERIFY2(std::fabs(m.rms - rms) <= tolerance * std::max(1.0, rms),
             qPrintable(QString::number(m.rms, 'g', 17)));
    if (frequency >= 0)
        QCOMPARE(m.frequency, frequency);
    QCOMPARE(rig.module->channelSamples()[0].samples.size(), size_t(1));
    QCOMPARE(rig.module->channelSamples()[0].samples.front(), 99.0);

    // The same block measured as DC gives the offset.
    guard.unlock();
    // feed takes samplesLock itself and a QMutex is not recursive, so the guard is released around
    // it and taken again for measureDc.
    rig.feed({{1, samples}});
    guard.relock();
    // With the queue holding exactly the block, the DC reading is its mean: the sine rows give
    // back their offsets, and the queue ends empty.
    const double measured = rig.module->measureDc(0, int(samples.size()));
    QVERIFY2(std::fabs(measured - dc) <= tolerance * std::max(1.0, std::fabs(dc)),
             qPrintable(QString::number(measured, 'g', 17)));
    QVERIFY(rig.module->channelSamples()[0].samples.empty());
}

void TestDisplay::measureDcOverFirstFrame()
{
    // Only the first frame of a longer block takes part.
    Rig rig;
    std::vector<double> block(8000, 1.0);
    std::fill(block.begin() + 4000, block.end(), 9.0);
    rig.feed({{1, block}});
    QMutexLocker guard(&rig.module->samplesLock());
    // Averaging all 8000 samples would give 5.0; 1.0 shows that only the first 4000, one frame,
    // are used.
    QVERIFY(std::fabs(rig.module->measureDc(0, 8000) - 1.0) < 1e-12);
}

void TestDisplay::texts_data()
{
    QTest::addColumn<QString>("range");
    QTest::addColumn<QVariantMap>("keys");
    QTest::addColumn<QString>("type");
    QTest::addColumn<std::vector<double>>("samples");
    QTest::addColumn<QString>("voltage");
    QTest::addColumn<QString>("frequency");

    // Amplitude 1 V is 0.7071068 V rms, shown ×1000 as 707.107 with 3 decimals; its 20 Hz shows as
    // 0.020.
    const std::vector<double> unitSine = sine(4000, 4, 4000, 1.0, 0.2);
    QTest::newRow("AC at 2.5 V, 3 decimals")
        << QStringLiteral("2.5 В")
        << QVariantMap{{"AccuracyAC_2_5V", 3}, {"AccuracyAC_10V", 1}, {"AccuracyFreq", 3}}
        << QStringLiteral("AC") << unitSine << QStringLiteral("707.107") << QStringLiteral("0.020");
    // Same signal on the 10 V range: AccuracyAC_10V = 1 gives 707.1, AccuracyFreq = 5 gives
    // 0.02000.
    QTest::newRow("AC at 10 V, 1 decimal, frequency 5 decimals")
        << QStringLiteral("10 В") << QVariantMap{{"AccuracyAC_10V", 1}, {"AccuracyFreq", 5}}
        << QStringLiteral("AC") << unitSine << QStringLiteral("707.1") << QStringLiteral("0.02000");
    // -0.0123456 V shows as -12.3456 with the 0.6 V DC precision of 4; DC rows expect an empty
    // frequency although texts() first writes "old" there.
    QTest::newRow("DC at 0.6 V, 4 decimals, negative")
        << QStringLiteral("0.6 В") << QVariantMap{{"AccuracyDC_0_6V", 4}, {"AccuracyDC_10V", 1}}
        << QStringLiteral("DC") << std::vector<double>(4000, -0.0123456)
        << QStringLiteral("-12.3456") << QString();
    // 0.0987 × 1000 = 98.7, which rounds to 99 with no decimals.
    QTest::newRow("DC at 0.15 V, no decimals")
        << QStringLiteral("0.15 В") << QVariantMap{{"AccuracyDC_0_15V", 0}} << QStringLiteral("DC")
        << std::vector<double>(4000, 0.0987) << QStringLiteral("99") << QString();
    // No keys: 1234.5678 shows with 3 decimals as 1234.568, the last digit rounded up.
    QTest::newRow("DC rounds to nearest")
        << QStringLiteral("10 В") << QVariantMap{} << QStringLiteral("DC")
        << std::vector<double>(4000, 1.2345678) << QStringLiteral("1234.568") << QString();
}

void TestDisplay::texts()
{
    QFETCH(QString, range);
    QFETCH(QVariantMap, keys);
    QFETCH(QString, type);
    QFETCH(std::vector<double>, samples);
    QFETCH(QString, voltage);
    QFETCH(QString, frequency);

    Rig rig(keys);
    // The range goes through applyRanges so the module's range index, which picks the precision
    // key, is set.
    rig.applyRanges({{1, range}});
    rig.selectType(1, type);
    // A text the pass must replace, or clear on DC rows.
    rig.frequency(1)->setText(QStringLiteral("old"));
    rig.feed({{1, samples}});
    rig.display();
    QTRY_COMPARE(rig.voltage(1)->text(), voltage);
    QCOMPARE(rig.frequency(1)->text(), frequency);
    // The pass drains the queue it measured.
    QCOMPARE(rig.queued(0), size_t(0));
}

void TestDisplay::precisionFollowsLastAppliedRange()
{
    // Channel 2 comes after channel 1 in the panel: its range decides the
    // decimals of every channel.
    Rig rig({{"AccuracyAC_0_15V", 5}, {"AccuracyAC_2_5V", 2}});
    rig.applyRanges({{1, QStringLiteral("0.15 В")}, {2, QStringLiteral("2.5 В")}});
    QCOMPARE(int(rig.module->rangeIndex()), 1);
    const std::vector<double> s = sine(4000, 4, 4000, 0.1, 0.0);
    rig.feed({{1, s}, {2, s}});
    // 0.1 V amplitude is 0.0707107 V rms: the 2.5 V precision of 2 gives 70.71 on both channels,
    // where the 0.15 V precision of 5 would give 70.71068.
    rig.display();
    QTRY_COMPARE(rig.voltage(1)->text(), QStringLiteral("70.71"));
    QTRY_COMPARE(rig.voltage(2)->text(), QStringLiteral("70.71"));
}

void TestDisplay::noNewSamplesKeepsTexts()
{
    Rig rig;
    // Channel 5's DC reading of 0.5 V shows as 500.000 with the default 3 decimals.
    rig.feed({{5, std::vector<double>(4000, 0.5)}});
    rig.selectType(5, QStringLiteral("DC"));
    rig.display();
    QTRY_COMPARE(rig.voltage(5)->text(), QStringLiteral("500.000"));

    // Counts any rewrite of the field by the second pass; processEvents below lets posted updates
    // run before the count is read.
    QSignalSpy changed(rig.voltage(5), &QLineEdit::textChanged);
    rig.display(); // queue empty now
    QCoreApplication::processEvents();
    QCOMPARE(changed.count(), 0);
    QCOMPARE(rig.voltage(5)->text(), QStringLiteral("500.000"));
}

void TestDisplay::switchingToDcClearsFrequency()
{
    Rig rig;
    // Channel 3's selector is left as built, and this sine shows a 0.020 frequency, so the pass
    // treats it as AC.
    const std::vector<double> s = sine(4000, 4, 4000, 1.0, 0.0);
    rig.feed({{3, s}});
    rig.display();
    QTRY_COMPARE(rig.frequency(3)->text(), QStringLiteral("0.020"));

    rig.selectType(3, QStringLiteral("DC"));
    rig.display(); // nothing queued: the frequency stays until samples come
    QCoreApplication::processEvents();
    QCOMPARE(rig.frequency(3)->text(), QStringLiteral("0.020"));
    // A zero DC block: the frequency now clears and the voltage reads 0.000.
    rig.feed({{3, std::vector<double>(4000, 0.0)}});
    rig.display();
    QTRY_COMPARE(rig.frequency(3)->text(), QString());
    QCOMPARE(rig.voltage(3)->text(), QStringLiteral("0.000"));
}

void TestDisplay::unreadChannelsDrained()
{
    // A type selector on neither "AC" nor "DC", and a channel without widgets:
    // their samples are dropped and their texts left alone.
    Rig rig;
    // No current item, so the selector reads as neither AC nor DC.
    rig.type(4)->setCurrentIndex(-1);
    rig.voltage(4)->setText(QStringLiteral("kept"));
    QLineEdit *gone = rig.frequency(6);
    // Deleting a child removes it from host, so channel 6 has no frequency edit for the pass to
    // find.
    delete gone;
    rig.feed({{4, std::vector<double>(4000, 1.0)},
              {6, std::vector<double>(4000, 1.0)},
              {2, std::vector<double>(4000, 1.0)}});
    rig.display();
    QCOMPARE(rig.queued(0), size_t(0));
    QCOMPARE(rig.queued(1), size_t(0));
    QCOMPARE(rig.queued(2), size_t(0));
    // Channel 2 has all its widgets and is the control that does get a reading.
    QTRY_COMPARE(rig.voltage(2)->text().isEmpty(), false);
    QCOMPARE(rig.voltage(4)->text(), QStringLiteral("kept"));
    // A channel missing one of its edits gets no voltage text either.
    QCOMPARE(rig.voltage(6)->text(), QString());
}

void TestDisplay::staleReadingsCleared_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("silentMs");
    QTest::addColumn<bool>("cleared");

    // No receiver frames configured here: the 2 s floor applies.
    QTest::newRow("DC, last frame 1.5 s ago: still live") << QStringLiteral("DC") << 1500 << false;
    QTest::newRow("DC, last frame 2.5 s ago: cleared") << QStringLiteral("DC") << 2500 << true;
    QTest::newRow("AC, last frame 1.5 s ago: still live") << QStringLiteral("AC") << 1500 << false;
    // Any silence past the floor clears, 10 s as well as 2.5 s.
    QTest::newRow("AC, last frame 10 s ago: cleared") << QStringLiteral("AC") << 10000 << true;
}

void TestDisplay::staleReadingsCleared()
{
    QFETCH(QString, type);
    QFETCH(int, silentMs);
    QFETCH(bool, cleared);

    Rig rig;
    rig.selectType(2, type);
    const std::vector<double> s = sine(4000, 4, 4000, 1.0, 0.25);
    rig.feed({{2, s}});
    rig.display();
    // The 0.25 V offset reads 250.000 as DC; as AC the 1 V sine reads its rms, 707.107.
    const QString voltage =
        type == QLatin1String("AC") ? QStringLiteral("707.107") : QStringLiteral("250.000");
    QTRY_COMPARE(rig.voltage(2)->text(), voltage);

    // Frames stop: the queue stays empty and its last frame ages.
    {
        QMutexLocker guard(&rig.module->samplesLock());
        // Backdates the last frame: 2500 ms is past the 2 s floor and clears, 1500 ms is not.
        rig.module->channelSamples()[0].lastFrameMs = steadyNowMs() - silentMs;
    }
    rig.display();
    if (cleared) {
        QTRY_COMPARE(rig.voltage(2)->text(), QString());
        QCOMPARE(rig.frequency(2)->text(), QString());
    } else {
        // Lets any posted update land before checking that nothing changed.
        QCoreApplication::processEvents();
        QCOMPARE(rig.voltage(2)->text(), voltage);
    }

    // Frames again: the reading comes back by itself.
    rig.feed({{2, s}});
    // A fresh feed restamps lastFrameMs, and this one pass brings both texts back with no other
    // reset.
    rig.display();
    QTRY_COMPARE(rig.voltage(2)->text(), voltage);
    if (type == QLatin1String("AC"))
        QCOMPARE(rig.frequency(2)->text(), QStringLiteral("0.020"));
}

void TestDisplay::overRangeShown_data()
{
    QTest::addColumn<QString>("range");
    QTest::addColumn<QString>("type");
    QTest::addColumn<std::vector<double>>("samples");
    QTest::addColumn<bool>("overload");
    QTest::addColumn<QString>("tip");
    QTest::addColumn<QString>("frequency");

    // 16-bit codes, clipped at -32768 and +32767 as the converter does.
    const auto converted = [](const std::vector<double> &volts, double fullScale) {
        std::vector<double> out(volts.size());
        for (size_t i = 0; i < volts.size(); ++i) {
            // Quantises to 16-bit codes of the range: -12 V on 10 V gives round(-39321.6) =
            // -39322, clipped to -32768, back to exactly -10 V; 1 V on 0.15 V clips at 32767,
            // about 0.149995 V.
            const double code = std::round(volts[i] / fullScale * 32768.0);
            out[i] = std::max(-32768.0, std::min(32767.0, code)) * fullScale / 32768.0;
        }
        return out;
    };
    // %1 takes the range's number as its combo text writes it, 10 or 0.15.
    const QString tip = QStringLiteral("Перегрузка: сигнал выходит за пределы диапазона ±%1 В");
    QTest::newRow("10 V, -12 V DC") << QStringLiteral("10 В") << QStringLiteral("DC")
                                    << converted(std::vector<double>(4000, -12.0), 10.0) << true
                                    << tip.arg(QStringLiteral("10")) << QString();
    QTest::newRow("10 V, 12 V sine: frequency still shown")
        << QStringLiteral("10 В") << QStringLiteral("AC")
        << converted(sine(4000, 4, 4000, 12.0, 0.0), 10.0) << true << tip.arg(QStringLiteral("10"))
        << QStringLiteral("0.020");
    QTest::newRow("0.15 V, 1 V DC") << QStringLiteral("0.15 В") << QStringLiteral("DC")
                                    << converted(std::vector<double>(4000, 1.0), 0.15) << true
                                    << tip.arg(QStringLiteral("0.15")) << QString();
    // 2.49 V peaks at code 32637, short of 32767, so no overload and a plain number.
    QTest::newRow("2.5 V, sine just inside") << QStringLiteral("2.5 В") << QStringLiteral("AC")
                                             << converted(sine(4000, 4, 4000, 2.49, 0.0), 2.5)
                                             << false << QString() << QStringLiteral("0.020");
    QTest::newRow("0.6 V, 0.5 V DC inside")
        << QStringLiteral("0.6 В") << QStringLiteral("DC")
        << converted(std::vector<double>(4000, 0.5), 0.6) << false << QString() << QString();
}

void TestDisplay::overRangeShown()
{
    QFETCH(QString, range);
    QFETCH(QString, type);
    QFETCH(std::vector<double>, samples);
    QFETCH(bool, overload);
    QFETCH(QString, tip);
    QFETCH(QString, frequency);

    Rig rig;
    // Only the range combo is set, with no applyChannelConfiguration; the overload tip still names
    // this range.
    rig.range(7)->setCurrentIndex(rig.range(7)->findText(range));
    rig.selectType(7, type);
    rig.frequency(7)->setText(QStringLiteral("old"));
    rig.feed({{7, samples}});
    rig.display();
    // The frequency is awaited first: an overloaded AC channel still shows 0.020, and DC rows
    // clear the "old" text.
    QTRY_COMPARE(rig.frequency(7)->text(), frequency);
    QLineEdit *voltage = rig.voltage(7);
    if (overload) {
        QCOMPARE(voltage->text(), QStringLiteral("OL"));
        QCOMPARE(voltage->toolTip(), tip);
    } else {
        bool number = false;
        // Any text that parses as a double counts as a reading.
        voltage->text().toDouble(&number);
        QVERIFY2(number, qPrintable(voltage->text()));
        QCOMPARE(voltage->toolTip(), QString());
    }

    // The same channel back inside its range shows a number again.
    rig.feed({{7, std::vector<double>(4000, 0.0)}});
    rig.display();
    // A zero block brings the number back and clears the tip.
    QTRY_COMPARE(voltage->text(), QStringLiteral("0.000"));
    QCOMPARE(voltage->toolTip(), QString());
}

void TestDisplay::eachQueueMeasuredWithItsOwnWindow()
{
    // Queues of different frame lengths in one pass (as when a length was
    // measured just before by someone else): each is weighted by the window
    // of its own length, so whole periods per frame give exact readings.
    Rig rig({{"AccuracyAC_10V", 3}, {"AccuracyDC_10V", 3}});
    rig.selectType(1, QStringLiteral("AC"));
    rig.selectType(2, QStringLiteral("DC"));
    rig.selectType(3, QStringLiteral("AC"));
    // 500 samples AC, 1 V gives 707.107; 11430 samples DC, 0.2 V offset gives 200.000; 4000
    // samples AC, 0.5 V gives 353.553. Each block holds 4 whole periods of its own length.
    rig.feed({{1, sine(500, 4, 500, 1.0, 0.2)},
              {2, sine(11430, 4, 11430, 1.0, 0.2)},
              {3, sine(4000, 4, 4000, 0.5, 0.0)}});
    {
        QMutexLocker guard(&rig.module->samplesLock());
        // feed stamps every queue with 4000; the first two get their real lengths here, under the
        // lock.
        rig.module->channelSamples()[0].frameLength = 500;
        rig.module->channelSamples()[1].frameLength = 11430;
    }
    sharedAnalysisWindow(4000); // the most recent length is another one
    rig.display();
    QTRY_COMPARE(rig.voltage(1)->text(), QStringLiteral("707.107"));
    QTRY_COMPARE(rig.voltage(2)->text(), QStringLiteral("200.000"));
    QTRY_COMPARE(rig.voltage(3)->text(), QStringLiteral("353.553"));
}

void TestDisplay::samplesWithoutTheirWindowNotMeasured_data()
{
    QTest::addColumn<bool>("failedConfiguration");
    QTest::addColumn<QString>("type");

    // A restart whose configuration fails (here: no module open) leaves
    // samples of the previous run behind.
    QTest::newRow("DC after a failed configuration") << true << QStringLiteral("DC");
    QTest::newRow("AC after a failed configuration") << true << QStringLiteral("AC");
    // Samples that never belonged to a configured frame.
    QTest::newRow("DC, no frame length") << false << QStringLiteral("DC");
    QTest::newRow("AC, no frame length") << false << QStringLiteral("AC");
}

void TestDisplay::samplesWithoutTheirWindowNotMeasured()
{
    QFETCH(bool, failedConfiguration);
    QFETCH(QString, type);

    Rig rig;
    rig.selectType(1, type);
    // Markers the pass must leave untouched.
    rig.voltage(1)->setText(QStringLiteral("old"));
    rig.frequency(1)->setText(QStringLiteral("old"));
    rig.feed({{1, sine(4000, 4, 4000, 1.0, 0.5)}});
    if (failedConfiguration) {
        // applyChannelConfiguration fails here without a service, and the queue fed above is
        // dropped with it.
        rig.applyRanges({{1, QStringLiteral("10 В")}});
        // The configuration failed: its samples are gone with it.
        QCOMPARE(rig.queued(0), size_t(0));
    } else {
        QMutexLocker guard(&rig.module->samplesLock());
        // Frame length 0: the queue belongs to no window.
        rig.module->channelSamples()[0].frameLength = 0;
    }
    QSignalSpy voltageChanged(rig.voltage(1), &QLineEdit::textChanged);
    QSignalSpy frequencyChanged(rig.frequency(1), &QLineEdit::textChanged);
    rig.display();
    QCoreApplication::processEvents();
    // No rewrite at all, yet the last check shows the pass still drains the queue.
    QCOMPARE(voltageChanged.count(), 0);
    QCOMPARE(frequencyChanged.count(), 0);
    QCOMPARE(rig.voltage(1)->text(), QStringLiteral("old"));
    QCOMPARE(rig.queued(0), size_t(0));
}

void TestDisplay::lineEditWidens_data()
{
    QTest::addColumn<bool>("moduleThread");
    QTest::newRow("module in this thread") << false;
    QTest::newRow("module in its own thread") << true;
}

void TestDisplay::lineEditWidens()
{
    QFETCH(bool, moduleThread);

    Rig rig;
    QThread thread;
    if (moduleThread) {
        // The module then belongs to thread and queued calls to it run there; with moduleThread
        // false both hops of settle go through this thread's own queue.
        rig.module->moveToThread(&thread);
        thread.start();
    }
    // Everything queued to the module thread before this marker, and what it
    // posted back here, has run once the marker is set.
    auto settle = [&] {
        // done is only touched on this thread: the inner call is queued to the edit, which lives
        // here, and QTRY_VERIFY spins this thread's event loop until it runs.
        bool done = false;
        QMetaObject::invokeMethod(
            rig.module.get(),
            [&done, edit = rig.voltage(7)] {
                QMetaObject::invokeMethod(
                    edit, [&done] { done = true; }, Qt::QueuedConnection);
            },
            Qt::QueuedConnection);
        QTRY_VERIFY(done);
    };

    QLineEdit *edit = rig.voltage(7);
    const QFontMetrics metrics(edit->font());
    const QString longText = QStringLiteral("-123456789.123456");
    const int before = edit->minimumWidth();
    edit->setText(longText);
    settle();
    // The expected minimum is the text's bounding width plus 10 pixels; the check below that it
    // exceeds the old minimum shows the field really widened.
    const int wide = metrics.boundingRect(longText).width() + 10;
    QVERIFY(wide > before);
    QCOMPARE(edit->minimumWidth(), wide);

    // A shorter text leaves the minimum where it was: the width only grows.
    edit->setText(QStringLiteral("1"));
    settle();
    QCOMPARE(edit->minimumWidth(), wide);

    if (moduleThread) {
        // thread is destroyed before rig, and a QThread must not be destroyed while running, so it
        // is ended here; ~Rig then deletes the module from this thread.
        thread.quit();
        QVERIFY(thread.wait(10000));
    }
}

void TestDisplay::setParameter_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<double>("value");
    QTest::addColumn<bool>("result");
    QTest::addColumn<int>("period");
    QTest::addColumn<int>("changedRow"); // -1: the table stays as it was

    // 250.9 is accepted, the period becomes 250, and row 0 stores the value as given.
    QTest::newRow("display period truncated")
        << QStringLiteral("Период отображения") << 250.9 << true << 250 << 0;
    // A choice entry's name selects it: the value is ignored and row 1's text becomes that name.
    QTest::newRow("choice stored as text")
        << QStringLiteral("Режим AC Многоканальный") << 0.0 << true << 100 << 1;
    QTest::newRow("other numeric accepted, unchanged")
        << QStringLiteral("Допустимая γ") << 5.0 << true << 100 << -1;
    // The bare title of a choice entry is refused and nothing changes; 100 is the period the
    // module starts with.
    QTest::newRow("a choice entry's own name is no choice")
        << QStringLiteral("Режим") << 1.0 << false << 100 << -1;
    // A name that is only a prefix of a real one is refused too.
    QTest::newRow("unknown name") << QStringLiteral("Период") << 250.0 << false << 100 << -1;
    // NaN is refused for the period, which stays at 100.
    QTest::newRow("period that is no number")
        << QStringLiteral("Период отображения") << std::nan("") << false << 100 << -1;
}

void TestDisplay::setParameter()
{
    QFETCH(QString, name);
    QFETCH(double, value);
    QFETCH(bool, result);
    QFETCH(int, period);
    QFETCH(int, changedRow);

    Rig rig;
    const QVector<ModuleParameter> before = rig.module->parameters();
    // Seven rows in the parameter table the module builds.
    QCOMPARE(before.size(), 7);
    QCOMPARE(rig.module->setParameter(name, value), result);
    QCOMPARE(rig.module->displayPeriodMs(), period);
    const QVector<ModuleParameter> after = rig.module->parameters();
    // Rows marked -1: the whole table must stay as it was.
    if (changedRow < 0) {
        QVERIFY(sameParameters(before, after));
        return;
    }
    // Every other row stays equal, compared one at a time by wrapping each in a one-row vector.
    for (int i = 0; i < after.size(); ++i) {
        if (i != changedRow)
            QVERIFY(sameParameters({before[i]}, {after[i]}));
    }
    // Numeric rows keep the value as passed, 250.9 even though the period became 250; choice rows
    // hold the chosen name as text.
    if (after[changedRow].choices.isEmpty())
        QCOMPARE(after[changedRow].value, value);
    else
        QCOMPARE(after[changedRow].text, name);
}

// With widgets in use QTEST_MAIN starts a QApplication, which the controls panel needs.
QTEST_MAIN(TestDisplay)
#include "tst_display.moc"
