// The analysis window, its gains, the measurements over a block, the
// over-range test and the spectral peak search.
#include "channelsamples.h"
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

// offset + amplitude·sin over n samples with `periods` whole periods per
// `frame` samples.
std::vector<double> offsetSine(int n, double periods, int frame, double amplitude, double offset)
{
    std::vector<double> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        v[i] = offset + amplitude * std::sin(2.0 * kPi * periods * i / frame);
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
    void sharedWindowFollowsLength();
    void weightedMeanOfConstant();
    void blockMeasurements_data();
    void blockMeasurements();
    void takeSamplesInOrder_data();
    void takeSamplesInOrder();
    void queueDrainedInPartsStaysInOrder();
    void overRange_data();
    void overRange();
    void peakFrequency_data();
    void peakFrequency();
    void peakOfEqualMaximaIsLower();
    void peakOfTinyBlocks();
    void peakFrequencyFromManyThreads();
    void transformHandedOutMatchesDirectSums_data();
    void transformHandedOutMatchesDirectSums();
    void transformOfEmptyAndTinyBlocks();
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
    const AnalysisWindow window = makeAnalysisWindow(n);
    const std::vector<double> &w = window.values;
    QCOMPARE(int(w.size()), n);
    QVERIFY(near(w[0], 0.0003628, 1e-6));
    QVERIFY(near(w[n / 2], 1.0, 1e-9));
    QVERIFY(near(window.mean, 0.36358192677076, 1e-12));
    QVERIFY(near(window.rms, 0.51110217210423, 1e-12));
    // Periodic form: symmetric about n/2 with period n, so w[i] == w[n - i].
    for (int i : {1, 7, n / 4, n / 2 - 1})
        QVERIFY(near(w[i], w[n - i], 1e-12));
    QVERIFY(w[n / 4] > w[1]);

    // The shared window of that length is the same window.
    const std::shared_ptr<const AnalysisWindow> shared = sharedAnalysisWindow(n);
    QVERIFY(shared);
    QCOMPARE(shared->values, w);
    QCOMPARE(shared->mean, window.mean);
}

void TestMeasurement::sharedWindowFollowsLength()
{
    // Two lengths asked for in turn, as two modules would: each caller gets
    // the window of its own length, never the other's.
    const std::shared_ptr<const AnalysisWindow> a = sharedAnalysisWindow(500);
    const std::shared_ptr<const AnalysisWindow> b = sharedAnalysisWindow(4000);
    QCOMPARE(a->values.size(), size_t(500));
    QCOMPARE(b->values.size(), size_t(4000));
    QCOMPARE(sharedAnalysisWindow(500)->values.size(), size_t(500));
    // Still valid after the cache moved on.
    QVERIFY(near(a->values[250], 1.0, 1e-9));
    // No frame length: nothing to weight with.
    QVERIFY(sharedAnalysisWindow(0)->values.empty());
    QCOMPARE(measureDc({1.0, 2.0}, *sharedAnalysisWindow(0)), 0.0);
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
    const AnalysisWindow window = makeAnalysisWindow(500);
    // A block longer than the window is cut to it: the tail never counts.
    std::vector<double> v(1000, 1.0);
    for (size_t i = 500; i < v.size(); ++i)
        v[i] = 1000.0;
    std::vector<double> w = v;
    applyWindowMeanGain(v, window);
    QCOMPARE(v.size(), size_t(500));
    QVERIFY(near(meanOf(v), 1.0, 1e-12));
    applyWindowRmsGain(w, window);
    QCOMPARE(w.size(), size_t(500));
    QVERIFY(near(rmsOf(w), 1.0, 1e-12));

    // A shorter block takes the first window elements and keeps the
    // full-window divisor.
    std::vector<double> shortBlock(3, 1.0);
    applyWindowMeanGain(shortBlock, window);
    QCOMPARE(shortBlock.size(), size_t(3));
    for (int i = 0; i < 3; ++i)
        QVERIFY(near(shortBlock[i], window.values[i] / window.mean, 1e-15));
}

void TestMeasurement::weightedMeanOfConstant()
{
    const AnalysisWindow window = makeAnalysisWindow(4000);
    std::vector<double> v(4000, -0.125);
    applyWindowMeanGain(v, window);
    QVERIFY(near(meanOf(v), -0.125, 1e-12));
    QVERIFY(near(measureDc(std::vector<double>(4000, -0.125), window), -0.125, 1e-12));
}

void TestMeasurement::blockMeasurements_data()
{
    QTest::addColumn<std::vector<double>>("block");
    QTest::addColumn<int>("window");
    QTest::addColumn<double>("dc");
    QTest::addColumn<double>("rms");
    QTest::addColumn<double>("frequency");

    // 20 kHz per channel, frames of 4000 samples.
    QTest::newRow("sine with offset, four periods")
        << offsetSine(4000, 4, 4000, 1.5, 0.3) << 4000 << 0.3 << 1.5 / std::sqrt(2.0) << 20.0;
    QTest::newRow("two frames: DC and RMS over the first only")
        << offsetSine(8000, 4.5, 4000, 1.0, 0.5) << 4000 << 0.5 << 1.0 / std::sqrt(2.0) << 22.5;
    QTest::newRow("constant") << std::vector<double>(500, -0.75) << 500 << -0.75 << 0.0 << -1.0;
}

void TestMeasurement::blockMeasurements()
{
    QFETCH(std::vector<double>, block);
    QFETCH(int, window);
    QFETCH(double, dc);
    QFETCH(double, rms);
    QFETCH(double, frequency);

    const AnalysisWindow w = makeAnalysisWindow(window);
    QVERIFY2(near(measureDc(block, w), dc, 1e-4), qPrintable(QString::number(measureDc(block, w))));
    const AcMeasurement ac = measureAc(block, w, 20000.0);
    QVERIFY2(near(ac.rms, rms, 1e-4), qPrintable(QString::number(ac.rms, 'g', 17)));
    if (frequency >= 0)
        QCOMPARE(ac.frequency, frequency);

    // The same values as the window gains applied step by step.
    std::vector<double> x = block;
    applyWindowMeanGain(x, w);
    const double reference = meanOf(x);
    QVERIFY(near(measureDc(block, w), reference, 1e-12));
    std::vector<double> y(block.begin(), block.begin() + std::min(block.size(), w.values.size()));
    for (double &v : y)
        v -= reference;
    applyWindowRmsGain(y, w);
    QVERIFY(near(ac.rms, rmsOf(y), 1e-12));
}

void TestMeasurement::takeSamplesInOrder_data()
{
    QTest::addColumn<int>("queued");
    QTest::addColumn<int>("taken");
    QTest::addColumn<int>("expected");

    QTest::newRow("all") << 10 << 10 << 10;
    QTest::newRow("part") << 10 << 4 << 4;
    QTest::newRow("more than queued") << 10 << 25 << 10;
    QTest::newRow("none") << 10 << 0 << 0;
    QTest::newRow("negative count") << 10 << -3 << 0;
}

void TestMeasurement::takeSamplesInOrder()
{
    QFETCH(int, queued);
    QFETCH(int, taken);
    QFETCH(int, expected);

    SampleQueue queue;
    for (int i = 0; i < queued; ++i)
        queue.push_back(i);
    std::vector<double> block{99.0, 98.0};
    takeSamples(queue, taken, block);
    QCOMPARE(int(block.size()), expected);
    for (int i = 0; i < expected; ++i)
        QCOMPARE(block[i], double(i));
    QCOMPARE(int(queue.size()), queued - expected);
    if (!queue.empty())
        QCOMPARE(queue.front(), double(expected));

    // What is appended afterwards comes after what stayed.
    const double frame[6] = {100, 101, 102, 103, 104, 105};
    queue.appendStrided(frame, 6, 3); // 100 and 103
    std::vector<double> rest;
    takeSamples(queue, int(queue.size()), rest);
    QCOMPARE(int(rest.size()), queued - expected + 2);
    QCOMPARE(rest[rest.size() - 2], 100.0);
    QCOMPARE(rest.back(), 103.0);
    for (int i = 0; i + 2 < int(rest.size()); ++i)
        QCOMPARE(rest[i], double(expected + i));
}

void TestMeasurement::queueDrainedInPartsStaysInOrder()
{
    // Appending while the display takes parts: the order holds over many turns
    // (the buffer compacts in between) and nothing is lost or repeated.
    SampleQueue queue;
    double next = 0.0;
    double expected = 0.0;
    std::vector<double> frame(300);
    std::vector<double> block;
    for (int turn = 0; turn < 200; ++turn) {
        for (double &v : frame)
            v = next++;
        queue.appendStrided(frame.data(), frame.size(), 1);
        takeSamples(queue, 100 + (turn % 7) * 50, block);
        for (double v : block)
            QCOMPARE(v, expected++);
    }
    takeSamples(queue, int(queue.size()), block);
    for (double v : block)
        QCOMPARE(v, expected++);
    QCOMPARE(expected, next);
}

void TestMeasurement::overRange_data()
{
    QTest::addColumn<std::vector<double>>("block");
    QTest::addColumn<int>("range");
    QTest::addColumn<bool>("clipped");

    // Full scale F on a 16-bit converter: codes -32768..32767, so the limits
    // are -F and F·32767/32768.
    const auto at = [](double fullScale, double code) { return fullScale * code / 32768.0; };
    QTest::newRow("10 V: well inside") << std::vector<double>{0.0, 5.0, -5.0} << 0 << false;
    QTest::newRow("10 V: just inside, 0.1 % below the top")
        << std::vector<double>{0.0, 9.99, -9.99} << 0 << false;
    QTest::newRow("10 V: four codes below the top")
        << std::vector<double>{at(10.0, 32763)} << 0 << false;
    QTest::newRow("10 V: at the top code")
        << std::vector<double>{1.0, at(10.0, 32767)} << 0 << true;
    QTest::newRow("10 V: beyond the top") << std::vector<double>{12.0} << 0 << true;
    QTest::newRow("10 V: at the bottom code") << std::vector<double>{-10.0, 0.0} << 0 << true;
    QTest::newRow("10 V: just inside the bottom")
        << std::vector<double>{at(10.0, -32764)} << 0 << false;
    QTest::newRow("0.15 V: 1 V clipped") << std::vector<double>{at(0.15, 32767)} << 3 << true;
    QTest::newRow("0.15 V: 0.1 V inside") << std::vector<double>{0.1, -0.1} << 3 << false;
    QTest::newRow("2.5 V: negative side clipped") << std::vector<double>{0.0, -2.5} << 1 << true;
    QTest::newRow("0.6 V: calibration moved the clip two codes")
        << std::vector<double>{at(0.6, 32765)} << 2 << true;
    QTest::newRow("empty block") << std::vector<double>{} << 0 << false;
    QTest::newRow("unknown range") << std::vector<double>{100.0} << 7 << false;

    // A 12 V sine on the 10 V range, quantised and clipped as the converter
    // does: the peaks are flat at the limits.
    std::vector<double> clippedSine(4000);
    std::vector<double> insideSine(4000);
    for (int i = 0; i < 4000; ++i) {
        const double s = std::sin(2.0 * kPi * 4.0 * i / 4000);
        const double code =
            std::max(-32768.0, std::min(32767.0, std::round(12.0 * s / 10.0 * 32768)));
        clippedSine[i] = code * 10.0 / 32768.0;
        insideSine[i] = std::round(9.99 * s / 10.0 * 32768) * 10.0 / 32768.0;
    }
    QTest::newRow("sine whose peaks clip") << clippedSine << 0 << true;
    QTest::newRow("sine with peaks just inside") << insideSine << 0 << false;
}

void TestMeasurement::overRange()
{
    QFETCH(std::vector<double>, block);
    QFETCH(int, range);
    QFETCH(bool, clipped);
    QCOMPARE(isOverRange(block, rangeFullScaleVolts(range)), clipped);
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

void TestMeasurement::transformHandedOutMatchesDirectSums_data()
{
    QTest::addColumn<int>("n");
    QTest::addColumn<double>("bin");

    QTest::newRow("even n") << 64 << 5.0;
    QTest::newRow("even n, half-rate bin") << 16 << 8.0;
    QTest::newRow("odd n") << 63 << 7.0;
    QTest::newRow("odd n, between bins") << 101 << 10.4;
}

// The magnitudes handed out are those of the very transform whose peak gives
// the frequency: checked against the DFT summed directly.
void TestMeasurement::transformHandedOutMatchesDirectSums()
{
    QFETCH(int, n);
    QFETCH(double, bin);
    std::vector<double> v = cosine(n, bin, 0.5, 0.7);
    for (int i = 0; i < n; ++i)
        v[i] += 0.25 + 0.05 * std::sin(2.0 * kPi * 3.0 * i / n);
    const double rate = 2000.0;
    std::vector<double> bins{42.0}; // whatever was there is replaced
    int peakBin = -1;
    const double frequency = ::peakFrequency(v, rate, &bins, &peakBin);

    QCOMPARE(bins.size(), size_t(n / 2 + 1));
    for (int k = 0; k <= n / 2; ++k) {
        double re = 0.0;
        double im = 0.0;
        for (int i = 0; i < n; ++i) {
            re += v[i] * std::cos(2.0 * kPi * k * i / n);
            im -= v[i] * std::sin(2.0 * kPi * k * i / n);
        }
        const double expected = std::sqrt(re * re + im * im);
        QVERIFY2(near(bins[size_t(k)], expected, 1e-9 * n),
                 qPrintable(
                     QStringLiteral("bin %1: %2 vs %3").arg(k).arg(bins[size_t(k)]).arg(expected)));
    }
    QCOMPARE(peakBin, int(std::round(bin)));
    QCOMPARE(frequency, peakBin * rate / n);
    // The peak is the largest non-DC bin.
    for (int k = 1; k <= n / 2; ++k)
        QVERIFY(bins[size_t(k)] <= bins[size_t(peakBin)]);
    // The same frequency as without the out-parameters.
    QCOMPARE(::peakFrequency(v, rate), frequency);
    // measureAc hands out the same transform.
    std::vector<double> acBins;
    int acPeak = -1;
    const AnalysisWindow window = makeAnalysisWindow(n);
    const AcMeasurement m = measureAc(v, window, rate, &acBins, &acPeak);
    QCOMPARE(m.frequency, frequency);
    QCOMPARE(acPeak, peakBin);
    QVERIFY(acBins == bins);
}

void TestMeasurement::transformOfEmptyAndTinyBlocks()
{
    std::vector<double> bins{1.0, 2.0};
    int peakBin = 7;
    QCOMPARE(::peakFrequency({}, 1000.0, &bins, &peakBin), 0.0);
    QVERIFY(bins.empty());
    QCOMPARE(peakBin, 0);
    // One sample: bin 0 only, no peak among non-DC bins.
    QCOMPARE(::peakFrequency({-3.0}, 1000.0, &bins, &peakBin), 1000.0);
    QVERIFY(bins == std::vector<double>{3.0});
    QCOMPARE(peakBin, 0);
    // Two samples: bin 0 and the half-rate bin.
    QCOMPARE(::peakFrequency({1.0, -1.0}, 1000.0, &bins, &peakBin), 500.0);
    QVERIFY((bins == std::vector<double>{0.0, 2.0}));
    QCOMPARE(peakBin, 1);
}

QTEST_GUILESS_MAIN(TestMeasurement)
#include "tst_measurement.moc"
