// The pieces behind the channel window that need no widget: running
// statistics, the trend's time-bounded memory and the spectrum's bins.
#include "channelblock.h"
#include "runningstatistics.h"
#include "trendbuffer.h"

#include <QtTest>

#include <cmath>
#include <complex>
#include <random>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Reference done the other way round: mean first, then the squared deviations.
struct TwoPass
{
    // sd is the sample standard deviation, with an n − 1 divisor.
    double min, max, mean, sd;
};

// The series must not be empty, because v[0] seeds the extremes. For {1, 3}: the mean is 2, the
// squares sum to 2 and sd = sqrt(2 / 1) ≈ 1.414. A single value gives sd 0.
TwoPass twoPass(const QVector<double> &v)
{
    TwoPass r{v[0], v[0], 0.0, 0.0};
    long double sum = 0;
    for (double x : v) {
        sum += x;
        r.min = std::min(r.min, x);
        r.max = std::max(r.max, x);
    }
    r.mean = double(sum / v.size());
    long double squares = 0;
    for (double x : v)
        squares += (x - r.mean) * (x - r.mean);
    r.sd = v.size() > 1 ? double(std::sqrt(squares / (v.size() - 1))) : 0.0;
    return r;
}

// A seeded generator makes each row the same on every run within one build: offset plus normal
// noise whose standard deviation is spread.
QVector<double> noisy(int n, double offset, double spread, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, spread);
    QVector<double> v(n);
    for (double &x : v)
        x = offset + noise(random);
    return v;
}

// Half-complex layout written out by a plain DFT, independent of any FFT library.
std::vector<double> halfComplexByDft(const std::vector<double> &x)
{
    const int n = int(x.size());
    std::vector<double> out(x.size(), 0.0);
    for (int k = 0; k <= n / 2; ++k) {
        std::complex<double> s = 0;
        for (int i = 0; i < n; ++i)
            s += x[i] * std::polar(1.0, -2.0 * kPi * k * i / n);
        out[k] = s.real();
        // Bin 0, and bin n/2 for even n, have no imaginary slot, since their imaginary parts are
        // zero for real input.
        if (k > 0 && 2 * k != n)
            out[n - k] = s.imag();
    }
    return out;
}

} // namespace

class TestChannelData : public QObject
{
    Q_OBJECT
private slots:
    void statisticsMatchTwoPass_data();
    void statisticsMatchTwoPass();
    void statisticsStartAfterReset();
    void statisticsSkipNonFinite();
    void trendKeepsTenMinutes_data();
    void trendKeepsTenMinutes();
    void trendStartsAfreshWhenClockGoesBack();
    void trendMemoryIsBoundedByCount();
    void halfComplexMagnitudes_data();
    void halfComplexMagnitudes();
    void binLevel_data();
    void binLevel();
};

void TestChannelData::statisticsMatchTwoPass_data()
{
    QTest::addColumn<QVector<double>>("values");
    QTest::newRow("one value") << QVector<double>{707.107};
    QTest::newRow("two values") << QVector<double>{1.0, 3.0};
    QTest::newRow("small series") << QVector<double>{2, 4, 4, 4, 5, 5, 7, 9};
    QTest::newRow("negative DC") << QVector<double>{-1234.5, -1234.7, -1233.9, -1235.2};
    // A constant series must give a deviation of exactly zero, or within the floor set below.
    QTest::newRow("constant") << QVector<double>(50, 123.456);
    // Summing squares naively loses the spread under a large offset.
    QTest::newRow("large offset, tiny spread") << noisy(5000, 9999.0, 0.001, 1);
    QTest::newRow("noise around zero") << noisy(20000, 0.0, 3.0, 2);
}

// Count and extremes must match exactly. The mean must agree to 1e-9 relative, with a floor of 1.
// The deviation must agree to 1e-6 relative, with its scale floored at 1e-9, so a constant series
// must land within 1e-15 of zero.
void TestChannelData::statisticsMatchTwoPass()
{
    QFETCH(QVector<double>, values);
    RunningStatistics s;
    for (double v : values)
        s.add(v);
    const TwoPass ref = twoPass(values);
    QCOMPARE(s.count(), qint64(values.size()));
    QCOMPARE(s.minimum(), ref.min);
    QCOMPARE(s.maximum(), ref.max);
    QVERIFY2(
        std::fabs(s.mean() - ref.mean) <= 1e-9 * std::max(1.0, std::fabs(ref.mean)),
        qPrintable(QString("mean %1 vs %2").arg(s.mean(), 0, 'g', 17).arg(ref.mean, 0, 'g', 17)));
    QVERIFY2(
        std::fabs(s.standardDeviation() - ref.sd) <= 1e-6 * std::max(ref.sd, 1e-9),
        qPrintable(
            QString("sd %1 vs %2").arg(s.standardDeviation(), 0, 'g', 17).arg(ref.sd, 0, 'g', 17)));
}

// Nothing from 100..300 may survive reset. For {-1, 1} the mean is 0 and sd = sqrt((1 + 1) / 1) =
// sqrt(2).
void TestChannelData::statisticsStartAfterReset()
{
    RunningStatistics s;
    for (double v : {100.0, 200.0, 300.0})
        s.add(v);
    s.reset();
    QCOMPARE(s.count(), qint64(0));
    QCOMPARE(s.standardDeviation(), 0.0);
    for (double v : {-1.0, 1.0})
        s.add(v);
    QCOMPARE(s.count(), qint64(2));
    QCOMPARE(s.minimum(), -1.0);
    QCOMPARE(s.maximum(), 1.0);
    QCOMPARE(s.mean(), 0.0);
    QCOMPARE(s.standardDeviation(), std::sqrt(2.0));
}

// Only 1 and 3 count: count 2, mean 2, and the maximum stays 3, so the infinity never became an
// extreme.
void TestChannelData::statisticsSkipNonFinite()
{
    RunningStatistics s;
    s.add(1.0);
    s.add(std::nan(""));
    s.add(std::numeric_limits<double>::infinity());
    s.add(3.0);
    QCOMPARE(s.count(), qint64(2));
    QCOMPARE(s.mean(), 2.0);
    QCOMPARE(s.maximum(), 3.0);
}

// Each expectation is min(updates, 600000 / step + 1). At 500 ms that is 1201; at 100 ms, 6001; at
// 2000 ms, 301. Five minutes of updates all fit, so 600 are kept. Gaps of eleven minutes leave
// only the newest point.
void TestChannelData::trendKeepsTenMinutes_data()
{
    QTest::addColumn<qint64>("stepMs");
    QTest::addColumn<int>("updates");
    QTest::addColumn<int>("expectedPoints");
    // 10 minutes inclusive of both ends: span / step + 1 points at most.
    QTest::newRow("500 ms for 5 min") << qint64(500) << 600 << 600;
    QTest::newRow("500 ms for 30 min") << qint64(500) << 3600 << 1201;
    QTest::newRow("100 ms for 15 min") << qint64(100) << 9000 << 6001;
    QTest::newRow("2000 ms for 1 h") << qint64(2000) << 1800 << 301;
    QTest::newRow("gaps longer than the span") << qint64(11 * 60 * 1000) << 5 << 1;
}

void TestChannelData::trendKeepsTenMinutes()
{
    QFETCH(qint64, stepMs);
    QFETCH(int, updates);
    QFETCH(int, expectedPoints);
    TrendBuffer trend;
    // A fixed start time in epoch milliseconds keeps the test independent of the clock.
    const qint64 t0 = 1'797'000'000'000;
    for (int i = 0; i < updates; ++i)
        trend.add(t0 + i * stepMs, double(i));
    const auto &p = trend.points();
    QCOMPARE(int(p.size()), expectedPoints);
    const qint64 newest = t0 + (updates - 1) * stepMs;
    QCOMPARE(p.back().timeMs, newest);
    QCOMPARE(p.back().value, double(updates - 1));
    // Besides the span, times must stay strictly increasing from front to back.
    QVERIFY(newest - p.front().timeMs <= 10 * 60 * 1000);
    for (size_t i = 1; i < p.size(); ++i)
        QVERIFY(p[i - 1].timeMs < p[i].timeMs);
}

// A time earlier than the newest point drops everything before it and keeps only the new point.
void TestChannelData::trendStartsAfreshWhenClockGoesBack()
{
    TrendBuffer trend;
    for (int i = 0; i < 10; ++i)
        trend.add(100000 + i * 500, i);
    trend.add(50000, 42.0);
    QCOMPARE(int(trend.points().size()), 1);
    QCOMPARE(trend.points().front().value, 42.0);
    // Equal time stamps are no step back.
    trend.add(50000, 43.0);
    QCOMPARE(int(trend.points().size()), 2);
}

// At ten points per millisecond the whole run spans far less than ten minutes, so only the count
// cap can trim. The newest value, kMaxPoints + 99, must be last.
void TestChannelData::trendMemoryIsBoundedByCount()
{
    TrendBuffer trend;
    for (size_t i = 0; i < TrendBuffer::kMaxPoints + 100; ++i)
        trend.add(qint64(i / 10), double(i)); // ten points per millisecond
    QCOMPARE(trend.points().size(), TrendBuffer::kMaxPoints);
    QCOMPARE(trend.points().back().value, double(TrendBuffer::kMaxPoints + 99));
}

// Lengths 1 and 2 have no bins between DC and the last bin; odd and even lengths differ in whether
// a Nyquist bin exists.
void TestChannelData::halfComplexMagnitudes_data()
{
    QTest::addColumn<int>("n");
    QTest::newRow("1") << 1;
    QTest::newRow("2") << 2;
    QTest::newRow("3") << 3;
    QTest::newRow("8") << 8;
    QTest::newRow("9") << 9;
    QTest::newRow("64") << 64;
    QTest::newRow("101") << 101;
}

// magnitudesFromHalfComplex must return n/2 + 1 values, each equal to |DFT| of its bin within
// 1e-9. A null pointer or a zero length gives an empty result.
void TestChannelData::halfComplexMagnitudes()
{
    QFETCH(int, n);
    std::mt19937 random(static_cast<unsigned>(n));
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::vector<double> x(static_cast<size_t>(n));
    for (double &v : x)
        v = value(random);
    const std::vector<double> m = magnitudesFromHalfComplex(halfComplexByDft(x).data(), n);
    QCOMPARE(int(m.size()), n / 2 + 1);
    for (int k = 0; k <= n / 2; ++k) {
        std::complex<double> s = 0;
        for (int i = 0; i < n; ++i)
            s += x[i] * std::polar(1.0, -2.0 * kPi * k * i / n);
        QVERIFY2(std::fabs(m[k] - std::abs(s)) < 1e-9,
                 qPrintable(QString("bin %1: %2 vs %3").arg(k).arg(m[k]).arg(std::abs(s))));
    }
    QVERIFY(magnitudesFromHalfComplex(nullptr, 8).empty());
    QVERIFY(magnitudesFromHalfComplex(x.data(), 0).empty());
}

// The rows require binLevelDb to turn a bin back into signal amplitude in dB relative to 1. A
// cosine of amplitude A at 0 < k < n/2 has |X| = A·n/2; for n = 64, bin 5, A = 1, that is 32,
// which must read 0 dB. DC and Nyquist bins hold A·n, and must read the same 20·log10(A). Silence
// reads kSpectrumFloorDb.
void TestChannelData::binLevel_data()
{
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("bin");
    QTest::addColumn<double>("amplitude");
    QTest::addColumn<double>("offset");
    QTest::addColumn<double>("expectedDb"); // at the sine's bin
    QTest::newRow("1 V sine") << 64 << 5 << 1.0 << 0.0 << 0.0;
    QTest::newRow("1 mV sine") << 128 << 7 << 0.001 << 0.0 << -60.0;
    QTest::newRow("odd length") << 99 << 4 << 0.5 << 0.0 << 20.0 * std::log10(0.5);
    QTest::newRow("DC 0.5 V in bin 0") << 64 << 0 << 0.0 << 0.5 << 20.0 * std::log10(0.5);
    QTest::newRow("Nyquist bin") << 16 << 8 << 0.25 << 0.0 << 20.0 * std::log10(0.25);
    QTest::newRow("silence") << 32 << 3 << 0.0 << 0.0 << kSpectrumFloorDb;
}

void TestChannelData::binLevel()
{
    QFETCH(int, n);
    QFETCH(int, bin);
    QFETCH(double, amplitude);
    QFETCH(double, offset);
    QFETCH(double, expectedDb);
    std::vector<double> x(static_cast<size_t>(n));
    // The cosine sits exactly on a bin with zero phase, so all its energy lands in that bin, with
    // no leakage.
    for (int i = 0; i < n; ++i)
        x[i] = offset + amplitude * std::cos(2.0 * kPi * bin * i / n);
    const std::vector<double> m = magnitudesFromHalfComplex(halfComplexByDft(x).data(), n);
    QVERIFY(std::fabs(binLevelDb(m[bin], bin, n) - expectedDb) < 1e-6);
}

QTEST_APPLESS_MAIN(TestChannelData)
#include "tst_channeldata.moc"
