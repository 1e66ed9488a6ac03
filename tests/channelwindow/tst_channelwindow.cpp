// The channel window and its manager, on the offscreen platform: opening one
// window per channel, what the plots and labels show for a known block, the
// statistics and the trend, and that nothing is done for channels nobody sees.
#include "channelwindow.h"
#include "channelwindows.h"
#include "measurement.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtTest>

#include <qwt_plot.h>
#include <qwt_plot_curve.h>
#include <qwt_plot_marker.h>
#include <qwt_text.h>

#include <fftw3.h>

#include <cmath>
#include <set>
#include <thread>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Returns the plot's first curve, or null. The tests expect one curve per plot.
QwtPlotCurve *curveOf(QwtPlot *plot)
{
    const QwtPlotItemList items = plot->itemList(QwtPlotItem::Rtti_PlotCurve);
    return items.isEmpty() ? nullptr : static_cast<QwtPlotCurve *>(items.first());
}

// Returns the plot's first marker, or null.
QwtPlotMarker *markerOf(QwtPlot *plot)
{
    const QwtPlotItemList items = plot->itemList(QwtPlotItem::Rtti_PlotMarker);
    return items.isEmpty() ? nullptr : static_cast<QwtPlotMarker *>(items.first());
}

QwtPlot *plot(QWidget *w, const char *name)
{
    return w->findChild<QwtPlot *>(QString::fromLatin1(name));
}

// A missing label yields a text naming it, so a comparison fails with a readable message instead
// of dereferencing null.
QString labelText(QWidget *w, const char *name)
{
    auto *label = w->findChild<QLabel *>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<no %1>").arg(QLatin1String(name));
}

// The block's transform done here with FFTW as the display pass does it, so
// the test hands the window what the measurement's transform holds.
std::vector<double> halfComplex(const std::vector<double> &x)
{
    // Runs FFTW's unnormalised real-to-half-complex transform, whose layout matches what
    // magnitudesFromHalfComplex reads. The plan is destroyed and both buffers are freed before
    // returning.
    const int n = int(x.size());
    double *in = fftw_alloc_real(size_t(n));
    double *out = fftw_alloc_real(size_t(n));
    std::copy(x.begin(), x.end(), in);
    fftw_plan plan = fftw_plan_r2r_1d(n, in, out, FFTW_R2HC, FFTW_ESTIMATE);
    fftw_execute(plan);
    std::vector<double> result(out, out + n);
    fftw_destroy_plan(plan);
    fftw_free(in);
    fftw_free(out);
    return result;
}

// Builds frames × windowLength samples of offset + amplitude·sin, with phase 0.3 and the given
// number of periods per window. The spectrum covers all n samples. The reading texts are fixed
// whatever the signal. Example: 5000 samples at 25000 Hz with 4 periods gives 5 Hz bins and a peak
// in bin 4, which is 20 Hz.
ChannelBlock sineBlock(int channel, int windowLength, int frames, double periods, double rateHz,
                       double amplitude, double offset)
{
    ChannelBlock b;
    b.channel = channel;
    b.rangeText = QStringLiteral("2.5 В");
    b.ac = true;
    b.decimals = 3;
    const int n = windowLength * frames;
    b.samples.resize(size_t(n));
    for (int i = 0; i < n; ++i)
        b.samples[size_t(i)] =
            offset + amplitude * std::sin(2.0 * kPi * periods * i / windowLength + 0.3);
    b.windowLength = windowLength;
    b.sampleRateHz = rateHz;
    b.magnitudes = magnitudesFromHalfComplex(halfComplex(b.samples).data(), n);
    b.transformLength = n;
    // Largest non-DC bin, the first of equal ones.
    int peak = 1;
    // The search starts at bin 2 against bin 1, so DC never wins. The strict > keeps the first of
    // equal bins.
    for (int k = 2; k < int(b.magnitudes.size()); ++k)
        if (b.magnitudes[size_t(k)] > b.magnitudes[size_t(peak)])
            peak = k;
    b.peakBin = peak;
    b.voltageText = QStringLiteral("707.107");
    b.frequencyText = QStringLiteral("0.020");
    b.readingMv = 707.107;
    b.timeMs = QDateTime::currentMSecsSinceEpoch();
    return b;
}

// Builds a block with a reading but no spectrum. Its two equal samples are in volts, mv / 1000,
// matching the waveform plotted as samples × 1000. ac is left at its default.
ChannelBlock readingBlock(int channel, double mv, qint64 timeMs, int decimals = 3)
{
    ChannelBlock b;
    b.channel = channel;
    b.rangeText = QStringLiteral("10 В");
    b.decimals = decimals;
    b.samples = {mv / 1000.0, mv / 1000.0};
    b.windowLength = 2;
    b.sampleRateHz = 1000.0;
    b.voltageText = QString::number(mv, 'f', decimals);
    b.readingMv = mv;
    b.timeMs = timeMs;
    return b;
}

// A stand-in for the channel panel: the two result fields of every channel
// plus a field that is no channel's.
struct Panel
{
    QWidget widget;
    // Makes 64 fields named lineEdit{Voltage,Frequency}Ch1..32, plus lineEditSerial. All read
    // "1.000", so a test can check that clicks leave the text alone.
    Panel()
    {
        auto *layout = new QVBoxLayout(&widget);
        for (int c = 1; c <= 32; ++c) {
            for (const char *role : {"Voltage", "Frequency"}) {
                auto *e = new QLineEdit(&widget);
                e->setObjectName(QStringLiteral("lineEdit%1Ch%2").arg(QLatin1String(role)).arg(c));
                e->setText(QStringLiteral("1.000"));
                layout->addWidget(e);
            }
        }
        auto *other = new QLineEdit(&widget);
        other->setObjectName(QStringLiteral("lineEditSerial"));
        other->setText(QStringLiteral("1.000"));
        layout->addWidget(other);
    }
    QLineEdit *field(const QString &name) { return widget.findChild<QLineEdit *>(name); }
};

} // namespace

class TestChannelWindow : public QObject
{
    Q_OBJECT
private slots:
    void opensOneWindowPerChannel_data();
    void opensOneWindowPerChannel();
    void rejectsChannelsOutOfRange();
    void hasNamedPartsAndLabelledAxes();
    void plotsWaveformAndSpectrumOfSine_data();
    void plotsWaveformAndSpectrumOfSine();
    void dcBlockAfterAcClearsSpectrum();
    void showsReadingAsPanel_data();
    void showsReadingAsPanel();
    void statisticsOfSeriesAndAfterReset_data();
    void statisticsOfSeriesAndAfterReset();
    void overloadedReadingsDoNotCount();
    void trendKeepsLastTenMinutes();
    void hiddenOrClosedWindowDoesNoWork();
    void noBlocksWantedWithoutWindow();
    void closeAllClosesEveryWindow();
    void deliversFromAnotherThread();
    void doubleClickOpensCheckedChannels_data();
    void doubleClickOpensCheckedChannels();
    void filterInstallsOnResultFieldsOnly();
};

// The first channel, a middle one and the last.
void TestChannelWindow::opensOneWindowPerChannel_data()
{
    QTest::addColumn<int>("channel");
    QTest::newRow("1") << 1;
    QTest::newRow("9") << 9;
    QTest::newRow("32") << 32;
}

// open must return a visible top-level window, titled and numbered for the channel, and set bit
// channel − 1 of openMask. Opening again returns the same window and emits opened again. Closing
// deletes the window; a later open builds a new one with empty statistics.
void TestChannelWindow::opensOneWindowPerChannel()
{
    QFETCH(int, channel);
    ChannelWindows windows;
    QSignalSpy opened(&windows, &ChannelWindows::opened);
    ChannelWindow *first = windows.open(channel);
    QVERIFY(first);
    QVERIFY(first->isVisible());
    QVERIFY(first->isWindow());
    QCOMPARE(first->windowTitle(), QStringLiteral("Канал %1").arg(channel));
    QCOMPARE(first->channel(), channel);
    QVERIFY(windows.wantsBlocks(channel));
    // Channel 9, for example, sets bit 8, which is 256.
    QCOMPARE(windows.openMask(), quint32(1u << (channel - 1)));

    // Again: the same window, shown again even if the operator had hidden it.
    first->hide();
    QVERIFY(!windows.wantsBlocks(channel));
    QCOMPARE(windows.open(channel), first);
    QVERIFY(first->isVisible());
    QVERIFY(windows.wantsBlocks(channel));
    QCOMPARE(opened.count(), 2);

    // The neighbour stays within 1..32: for channel 32 it is 31.
    const int other = channel == 32 ? 31 : channel + 1;
    ChannelWindow *second = windows.open(other);
    QVERIFY(second && second != first);
    QCOMPARE(second->windowTitle(), QStringLiteral("Канал %1").arg(other));
    QCOMPARE(windows.openMask(), quint32((1u << (channel - 1)) | (1u << (other - 1))));

    // A closed window is gone; opening again gives a fresh one.
    QPointer<ChannelWindow> gone = first;
    first->close();
    // QTRY keeps processing events for up to 10 s, so the deletion may be deferred rather than
    // done inside close().
    QTRY_VERIFY_WITH_TIMEOUT(gone.isNull(), 10000);
    QVERIFY(!windows.wantsBlocks(channel));
    QVERIFY(windows.wantsBlocks(other));
    ChannelWindow *again = windows.open(channel);
    QVERIFY(again);
    QCOMPARE(again->statistics().count(), qint64(0));
}

// Only 1..32 are channels, one bit each of a quint32 mask. Values outside that range open nothing
// and report nothing.
void TestChannelWindow::rejectsChannelsOutOfRange()
{
    ChannelWindows windows;
    for (int c : {-1, 0, 33, 64}) {
        QVERIFY(!windows.open(c));
        QVERIFY(!windows.wantsBlocks(c));
        QVERIFY(!windows.window(c));
    }
    QCOMPARE(windows.openMask(), 0u);
}

void TestChannelWindow::hasNamedPartsAndLabelledAxes()
{
    ChannelWindows windows;
    ChannelWindow *w = windows.open(4);
    struct Expect
    {
        const char *name, *x, *y;
    };
    // Each of the three plots must exist under its object name, carry both axis titles and hold a
    // curve.
    for (const Expect &e : {Expect{"plotWaveform", "мс", "мВ"}, Expect{"plotSpectrum", "кГц", "дБ"},
                            Expect{"plotTrend", "Время", "мВ"}}) {
        QwtPlot *p = plot(w, e.name);
        QVERIFY2(p, e.name);
        QCOMPARE(p->axisTitle(QwtPlot::xBottom).text(), QString::fromUtf8(e.x));
        QCOMPARE(p->axisTitle(QwtPlot::yLeft).text(), QString::fromUtf8(e.y));
        QVERIFY(curveOf(p));
    }
    QVERIFY(markerOf(plot(w, "plotSpectrum")));
    QVERIFY(w->findChild<QLabel *>(QStringLiteral("labelReading")));
    QVERIFY(w->findChild<QLabel *>(QStringLiteral("labelStatistics")));
    auto *reset = w->findChild<QPushButton *>(QStringLiteral("pushButtonResetStatistics"));
    QVERIFY(reset);
    QCOMPARE(reset->text(), QStringLiteral("Сброс"));
}

// Each row's tone is rate / windowLength × periods: 25000 / 5000 × 4 and 12500 / 2500 × 4 both
// give 20 Hz.
void TestChannelWindow::plotsWaveformAndSpectrumOfSine_data()
{
    QTest::addColumn<int>("windowLength");
    QTest::addColumn<int>("frames");
    QTest::addColumn<double>("periods");
    QTest::addColumn<double>("rateHz");
    // 20 Hz test signal, four periods per frame, at the per-channel rates of
    // a 20 kHz ADC with 16 and 32 channels; then two frames pending, an odd
    // length and a tone between bins.
    QTest::newRow("16 ch at 20 kHz") << 5000 << 1 << 4.0 << 25000.0;
    QTest::newRow("32 ch at 20 kHz") << 2500 << 1 << 4.0 << 12500.0;
    QTest::newRow("two frames pending") << 2500 << 2 << 4.0 << 12500.0;
    // 5005 / 1001 × 7 = 35 Hz. The odd n = 1001 has no Nyquist bin and plots 500 points.
    QTest::newRow("odd length") << 1001 << 1 << 7.0 << 5005.0;
    // 10240 / 2048 × 10.4 = 52 Hz, which falls between bins 10 and 11 of the 5 Hz grid.
    QTest::newRow("between bins") << 2048 << 1 << 10.4 << 10240.0;
}

// The waveform shows only the first windowLength samples, at x = i × 1000 / rate ms and y = sample
// × 1000 mV. The spectrum plots bins 1..n/2 at k × rate / n / 1000 kHz: for 5000 samples at 25000
// Hz, from 0.005 to 12.5 kHz. The marker must sit on the measurement's own peak frequency and at
// the highest plotted level.
void TestChannelWindow::plotsWaveformAndSpectrumOfSine()
{
    QFETCH(int, windowLength);
    QFETCH(int, frames);
    QFETCH(double, periods);
    QFETCH(double, rateHz);
    ChannelWindows windows;
    ChannelWindow *w = windows.open(5);
    const ChannelBlock b = sineBlock(5, windowLength, frames, periods, rateHz, 1.0, 0.1);
    w->showBlock(b);
    QCOMPARE(w->blocksShown(), quint64(1));

    // Waveform: exactly the first window's samples, in mV against ms.
    QwtPlotCurve *wave = curveOf(plot(w, "plotWaveform"));
    QCOMPARE(int(wave->dataSize()), windowLength);
    for (int i : {0, 1, windowLength / 3, windowLength - 1}) {
        const QPointF p = wave->sample(size_t(i));
        QCOMPARE(p.x(), i * 1000.0 / rateHz);
        QCOMPARE(p.y(), b.samples[size_t(i)] * 1000.0);
    }

    // Spectrum: every bin 1..n/2 in kHz, the marker on the measured peak.
    const int n = windowLength * frames;
    QwtPlotCurve *spectrum = curveOf(plot(w, "plotSpectrum"));
    // DC is left out, so n/2 points remain. With two frames pending the transform spans both, so n
    // = 5000 here.
    QCOMPARE(int(spectrum->dataSize()), n / 2);
    QCOMPARE(spectrum->sample(0).x(), rateHz / n / 1000.0);
    QCOMPARE(spectrum->sample(size_t(n / 2 - 1)).x(), (n / 2) * rateHz / n / 1000.0);
    const double measuredHz = peakFrequency(b.samples, rateHz);
    QwtPlotMarker *peak = markerOf(plot(w, "plotSpectrum"));
    QVERIFY(peak->isVisible());
    QVERIFY2(std::fabs(peak->xValue() - measuredHz / 1000.0) < 1e-12,
             qPrintable(QString("marker at %1 kHz, measurement says %2 Hz")
                            .arg(peak->xValue())
                            .arg(measuredHz)));
    // The marked bin is the highest of the plotted non-DC bins.
    double highest = -1e300;
    for (int k = 0; k < n / 2; ++k)
        highest = std::max(highest, spectrum->sample(size_t(k)).y());
    QCOMPARE(peak->yValue(), highest);
    // A 1 V sine shows close to 0 dB at its peak (less when it falls between bins).
    QVERIFY2(highest <= 0.01 && highest > -4.0, qPrintable(QString::number(highest)));
}

// A 1000-sample AC block at 5000 Hz plots 500 bins with a visible marker. A following block
// without magnitudes must empty the spectrum, hide the marker and show DC in the range label.
void TestChannelWindow::dcBlockAfterAcClearsSpectrum()
{
    ChannelWindows windows;
    ChannelWindow *w = windows.open(8);
    w->showBlock(sineBlock(8, 1000, 1, 4.0, 5000.0, 1.0, 0.0));
    QwtPlotCurve *spectrum = curveOf(plot(w, "plotSpectrum"));
    QwtPlotMarker *peak = markerOf(plot(w, "plotSpectrum"));
    QCOMPARE(int(spectrum->dataSize()), 500);
    QVERIFY(peak->isVisible());
    // The channel switched to DC: no transform, so no stale spectrum or peak.
    w->showBlock(readingBlock(8, 12.5, QDateTime::currentMSecsSinceEpoch()));
    QCOMPARE(int(spectrum->dataSize()), 0);
    QVERIFY(!peak->isVisible());
    QCOMPARE(int(curveOf(plot(w, "plotWaveform"))->dataSize()), 2);
    QCOMPARE(labelText(w, "labelRange"), QStringLiteral("10 В, DC"));
}

// In AC the reading joins voltage and frequency with two spaces; in DC it is the voltage alone;
// with overload it is OL whatever the texts. The range label appends AC or DC to rangeText.
void TestChannelWindow::showsReadingAsPanel_data()
{
    QTest::addColumn<bool>("ac");
    QTest::addColumn<bool>("overload");
    QTest::addColumn<QString>("voltage");
    QTest::addColumn<QString>("frequency");
    QTest::addColumn<QString>("reading");
    QTest::addColumn<QString>("range");
    QTest::newRow("AC") << true << false << "707.107"
                        << "0.020"
                        << "707.107 мВ  0.020 кГц"
                        << "2.5 В, AC";
    QTest::newRow("DC") << false << false << "123.456"
                        << ""
                        << "123.456 мВ"
                        << "2.5 В, DC";
    QTest::newRow("negative DC") << false << false << "-0.50"
                                 << ""
                                 << "-0.50 мВ"
                                 << "2.5 В, DC";
    QTest::newRow("overloaded AC") << true << true << "10000.000"
                                   << "0.020"
                                   << "OL"
                                   << "2.5 В, AC";
}

// ac, overload and the texts override a sine block, so only they decide the labels. The title must
// not change.
void TestChannelWindow::showsReadingAsPanel()
{
    QFETCH(bool, ac);
    QFETCH(bool, overload);
    QFETCH(QString, voltage);
    QFETCH(QString, frequency);
    QFETCH(QString, reading);
    QFETCH(QString, range);
    ChannelWindows windows;
    ChannelWindow *w = windows.open(3);
    ChannelBlock b = sineBlock(3, 500, 1, 4.0, 5000.0, 0.5, 0.0);
    b.ac = ac;
    b.overload = overload;
    b.voltageText = voltage;
    b.frequencyText = frequency;
    w->showBlock(b);
    QCOMPARE(labelText(w, "labelReading"), reading);
    QCOMPARE(labelText(w, "labelRange"), range);
    QCOMPARE(w->windowTitle(), QStringLiteral("Канал 3"));
}

// For {1, 2, 4}: the mean is 7/3 ≈ 2.333, and sd = sqrt((1.778 + 0.111 + 2.778) / 2) ≈ 1.528. A
// single reading has sd 0.00. The drift row has no label, so only its mean text is checked.
void TestChannelWindow::statisticsOfSeriesAndAfterReset_data()
{
    QTest::addColumn<QVector<double>>("series");
    QTest::addColumn<int>("decimals");
    QTest::addColumn<QString>("label");
    QTest::newRow("three readings")
        << QVector<double>{1.0, 2.0, 4.0} << 3
        << "Отсчётов: 3  Мин: 1.000 мВ  Макс: 4.000 мВ  Среднее: 2.333 мВ  СКО: 1.528 мВ";
    QTest::newRow("one reading")
        << QVector<double>{-5.25} << 2
        << "Отсчётов: 1  Мин: -5.25 мВ  Макс: -5.25 мВ  Среднее: -5.25 мВ  СКО: 0.00 мВ";
    QVector<double> drift;
    for (int i = 0; i < 1000; ++i)
        drift << 5000.0 + 0.01 * i + 0.3 * std::sin(i * 0.7);
    QTest::newRow("warming drift") << drift << 4 << QString();
}

void TestChannelWindow::statisticsOfSeriesAndAfterReset()
{
    QFETCH(QVector<double>, series);
    QFETCH(int, decimals);
    QFETCH(QString, label);
    ChannelWindows windows;
    ChannelWindow *w = windows.open(7);
    const qint64 t0 = QDateTime::currentMSecsSinceEpoch();
    // Readings are 500 ms apart, so the trend keeps every one of them.
    for (int i = 0; i < series.size(); ++i)
        w->showBlock(readingBlock(7, series[i], t0 + i * 500, decimals));

    // Reference the other way: a sorted copy for the extremes, two passes for
    // mean and deviation.
    QVector<double> sorted = series;
    std::sort(sorted.begin(), sorted.end());
    double mean = std::accumulate(series.begin(), series.end(), 0.0) / series.size();
    double squares = 0.0;
    for (double v : series)
        squares += (v - mean) * (v - mean);
    const double sd = series.size() > 1 ? std::sqrt(squares / (series.size() - 1)) : 0.0;

    const RunningStatistics &s = w->statistics();
    QCOMPARE(s.count(), qint64(series.size()));
    QCOMPARE(s.minimum(), sorted.first());
    QCOMPARE(s.maximum(), sorted.last());
    QVERIFY(std::fabs(s.mean() - mean) < 1e-9 * std::max(1.0, std::fabs(mean)));
    QVERIFY(std::fabs(s.standardDeviation() - sd) < 1e-9 * std::max(1.0, sd));
    if (!label.isEmpty())
        QCOMPARE(labelText(w, "labelStatistics"), label);
    else
        QVERIFY(labelText(w, "labelStatistics")
                    .contains(QStringLiteral("Среднее: %1 мВ").arg(mean, 0, 'f', decimals)));

    // "Сброс" starts over; the trend is not the statistics and stays.
    const int trendPoints = int(w->trend().points().size());
    // Reset empties the statistics, and the label then shows only the count, while the trend's
    // points stay. The next two readings, 10 and 20, give mean 15 and sd = sqrt((25 + 25) / 1) =
    // sqrt(50).
    QTest::mouseClick(w->findChild<QPushButton *>(QStringLiteral("pushButtonResetStatistics")),
                      Qt::LeftButton);
    QCOMPARE(s.count(), qint64(0));
    QCOMPARE(labelText(w, "labelStatistics"), QStringLiteral("Отсчётов: 0"));
    QCOMPARE(int(w->trend().points().size()), trendPoints);
    // These times continue after the series' last one. An earlier time would make the trend start
    // afresh.
    w->showBlock(readingBlock(7, 10.0, t0 + series.size() * 500, decimals));
    w->showBlock(readingBlock(7, 20.0, t0 + series.size() * 500 + 500, decimals));
    QCOMPARE(s.count(), qint64(2));
    QCOMPARE(s.minimum(), 10.0);
    QCOMPARE(s.maximum(), 20.0);
    QCOMPARE(s.mean(), 15.0);
    QCOMPARE(s.standardDeviation(), std::sqrt(50.0));
}

// An overloaded block counts as shown, so three are shown, but it enters neither the statistics
// nor the trend: the maximum stays 300, not 99999.
void TestChannelWindow::overloadedReadingsDoNotCount()
{
    ChannelWindows windows;
    ChannelWindow *w = windows.open(2);
    const qint64 t0 = QDateTime::currentMSecsSinceEpoch();
    w->showBlock(readingBlock(2, 100.0, t0));
    ChannelBlock ol = readingBlock(2, 99999.0, t0 + 500);
    ol.overload = true;
    w->showBlock(ol);
    w->showBlock(readingBlock(2, 300.0, t0 + 1000));
    QCOMPARE(w->statistics().count(), qint64(2));
    QCOMPARE(w->statistics().maximum(), 300.0);
    QCOMPARE(int(w->trend().points().size()), 2);
    QCOMPARE(w->blocksShown(), quint64(3));
}

void TestChannelWindow::trendKeepsLastTenMinutes()
{
    ChannelWindows windows;
    ChannelWindow *w = windows.open(12);
    const qint64 t0 = 1'797'000'000'000;
    const qint64 step = 500;
    // Twenty-five minutes at 500 ms is 3000 passes. The trend keeps 600000 / 500 + 1 = 1201
    // points.
    const int passes = 25 * 60 * 2; // 25 minutes of passes
    for (int i = 0; i < passes; ++i)
        w->showBlock(readingBlock(12, i * 0.5, t0 + i * step));
    QwtPlotCurve *trend = curveOf(plot(w, "plotTrend"));
    const int points = int(trend->dataSize());
    QCOMPARE(points, 10 * 60 * 2 + 1);
    const qint64 newest = t0 + (passes - 1) * step;
    QCOMPARE(trend->sample(size_t(points - 1)).x(), double(newest));
    QCOMPARE(trend->sample(size_t(points - 1)).y(), (passes - 1) * 0.5);
    QVERIFY(newest - qint64(trend->sample(0).x()) <= 10 * 60 * 1000);
    // Statistics keep everything since opening, not just the trend's span.
    QCOMPARE(w->statistics().count(), qint64(passes));
}

// Delivery reaches the window through the event loop. A hidden window ignores both direct and
// delivered blocks, so the count, statistics and label stay at the first reading. A shown window
// ignores another channel's block. After close, a queued block recreates nothing.
void TestChannelWindow::hiddenOrClosedWindowDoesNoWork()
{
    ChannelWindows windows;
    QPointer<ChannelWindow> w = windows.open(6);
    const qint64 t0 = QDateTime::currentMSecsSinceEpoch();
    windows.deliver({readingBlock(6, 1.0, t0)});
    QTRY_COMPARE_WITH_TIMEOUT(w->blocksShown(), quint64(1), 10000);

    w->hide();
    QVERIFY(!windows.wantsBlocks(6));
    w->showBlock(readingBlock(6, 2.0, t0 + 500));
    windows.deliver({readingBlock(6, 3.0, t0 + 1000)});
    // Flushes any queued delivery before asserting that none was shown.
    QCoreApplication::processEvents();
    QCOMPARE(w->blocksShown(), quint64(1));
    QCOMPARE(w->statistics().count(), qint64(1));
    QCOMPARE(labelText(w, "labelReading"), QStringLiteral("1.000 мВ"));

    // Blocks for another channel are not this window's.
    w->show();
    w->showBlock(readingBlock(7, 4.0, t0 + 1500));
    QCOMPARE(w->blocksShown(), quint64(1));

    w->close();
    QTRY_VERIFY_WITH_TIMEOUT(w.isNull(), 10000);
    // A block still queued for a closed window opens nothing.
    windows.deliver({readingBlock(6, 5.0, t0 + 2000)});
    QCoreApplication::processEvents();
    QVERIFY(!windows.window(6));
    QCOMPARE(windows.openMask(), 0u);
}

// With no window open, no channel is wanted, and delivering blocks for unopened channels opens
// none. After open(32), only channel 32 is wanted.
void TestChannelWindow::noBlocksWantedWithoutWindow()
{
    ChannelWindows windows;
    // What the display pass asks per channel: nothing wanted, nothing to copy.
    for (int c = 1; c <= 32; ++c)
        QVERIFY(!windows.wantsBlocks(c));
    windows.deliver({readingBlock(1, 1.0, 0), readingBlock(32, 1.0, 0)});
    QCoreApplication::processEvents();
    for (int c = 1; c <= 32; ++c)
        QVERIFY(!windows.window(c));
    QCOMPARE(windows.openMask(), 0u);

    windows.open(32);
    for (int c = 1; c <= 32; ++c)
        QCOMPARE(windows.wantsBlocks(c), c == 32);
}

void TestChannelWindow::closeAllClosesEveryWindow()
{
    ChannelWindows windows;
    QList<QPointer<ChannelWindow>> opened;
    for (int c : {1, 16, 32})
        opened << QPointer<ChannelWindow>(windows.open(c));
    // The mask has bits 0, 15 and 31 set, for channels 1, 16 and 32.
    QCOMPARE(windows.openMask(), quint32(1u | (1u << 15) | (1u << 31)));
    // openMask clears at once, but each window's deletion is awaited below.
    windows.closeAll();
    QCOMPARE(windows.openMask(), 0u);
    for (const auto &w : opened)
        QTRY_VERIFY_WITH_TIMEOUT(w.isNull(), 10000);
}

// A std::thread asks and delivers 20 passes, each carrying channel 9's reading i at 100 ms steps.
// After join, the test waits for the event loop: 20 blocks shown, maximum 19, and 20 trend points,
// since the times only increase.
void TestChannelWindow::deliversFromAnotherThread()
{
    ChannelWindows windows;
    ChannelWindow *w = windows.open(9);
    const qint64 t0 = QDateTime::currentMSecsSinceEpoch();
    // The display pass's thread: ask, copy, hand over one pass at a time.
    std::thread pass([&] {
        for (int i = 0; i < 20; ++i) {
            std::vector<ChannelBlock> blocks;
            for (int c = 1; c <= 32; ++c)
                if (windows.wantsBlocks(c))
                    blocks.push_back(readingBlock(c, i, t0 + i * 100));
            windows.deliver(std::move(blocks));
        }
    });
    pass.join();
    QTRY_COMPARE_WITH_TIMEOUT(w->blocksShown(), quint64(20), 10000);
    QCOMPARE(w->statistics().count(), qint64(20));
    QCOMPARE(w->statistics().maximum(), 19.0);
    QCOMPARE(int(w->trend().points().size()), 20);
}

void TestChannelWindow::doubleClickOpensCheckedChannels_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<bool>("doubleClick");
    QTest::addColumn<int>("expected"); // channel whose window opens, 0 for none
    QTest::newRow("voltage of checked 3") << "lineEditVoltageCh3" << true << 3;
    QTest::newRow("frequency of checked 32") << "lineEditFrequencyCh32" << true << 32;
    QTest::newRow("voltage of unchecked 4") << "lineEditVoltageCh4" << true << 0;
    QTest::newRow("frequency of unchecked 4") << "lineEditFrequencyCh4" << true << 0;
    QTest::newRow("single click on checked 3") << "lineEditVoltageCh3" << false << 0;
    QTest::newRow("other field") << "lineEditSerial" << true << 0;
}

// The predicate records every channel it is asked about and approves 1, 3 and 32. A double click
// on a result field of an approved channel opens that channel's window. A second double click must
// reuse the window and leave the mask unchanged.
void TestChannelWindow::doubleClickOpensCheckedChannels()
{
    QFETCH(QString, field);
    QFETCH(bool, doubleClick);
    QFETCH(int, expected);
    Panel panel;
    ChannelWindows windows;
    const std::set<int> checked{1, 3, 32};
    QList<int> asked;
    ChannelOpenFilter filter(&windows, [&](int c) {
        asked << c;
        return checked.count(c) > 0;
    });
    filter.installOn(&panel.widget);
    panel.widget.show();
    QLineEdit *e = panel.field(field);
    QVERIFY(e);
    if (doubleClick)
        QTest::mouseDClick(e, Qt::LeftButton);
    else
        QTest::mouseClick(e, Qt::LeftButton);
    QCOMPARE(windows.openMask(), expected ? quint32(1u << (expected - 1)) : 0u);
    // Only a double click on a channel's field asks whether it is checked.
    const int channel = ChannelOpenFilter::channelOf(field);
    QCOMPARE(asked, doubleClick && channel ? QList<int>{channel} : QList<int>{});
    if (expected) {
        QCOMPARE(windows.window(expected)->windowTitle(), QStringLiteral("Канал %1").arg(expected));
        // A second double click raises the same window.
        ChannelWindow *w = windows.window(expected);
        QTest::mouseDClick(e, Qt::LeftButton);
        QCOMPARE(windows.window(expected), w);
        QCOMPARE(windows.openMask(), quint32(1u << (expected - 1)));
    }
    // The field is still a working field.
    QCOMPARE(e->text(), QStringLiteral("1.000"));
}

// channelOf accepts only the exact field names with 1..32 and no leading zero. It rejects 0, 33,
// 03, a missing number, extra prefix or suffix, and other widget kinds.
void TestChannelWindow::filterInstallsOnResultFieldsOnly()
{
    QCOMPARE(ChannelOpenFilter::channelOf(QStringLiteral("lineEditVoltageCh1")), 1);
    QCOMPARE(ChannelOpenFilter::channelOf(QStringLiteral("lineEditFrequencyCh32")), 32);
    for (const char *name :
         {"lineEditVoltageCh0", "lineEditVoltageCh33", "lineEditVoltageCh03", "lineEditVoltageCh",
          "xlineEditVoltageCh1", "lineEditVoltageCh1x", "comboBoxRangeCh1"})
        QCOMPARE(ChannelOpenFilter::channelOf(QString::fromLatin1(name)), 0);
    Panel panel;
    ChannelWindows windows;
    ChannelOpenFilter filter(&windows, [](int) { return true; });
    // 32 channels × 2 result fields gives 64; lineEditSerial is not counted, and a null widget
    // gives 0.
    QCOMPARE(filter.installOn(&panel.widget), 64);
    QCOMPARE(filter.installOn(nullptr), 0);
}

QTEST_MAIN(TestChannelWindow)
#include "tst_channelwindow.moc"
