// The analysis window, its gains and the spectral peak search.
#include "measurement.h"

#include <QtTest>

#include <cmath>
#include <thread>

namespace {

constexpr double kPi = 3.14159265358979323846;

bool near(double a, double b, double tolerance)
{
    return std::fabs(a - b) <= tolerance;
}

std::vector<double> cosine(int n, double bin, double amplitude = 1.0, double phase = 0.0)
{
    std::vector<double> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        v[i] = amplitude * std::cos(2.0 * kPi * bin * i / n + phase);
    return v;
}

} // namespace

Q_DECLARE_METATYPE(std::vector<double>)

class TestMeasurement : public QObject
{
    Q_OBJECT
private slots:
    void window_data();
    void window();
    void plainMeanAndRms_data();
    void plainMeanAndRms();
    void gainsUseFirstWindowLength();
    void weightedMeanOfConstant();
    void peakFrequency_data();
    void peakFrequency();
    void peakOfEqualMaximaIsLower();
    void peakOfTinyBlocks();
    void peakFrequencyFromManyThreads();
};

void TestMeasurement::window_data()
{
    QTest::addColumn<int>("n");
    QTest::newRow("500") << 500;
    QTest::newRow("4000") << 4000;
    QTest::newRow("11430") << 11430;
    QTest::newRow("80000") << 80000;
}

void TestMeasurement::window()
{
    QFETCH(int, n);
    buildAnalysisWindow(n);
    QCOMPARE(int(analysisWindow.size()), n);
    QVERIFY(near(analysisWindow[0], 0.0003628, 1e-6));
    QVERIFY(near(analysisWindow[n / 2], 1.0, 1e-9));
    QVERIFY(near(windowMean, 0.36358192677076, 1e-12));
    QVERIFY(near(windowRms, 0.51110217210423, 1e-12));
    // Periodic form: symmetric about n/2 with period n, so w[i] == w[n - i].
    for (int i : {1, 7, n / 4, n / 2 - 1})
        QVERIFY(near(analysisWindow[i], analysisWindow[n - i], 1e-12));
    QVERIFY(analysisWindow[n / 4] > analysisWindow[1]);
}

void TestMeasurement::plainMeanAndRms_data()
{
    QTest::addColumn<std::vector<double>>("values");
    QTest::addColumn<double>("mean");
    QTest::addColumn<double>("rms");

    QTest::newRow("empty") << std::vector<double>{} << 0.0 << 0.0;
    QTest::newRow("one value") << std::vector<double>{-2.0} << -2.0 << 2.0;
    QTest::newRow("symmetric") << std::vector<double>{3.0, -3.0, 3.0, -3.0} << 0.0 << 3.0;
    QTest::newRow("mixed") << std::vector<double>{1.0, 2.0, 3.0, 4.0} << 2.5 << std::sqrt(7.5);
}

void TestMeasurement::plainMeanAndRms()
{
    QFETCH(std::vector<double>, values);
    QFETCH(double, mean);
    QFETCH(double, rms);
    QVERIFY(near(meanOf(values), mean, 1e-12));
    QVERIFY(near(rmsOf(values), rms, 1e-12));
}

void TestMeasurement::gainsUseFirstWindowLength()
{
    buildAnalysisWindow(500);
    // A block longer than the window is cut to it: the tail never counts.
    std::vector<double> v(1000, 1.0);
    for (size_t i = 500; i < v.size(); ++i)
        v[i] = 1000.0;
    std::vector<double> w = v;
    applyWindowMeanGain(v);
    QCOMPARE(v.size(), size_t(500));
    QVERIFY(near(meanOf(v), 1.0, 1e-12));
    applyWindowRmsGain(w);
    QCOMPARE(w.size(), size_t(500));
    QVERIFY(near(rmsOf(w), 1.0, 1e-12));

    // A shorter block takes the first window elements and keeps the
    // full-window divisor.
    std::vector<double> shortBlock(3, 1.0);
    applyWindowMeanGain(shortBlock);
    QCOMPARE(shortBlock.size(), size_t(3));
    for (int i = 0; i < 3; ++i)
        QVERIFY(near(shortBlock[i], analysisWindow[i] / windowMean, 1e-15));
}

void TestMeasurement::weightedMeanOfConstant()
{
    buildAnalysisWindow(4000);
    std::vector<double> v(4000, -0.125);
    applyWindowMeanGain(v);
    QVERIFY(near(meanOf(v), -0.125, 1e-12));
}

void TestMeasurement::peakFrequency_data()
{
    QTest::addColumn<int>("n");
    QTest::addColumn<double>("bin");
    QTest::addColumn<double>("rate");

    QTest::newRow("even n, low bin") << 500 << 1.0 << 4000.0;
    QTest::newRow("even n, four periods") << 4000 << 4.0 << 20000.0;
    QTest::newRow("even n, half-rate bin") << 64 << 32.0 << 1000.0;
    QTest::newRow("odd n, low bin") << 501 << 3.0 << 4000.0;
    QTest::newRow("odd n, highest bin") << 63 << 31.0 << 1000.0;
    QTest::newRow("odd n, between bins rounds to nearest") << 1001 << 10.3 << 1000.0;
    QTest::newRow("80000 samples") << 80000 << 4.0 << 400000.0;
}

void TestMeasurement::peakFrequency()
{
    QFETCH(int, n);
    QFETCH(double, bin);
    QFETCH(double, rate);
    // An offset far larger than the tone: bin 0 never takes part.
    std::vector<double> v = cosine(n, bin, 0.01, 0.3);
    for (double &x : v)
        x += 5.0;
    QCOMPARE(::peakFrequency(v, rate), std::round(bin) * rate / n);
}

void TestMeasurement::peakOfEqualMaximaIsLower()
{
    // An impulse has the same magnitude in every bin: the lowest bin wins.
    for (int n : {8, 7, 4}) {
        std::vector<double> impulse(static_cast<size_t>(n), 0.0);
        impulse[0] = 2.0;
        QCOMPARE(::peakFrequency(impulse, 1000.0), 1000.0 / n);
    }
    // A tone at bin 2 and an equal one at the real-only bin n/2.
    std::vector<double> v = cosine(8, 2.0);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = std::round(v[i]) + (i % 2 == 0 ? 0.5 : -0.5);
    QCOMPARE(::peakFrequency(v, 800.0), 200.0);
}

void TestMeasurement::peakOfTinyBlocks()
{
    // One sample: no magnitudes at all, p = 0.
    QCOMPARE(::peakFrequency({1.0}, 1000.0), 1000.0);
    // Two samples: only the half-rate bin.
    QCOMPARE(::peakFrequency({1.0, -1.0}, 1000.0), 500.0);
    QCOMPARE(::peakFrequency({}, 1000.0), 0.0);
}

void TestMeasurement::peakFrequencyFromManyThreads()
{
    // Planning is serialised inside; concurrent callers must all get the
    // right answer (and a sanitizer build sees no race in the planner).
    std::vector<std::thread> threads;
    std::vector<double> results(4, 0.0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &results] {
            const int n = 1000 + 2 * t;
            const std::vector<double> v = cosine(n, 5.0 + t);
            double r = 0.0;
            for (int k = 0; k < 50; ++k)
                r = ::peakFrequency(v, double(n));
            results[t] = r;
        });
    }
    for (std::thread &th : threads)
        th.join();
    for (int t = 0; t < 4; ++t)
        QCOMPARE(results[t], 5.0 + t);
}

QTEST_GUILESS_MAIN(TestMeasurement)
#include "tst_measurement.moc"
